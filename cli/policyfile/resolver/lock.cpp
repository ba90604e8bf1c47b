/*
 * Turns the resolver's chosen cookbooks, run lists and attributes into the printed lock text and
 * its revision id. BuildLock lays the data out as an ordered JSON tree; FinishLock hashes that
 * tree through revisionID, puts the id in front and prints the result through yajlEncode. Hash and
 * print walk the same tree by different rules: the hash sorts attribute keys and leaves strings
 * unescaped, while the printer keeps member order and escapes. So the order of the SetMember calls
 * shapes the text, and BuildLock's sort by cookbook name shapes both.
 */
#include "cli/policyfile/resolver/lock.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "platform/digest/digest.h"
#include "platform/errors/text.h"

namespace zarn::cli::policyfile::resolver {

using platform::jsontree::Kind;
using platform::jsontree::Member;

namespace {

JSON str(std::string s) { return JSON::String(std::move(s)); }

JSON pair(const std::string& a, const std::string& b) { return JSON::Array({str(a), str(b)}); }

JSON normalizedItems(const std::vector<std::string>& items) {
  JSON list = JSON::Array();
  for (const auto& item : items) list.elems.push_back(str(NormalizeRunListItem(item)));
  return list;
}

// dedupe copies a parsed tree; a repeated key keeps its first place and its last value.
JSON dedupe(const JSON& v) {
  if (v.kind == Kind::Array) {
    JSON out = JSON::Array();
    out.elems.reserve(v.elems.size());
    for (const auto& e : v.elems) out.elems.push_back(dedupe(e));
    return out;
  }
  if (v.kind != Kind::Object) return v;
  JSON out = JSON::Object();
  // The map's keys are views into v, which outlives it; its values are positions in out.members,
  // which stay right as that vector grows.
  std::unordered_map<std::string_view, size_t> at;
  for (const auto& m : v.members) {
    // emplace leaves an existing entry alone, so a repeat finds the first position. For keys a, b,
    // a the positions are 0, 1 and then 0 again, and the third value replaces the first.
    auto [it, fresh] = at.emplace(m.key, out.members.size());
    if (fresh) {
      out.members.push_back(Member{m.key, dedupe(m.value)});
    } else {
      out.members[it->second].value = dedupe(m.value);
    }
  }
  return out;
}

const JSON* member(const JSON& obj, std::string_view key) {
  return obj.kind == Kind::Object ? obj.Find(key) : nullptr;
}

void indent(std::string& out, size_t depth) { out.append(depth * 2, ' '); }

void encodeString(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    auto r = platform::errors::DecodeRune(s);
    if (!r.ok) {
      out.append("\xEF\xBF\xBD");
    } else if (r.rune == '"' || r.rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.rune));
    } else if (r.rune < 0x20) {
      switch (r.rune) {
        case '\b': out.append("\\b"); break;
        case '\t': out.append("\\t"); break;
        case '\n': out.append("\\n"); break;
        case '\f': out.append("\\f"); break;
        case '\r': out.append("\\r"); break;
        default: out.append(fmt::format("\\u{:04x}", static_cast<unsigned>(r.rune)));
      }
    } else {
      // Other characters are copied as their original bytes, so 0x7f and `/` pass through
      // unescaped.
      out.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  out.push_back('"');
}

// An opening bracket goes where the text already stands, after a key or an indent the caller
// wrote; only the lines below it are indented here. Numbers are copied as text, so 1.50 does not
// become 1.5.
void encode(std::string& out, const JSON& v, size_t depth) {
  switch (v.kind) {
    case Kind::Null: out.append("null"); return;
    case Kind::Bool:
    case Kind::Number: out.append(v.text); return;
    case Kind::String: encodeString(out, v.text); return;
    case Kind::Array:
    case Kind::Object: break;
  }
  bool object = v.kind == Kind::Object;
  size_t n = object ? v.members.size() : v.elems.size();
  out.push_back(object ? '{' : '[');
  out.push_back('\n');
  // An empty container gets a second line feed here, then the closing bracket at its own depth:
  // `[`, a blank line, `]`.
  if (n == 0) out.push_back('\n');
  for (size_t i = 0; i < n; i++) {
    indent(out, depth + 1);
    if (object) {
      encodeString(out, v.members[i].key);
      out.append(": ");
      encode(out, v.members[i].value, depth + 1);
    } else {
      encode(out, v.elems[i], depth + 1);
    }
    if (i + 1 < n) out.push_back(',');
    out.push_back('\n');
  }
  indent(out, depth);
  out.push_back(object ? '}' : ']');
}

}  // namespace

