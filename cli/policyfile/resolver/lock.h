// The lock document: built from ordered objects so that keys come out in a fixed order,
// its revision id over a canonical form, and the printer that writes it byte for byte.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/policyfile/resolver/solver.h"
#include "platform/errors/errors.h"
#include "platform/jsontree/jsontree.h"

namespace zarn::cli::policyfile::resolver {

// jsonObject: members in insertion order, numbers kept as their text.
using JSON = platform::jsontree::Value;

// SetMember replaces an existing key's value in its place, or appends the key.
void SetMember(JSON& obj, std::string_view key, JSON value);

// Run-list items: `recipe[nginx@1.0]` has the name `nginx`, the cookbook `nginx`, and is
// normalised to `recipe[nginx::default]`.
std::string RunListItemName(std::string_view item);
std::string RunListItemCookbook(std::string_view item);
std::string NormalizeRunListItem(std::string_view item);

// AttributesFromRaw takes default_attributes and override_attributes from the Policyfile
// evaluation's raw JSON, keeping its key order and number text.
zarn::Result<std::pair<JSON, JSON>> AttributesFromRaw(std::string_view raw);

struct LockedCookbook {
  std::string Name;
  std::string VersionText;  // as the metadata wrote it
  std::string Identifier;
  std::string DottedIdentifier;
  std::string Source;  // relative to the Policyfile's directory, `/`-separated
  std::vector<Dependency> Dependencies;
  // Other sources than a path: the cache key and the options the fetcher reads.
  std::string CacheKey{};
  JSON SourceOptions{};
};

struct LockInput {
  std::string Name;
  std::vector<std::string> RunList;  // as written; normalised here
  std::map<std::string, std::vector<std::string>> NamedRunLists;
  std::vector<std::pair<std::string, std::string>> PolicyfileDependencies;  // [name, constraint]
  std::vector<LockedCookbook> Cookbooks;
  JSON DefaultAttributes = JSON::Object();
  JSON OverrideAttributes = JSON::Object();
};

// BuildLock gives the lock without its revision id.
JSON BuildLock(const LockInput& in);

// revisionID is the SHA-256 over the name, run lists, cookbook identifiers and the
// canonical attributes of a lock document.
std::string revisionID(const JSON& lock);

// canonicalizeInto writes the compact form hashed for the revision id: object keys
// sorted, strings and keys unescaped.
void canonicalizeInto(std::string& out, const JSON& v);

// yajlEncode prints a lock document: two-space indentation, empty containers over three
// lines, `/` and non-ASCII as themselves, and a final line feed.
std::string yajlEncode(const JSON& v);

// FinishLock computes the revision id, puts it first and prints the document.
std::pair<std::string, std::string> FinishLock(JSON lock);

}  // namespace zarn::cli::policyfile::resolver
