// zarn policy: resolve a Policyfile into a lock, and assemble bundles from a lock.
#include <algorithm>
#include <filesystem>
#include <set>

#include "apps/zarn/cmd/acl.h"
#include "apps/zarn/cmd/cmd.h"
#include "apps/zarn/cmd/helpers.h"
#include "apps/zarn/cmd/progress.h"
#include "cli/policyfile/policyfile.h"
#include "cli/policyfile/resolver/resolver.h"
#include "cli/policyfile/rubyeval/rubyeval.h"
#include "cli/progname/progname.h"
#include "platform/errors/text.h"

namespace zarn::cmd {

namespace fs = std::filesystem;
namespace policyfile = cli::policyfile;
namespace rubyeval = cli::policyfile::rubyeval;
using platform::errors::Quote;

namespace {

const api::Context& policyContext() {
  static const api::Context ctx = api::Context::Background();
  return ctx;
}

// The engine's two ways of being unavailable, in words for the user.
Error explainRuntime(const Error& err) {
  if (platform::errors::Is(err, rubyeval::errRuntimeUnusable)) {
    return platform::errors::Errorf(
        "zarn needs the embedded Ruby engine (ruby.wasm) to evaluate a Policyfile, and the one it was pointed at "
        "can't be used: {}",
        err);
  }
  if (platform::errors::Is(err, rubyeval::errRuntimeUnavailable)) {
    return platform::errors::Errorf(
        "zarn needs the embedded Ruby engine (ruby.wasm) to evaluate a Policyfile, but we couldn't download it: "
        "{}.\nOnce you have network access the first run will cache it and later runs work offline",
        err);
  }
  return Error();
}

std::string dirOf(const std::string& path) {
  std::string d = platform::fsutil::TextOf(platform::fsutil::PathOf(path).parent_path());
  return d.empty() ? "." : d;
}

std::unique_ptr<Command> newPolicyInstallCmd() {
  auto c = std::make_unique<Command>("install [Policyfile.rb]", "Resolve a Policyfile.rb and write a push-ready lock");
  c->longText =
      "Evaluate a Policyfile.rb, resolve its cookbooks and write Policyfile.lock.json.\n\n"
      "The Policyfile runs in an embedded CRuby engine compiled to WebAssembly, so no Ruby has to be\n"
      "installed on this machine and any valid Ruby works. The first run downloads a pinned ruby.wasm\n"
      "release and caches it; later runs work offline.\n\n"
      "Each cookbook's metadata is read, versions are solved against every `depends` and the Policyfile's\n"
      "own constraints, and each cookbook's content identifier is computed the same way the server does.\n"
      "The resulting lock can be pushed to a server with `zarn policy push`.\n\n"
      "Cookbooks come from path: sources, from git (git: with tag:, branch:, ref: or revision:), from the\n"
      "Zarn Server (hulo_server:), or from the Policyfile's default sources (default_source :vendry or\n"
      ":hulo_server), asked in order; chosen versions are fetched once into ~/.zarn/cache/cookbooks.";
  c->example =
      "Resolve ./Policyfile.rb and write ./Policyfile.lock.json.\nzarn policy install\n\n"
      "Resolve a specific Policyfile and print a summary as JSON.\nzarn policy install path/to/Policyfile.rb --format json";
  c->args = platform::command::MaximumNArgs(1);
  c->Flags().String("output", 0, "", "write the lock to this path instead of ./Policyfile.lock.json");
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(format, resolveFormat(cmd));
    std::string path = args.empty() ? "Policyfile.rb" : args[0];
    if (auto st = platform::fsutil::Stat(path); !st) {
      return Failf(
          "we couldn't find a Policyfile at {}. Pass its path, or run `{} policy create <name>` to scaffold one", path,
          cli::progname::Get());
    }
    const auto& ctx = policyContext();
    rubyeval::Engine engine;
    rubyeval::EvaluatedPolicy policy;
    std::string raw;
    if (auto st = engine.EvaluateFileWithRaw(ctx, path, &policy, &raw); !st) {
      if (auto e = explainRuntime(st.error())) return Fail(e);
      return Failf("we couldn't evaluate {}:\n{}", path, st.error());
    }
    ZARN_TRY(fetcher, policyfile::Fetcher::New(dirOf(path)));
    rubyeval::Engine* enginePtr = &engine;
    std::unique_ptr<rubyeval::Engine> own;
    auto evalMetadata = cli::policyfile::resolver::MetadataEvaluatorFor(ctx, enginePtr, own);
    ZARN_TRY(sources, policyfile::SourcesFor(ctx, policy, fetcher, evalMetadata, [&cmd] { return resolveClient(cmd); }));
    auto resolved = cli::policyfile::resolver::Resolve(cli::policyfile::resolver::PolicyInputFrom(policy), raw,
                                                       dirOf(path), evalMetadata, &sources);
    if (!resolved) {
      if (auto e = explainRuntime(resolved.error())) return Fail(e);
      return Failf("we couldn't resolve {}:\n{}", path, resolved.error());
    }
    std::string out = cmd.GetString("output");
    if (out.empty()) out = platform::fsutil::TextOf(platform::fsutil::PathOf(dirOf(path)) / "Policyfile.lock.json");
    if (auto st = platform::fsutil::WriteFileAtomic(out, resolved->LockJSON, 0644); !st) {
      return Failf("zarn: write {}: {}", out, st.error());
    }

    std::string name = policy.Name.value_or("");
    if (format == cli::printer::Format::JSON) {
      // keys of every object in ascending order
      platform::json::Value cookbooks = platform::json::Value::array();
      for (const auto& cb : resolved->Cookbooks) {
        platform::json::Value o = platform::json::Value::object();
        o["identifier"] = cb.Identifier;
        o["name"] = cb.Name;
        o["source"] = cb.Source;
        o["version"] = cb.Version;
        cookbooks.push_back(std::move(o));
      }
      platform::json::Value v = platform::json::Value::object();
      v["cookbooks"] = std::move(cookbooks);
      v["lock"] = out;
      v["name"] = name;
      v["revision_id"] = resolved->RevisionID;
      ZARN_TRY(p, newPrinter(cmd));
      return p.Value(v);
    }
    std::string text = fmt::format("Resolved {} (policy {})\n\n", path, Quote(name.empty() ? "(unnamed)" : name));
    if (!resolved->Cookbooks.empty()) {
      text += "  cookbook locks:\n";
      for (const auto& cb : resolved->Cookbooks) {
        // names and versions come from the cookbooks' metadata, which Ruby evaluated
        text += fmt::format("    {:<20} {:<10} {}\n", platform::errors::EscapeControls(cb.Name),
                            platform::errors::EscapeControls(cb.Version), cb.Identifier.substr(0, 12));
      }
      text += "\n";
    }
    text += fmt::format("  revision id: {}\n", resolved->RevisionID);
    text += fmt::format("\nWrote {}.\nReady to deploy with `{} policy push <group>`.\n", out, cli::progname::Get());
    return cmd.Out().Write(text);
  };
  return c;
}

std::unique_ptr<Command> newPolicyExportCmd() {
  auto c = std::make_unique<Command>("export [lock] [dir]", "Assemble a standalone bundle from a Policyfile lock");
  c->example =
      "Assemble a standalone bundle for an air-gapped zarn-client -z run.\n"
      "zarn policy export Policyfile.lock.json ./bundle --archive";
  c->args = platform::command::MaximumNArgs(2);
  c->Flags().Bool("archive", 'a', false, "also write the bundle as a .tar.gz archive");
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(p, newPrinter(cmd));
    std::string lockPath = args.empty() ? "Policyfile.lock.json" : args[0];
    ZARN_TRY(loaded, policyfile::LoadPolicyfileLock(lockPath));
    auto& [rev, bytes] = loaded;
    std::string dir = args.size() > 1 ? args[1] : rev.Name;
    ZARN_TRY(fetcher, policyfile::Fetcher::New(dirOf(lockPath)));
    if (policyfile::NeedsServer(rev)) {
      ZARN_TRY(client, resolveClient(cmd));
      fetcher.Server = client;
    }
    ZARN_TRY(res, policyfile::Export(policyContext(), fetcher, rev, bytes, dir, cmd.GetBool("archive")));
    if (p.format() == cli::printer::Format::JSON) return p.Value(platform::json::ToJSON(res));
    std::string text = fmt::format("Exported policy {} to {}\n", Quote(res.Policy), res.Dir);
    if (!res.Archive.empty()) text += fmt::format("Wrote archive {}\n", res.Archive);
    return cmd.Out().Write(text);
  };
  return c;
}