void SetMember(JSON& obj, std::string_view key, JSON value) {
  for (auto& m : obj.members) {
    if (m.key == key) {
      m.value = std::move(value);
      return;
    }
  }
  obj.members.push_back(Member{std::string(key), std::move(value)});
}

std::string RunListItemName(std::string_view item) {
  std::string_view name = item;
  for (std::string_view prefix : {"recipe[", "role["}) {
    if (item.size() > prefix.size() && item.substr(0, prefix.size()) == prefix && item.back() == ']') {
      name = item.substr(prefix.size(), item.size() - prefix.size() - 1);
      break;
    }
  }
  return std::string(name.substr(0, name.find('@')));
}

std::string RunListItemCookbook(std::string_view item) {
  std::string name = RunListItemName(item);
  return name.substr(0, name.find("::"));
}

// A role is rewritten as a recipe too: role[base] becomes recipe[base::default]. Normalising the
// result again gives the same text.
std::string NormalizeRunListItem(std::string_view item) {
  std::string name = RunListItemName(item);
  if (name.find("::") == std::string::npos) name += "::default";
  return "recipe[" + name + "]";
}

zarn::Result<std::pair<JSON, JSON>> AttributesFromRaw(std::string_view raw) {
  auto doc = platform::jsontree::Parse(raw);
  if (!doc) return zarn::Failf("zarn: parse evaluation output: {}", doc.error());
  std::pair<JSON, JSON> out{JSON::Object(), JSON::Object()};
  // Only text that does not parse is an error. A document that is not an object, or a missing or
  // null attribute member, gives empty objects, so the lock still prints both attribute keys.
  if (!doc->IsObject()) return out;
  // Find gives the last of repeated keys, which is the value a reader keeps.
  if (const JSON* d = doc->Find("default_attributes"); d && !d->IsNull()) out.first = dedupe(*d);
  if (const JSON* o = doc->Find("override_attributes"); o && !o->IsNull()) out.second = dedupe(*o);
  return out;
}

JSON BuildLock(const LockInput& in) {
  JSON lock = JSON::Object();
  SetMember(lock, "name", str(in.Name));
  SetMember(lock, "run_list", normalizedItems(in.RunList));
  // The key is left out when there are no named lists, whereas included_policy_locks and the
  // attribute keys are written even when empty.
  if (!in.NamedRunLists.empty()) {
    JSON named = JSON::Object();
    for (const auto& [name, items] : in.NamedRunLists) SetMember(named, name, normalizedItems(items));
    SetMember(lock, "named_run_lists", std::move(named));
  }
  SetMember(lock, "included_policy_locks", JSON::Array());

  std::vector<const LockedCookbook*> byName;
  for (const auto& c : in.Cookbooks) byName.push_back(&c);
  // revisionID reads cookbook_locks in document order without sorting, so this sort is what keeps
  // the id independent of the order of in.Cookbooks.
  std::sort(byName.begin(), byName.end(), [](auto* a, auto* b) { return a->Name < b->Name; });
  JSON locks = JSON::Object();
  for (const auto* c : byName) {
    JSON entry = JSON::Object();
    SetMember(entry, "version", str(c->VersionText));
    SetMember(entry, "identifier", str(c->Identifier));
    SetMember(entry, "dotted_decimal_identifier", str(c->DottedIdentifier));
    SetMember(entry, "source", str(c->Source));
    SetMember(entry, "cache_key", c->CacheKey.empty() ? JSON::Null() : str(c->CacheKey));
    SetMember(entry, "scm_info", JSON::Null());
    // Without an options object the source is taken to be a path, and the options are built from
    // it.
    if (c->SourceOptions.IsObject()) {
      SetMember(entry, "source_options", c->SourceOptions);
    } else {
      JSON options = JSON::Object();
      SetMember(options, "path", str(c->Source));
      SetMember(entry, "source_options", std::move(options));
    }
    SetMember(locks, c->Name, std::move(entry));
  }
  SetMember(lock, "cookbook_locks", std::move(locks));
  SetMember(lock, "default_attributes", in.DefaultAttributes);
  SetMember(lock, "override_attributes", in.OverrideAttributes);

  auto declared = in.PolicyfileDependencies;
  std::sort(declared.begin(), declared.end());
  JSON policyfile = JSON::Array();
  for (const auto& [name, constraint] : declared) policyfile.elems.push_back(pair(name, constraint));
  // Keys such as `nginx (2.7.6)` are sorted as whole strings; each list keeps the order in which
  // the cookbook gave its dependencies.
  std::vector<std::pair<std::string, const LockedCookbook*>> keyed;
  for (const auto* c : byName) keyed.emplace_back(fmt::format("{} ({})", c->Name, c->VersionText), c);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  JSON deps = JSON::Object();
  for (const auto& [key, c] : keyed) {
    JSON list = JSON::Array();
    for (const auto& d : c->Dependencies) list.elems.push_back(pair(d.Name, d.Constraint));
    SetMember(deps, key, std::move(list));
  }
  JSON solution = JSON::Object();
  SetMember(solution, "Policyfile", std::move(policyfile));
  SetMember(solution, "dependencies", std::move(deps));
  SetMember(lock, "solution_dependencies", std::move(solution));
  return lock;
}

