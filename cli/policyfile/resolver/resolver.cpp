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

zarn::Result<Metadata> readMetadata(const std::string& dir, const MetadataEvaluator& evalMetadata) {
  std::string jsonPath = (fs::path(dir) / "metadata.json").string();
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

  std::string rbPath = (fs::path(dir) / "metadata.rb").string();
  auto rs = fsutil::Stat(rbPath);
  if (rs) {
    if (!evalMetadata) return zarn::Fail(New("no Ruby engine to evaluate metadata.rb"));
    auto md = evalMetadata(rbPath);
    if (!md) return zarn::Fail(md.error());
    return Metadata{md->Version, md->Dependencies, true};
  }
  if (!Is(rs.error(), fsutil::ErrNotExist)) return zarn::Fail(rs.error());
  return zarn::Failf("no metadata.rb or metadata.json found in {}", dir);
}

std::string sourceText(const std::string& written, const fs::path& dir, const std::string& policyDir) {
  std::error_code ec;
  fs::path base = fs::absolute(policyDir, ec).lexically_normal();
  fs::path target = fs::absolute(dir, ec).lexically_normal();
  std::string rel = ec ? std::string() : target.lexically_relative(base).generic_string();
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
  fs::path dir = fs::path(path).is_absolute() ? fs::path(path) : fs::path(policyDir) / path;
  auto st = fsutil::Stat(dir.string());
  if (!st) return zarn::Failf("zarn: cookbook {} path source {} is not a directory: {}", Quote(name), Quote(path), st.error());
  if (!st->isDir) return zarn::Failf("zarn: cookbook {} path source {} is not a directory", Quote(name), Quote(path));

  CookbookInfo info;
  info.Name = name;
  info.Dir = dir.string();
  info.SourceText = sourceText(path, dir, policyDir);
  info.SourceOptions = JSON::Object();
  SetMember(info.SourceOptions, "path", JSON::String(info.SourceText));

  auto md = readMetadata(info.Dir, evalMetadata);
  if (!md) return zarn::Failf("zarn: cookbook {}: {}", Quote(name), md.error());
  auto v = ParseVersion(md->version);
  if (!v) return zarn::Failf("zarn: cookbook {} has invalid version {}: {}", Quote(name), Quote(md->version), v.error());
  info.Version = std::move(*v);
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
                             const MetadataEvaluator& evalMetadata) {
  if (!policy.IncludedPolicies.empty()) {
    return zarn::Fail(New("zarn: include_policy is not yet supported by the resolver"));
  }

  std::vector<std::pair<std::string, std::string>> paths;  // ascending names
  for (const auto& [name, decl] : policy.Cookbooks) {
    const auto& opts = decl.SourceOptions;
    auto p = opts.is_object() ? opts.find("path") : opts.end();
    if (opts.is_object() && p != opts.end() && p->is_string()) {
      paths.emplace_back(name, p->get<std::string>());
      continue;
    }
    for (const char* key : {"git", "github", "vendry", "artifactserver", "hulo_server"}) {
      if (opts.is_object() && opts.contains(key)) {
        return zarn::Failf(
            "zarn: cookbook {} uses a {} source, which the resolver can't resolve yet; only path: sources are supported",
            Quote(name), key);
      }
    }
    return zarn::Failf("zarn: cookbook {} has no resolvable source (only path: sources are supported yet)", Quote(name));
  }

  std::map<std::string, CookbookInfo> provided;
  Universe universe;
  for (const auto& [name, path] : paths) {
    auto info = LoadPathCookbook(name, path, policyDir, evalMetadata);
    if (!info) return zarn::Fail(info.error());
    universe[name].push_back(Candidate{info->Version, info->Dependencies});
    provided.emplace(name, std::move(*info));
  }

  std::set<std::string> names;
  for (const auto& item : policy.RunList) names.insert(RunListItemCookbook(item));
  for (const auto& [list, items] : policy.NamedRunLists) {
    for (const auto& item : items) names.insert(RunListItemCookbook(item));
  }
  for (const auto& [name, decl] : policy.Cookbooks) names.insert(name);
  std::vector<Demand> demands;
  for (const auto& name : names) {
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

  auto solution = Solve(universe, demands);
  if (!solution) return zarn::Fail(solution.error());

  LockInput in;
  in.Name = policy.Name;
  in.RunList = policy.RunList;
  in.NamedRunLists = policy.NamedRunLists;
  for (const auto& [name, decl] : policy.Cookbooks) in.PolicyfileDependencies.emplace_back(name, decl.VersionConstraint);
  Result out;
  for (const auto& [name, version] : *solution) {
    auto p = provided.find(name);
    if (p == provided.end()) {
      return zarn::Failf("zarn: cookbook {} is required transitively but no source provides it", Quote(name));
    }
    const CookbookInfo& info = p->second;
    auto ids = ComputeIdentifier(info.Dir, identifierVersion(info));
    if (!ids) return zarn::Failf("zarn: cookbook {}: {}", Quote(name), ids.error());
    in.Cookbooks.push_back(
        LockedCookbook{name, info.VersionText, ids->first, ids->second, info.SourceText, info.Dependencies});
    out.Cookbooks.push_back(CookbookSummary{name, info.VersionText, ids->first, info.SourceText});
  }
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
  for (const auto& inc : policy.IncludedPolicies) in.IncludedPolicies.push_back(inc.Name);
  return in;
}

zarn::Result<Result> Resolve(const api::Context& ctx, rubyeval::Engine* engine, const rubyeval::EvaluatedPolicy& policy,
                             std::string_view raw, const std::string& policyDir) {
  std::unique_ptr<rubyeval::Engine> own;
  MetadataEvaluator eval = [&](const std::string& path) -> zarn::Result<MetadataResult> {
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
  return Resolve(PolicyInputFrom(policy), raw, policyDir, eval);
}

}  // namespace zarn::cli::policyfile::resolver
