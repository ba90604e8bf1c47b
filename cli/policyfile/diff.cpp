// Comparing two revisions of a policy: cookbooks, run list and attributes.
#include <algorithm>
#include <set>

#include "cli/policyfile/policyfile.h"
#include "platform/errors/text.h"

namespace zarn::cli::policyfile {

namespace {

// flatten gives every leaf below v as `prefix['a']['b']`; objects are descended into.
void flatten(const json::Value& v, const std::string& prefix, std::map<std::string, json::Value>& out) {
  // Anything that is not an object is a leaf, so an array is kept whole and one changed element
  // reports the entire array. An empty object adds no path at all. With prefix `default`, `{"app":
  // {"port": 80}}` gives the single entry `default['app']['port']` with value 80.
  if (!v.is_object()) {
    out.emplace(prefix, v);
    return;
  }
  for (auto it = v.begin(); it != v.end(); ++it) flatten(it.value(), prefix + "['" + it.key() + "']", out);
}

// The `default` and `override` prefixes keep the same key at both levels apart in one map. The
// is_object checks matter because flatten would otherwise record an absent attribute set as a leaf
// named just `default` or `override`.
std::map<std::string, json::Value> attributePaths(const PolicyRevision& r) {
  std::map<std::string, json::Value> out;
  if (r.DefaultAttributes.is_object()) flatten(r.DefaultAttributes, "default", out);
  if (r.OverrideAttributes.is_object()) flatten(r.OverrideAttributes, "override", out);
  return out;
}

// Names one side of an added or removed cookbook; a lock with no version is shown by its
// identifier.
std::string lockText(const CookbookLock& l) { return l.Version.empty() ? l.Identifier : l.Version; }

// Tests membership only, so position is ignored and a reordered list gives nothing. The result
// keeps the order of `items`, repeats included.
std::vector<std::string> missingFrom(const std::vector<std::string>& items, const std::vector<std::string>& other) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    if (std::find(other.begin(), other.end(), i) == other.end()) out.push_back(i);
  }
  return out;
}

}  // namespace

// Gives the plain text form used by Text, in the style of Go's default printing. Strings carry no
// quotes, so the string "80" and the number 80 both print as 80. Arrays and objects recurse.
std::string FormatValue(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "<nil>";
    case json::Value::value_t::string: return v.get<std::string>();
    case json::Value::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::Value::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case json::Value::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case json::Value::value_t::number_float: return platform::errors::FormatFloat(v.get<double>());
    case json::Value::value_t::array: {
      std::string s = "[";
      for (size_t i = 0; i < v.size(); i++) s += (i ? " " : "") + FormatValue(v[i]);
      return s + "]";
    }
    case json::Value::value_t::object: {
      // Going through a std::map fixes the key order whatever order the object iterates in. The
      // pointers refer into `v`, which outlives this block.
      std::map<std::string, const json::Value*> sorted;
      for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
      std::string s = "map[";
      bool first = true;
      for (const auto& [k, e] : sorted) {
        s += (first ? "" : " ") + k + ":" + FormatValue(*e);
        first = false;
      }
      return s + "]";
    }
    default: return v.dump();
  }
}