std::unique_ptr<Command> newPolicyListCmd() {
  auto c = std::make_unique<Command>("list", "List policies on the server");
  c->args = platform::command::NoArgs();
  c->run = [](Command& cmd, const std::vector<std::string>&) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    ZARN_TRY(names, listNames(policyContext(), [&](const api::Context& ctx) { return client->Policies.List(ctx); }));
    ZARN_TRY(p, newPrinter(cmd));
    return p.List(names);
  };
  return c;
}

std::unique_ptr<Command> newPolicyShowCmd() {
  auto c = std::make_unique<Command>("show <name>", "Show a policy's revisions");
  c->args = platform::command::ExactArgs(1);
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    ZARN_TRY(revs, client->Policies.Get(policyContext(), args[0]).result());
    ZARN_TRY(p, newPrinter(cmd));
    if (p.format() == cli::printer::Format::JSON) return p.Value(platform::json::ToJSON(revs));
    std::string text;
    for (const auto& [id, v] : revs.Revisions) text += id + "\n";  // a std::map: sorted
    return cmd.Out().Write(text);
  };
  return c;
}

std::unique_ptr<Command> newPolicyDeleteCmd() {
  auto c = std::make_unique<Command>("delete <name>", "Delete a policy and all its revisions from the server");
  c->args = platform::command::ExactArgs(1);
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    if (auto gone = client->Policies.Delete(policyContext(), args[0]); gone.err) return Fail(gone.err);
    return cmd.Out().Write(fmt::format("Deleted policy {}\n", Quote(args[0])));
  };
  return c;
}

