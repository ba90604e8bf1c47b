// Everything around a lock file on the workstation: reading and validating it, turning each
// locked cookbook into a local directory (a path, or the per-user cookbook cache filled from
// the server, an artifact server or git), and assembling a standalone bundle.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cookbook/local.h"
#include "cli/policyfile/resolver/resolver.h"
#include "cli/policyfile/rubyeval/rubyeval.h"
#include "platform/errors/errors.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "zarn-api/context.h"
#include "zarn-api/cookbooks.h"

#include "zarn-api/policies.h"

namespace zarn::api {
class Client;
}

namespace zarn::cli::policyfile {

namespace json = platform::json;

// The lock records are the server's policy revision records.
using api::CookbookLock;
using api::PolicyRevision;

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

// ServerFactory gives the Zarn Server client, built only when a source needs it.
using ServerFactory = std::function<Result<std::shared_ptr<api::Client>>()>;

// SourcesFor offers the resolver the Policyfile's default sources (community sites and the
// Zarn Server, in their order) and its git and hulo_server cookbooks; chosen versions come
// through the fetcher's cache.
Result<resolver::Sources> SourcesFor(const api::Context& ctx, const rubyeval::EvaluatedPolicy& policy,
                                     const Fetcher& fetcher, const resolver::MetadataEvaluator& evalMetadata,
                                     ServerFactory server = {});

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

// ---- pushing and comparing revisions ----

struct PushResult {
  PolicyRevision Revision;  // as the server answered the assignment
  std::vector<std::string> Uploaded;
  std::vector<std::string> AlreadyPresent;
};

// PushRevision uploads the artifacts the server lacks, then assigns the revision to group.
Result<PushResult> PushRevision(const api::Context& ctx, const api::Client& client, std::string_view lockBytes,
                                const std::string& group,
                                const std::map<std::string, cookbook::LocalCookbook>& cookbooks,
                                const api::TransferProgress& progress = {});

struct DiffRef {
  std::string Ref;
  std::string RevisionID;
  ZARN_JSON_FIELDS(json::F("ref", &DiffRef::Ref), json::F("revision_id", &DiffRef::RevisionID))
};

struct CookbookChange {
  std::string Name;
  std::string From;
  std::string To;
  ZARN_JSON_FIELDS(json::F("name", &CookbookChange::Name), json::F("from", &CookbookChange::From, json::kOmitEmpty),
                   json::F("to", &CookbookChange::To, json::kOmitEmpty))
};

struct RunListChange {
  std::vector<std::string> Added;
  std::vector<std::string> Removed;
  ZARN_JSON_FIELDS(json::F("added", &RunListChange::Added), json::F("removed", &RunListChange::Removed))
};

struct AttributeChange {
  std::string Path;
  std::optional<json::Value> From;
  std::optional<json::Value> To;
  ZARN_JSON_FIELDS(json::F("path", &AttributeChange::Path), json::F("from", &AttributeChange::From, json::kOmitEmpty),
                   json::F("to", &AttributeChange::To, json::kOmitEmpty))
};

struct PolicyDiff {
  std::string Policy;
  DiffRef From;
  DiffRef To;
  std::optional<std::vector<CookbookChange>> Cookbooks;  // null when there are none
  RunListChange RunList;
  std::optional<std::vector<AttributeChange>> Attributes;  // null when there are none
  ZARN_JSON_FIELDS(json::F("policy", &PolicyDiff::Policy), json::F("from", &PolicyDiff::From),
                   json::F("to", &PolicyDiff::To), json::F("cookbooks", &PolicyDiff::Cookbooks),
                   json::F("run_list", &PolicyDiff::RunList), json::F("attributes", &PolicyDiff::Attributes))

  bool Empty() const;
  // Text is the human form: header, then the changes or "No differences.".
  std::string Text() const;
};

// Diff compares two revisions of a policy.
PolicyDiff Diff(const std::string& policy, const DiffRef& fromRef, const PolicyRevision& from, const DiffRef& toRef,
                const PolicyRevision& to);

// FormatValue prints a JSON value in its plain text form (%v).
std::string FormatValue(const json::Value& v);

}  // namespace zarn::cli::policyfile
