// Reading a lock and the rules every later step relies on.
#include <filesystem>

#include "cli/internal/tarball/tarball.h"
#include "cli/policyfile/policyfile.h"
#include "platform/errors/text.h"
#include "platform/fsutil/fsutil.h"

namespace zarn::cli::policyfile {

using platform::errors::Quote;

namespace {

// Worded to match validName and must change with it; the messages for policy name, revision id and
// identifier share it.
constexpr std::string_view kNameRule =
    "the server accepts 1 to 255 letters (A-Z, a-z), digits, dots, underscores, hyphens and colons";

// Spelled out as ASCII ranges so that the result does not depend on the locale and bytes of
// multi-byte characters are refused.
bool isLetterOrDigit(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool validName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (char c : s) {
    if (!isLetterOrDigit(c) && c != '.' && c != '_' && c != '-' && c != ':') return false;
  }
  return true;
}

// Stricter than validName in that a colon is refused, so `app::default` fails, but it sets no
// upper limit on length.
bool validCookbookName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isLetterOrDigit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

// Decodes first and then checks names, returning the first problem found. The policy name is
// required, while an empty revision id or identifier is accepted.
Result<PolicyRevision> ParsePolicyfileLock(std::string_view bytes) {
  auto rev = json::Decode<PolicyRevision>(bytes);
  if (!rev) return Failf("zarn: parse policyfile lock: {}", rev.error());
  if (rev->Name.empty()) return Failf("zarn: policyfile lock is missing a policy name");
  if (!validName(rev->Name)) {
    return Failf("zarn: policyfile lock has an invalid policy name {}: {}", Quote(rev->Name), kNameRule);
  }
  if (!rev->RevisionID.empty() && !validName(rev->RevisionID)) {
    return Failf("zarn: policyfile lock has an invalid revision id {}: {}", Quote(rev->RevisionID), kNameRule);
  }
  for (const auto& [name, lock] : rev->CookbookLocks) {  // ascending
    if (!validCookbookName(name)) {
      return Failf(
          "zarn: policyfile lock has an invalid cookbook lock name {}: the server accepts only letters (A-Z, a-z), "
          "digits, dots, underscores and hyphens",
          Quote(name));
    }
    if (!lock.Identifier.empty() && !validName(lock.Identifier)) {
      return Failf("zarn: cookbook lock {} has an invalid identifier {}: {}", Quote(name), Quote(lock.Identifier),
                   kNameRule);
    }
  }
  return std::move(*rev);
}

// Returns the file's exact bytes next to the parsed form. They are moved out only after parsing,
// which reads them through a view.
Result<std::pair<PolicyRevision, std::string>> LoadPolicyfileLock(const std::string& path) {
  auto bytes = platform::fsutil::ReadFile(path);
  if (!bytes) return Failf("zarn: read policyfile lock: {}", bytes.error());
  ZARN_TRY(rev, ParsePolicyfileLock(*bytes));
  return std::make_pair(std::move(rev), std::move(*bytes));
}

// The order of this list decides when several kinds are present: options with both `git` and
// `path` give `path`. A kind that is present but not a string is an error and does not fall
// through to the next one.
Result<Origin> OriginOf(const CookbookLock& lock) {
  if (lock.SourceOptions.is_object()) {
    for (const char* kind : {"path", "artifactserver", "git", "hulo_server"}) {
      auto it = lock.SourceOptions.find(kind);
      if (it == lock.SourceOptions.end()) continue;
      if (!it->is_string()) return Failf("zarn: source_options.{} is not a string", kind);
      return Origin{kind, it->get<std::string>()};
    }
  }
  return Failf("zarn: unsupported or missing cookbook source in source_options");
}

// Each component must be a single plain name: base `/c` with `app-1` gives `/c/app-1`, while
// `a/b`, `..` and an empty string are refused. Backslashes are refused on every platform. The
// joined path is then checked against the base as a whole.
Result<std::string> SafeJoin(const std::string& base, const std::vector<std::string>& components) {
  std::string joined = base;
  for (const auto& c : components) {
    if (c.empty() || c == "." || c == ".." || c.find_first_of("/\\") != std::string::npos) {
      return Failf("unsafe path component {}", Quote(c));
    }
    joined += "/" + c;
  }
  if (!tarball::Within(base, joined)) return Failf("path {} escapes {}", Quote(joined), Quote(base));
  return joined;
}

// A lock whose origin cannot be read is passed over here; the error comes up when EnsureCookbook
// calls OriginOf for the same lock.
bool NeedsServer(const PolicyRevision& rev) {
  for (const auto& [name, lock] : rev.CookbookLocks) {
    auto o = OriginOf(lock);
    if (o && o->Kind == "hulo_server") return true;
  }
  return false;
}

}  // namespace zarn::cli::policyfile