PolicyDiff Diff(const std::string& policy, const DiffRef& fromRef, const PolicyRevision& from, const DiffRef& toRef,
                const PolicyRevision& to) {
  PolicyDiff d;
  d.Policy = policy;
  d.From = fromRef;
  d.To = toRef;

  // The union of both sides visits a cookbook once even when both revisions lock it, and the set's
  // order becomes the order of the output.
  std::set<std::string> names;
  for (const auto& [n, l] : from.CookbookLocks) names.insert(n);
  for (const auto& [n, l] : to.CookbookLocks) names.insert(n);
  std::vector<CookbookChange> cookbooks;
  for (const auto& n : names) {
    auto f = from.CookbookLocks.find(n);
    auto t = to.CookbookLocks.find(n);
    // The two end() checks have to come first, since the later branches dereference both
    // iterators. A name came from at least one side, so both cannot be missing.
    if (t == to.CookbookLocks.end()) {
      cookbooks.push_back({n, lockText(f->second), ""});
    } else if (f == from.CookbookLocks.end()) {
      cookbooks.push_back({n, "", lockText(t->second)});
    } else if (f->second.Version != t->second.Version) {
      // Versions are compared before identifiers. With 2.0.0 on both sides but identifiers b1 and
      // b2, the next branch reports `b1 -> b2`, since printing the version would show no change.
      cookbooks.push_back({n, f->second.Version, t->second.Version});
    } else if (f->second.Identifier != t->second.Identifier) {
      cookbooks.push_back({n, f->second.Identifier, t->second.Identifier});
    }
  }
  // Left unset when nothing changed, which is what PolicyDiff::Empty tests for.
  if (!cookbooks.empty()) d.Cookbooks = std::move(cookbooks);

  d.RunList.Added = missingFrom(to.RunList, from.RunList);
  d.RunList.Removed = missingFrom(from.RunList, to.RunList);

  auto fa = attributePaths(from);
  auto ta = attributePaths(to);
  std::set<std::string> paths;
  for (const auto& [p, v] : fa) paths.insert(p);
  for (const auto& [p, v] : ta) paths.insert(p);
  std::vector<AttributeChange> attrs;
  for (const auto& p : paths) {
    auto f = fa.find(p);
    auto t = ta.find(p);
    // The values are compared as JSON, not as text, so 1 and 1.0 count as equal and are skipped.
    if (f != fa.end() && t != ta.end() && f->second == t->second) continue;
    // nullopt means the path is absent on that side, which differs from a path present with a JSON
    // null: a newly added null has `To` set and prints as `+ <nil>`.
    AttributeChange c{p, std::nullopt, std::nullopt};
    if (f != fa.end()) c.From = f->second;
    if (t != ta.end()) c.To = t->second;
    attrs.push_back(std::move(c));
  }
  if (!attrs.empty()) d.Attributes = std::move(attrs);
  return d;
}

// Looks at whether the optionals are set, not at their size, so a list that is set but empty would
// count as a difference. Diff sets them only when they have entries.
bool PolicyDiff::Empty() const {
  return !Cookbooks && RunList.Added.empty() && RunList.Removed.empty() && !Attributes;
}

std::string PolicyDiff::Text() const {
  std::string s = fmt::format("{}: {} ({}) -> {} ({})\n", Policy, From.Ref, From.RevisionID, To.Ref, To.RevisionID);
  if (Empty()) return s + "\nNo differences.\n";
  s += "\n";
  for (const auto& c : Cookbooks.value_or(std::vector<CookbookChange>{})) {
    // An empty `From` or `To` stands for the missing side, as Diff fills it in for added and
    // removed cookbooks.
    if (c.From.empty()) {
      s += fmt::format("  cookbook  {}  + {}\n", c.Name, c.To);
    } else if (c.To.empty()) {
      s += fmt::format("  cookbook  {}  - {}\n", c.Name, c.From);
    } else {
      s += fmt::format("  cookbook  {}  {} -> {}\n", c.Name, c.From, c.To);
    }
  }
  for (const auto& i : RunList.Added) s += fmt::format("  run_list  + {}\n", i);
  for (const auto& i : RunList.Removed) s += fmt::format("  run_list  - {}\n", i);
  for (const auto& a : Attributes.value_or(std::vector<AttributeChange>{})) {
    // The missing side must be ruled out before either optional is dereferenced; Diff sets at
    // least one of them for each path it reports.
    if (!a.From) {
      s += fmt::format("  attr  {}  + {}\n", a.Path, FormatValue(*a.To));
    } else if (!a.To) {
      s += fmt::format("  attr  {}  - {}\n", a.Path, FormatValue(*a.From));
    } else {
      s += fmt::format("  attr  {}  {} -> {}\n", a.Path, FormatValue(*a.From), FormatValue(*a.To));
    }
  }
  return s;
}

}  // namespace zarn::cli::policyfile