constexpr const char* kPolicyfileDocs = "https://docs.zarn.io/policyfile/";

std::string scaffold(const std::string& name) {
  return fmt::format(
      "# {0}.rb - Describe how you want Zarn Infra Client to build your system.\n"
      "#\n"
      "# For more information on the Policyfile feature, see the Policyfile\n"
      "# documentation: {1}   (Zarn is Policyfile-compatible)\n"
      "\n"
      "# A name that describes what the system you're building with Zarn does.\n"
      "name '{0}'\n"
      "\n"
      "# Where to find external cookbooks:\n"
      "default_source :vendry\n"
      "\n"
      "# run_list: Zarn Infra Client will run these recipes in the order specified.\n"
      "run_list '{0}::default'\n"
      "\n"
      "# Specify a custom source for a single cookbook:\n"
      "# cookbook '{0}', path: '.'\n",
      name, kPolicyfileDocs);
}

std::unique_ptr<Command> newPolicyCreateCmd() {
  auto c = std::make_unique<Command>("create <name>", "Scaffold a new Policyfile on disk");
  c->args = platform::command::ExactArgs(1);
  c->Flags().String("file", 0, "", "write the Policyfile to this path instead of ./<name>.rb");
  c->Flags().Bool("force", 0, false, "overwrite the file if it already exists");
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    std::string path = cmd.GetString("file");
    if (path.empty()) path = args[0] + ".rb";
    if (!cmd.GetBool("force")) {
      auto st = platform::fsutil::Lstat(path);
      if (st || !platform::errors::Is(st.error(), platform::fsutil::ErrNotExist)) {
        return Failf("{} already exists (use --force to overwrite)", path);
      }
    }
    if (auto st = platform::fsutil::WriteFileAtomic(path, scaffold(args[0]), 0644); !st) {
      return Failf("zarn: write {}: {}", path, st.error());
    }
    return cmd.Out().Write(fmt::format("Created Policyfile {}\n", path));
  };
  return c;
}

