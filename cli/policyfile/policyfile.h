// Everything around a lock file on the workstation: reading and validating it, turning each
// locked cookbook into a local directory (a path, or the per-user cookbook cache filled from
// the server, an artifact server or git), and assembling a standalone bundle.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cookbook/local.h"
#include "platform/errors/errors.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "zarn-api/context.h"

namespace zarn::api {
class Client;
}

namespace zarn::cli::policyfile {

namespace json = platform::json;

struct CookbookLock {
  std::string Version;
  std::string Identifier;
  std::string DottedDecimalIdentifier;
  std::string Source;
  std::string CacheKey;
  json::Value ScmInfo;
  json::Value SourceOptions = json::Value::object();
  ZARN_JSON_FIELDS(json::F("version", &CookbookLock::Version, json::kOmitEmpty),
                   json::F("identifier", &CookbookLock::Identifier, json::kOmitEmpty),
                   json::F("dotted_decimal_identifier", &CookbookLock::DottedDecimalIdentifier, json::kOmitEmpty),
                   json::F("source", &CookbookLock::Source, json::kOmitEmpty),
                   json::F("cache_key", &CookbookLock::CacheKey, json::kOmitEmpty),
                   json::F("scm_info", &CookbookLock::ScmInfo, json::kOmitEmpty),
                   json::F("source_options", &CookbookLock::SourceOptions, json::kOmitEmpty))

  // BundleDirName is `<name>-<dotted identifier>`, or `<name>-<identifier>` without the dotted form.
  std::string BundleDirName(const std::string& name) const;
};

// PolicyRevision is a lock as read.
struct PolicyRevision {
  std::string RevisionID;
  std::string Name;
  std::vector<std::string> RunList;
  std::map<std::string, std::vector<std::string>> NamedRunLists;
  std::map<std::string, CookbookLock> CookbookLocks;
  json::Value DefaultAttributes;
  json::Value OverrideAttributes;
  json::Value SolutionDependencies;
  std::vector<json::Value> IncludedPolicyLocks;
  ZARN_JSON_FIELDS(json::F("revision_id", &PolicyRevision::RevisionID, json::kOmitEmpty),
                   json::F("name", &PolicyRevision::Name, json::kOmitEmpty),
                   json::F("run_list", &PolicyRevision::RunList, json::kOmitEmpty),
                   json::F("named_run_lists", &PolicyRevision::NamedRunLists, json::kOmitEmpty),
                   json::F("cookbook_locks", &PolicyRevision::CookbookLocks, json::kOmitEmpty),
                   json::F("default_attributes", &PolicyRevision::DefaultAttributes, json::kOmitEmpty),
                   json::F("override_attributes", &PolicyRevision::OverrideAttributes, json::kOmitEmpty),
                   json::F("solution_dependencies", &PolicyRevision::SolutionDependencies, json::kOmitEmpty),
                   json::F("included_policy_locks", &PolicyRevision::IncludedPolicyLocks, json::kOmitEmpty))
};

// ParsePolicyfileLock decodes and validates lock bytes; LoadPolicyfileLock reads them from a
// file and also returns the bytes as read.
Result<PolicyRevision> ParsePolicyfileLock(std::string_view bytes);
Result<std::pair<PolicyRevision, std::string>> LoadPolicyfileLock(const std::string& path);

// A lock entry's origin: the first of `path`, `artifactserver`, `git`, `hulo_server` present.
struct Origin {
  std::string Kind;
  std::string Value;
};
Result<Origin> OriginOf(const CookbookLock& lock);

// SafeJoin joins single path components to base; none may be empty, `.`, `..` or hold a
// separator, and the result must stay inside base.
Result<std::string> SafeJoin(const std::string& base, const std::vector<std::string>& components);

// ArtifactFetch hands the body of one cookbook version's download to consume; the stream is
// only valid inside that call.
using ArtifactFetch = std::function<Status(const api::Context& ctx, const std::string& baseURL, const std::string& name,
                                           const std::string& version,
                                           const std::function<Status(platform::io::Reader&)>& consume)>;

// Fetcher turns locked cookbooks into local directories.
struct Fetcher {
  std::string CacheRoot;  // <home>/.zarn/cache/cookbooks
  std::string LockDir;    // relative path sources are taken from here
  std::shared_ptr<api::Client> Server;  // only when some entry comes from the server
  ArtifactFetch Artifacts;              // empty: the community-site client for the address

  // New gives a fetcher on the user's cookbook cache.
  static Result<Fetcher> New(const std::string& lockDir);

  Result<std::string> EnsureCookbook(const api::Context& ctx, const std::string& name, const CookbookLock& lock) const;

 private:
  Status fetchInto(const api::Context& ctx, const std::string& name, const CookbookLock& lock, const Origin& origin,
                   const std::string& dir) const;
};

// NeedsServer reports whether some entry of the lock comes from the server.
bool NeedsServer(const PolicyRevision& rev);

// LoadLockCookbooks fetches every entry and reads it at the lock's version.
Result<std::map<std::string, cookbook::LocalCookbook>> LoadLockCookbooks(const api::Context& ctx,
                                                                         const Fetcher& fetcher,
                                                                         const PolicyRevision& rev);

struct ExportResult {
  std::string Dir;
  std::string Archive;
  std::string Policy;
  ZARN_JSON_FIELDS(json::F("dir", &ExportResult::Dir), json::F("archive", &ExportResult::Archive, json::kOmitEmpty),
                   json::F("policy", &ExportResult::Policy))
};

// RubyQuote is a Ruby single-quoted literal.
std::string RubyQuote(std::string_view s);

// Export assembles a bundle directory (and with archive set, `<dir>.tar.gz` beside it).
Result<ExportResult> Export(const api::Context& ctx, const Fetcher& fetcher, const PolicyRevision& rev,
                            std::string_view lockBytes, const std::string& dir, bool archive);

class Bundle;
// OpenBundle opens a bundle directory as it is, or extracts a bundle archive into a temporary
// directory.
Result<Bundle> OpenBundle(const std::string& path);

// A bundle opened for reading; Release removes any temporary directory and is called by the
// destructor as well.
class Bundle {
 public:
  Bundle() = default;
  Bundle(std::string root, std::string tempDir) : root_(std::move(root)), temp_(std::move(tempDir)) {}
  ~Bundle() { Release(); }
  Bundle(Bundle&& o) noexcept : root_(std::move(o.root_)), temp_(std::move(o.temp_)) { o.temp_.clear(); }
  Bundle& operator=(Bundle&& o) noexcept;
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  const std::string& Root() const { return root_; }
  void Release();

 private:
  friend Result<Bundle> OpenBundle(const std::string& path);
  std::string root_;
  std::string temp_;
};


// LoadBundleCookbooks reads each locked cookbook from the bundle's cookbooks/ folder.
Result<std::map<std::string, cookbook::LocalCookbook>> LoadBundleCookbooks(const std::string& root,
                                                                           const PolicyRevision& rev);

}  // namespace zarn::cli::policyfile
