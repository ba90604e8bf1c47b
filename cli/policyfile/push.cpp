// Pushing a lock: the cookbook artifacts the server lacks first, the group assignment last,
// so a group never points at a revision whose artifacts are missing.
#include "cli/policyfile/policyfile.h"
#include "platform/errors/text.h"
#include "zarn-api/client.h"

namespace zarn::cli::policyfile {

using platform::errors::Quote;

// Works in two passes over the lock. The first checks every entry against the supplied cookbooks
// and sends nothing, so a missing identifier, cookbook or wrong version leaves the server
// untouched; the second uploads.
Result<PushResult> PushRevision(const api::Context& ctx, const api::Client& client, std::string_view lockBytes,
                                const std::string& group,
                                const std::map<std::string, cookbook::LocalCookbook>& cookbooks,
                                const api::TransferProgress& progress) {
  ZARN_TRY(rev, ParsePolicyfileLock(lockBytes));
  std::map<std::string, cookbook::LocalCookbook> prepared;
  for (const auto& [name, lock] : rev.CookbookLocks) {
    if (lock.Identifier.empty()) return Failf("zarn: cookbook lock {} has no identifier", Quote(name));
    auto it = cookbooks.find(name);
    if (it == cookbooks.end()) return Failf("zarn: no cookbook supplied for lock {}", Quote(name));
    const auto& cb = it->second;
    // When NameFromDirectory holds, the names aren't compared and the lock's name is simply taken
    // over below. Otherwise either non-empty name that differs stops the push.
    if (!cb.NameFromDirectory()) {
      for (const std::string* given : {&cb.Name, &cb.Metadata.Name}) {
        if (!given->empty() && *given != name) {
          return Failf(
              "zarn: the cookbook supplied for lock {} is named {}; a cookbook lock must be pushed with the cookbook "
              "it names",
              Quote(name), Quote(*given));
        }
      }
    }
    // The caller's map is const, so the lock's name is set on a copy, and that copy is uploaded.
    auto copy = cb;
    copy.Name = name;
    copy.Metadata.Name = name;
    // An empty version in the lock accepts whatever version was supplied.
    if (!lock.Version.empty() && copy.Version != lock.Version) {
      return Failf("zarn: the cookbook supplied for lock {} is version {}, but the lock pins {}", Quote(name),
                   Quote(copy.Version), Quote(lock.Version));
    }
    prepared.emplace(name, std::move(copy));
  }

  PushResult res;
  // A lock without cookbooks needs no listing request and goes straight to the assignment.
  if (!rev.CookbookLocks.empty()) {
    auto listed = client.CookbookArtifacts.List(ctx);
    if (listed.err) return Failf("zarn: list cookbook artifacts: {}", listed.err);
    for (const auto& [name, lock] : rev.CookbookLocks) {
      auto it = listed.value.find(name);
      bool present = it != listed.value.end() && it->second.Has(lock.Identifier);
      if (!present) {
        auto st = client.CookbookArtifacts.Upload(ctx, prepared.at(name), lock.Identifier, progress);
        if (!st && !platform::errors::Is(st.error(), api::ErrConflict)) {
          return Failf("zarn: push {} ({}): {}", name, lock.Identifier, st.error());
        }
        present = !st;  // a push that lost the race finds it there
      }
      (present ? res.AlreadyPresent : res.Uploaded).push_back(name);
    }
  }
  // Sends the lock bytes as received, not a re-encoding of rev. An earlier upload failure returns
  // before this, and a rerun lists the artifacts already stored as present.
  auto assigned = client.PolicyGroups.PutPolicy(ctx, group, rev.Name, lockBytes);
  if (assigned.err) return Fail(assigned.err);
  res.Revision = std::move(assigned.value);
  return res;
}

}  // namespace zarn::cli::policyfile