// activeRevision is the revision a group has for a policy, with a plain error when it has none.
Result<api::PolicyRevision> activeRevision(const api::Client& client, const std::string& group,
                                           const std::string& name) {
  auto got = client.PolicyGroups.GetPolicy(policyContext(), group, name);
  if (!got.err) return std::move(got.value);
  if (!platform::errors::Is(got.err, api::ErrNotFound)) return Fail(got.err);
  auto g = client.PolicyGroups.Get(policyContext(), group);
  if (g.err) return Fail(g.err);
  return Failf("policy {} is not assigned to group {}", Quote(name), Quote(group));
}

std::unique_ptr<Command> newPolicyDiffCmd() {
  auto c = std::make_unique<Command>("diff <name> <ref1> <ref2>", "Compare two revisions of a policy");
  c->longText =
      "Compare two revisions of a policy: cookbook versions and identifiers, run list and attributes.\n\n"
      "By default the two refs name policy groups, and the revisions active in each group are compared.\n"
      "With --revisions the refs are revision ids instead: zarn policy diff NAME --revisions A B";
  c->example =
      "Compare what staging and production run.\nzarn policy diff appserver staging production\n\n"
      "Compare two revisions by id.\nzarn policy diff appserver --revisions 1a2b3c 4d5e6f";
  c->args = platform::command::RangeArgs(1, 3);
  c->Flags().Bool("revisions", 0, false, "treat the two refs as revision ids rather than policy group names");
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    bool byRevision = cmd.GetBool("revisions");
    std::string prog = cli::progname::Get();
    if (args.size() < 3) {
      if (byRevision) {
        return Failf("--revisions takes exactly two revision ids: {} policy diff {} --revisions A B", prog, args[0]);
      }
      return Failf("give two policy group names: {} policy diff {} GROUP1 GROUP2 (or use --revisions A B)", prog,
                   args[0]);
    }
    ZARN_TRY(p, newPrinter(cmd));
    ZARN_TRY(client, resolveClient(cmd));
    auto fetch = [&](const std::string& ref) -> Result<api::PolicyRevision> {
      if (byRevision) return client->Policies.GetRevision(policyContext(), args[0], ref).result();
      return activeRevision(*client, ref, args[0]);
    };
    ZARN_TRY(from, fetch(args[1]));
    ZARN_TRY(to, fetch(args[2]));
    auto d = policyfile::Diff(args[0], {args[1], from.RevisionID}, from, {args[2], to.RevisionID}, to);
    if (p.format() == cli::printer::Format::JSON) return p.Value(platform::json::ToJSON(d));
    return cmd.Out().Write(d.Text());
  };
  return c;
}

// revisionsInUse lists `<policy>@<revision id>` for every assignment of every group.
Result<std::set<std::string>> revisionsInUse(const api::Client& client) {
  ZARN_TRY(groups, client.PolicyGroups.List(policyContext()).result());
  std::set<std::string> used;
  for (const auto& [g, group] : groups) {
    for (const auto& [name, a] : group.Policies) used.insert(name + "@" + a.RevisionID);
  }
  return used;
}

std::string idList(const std::vector<std::string>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); i++) s += (i ? " " : "") + ids[i];
  return s + "]";
}

std::unique_ptr<Command> newPolicyCleanCmd() {
  auto c = std::make_unique<Command>("clean [name]", "Delete policy revisions that no policy group references");
  c->args = platform::command::MaximumNArgs(1);
  c->Flags().Bool("dry-run", 0, false, "report what would be deleted without deleting anything");
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_CHECK(resolveFormat(cmd));
    ZARN_TRY(client, resolveClient(cmd));
    bool dry = cmd.GetBool("dry-run");
    ZARN_TRY(used, revisionsInUse(*client));
    ZARN_TRY(policies, client->Policies.List(policyContext()).result());
    for (const auto& [name, entry] : policies) {
      if (!args.empty() && name != args[0]) continue;
      std::vector<std::string> orphaned;
      size_t kept = 0;
      for (const auto& [id, v] : entry.Revisions) {
        if (used.count(name + "@" + id)) {
          kept++;
        } else {
          orphaned.push_back(id);
        }
      }
      if (orphaned.empty()) continue;
      if (!dry) {
        for (const auto& id : orphaned) {
          if (auto gone = client->Policies.DeleteRevision(policyContext(), name, id); gone.err) return Fail(gone.err);
        }
      }
      std::string text = fmt::format("{} {} ({} orphaned revision(s)): {}\n", dry ? "Would delete" : "Deleted", name,
                                     orphaned.size(), idList(orphaned));
      if (kept) text += fmt::format("Kept {} revision(s) still in use by a policy group\n", kept);
      ZARN_CHECK(cmd.Out().Write(text));
    }
    return Ok();
  };
  return c;
}