void canonicalizeInto(std::string& out, const JSON& v) {
  switch (v.kind) {
    case Kind::Null: out.append("null"); return;
    case Kind::Bool:
    case Kind::Number: out.append(v.text); return;
    case Kind::String:
      out.push_back('"');
      out.append(v.text);
      out.push_back('"');
      return;
    case Kind::Array:
      out.push_back('[');
      for (size_t i = 0; i < v.elems.size(); i++) {
        if (i) out.push_back(',');
        canonicalizeInto(out, v.elems[i]);
      }
      out.push_back(']');
      return;
    case Kind::Object: {
      std::vector<const Member*> sorted;
      for (const auto& m : v.members) sorted.push_back(&m);
      // Sorting makes {"b":1,"a":2} and {"a":2,"b":1} hash alike. Pointers are sorted, so the tree
      // itself keeps its order for the printer.
      std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key < b->key; });
      out.push_back('{');
      for (size_t i = 0; i < sorted.size(); i++) {
        if (i) out.push_back(',');
        out.push_back('"');
        out.append(sorted[i]->key);
        out.append("\":");
        canonicalizeInto(out, sorted[i]->value);
      }
      out.push_back('}');
      return;
    }
  }
}

// Hashes labelled lines in a fixed order, so a changed label, separator or line order changes the
// id of an otherwise equal lock. Of a cookbook only the name and identifier count: its version,
// source and cache key are not hashed, and neither is solution_dependencies.
std::string revisionID(const JSON& lock) {
  std::string in;
  auto line = [&in](std::string_view a, std::string_view b = {}, std::string_view c = {}, std::string_view d = {}) {
    in.append(a).append(b).append(c).append(d).push_back('\n');
  };
  const JSON* name = member(lock, "name");
  line("name:", name ? std::string_view(name->text) : std::string_view());
  if (const JSON* rl = member(lock, "run_list")) {
    for (const auto& item : rl->elems) line("run-list-item:", item.text);
  }
  if (const JSON* named = member(lock, "named_run_lists")) {
    std::vector<const Member*> lists;
    for (const auto& m : named->members) lists.push_back(&m);
    std::stable_sort(lists.begin(), lists.end(), [](auto* a, auto* b) { return a->key < b->key; });
    for (const auto* m : lists) {
      // A named list without items adds no line, so it does not affect the id.
      for (const auto& item : m->value.elems) line("named-run-list:", m->key, ";run-list-item:", item.text);
    }
  }
  if (const JSON* locks = member(lock, "cookbook_locks")) {
    for (const auto& m : locks->members) {
      const JSON* id = member(m.value, "identifier");
      line("cookbook:", m.key, ";id:", id ? std::string_view(id->text) : std::string_view());
    }
  }
  for (const char* key : {"default_attributes", "override_attributes"}) {
    std::string canonical;
    const JSON* attrs = member(lock, key);
    // A missing attribute member hashes like an empty object, as `default_attributes:{}`.
    canonicalizeInto(canonical, attrs ? *attrs : JSON::Object());
    line(key, ":", canonical);
  }
  return platform::digest::SHA256Hex(in);
}

std::string yajlEncode(const JSON& v) {
  std::string out;
  encode(out, v, 0);
  out.push_back('\n');
  return out;
}

std::pair<std::string, std::string> FinishLock(JSON lock) {
  std::string id = revisionID(lock);
  // insert puts the key first, where SetMember would append it last. The lock must not hold a
  // revision_id yet, or the key would be printed twice.
  lock.members.insert(lock.members.begin(), Member{"revision_id", str(id)});
  return {yajlEncode(lock), id};
}

}  // namespace zarn::cli::policyfile::resolver
