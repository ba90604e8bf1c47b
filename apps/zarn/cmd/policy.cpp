// zarn policy: resolve a Policyfile into a lock, and assemble bundles from a lock.
#include <filesystem>

#include "apps/zarn/cmd/cmd.h"
#include "apps/zarn/cmd/helpers.h"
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
  std::string d = fs::path(path).parent_path().string();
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
      "Today only path: cookbooks are fully supported; git, community-site and server sources are not\n"
      "resolved yet.";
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
    auto resolved = cli::policyfile::resolver::Resolve(ctx, &engine, policy, raw, dirOf(path));
    if (!resolved) {
      if (auto e = explainRuntime(resolved.error())) return Fail(e);
      return Failf("we couldn't resolve {}:\n{}", path, resolved.error());
    }
    std::string out = cmd.GetString("output");
    if (out.empty()) out = (fs::path(dirOf(path)) / "Policyfile.lock.json").string();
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
        text += fmt::format("    {:<20} {:<10} {}\n", cb.Name, cb.Version, cb.Identifier.substr(0, 12));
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

}  // namespace

std::unique_ptr<Command> newPolicyCmd() {
  auto g = std::make_unique<Command>("policy", "Manage Policyfile policies on the Zarn Server");
  g->AddCommand(newPolicyInstallCmd());
  g->AddCommand(newPolicyExportCmd());
  return g;
}

}  // namespace zarn::cmd