struct artifactRef {
  std::string Name;
  std::string Identifier;
  ZARN_JSON_FIELDS(platform::json::F("name", &artifactRef::Name),
                   platform::json::F("identifier", &artifactRef::Identifier))
};

struct cleanCookbooksResult {
  std::vector<artifactRef> Deleted;
  bool DryRun = false;
  ZARN_JSON_FIELDS(platform::json::F("deleted", &cleanCookbooksResult::Deleted),
                   platform::json::F("dry_run", &cleanCookbooksResult::DryRun))
};

std::unique_ptr<Command> newPolicyCleanCookbooksCmd() {
  auto c = std::make_unique<Command>("clean-cookbooks", "Delete cookbook artifacts that no policy revision references");
  c->longText =
      "Delete the cookbook artifacts (/cookbook_artifacts/NAME/IDENTIFIER) that no policy revision on the\n"
      "server references.\n\n"
      "Run `zarn policy clean` first: pruning unused revisions can leave more artifacts unreferenced.";
  c->args = platform::command::NoArgs();
  c->Flags().Bool("dry-run", 0, false, "report what would be deleted without deleting anything");
  c->run = [](Command& cmd, const std::vector<std::string>&) -> Status {
    ZARN_TRY(p, newPrinter(cmd));
    ZARN_TRY(client, resolveClient(cmd));
    const auto& ctx = policyContext();
    ZARN_TRY(policies, client->Policies.List(ctx).result());
    std::set<std::pair<std::string, std::string>> referenced;
    for (const auto& [name, entry] : policies) {
      for (const auto& [id, v] : entry.Revisions) {
        ZARN_TRY(rev, client->Policies.GetRevision(ctx, name, id).result());
        for (const auto& [cb, lock] : rev.CookbookLocks) referenced.emplace(cb, lock.Identifier);
      }
    }
    auto listed = client->CookbookArtifacts.List(ctx);
    if (listed.err) return Fail(listed.err);
    std::vector<artifactRef> orphaned;
    for (const auto& [name, entry] : listed.value) {
      for (const auto& v : entry.Versions) {
        if (!referenced.count({name, v.Identifier})) orphaned.push_back({name, v.Identifier});
      }
    }
    std::sort(orphaned.begin(), orphaned.end(), [](const artifactRef& a, const artifactRef& b) {
      return std::tie(a.Name, a.Identifier) < std::tie(b.Name, b.Identifier);
    });
    bool dry = cmd.GetBool("dry-run");
    if (!dry) {
      for (const auto& a : orphaned) {
        if (auto gone = client->CookbookArtifacts.Delete(ctx, a.Name, a.Identifier); gone.err) return Fail(gone.err);
      }
    }
    if (p.format() == cli::printer::Format::JSON) {
      return p.Value(platform::json::ToJSON(cleanCookbooksResult{orphaned, dry}));
    }
    if (orphaned.empty()) return cmd.Out().Write("No orphaned cookbook artifacts to delete.\n");
    std::string text =
        fmt::format("{} {} orphaned cookbook artifact(s):\n", dry ? "Would delete" : "Deleted", orphaned.size());
    for (const auto& a : orphaned) text += fmt::format("  {}@{}\n", a.Name, a.Identifier);
    return cmd.Out().Write(text);
  };
  return c;
}

