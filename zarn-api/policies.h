// Policies, their revisions (the lock documents pushed to the server) and policy groups.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "zarn-api/context.h"
#include "zarn-api/response.h"

namespace zarn::api {

// Declared only, since the services below store a pointer and the paths are built in the source
// file.
class Client;

// The lock has no field for the cookbook's own name. The name is the key in
// PolicyRevision::CookbookLocks, which is why BundleDirName takes it as an argument.
struct CookbookLock {
  std::string Version;
  std::string Identifier;
  std::string DottedDecimalIdentifier;
  std::string Source;
  std::string CacheKey;
  platform::json::Value ScmInfo;
  // Starts as an empty object, unlike ScmInfo, which starts as a default Value; code that reads
  // both should not expect the same kind from a fresh lock.
  platform::json::Value SourceOptions = platform::json::Value::object();
  ZARN_JSON_FIELDS(platform::json::F("version", &CookbookLock::Version, platform::json::kOmitEmpty),
                   platform::json::F("identifier", &CookbookLock::Identifier, platform::json::kOmitEmpty),
                   platform::json::F("dotted_decimal_identifier", &CookbookLock::DottedDecimalIdentifier, platform::json::kOmitEmpty),
                   platform::json::F("source", &CookbookLock::Source, platform::json::kOmitEmpty),
                   platform::json::F("cache_key", &CookbookLock::CacheKey, platform::json::kOmitEmpty),
                   platform::json::F("scm_info", &CookbookLock::ScmInfo, platform::json::kOmitEmpty),
                   platform::json::F("source_options", &CookbookLock::SourceOptions, platform::json::kOmitEmpty))

  // BundleDirName is `<name>-<dotted identifier>`, or `<name>-<identifier>` without the dotted form.
  std::string BundleDirName(const std::string& name) const;
};

// PolicyRevision is a lock as read.
struct PolicyRevision {
  std::string RevisionID;
  std::string Name;
  std::vector<std::string> RunList;
  // Keyed by run list name; these lists stand beside RunList and do not replace it.
  std::map<std::string, std::vector<std::string>> NamedRunLists;
  // Keyed by cookbook name, which is the name to hand to BundleDirName.
  std::map<std::string, CookbookLock> CookbookLocks;
  // Attributes and dependencies stay as raw JSON values, so their inner shape is not checked by
  // this type.
  platform::json::Value DefaultAttributes;
  platform::json::Value OverrideAttributes;
  platform::json::Value SolutionDependencies;
  // Included locks are kept as raw values and not as nested PolicyRevision objects; a reader must
  // pick out the fields itself.
  std::vector<platform::json::Value> IncludedPolicyLocks;
  ZARN_JSON_FIELDS(platform::json::F("revision_id", &PolicyRevision::RevisionID, platform::json::kOmitEmpty),
                   platform::json::F("name", &PolicyRevision::Name, platform::json::kOmitEmpty),
                   platform::json::F("run_list", &PolicyRevision::RunList, platform::json::kOmitEmpty),
                   platform::json::F("named_run_lists", &PolicyRevision::NamedRunLists, platform::json::kOmitEmpty),
                   platform::json::F("cookbook_locks", &PolicyRevision::CookbookLocks, platform::json::kOmitEmpty),
                   platform::json::F("default_attributes", &PolicyRevision::DefaultAttributes, platform::json::kOmitEmpty),
                   platform::json::F("override_attributes", &PolicyRevision::OverrideAttributes, platform::json::kOmitEmpty),
                   platform::json::F("solution_dependencies", &PolicyRevision::SolutionDependencies, platform::json::kOmitEmpty),
                   platform::json::F("included_policy_locks", &PolicyRevision::IncludedPolicyLocks, platform::json::kOmitEmpty))
};

// The map is keyed by revision id, with the details left as raw JSON. Neither field is marked to
// be omitted when empty, unlike those of PolicyGroup.
struct PolicyListEntry {
  std::string URI;
  std::map<std::string, platform::json::Value> Revisions;
  ZARN_JSON_FIELDS(platform::json::F("uri", &PolicyListEntry::URI),
                   platform::json::F("revisions", &PolicyListEntry::Revisions))
};

// The reply to Get for one policy: it lists the revisions, and a lock document itself has to be
// fetched with GetRevision.
struct PolicyRevisions {
  std::map<std::string, platform::json::Value> Revisions;
  ZARN_JSON_FIELDS(platform::json::F("revisions", &PolicyRevisions::Revisions))
};

// Says which revision a group uses for a policy; it carries the id alone and none of the lock's
// content.
struct PolicyAssignment {
  std::string RevisionID;
  ZARN_JSON_FIELDS(platform::json::F("revision_id", &PolicyAssignment::RevisionID))
};

struct PolicyGroup {
  std::string URI;
  // Keyed by policy name, so a group holds at most one revision of each policy.
  std::map<std::string, PolicyAssignment> Policies;
  ZARN_JSON_FIELDS(platform::json::F("uri", &PolicyGroup::URI, platform::json::kOmitEmpty),
                   platform::json::F("policies", &PolicyGroup::Policies, platform::json::kOmitEmpty))
};

struct PoliciesService {
  // The client is borrowed, not owned, and must stay alive as long as the service is used.
  explicit PoliciesService(const Client* client) : c(client) {}
  const Client* c;

  Outcome<std::map<std::string, PolicyListEntry>> List(const Context& ctx) const;
  Outcome<PolicyRevisions> Get(const Context& ctx, std::string_view name) const;
  // Acts on the policy as a whole; DeleteRevision below narrows the path to a single revision id.
  Outcome<Nothing> Delete(const Context& ctx, std::string_view name) const;
  Outcome<PolicyRevision> GetRevision(const Context& ctx, std::string_view name, std::string_view id) const;
  Outcome<Nothing> DeleteRevision(const Context& ctx, std::string_view name, std::string_view id) const;
};

struct PolicyGroupsService {
  // Borrows the client in the same way as PoliciesService.
  explicit PolicyGroupsService(const Client* client) : c(client) {}
  const Client* c;

  Outcome<std::map<std::string, PolicyGroup>> List(const Context& ctx) const;
  Outcome<PolicyGroup> Get(const Context& ctx, std::string_view group) const;
  // Addresses the group itself, whereas DeletePolicy addresses one policy's entry inside the
  // group.
  Outcome<Nothing> Delete(const Context& ctx, std::string_view group) const;
  // Fetches the lock by group and policy name, so the caller need not look up the revision id
  // first.
  Outcome<PolicyRevision> GetPolicy(const Context& ctx, std::string_view group, std::string_view name) const;
  // PutPolicy sends the lock document's bytes as they are.
  Outcome<PolicyRevision> PutPolicy(const Context& ctx, std::string_view group, std::string_view name,
                                    std::string_view lockBytes) const;
  // The path names the group's entry for the policy, not the policy under "/policies"; use
  // PoliciesService::Delete for that one.
  Outcome<Nothing> DeletePolicy(const Context& ctx, std::string_view group, std::string_view name) const;
};

}  // namespace zarn::api
