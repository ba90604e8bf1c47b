// Resolve turns an evaluated Policyfile into a lock: it loads the cookbooks named with a
// path source, solves the version constraints and writes the lock with its revision id.
#pragma once

#include <functional>
#include <map>
#include <memory>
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

// A version of a cookbook that a source other than a path offers.
struct RemoteCandidate {
  resolver::Version Version;
  std::string VersionText;
  std::vector<Dependency> Dependencies;
  std::string SourceText;  // the lock's "source"
  std::string CacheKey;
  JSON SourceOptions;      // the lock's "source_options", in order
  std::string Dir;         // where it already is on disk; empty: Fetch brings it
};

// Sources beyond path cookbooks. Declared answers for a cookbook with a source of its own,
// Default for any other cookbook (the Policyfile's default sources in their order); an empty
// list means "not offered here". Fetch puts a chosen candidate on disk.
struct Sources {
  std::function<zarn::Result<std::vector<RemoteCandidate>>(const std::string& name, const platform::json::Value& options)>
      Declared;
  std::function<zarn::Result<std::vector<RemoteCandidate>>(const std::string& name)> Default;
  std::function<zarn::Result<std::string>(const std::string& name, const RemoteCandidate& c)> Fetch;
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
                             const MetadataEvaluator& evalMetadata, const Sources* sources = nullptr);

// Resolve with the Ruby runtime evaluating metadata.rb files. Without an engine one is made,
// and prepared only when a metadata.rb has to be evaluated.
zarn::Result<Result> Resolve(const api::Context& ctx, rubyeval::Engine* engine, const rubyeval::EvaluatedPolicy& policy,
                             std::string_view raw, const std::string& policyDir, const Sources* sources = nullptr);

// MetadataEvaluatorFor evaluates metadata.rb files with the engine (one is made, when none is
// given, on first use; own keeps it).
MetadataEvaluator MetadataEvaluatorFor(const api::Context& ctx, rubyeval::Engine*& engine,
                                       std::unique_ptr<rubyeval::Engine>& own);

// ReadCookbookMetadata reads a cookbook folder's version and dependencies (metadata.json, or
// metadata.rb through evalMetadata).
zarn::Result<std::pair<std::string, std::vector<Dependency>>> ReadCookbookMetadata(const std::string& dir,
                                                                                  const MetadataEvaluator& evalMetadata);

PolicyInput PolicyInputFrom(const rubyeval::EvaluatedPolicy& policy);

}  // namespace zarn::cli::policyfile::resolver