// pushAndReport pushes a lock with its cookbooks and prints the outcome.
Status pushAndReport(Command& cmd, const api::Client& client, const policyfile::PolicyRevision& rev,
                     std::string_view lockBytes, const std::string& group,
                     const std::map<std::string, cli::cookbook::LocalCookbook>& cookbooks) {
  ZARN_TRY(p, newPrinter(cmd));
  progressLine progress(cmd, "Uploading", rev.Name);
  auto pushed = policyfile::PushRevision(policyContext(), client, lockBytes, group, cookbooks, progress.listener());
  progress.finish();
  if (!pushed) return Fail(pushed.error());
  size_t total = rev.CookbookLocks.size();
  if (p.format() == cli::printer::Format::JSON) {
    platform::json::Value v = platform::json::Value::object();  // keys in ascending order
    v["already_present"] = pushed->AlreadyPresent;
    v["cookbooks"] = total;
    v["cookbooks_uploaded"] = pushed->Uploaded.size();
    v["group"] = group;
    v["policy"] = rev.Name;
    v["revision_id"] = pushed->Revision.RevisionID;
    v["uploaded"] = pushed->Uploaded;
    return p.Value(v);
  }
  std::string text = fmt::format("Pushed policy {} (revision {}) to group {} with {} cookbook(s)", Quote(rev.Name),
                                 pushed->Revision.RevisionID, Quote(group), total);
  if (!pushed->AlreadyPresent.empty()) {
    text += fmt::format(" ({} uploaded, {} already on the server)", pushed->Uploaded.size(),
                        pushed->AlreadyPresent.size());
  }
  return cmd.Out().Write(text + "\n");
}

std::unique_ptr<Command> newPolicyPushCmd() {
  auto c = std::make_unique<Command>("push <group> [lock]", "Deploy a Policyfile lock to a policy group");
  c->example = "Push ./Policyfile.lock.json to the staging group.\nzarn policy push staging";
  c->args = platform::command::RangeArgs(1, 2);
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_CHECK(resolveFormat(cmd));
    std::string lockPath = args.size() > 1 ? args[1] : "Policyfile.lock.json";
    ZARN_TRY(loaded, policyfile::LoadPolicyfileLock(lockPath));
    auto& [rev, bytes] = loaded;
    ZARN_TRY(client, resolveClient(cmd));
    ZARN_TRY(fetcher, policyfile::Fetcher::New(dirOf(lockPath)));
    fetcher.Server = client;
    ZARN_TRY(cookbooks, policyfile::LoadLockCookbooks(policyContext(), fetcher, rev));
    return pushAndReport(cmd, *client, rev, bytes, args[0], cookbooks);
  };
  return c;
}

// findBundle is the named bundle, else an extracted bundle here, else the one archive here.
Result<std::string> findBundle(const std::vector<std::string>& args) {
  std::string prog = cli::progname::Get();
  if (args.size() > 1) {
    if (!platform::fsutil::Stat(args[1])) {
      return Failf(
          "we couldn't find the bundle {} to push. Pass a .tar.gz archive or an extracted bundle directory, or run "
          "`{} policy export --archive` to create one",
          Quote(args[1]), prog);
    }
    return args[1];
  }
  if (auto st = platform::fsutil::Stat("Policyfile.lock.json"); st && st->isRegular) return std::string(".");
  std::vector<std::string> archives;
  if (auto entries = platform::fsutil::ReadDir("."); entries) {
    for (const auto& e : *entries) {  // sorted by name
      if (!e.isDir && e.name.size() > 7 && e.name.compare(e.name.size() - 7, 7, ".tar.gz") == 0) {
        archives.push_back(e.name);
      }
    }
  }
  if (archives.size() == 1) return archives[0];
  if (archives.empty()) {
    return Failf(
        "we couldn't find a bundle to push here. Pass the .tar.gz archive (or extracted bundle directory) to deploy, "
        "e.g. `{} policy push-archive GROUP appserver.tar.gz`",
        prog);
  }
  std::string list;
  for (size_t i = 0; i < archives.size(); i++) list += (i ? ", " : "") + archives[i];
  return Failf(
      "we found several .tar.gz archives here ({}) and aren't sure which to push. Name the one you mean, e.g. `{} "
      "policy push-archive GROUP {}`",
      list, prog, archives[0]);
}

