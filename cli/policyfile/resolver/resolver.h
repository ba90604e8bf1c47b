// Resolve turns an evaluated Policyfile into a lock: it loads the cookbooks named with a
// path source, solves the version constraints and writes the lock with its revision id.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/policyfile/resolver/lock.h"
#include "cli/policyfile/resolver/solver.h"
#include "cli/policyfile/resolver/version.h"
#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "zarn-api/context.h"

namespace zarn::cli::policyfile::rubyeval {
class Engine;
struct EvaluatedPolicy;
}  // namespace zarn::cli::policyfile::rubyeval

namespace zarn::cli::policyfile::resolver {

// What the resolver reads of an evaluated Policyfile.
struct CookbookDeclaration {
  std::string VersionConstraint;  // normalised by the evaluation
  platform::json::Value SourceOptions = platform::json::Value::object();
};

struct PolicyInput {
  std::string Name;
  std::vector<std::string> RunList;
  std::map<std::string, std::vector<std::string>> NamedRunLists;
  std::map<std::string, CookbookDeclaration> Cookbooks;
  std::vector<std::string> IncludedPolicies;  // names
};

// What the evaluation of a metadata.rb reports.
struct MetadataResult {
  std::string Name;
  std::string Version;
  std::vector<Dependency> Dependencies;  // declared order, normalised constraints
};

// MetadataEvaluator evaluates one metadata.rb (given by its path) in Ruby.
using MetadataEvaluator = std::function<zarn::Result<MetadataResult>(const std::string& path)>;

// CookbookInfo is one cookbook as its source provides it.
struct CookbookInfo {
  std::string Name;  // as the Policyfile names it
  resolver::Version Version;
  std::string VersionText;  // as the metadata wrote it
  std::vector<Dependency> Dependencies;
  std::string Dir;
  std::string SourceText;  // Dir relative to the Policyfile's directory, `/`-separated
  JSON SourceOptions;      // {"path": SourceText}
  bool Fixed = true;       // a path cookbook has exactly one version
  bool FromMetadataRb = false;
};

struct CookbookSummary {
  std::string Name;
  std::string Version;
  std::string Identifier;
  std::string Source;
};

struct Result {
  std::string LockJSON;
  std::string RevisionID;
  std::vector<CookbookSummary> Cookbooks;  // by name
};

// LoadPathCookbook reads the cookbook at a path source (relative to policyDir unless
// absolute), reading metadata.json, or metadata.rb through evalMetadata.
zarn::Result<CookbookInfo> LoadPathCookbook(const std::string& name, const std::string& path,
                                            const std::string& policyDir, const MetadataEvaluator& evalMetadata);

// ComputeIdentifier reads the cookbook directory (ignore rules applied) at that version and
// gives its content identifier and the dotted decimal form.
zarn::Result<std::pair<std::string, std::string>> ComputeIdentifier(const std::string& dir, const std::string& version);

// Resolve resolves a Policyfile evaluated in policyDir; raw is the evaluation's JSON, from
// which attributes are copied with their key order and number text.
zarn::Result<Result> Resolve(const PolicyInput& policy, std::string_view raw, const std::string& policyDir,
                             const MetadataEvaluator& evalMetadata);

// Resolve with the Ruby runtime evaluating metadata.rb files. Without an engine one is made,
// and prepared only when a metadata.rb has to be evaluated.
zarn::Result<Result> Resolve(const api::Context& ctx, rubyeval::Engine* engine, const rubyeval::EvaluatedPolicy& policy,
                             std::string_view raw, const std::string& policyDir);

PolicyInput PolicyInputFrom(const rubyeval::EvaluatedPolicy& policy);

}  // namespace zarn::cli::policyfile::resolver
