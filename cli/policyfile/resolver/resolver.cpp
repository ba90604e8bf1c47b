/*
 * Resolves a policy's cookbooks to exact versions and returns the finished lock text with a
 * summary of each cookbook. Resolve splits declared cookbooks into local paths and remote
 * candidates, turns run lists and declarations into demands, fills a universe of candidates, lets
 * Solve choose, then computes identifiers and hands a LockInput to BuildLock and FinishLock. The
 * maps provided and remote are kept until the end, because the versions Solve returns are looked
 * up in them again. The second Resolve adapts an evaluated policy and supplies a Ruby engine when
 * metadata.rb needs one.
 */
#include "cli/policyfile/resolver/resolver.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>

#include "cli/cookbook/local.h"
#include "cli/cookbook/metadata.h"
#include "cli/policyfile/rubyeval/rubyeval.h"
#include "platform/errors/text.h"
#include "platform/fsutil/fsutil.h"

namespace zarn::cli::policyfile::resolver {

namespace fs = std::filesystem;
namespace fsutil = platform::fsutil;
using platform::errors::Errorf;
using platform::errors::Is;
using platform::errors::New;
using platform::errors::Quote;

namespace {

struct Metadata {
  std::string version;
  std::vector<Dependency> deps;
  bool fromRb = false;
};

// metadata.json wins when both files exist, and then no evaluator is needed. Only a not-exist
// error moves on to the next file; another stat failure is returned, so a metadata.json that can't
// be examined is not silently passed over for metadata.rb.
zarn::Result<Metadata> readMetadata(const std::string& dir, const MetadataEvaluator& evalMetadata) {
  std::string jsonPath = fsutil::TextOf(fsutil::PathOf(dir) / "metadata.json");
  auto js = fsutil::Stat(jsonPath);
  if (js) {
    auto md = cookbook::LoadCookbookMetadata(dir);
    if (!md) return zarn::Failf("{}: {}", jsonPath, md.error());
    Metadata out;
    out.version = md->Version;
    for (const auto& [name, text] : md->Dependencies) {  // a std::map: ascending names
      auto c = ParseConstraint(text);
      if (!c) return zarn::Failf("{}: dependency {}: {}", jsonPath, Quote(name), c.error());
      out.deps.push_back(Dependency{name, c->Normalized()});
    }
    return out;
  }
  if (!Is(js.error(), fsutil::ErrNotExist)) return zarn::Fail(js.error());

  std::string rbPath = fsutil::TextOf(fsutil::PathOf(dir) / "metadata.rb");
  auto rs = fsutil::Stat(rbPath);
  if (rs) {
    if (!evalMetadata) return zarn::Fail(New("no Ruby engine to evaluate metadata.rb"));
    auto md = evalMetadata(rbPath);
    if (!md) return zarn::Fail(md.error());
    // The true sets fromRb, which identifierVersion depends on. Constraints are passed on as the
    // evaluator gave them, unlike the JSON branch, which normalises them.
    return Metadata{md->Version, md->Dependencies, true};
  }
  if (!Is(rs.error(), fsutil::ErrNotExist)) return zarn::Fail(rs.error());
  return zarn::Failf("no metadata.rb or metadata.json found in {}", dir);
}

// Gives the path recorded in the lock, relative to policyDir and `/`-separated. With policyDir
// /repo/web and a target of /repo/shared/app it is ../shared/app. The comparison is lexical, so
// symlinks are not followed, and trailing slashes are cut from the relative path.
std::string sourceText(const std::string& written, const fs::path& dir, const std::string& policyDir) {
  std::error_code ec;
  fs::path base = fs::absolute(fsutil::PathOf(policyDir), ec).lexically_normal();
  fs::path target = fs::absolute(dir, ec).lexically_normal();
  std::string rel = ec ? std::string() : fsutil::GenericTextOf(target.lexically_relative(base));
  // No relative path exists between, for example, two Windows drives. The declared text is then
  // used, with backslashes turned into slashes.
  if (rel.empty()) {
    rel = written;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    return rel;
  }
  while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
  return rel;
}

// The literal metadata.rb reader normalises `version '1.2'` to 1.2.0, where the Ruby
// evaluation keeps "1.2"; the cookbook read for the identifier must be given the former.
std::string identifierVersion(const CookbookInfo& info) {
  if (!info.FromMetadataRb) return info.VersionText;
  auto normal = cookbook::NormalizeVersion(info.VersionText);
  return normal ? *normal : info.VersionText;
}

}  // namespace

zarn::Result<CookbookInfo> LoadPathCookbook(const std::string& name, const std::string& path,
                                            const std::string& policyDir, const MetadataEvaluator& evalMetadata) {
  // A relative path counts from the policy's directory, not from the process's current one.
  fs::path dir = fsutil::PathOf(path).is_absolute() ? fsutil::PathOf(path) : fsutil::PathOf(policyDir) / fsutil::PathOf(path);
  auto st = fsutil::Stat(fsutil::TextOf(dir));
  if (!st) return zarn::Failf("zarn: cookbook {} path source {} is not a directory: {}", Quote(name), Quote(path), st.error());
  if (!st->isDir) return zarn::Failf("zarn: cookbook {} path source {} is not a directory", Quote(name), Quote(path));

  CookbookInfo info;
  info.Name = name;
  info.Dir = fsutil::TextOf(dir);
  info.SourceText = sourceText(path, dir, policyDir);
  info.SourceOptions = JSON::Object();
  SetMember(info.SourceOptions, "path", JSON::String(info.SourceText));

  auto md = readMetadata(info.Dir, evalMetadata);
  if (!md) return zarn::Failf("zarn: cookbook {}: {}", Quote(name), md.error());
  auto v = ParseVersion(md->version);
  if (!v) return zarn::Failf("zarn: cookbook {} has invalid version {}: {}", Quote(name), Quote(md->version), v.error());
  info.Version = std::move(*v);
  // Both forms are kept: the parsed one for the solver, and the text for the lock and the `=`
  // demand in Resolve.
  info.VersionText = md->version;
  info.Dependencies = std::move(md->deps);
  info.FromMetadataRb = md->fromRb;
  return info;
}

zarn::Result<std::pair<std::string, std::string>> ComputeIdentifier(const std::string& dir, const std::string& version) {
  auto local = cookbook::LocalCookbookFromDir(dir, version);
  if (!local) return zarn::Fail(local.error());
  return local->Identifiers();
}

zarn::Result<Result> Resolve(const PolicyInput& policy, std::string_view raw, const std::string& policyDir,
                             const MetadataEvaluator& evalMetadata, const Sources* sources) {
  if (!policy.IncludedPolicies.empty()) {
    return zarn::Fail(New("zarn: include_policy is not yet supported by the resolver"));
  }

  std::vector<std::pair<std::string, std::string>> paths;  // ascending names
  std::map<std::string, std::vector<RemoteCandidate>> remote;
  for (const auto& [name, decl] : policy.Cookbooks) {
    const auto& opts = decl.SourceOptions;
    auto p = opts.is_object() ? opts.find("path") : opts.end();
    // A string path wins over the other source keys. A path of another type falls through to the
    // checks below.
    if (opts.is_object() && p != opts.end() && p->is_string()) {
      paths.emplace_back(name, p->get<std::string>());
      continue;
    }
    // The keys are tried in this order and the first one present decides. Without a Declared
    // function, or when it offers nothing, the cookbook is refused here and does not fall back to
    // the default sources.
    for (const char* key : {"git", "github", "vendry", "artifactserver", "hulo_server"}) {
      if (opts.is_object() && opts.contains(key)) {
        if (sources && sources->Declared) {
          auto offered = sources->Declared(name, opts);
          if (!offered) return zarn::Fail(offered.error());
          if (!offered->empty()) {
            remote[name] = std::move(*offered);
            break;
          }
        }
        return zarn::Failf(
            "zarn: cookbook {} uses a {} source, which the resolver can't resolve yet; only path: sources are supported",
            Quote(name), key);
      }
    }
    // Only non-empty offers are stored in remote, so a name found there already has candidates.
    if (remote.count(name)) continue;
    // A cookbook named without a source comes from the default sources, when there are any.
    if (sources && sources->Default) continue;
    return zarn::Failf("zarn: cookbook {} has no resolvable source (only path: sources are supported yet)", Quote(name));
  }

  std::map<std::string, CookbookInfo> provided;
  Universe universe;
  for (const auto& [name, path] : paths) {
    auto info = LoadPathCookbook(name, path, policyDir, evalMetadata);
    if (!info) return zarn::Fail(info.error());
    // The universe takes its copy before info is moved into provided. A path cookbook has this
    // single candidate.
    universe[name].push_back(Candidate{info->Version, info->Dependencies});
    provided.emplace(name, std::move(*info));
  }
  for (const auto& [name, cands] : remote) {
    for (const auto& c : cands) universe[name].push_back(Candidate{c.Version, c.Dependencies});
  }

  // A set, so a cookbook named in several lists gives one demand, and the demands come in name
  // order whatever the order of the run lists.
  std::set<std::string> names;
  for (const auto& item : policy.RunList) names.insert(RunListItemCookbook(item));
  for (const auto& [list, items] : policy.NamedRunLists) {
    for (const auto& item : items) names.insert(RunListItemCookbook(item));
  }
  for (const auto& [name, decl] : policy.Cookbooks) names.insert(name);
  std::vector<Demand> demands;
  for (const auto& name : names) {
    // Names found only in run lists get this open constraint. A path cookbook is pinned to its own
    // version instead, for example `= 2.7.6`.
    std::string text = ">= 0.0.0";
    if (auto p = provided.find(name); p != provided.end()) {
      text = "= " + p->second.VersionText;  // a path cookbook's declared constraint is not used
    } else if (auto d = policy.Cookbooks.find(name); d != policy.Cookbooks.end()) {
      text = d->second.VersionConstraint;
    }
    auto c = ParseConstraint(text);
    if (!c) return zarn::Failf("zarn: cookbook {} has invalid constraint {}: {}", Quote(name), Quote(text), c.error());
    demands.push_back(Demand{name, std::move(*c)});
  }

  // Every cookbook the demands can reach and no path or own source provides is asked of the
  // default sources, once.
  if (sources && sources->Default) {
    // Walks the dependency graph with a stack. The asked set drops repeats, which also ends
    // cycles: if a needs b and b needs a, the second visit to a is skipped. Names already in the
    // universe are not asked for, but their dependencies are still followed.
    std::vector<std::string> pending;
    for (const auto& d : demands) pending.push_back(d.Name);
    std::set<std::string> asked;
    while (!pending.empty()) {
      std::string name = std::move(pending.back());
      pending.pop_back();
      if (!asked.insert(name).second) continue;
      if (!universe.count(name)) {
        auto offered = sources->Default(name);
        if (!offered) return zarn::Fail(offered.error());
        for (auto& c : *offered) {
          // The candidate's fields are copied before c is moved into remote, which keeps the full
          // record for the lookup after Solve.
          universe[name].push_back(Candidate{c.Version, c.Dependencies});
          remote[name].push_back(std::move(c));
        }
      }
      // Dependencies of every candidate are followed, since no version has been chosen yet. For a
      // name nothing offers, operator[] adds an empty list.
      for (const auto& cand : universe[name]) {
        for (const auto& dep : cand.Dependencies) pending.push_back(dep.Name);
      }
    }
  }

  auto solution = Solve(universe, demands);
  if (!solution) return zarn::Fail(solution.error());

  LockInput in;
  in.Name = policy.Name;
  in.RunList = policy.RunList;
  in.NamedRunLists = policy.NamedRunLists;
  // The declared constraint goes into the lock even for a path cookbook, whose demand ignored it.
  for (const auto& [name, decl] : policy.Cookbooks) in.PolicyfileDependencies.emplace_back(name, decl.VersionConstraint);
  Result out;
  for (const auto& [name, version] : *solution) {
    if (auto p = provided.find(name); p != provided.end()) {
      const CookbookInfo& info = p->second;
      // The lock shows the version as written, say 1.2, while the identifier is computed with
      // 1.2.0 when the version came from metadata.rb.
      auto ids = ComputeIdentifier(info.Dir, identifierVersion(info));
      if (!ids) return zarn::Failf("zarn: cookbook {}: {}", Quote(name), ids.error());
      in.Cookbooks.push_back(
          LockedCookbook{name, info.VersionText, ids->first, ids->second, info.SourceText, info.Dependencies});
      out.Cookbooks.push_back(CookbookSummary{name, info.VersionText, ids->first, info.SourceText});
      continue;
    }
    // This points into remote, which does not change during the loop. Versions are matched with
    // Compare, not by their text, and of several equal ones the last is taken.
    const RemoteCandidate* chosen = nullptr;
    if (auto r = remote.find(name); r != remote.end()) {
      for (const auto& c : r->second) {
        if (Compare(c.Version, version) == 0) chosen = &c;
      }
    }
    if (!chosen) {
      return zarn::Failf("zarn: cookbook {} is required transitively but no source provides it", Quote(name));
    }
    std::string dir = chosen->Dir;
    if (dir.empty()) {
      // sources can't be null here: remote, where chosen came from, is filled only when sources is
      // set.
      if (!sources->Fetch) return zarn::Failf("zarn: cookbook {}: no way to fetch it", Quote(name));
      auto fetched = sources->Fetch(name, *chosen);
      if (!fetched) return zarn::Fail(fetched.error());
      dir = std::move(*fetched);
    }
    auto ids = ComputeIdentifier(dir, chosen->VersionText);
    if (!ids) return zarn::Failf("zarn: cookbook {}: {}", Quote(name), ids.error());
    in.Cookbooks.push_back(LockedCookbook{name, chosen->VersionText, ids->first, ids->second, chosen->SourceText,
                                          chosen->Dependencies, chosen->CacheKey, chosen->SourceOptions});
    out.Cookbooks.push_back(CookbookSummary{name, chosen->VersionText, ids->first, chosen->SourceText});
  }
  // Attributes are read last, so malformed raw text is reported only after the cookbooks have been
  // solved and fetched.
  auto attrs = AttributesFromRaw(raw);
  if (!attrs) return zarn::Fail(attrs.error());
  in.DefaultAttributes = std::move(attrs->first);
  in.OverrideAttributes = std::move(attrs->second);

  auto [text, id] = FinishLock(BuildLock(in));
  out.LockJSON = std::move(text);
  out.RevisionID = std::move(id);
  return out;
}

PolicyInput PolicyInputFrom(const rubyeval::EvaluatedPolicy& policy) {
  PolicyInput in;
  in.Name = policy.Name.value_or("");
  in.RunList = policy.RunList;
  in.NamedRunLists = policy.NamedRunLists;
  for (const auto& [name, decl] : policy.Cookbooks) {
    in.Cookbooks.emplace(name, CookbookDeclaration{decl.VersionConstraint, decl.SourceOptions});
  }
  // Only the names of included policies are carried over, which is enough because Resolve refuses
  // a non-empty list.
  for (const auto& inc : policy.IncludedPolicies) in.IncludedPolicies.push_back(inc.Name);
  return in;
}

// The returned function holds references, so ctx, engine and own must outlive it. If engine is
// null, one is created at the first metadata.rb and kept in own, so later calls share it; an
// engine the caller passed is used as it is and not owned.
MetadataEvaluator MetadataEvaluatorFor(const api::Context& ctx, rubyeval::Engine*& engine,
                                       std::unique_ptr<rubyeval::Engine>& own) {
  return [&ctx, &engine, &own](const std::string& path) -> zarn::Result<MetadataResult> {
    if (!engine) {
      own = std::make_unique<rubyeval::Engine>();
      engine = own.get();
    }
    rubyeval::MetadataResult md;
    auto st = engine->EvaluateMetadataFile(ctx, path, &md);
    if (!st) return zarn::Fail(st.error());
    MetadataResult out{md.Name, md.Version, {}};
    for (const auto& d : md.Dependencies) out.Dependencies.push_back(Dependency{d.Name, d.Constraint});
    return out;
  };
}

// Makes the same choice of file as LoadPathCookbook, but does not run the version through
// ParseVersion.
zarn::Result<std::pair<std::string, std::vector<Dependency>>> ReadCookbookMetadata(const std::string& dir,
                                                                                  const MetadataEvaluator& evalMetadata) {
  auto md = readMetadata(dir, evalMetadata);
  if (!md) return zarn::Fail(md.error());
  return std::make_pair(md->version, md->deps);
}

zarn::Result<Result> Resolve(const api::Context& ctx, rubyeval::Engine* engine, const rubyeval::EvaluatedPolicy& policy,
                             std::string_view raw, const std::string& policyDir, const Sources* sources) {
  // Declared here so that an engine made during the inner call lives until that call has returned.
  // The engine parameter is passed by value, so the caller's own pointer is not changed.
  std::unique_ptr<rubyeval::Engine> own;
  return Resolve(PolicyInputFrom(policy), raw, policyDir, MetadataEvaluatorFor(ctx, engine, own), sources);
}

}  // namespace zarn::cli::policyfile::resolver