std::unique_ptr<Command> newPolicyPushArchiveCmd() {
  auto c = std::make_unique<Command>("push-archive <group> [archive]",
                                     "Deploy an exported Policyfile bundle to a policy group");
  c->longText =
      "Deploy a bundle made by `zarn policy export` to a policy group: its cookbooks are uploaded as\n"
      "artifacts where the server lacks them, then the group is pointed at the bundle's revision.\n\n"
      "The archive may be a .tar.gz written by `zarn policy export --archive` or an extracted bundle\n"
      "directory. Without one, an extracted bundle in the current directory is used first, then the one\n"
      ".tar.gz archive in the current directory.";
  c->example = "Push an exported bundle to production.\nzarn policy push-archive production appserver.tar.gz";
  c->args = platform::command::RangeArgs(1, 2);
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_CHECK(resolveFormat(cmd));
    ZARN_TRY(path, findBundle(args));
    ZARN_TRY(bundle, policyfile::OpenBundle(path));
    ZARN_TRY(loaded, policyfile::LoadPolicyfileLock(bundle.Root() + "/Policyfile.lock.json"));
    auto& [rev, bytes] = loaded;
    ZARN_TRY(cookbooks, policyfile::LoadBundleCookbooks(bundle.Root(), rev));
    ZARN_TRY(client, resolveClient(cmd));
    return pushAndReport(cmd, *client, rev, bytes, args[0], cookbooks);
  };
  return c;
}

std::unique_ptr<Command> newPolicyGroupListCmd() {
  auto c = std::make_unique<Command>("list", "List policy groups on the server");
  c->args = platform::command::NoArgs();
  c->run = [](Command& cmd, const std::vector<std::string>&) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    ZARN_TRY(names,
             listNames(policyContext(), [&](const api::Context& ctx) { return client->PolicyGroups.List(ctx); }));
    ZARN_TRY(p, newPrinter(cmd));
    return p.List(names);
  };
  return c;
}

std::unique_ptr<Command> newPolicyGroupShowCmd() {
  auto c = std::make_unique<Command>("show <name>", "Show a policy group's active policy revisions");
  c->args = platform::command::ExactArgs(1);
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    ZARN_TRY(group, client->PolicyGroups.Get(policyContext(), args[0]).result());
    ZARN_TRY(p, newPrinter(cmd));
    return p.Value(platform::json::ToJSON(group));
  };
  return c;
}

std::unique_ptr<Command> newPolicyGroupDeleteCmd() {
  auto c = std::make_unique<Command>("delete <name>", "Delete a policy group from the server");
  c->args = platform::command::ExactArgs(1);
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    if (auto gone = client->PolicyGroups.Delete(policyContext(), args[0]); gone.err) return Fail(gone.err);
    return cmd.Out().Write(fmt::format("Deleted policy group {}\n", Quote(args[0])));
  };
  return c;
}

}  // namespace

std::unique_ptr<Command> newPolicyCmd() {
  auto g = std::make_unique<Command>("policy", "Manage Policyfile policies on the Zarn Server");
  g->AddCommand(newPolicyListCmd());
  g->AddCommand(newPolicyShowCmd());
  g->AddCommand(newPolicyDeleteCmd());
  g->AddCommand(newPolicyCreateCmd());
  g->AddCommand(newPolicyInstallCmd());
  g->AddCommand(newPolicyExportCmd());
  g->AddCommand(newPolicyDiffCmd());
  g->AddCommand(newPolicyCleanCmd());
  g->AddCommand(newPolicyCleanCookbooksCmd());
  g->AddCommand(newPolicyPushCmd());
  g->AddCommand(newPolicyPushArchiveCmd());
  g->AddCommand(newACLCmd(objectACLScope("policy", "policies")));
  return g;
}

std::unique_ptr<Command> newPolicyGroupCmd() {
  auto g = std::make_unique<Command>("policy-group", "Manage policy groups on the Zarn Server");
  g->AddCommand(newPolicyGroupListCmd());
  g->AddCommand(newPolicyGroupShowCmd());
  g->AddCommand(newPolicyGroupDeleteCmd());
  g->AddCommand(newACLCmd(objectACLScope("policy-group", "policy_groups")));
  return g;
}

}  // namespace zarn::cmd
