/*
 * Loads a cookbook's metadata from metadata.json or, when that is absent, from metadata.rb. The
 * Ruby text is split into statements, and calls with literal arguments are applied in source order
 * to one record, so a later call replaces a single-valued field. The JSON text is parsed, its
 * dependency values are brought to one shape, and the result is decoded into the same record. A
 * computed version in the Ruby file is a special failure: its error can be recognised, and the
 * other fields can still be handed out.
 */
#include "cli/cookbook/metadata.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <regex>
#include <set>

#include "cli/rubylit/rubylit.h"
#include "platform/errors/text.h"
#include "platform/fsutil/fsutil.h"

namespace zarn::cli::cookbook {

using platform::errors::Errorf;
using platform::errors::Is;
using platform::errors::New;
using platform::errors::Quote;
using rubylit::errVersionNotLiteral;
using rubylit::Literal;

namespace {
// The default text form of a decoded JSON value, as printed in messages.
std::string plainText(const Value& v) {
  // Nested values are printed by recursion and strings without quotes: the list `[">= 1", "< 2"]`
  // becomes `[>= 1 < 2]`.
  switch (v.type()) {
    case Value::value_t::null: return "<nil>";
    case Value::value_t::string: return v.get<std::string>();
    case Value::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Value::value_t::number_float: return platform::errors::FormatFloat(v.get<double>());
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return platform::errors::FormatFloat(v.get<double>());
    case Value::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); i++) {
        if (i) out += ' ';
        out += plainText(v[i]);
      }
      return out + "]";
    }
    case Value::value_t::object: {
      // The sorted map gives the same object the same text each time.
      std::map<std::string, std::string> sorted;
      for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = plainText(it.value());
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + e;
      }
      return out + "]";
    }
    default: return "<nil>";
  }
}

// ---- metadata.rb ----

std::optional<std::string> asString(const Literal& l) {
  if (auto* s = std::get_if<std::string>(&l)) return *s;
  return std::nullopt;
}

bool allStrings(const std::vector<Literal>& args) {
  return std::all_of(args.begin(), args.end(), [](const Literal& l) { return std::holds_alternative<std::string>(l); });
}

// Gives each requirement an explicit operator and one space, drops repeated texts and sorts the
// rest, so argument order does not matter: `"2.0", "<3"` becomes `< 3` and `= 2.0`.
Result<std::vector<std::string>> requirementList(const std::vector<Literal>& args) {
  if (!allStrings(args)) return Fail(New("want string arguments"));
  static const std::regex re(R"(^\s*(=|!=|>=|<=|>|<|~>)?\s*([0-9][A-Za-z0-9.\-]*)\s*$)");
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& a : args) {
    const auto& s = std::get<std::string>(a);
    if (!seen.insert(s).second) continue;
    std::smatch m;
    if (!std::regex_match(s, m, re)) return Failf("invalid requirement {}", Quote(s));
    std::string op = m[1].matched ? m[1].str() : "=";
    out.push_back(op + " " + m[2].str());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Applies one literal call to md. The two tables cover methods that share a shape; those with
// rules of their own follow as separate branches. Errors carry no file or line, because
// ParseMetadataRb adds them.
Status applyCall(CookbookMetadata& md, const std::string& method, const std::vector<Literal>& args) {
  // Maps a method to the text field it fills, through a member pointer, so another plain text
  // field needs just one more line.
  static const std::map<std::string, std::string CookbookMetadata::*> kStrings = {
      {"name", &CookbookMetadata::Name},
      {"description", &CookbookMetadata::Description},
      {"long_description", &CookbookMetadata::LongDescription},
      {"maintainer", &CookbookMetadata::Maintainer},
      {"maintainer_email", &CookbookMetadata::MaintainerEmail},
      {"license", &CookbookMetadata::License},
      {"source_url", &CookbookMetadata::SourceURL},
      {"issues_url", &CookbookMetadata::IssuesURL},
  };
  // These methods take a name and at most one constraint. They fill maps, so repeating a name
  // replaces its earlier constraint.
  static const std::map<std::string, std::map<std::string, std::string> CookbookMetadata::*> kNamed = {
      {"depends", &CookbookMetadata::Dependencies},
      {"provides", &CookbookMetadata::Providing},
      {"supports", &CookbookMetadata::Platforms},
  };

  if (auto it = kStrings.find(method); it != kStrings.end()) {
    if (args.size() != 1 || !asString(args[0])) return Fail(New("want one string argument"));
    md.*(it->second) = *asString(args[0]);
    return Ok();
  }
  if (method == "version") {
    if (args.size() != 1 || !asString(args[0])) return Fail(New("want one string argument"));
    // Stored in normal form, `1.0` as `1.0.0`; a version that cannot be normalised fails the call.
    ZARN_TRY(v, NormalizeVersion(*asString(args[0])));
    md.Version = v;
    return Ok();
  }
  if (method == "privacy") {
    if (args.size() != 1 || !std::holds_alternative<bool>(args[0])) return Fail(New("want true or false"));
    md.Privacy = std::get<bool>(args[0]);
    return Ok();
  }
  if (auto it = kNamed.find(method); it != kNamed.end()) {
    if (!allStrings(args)) return Fail(New("want string arguments"));
    const auto& name = std::get<std::string>(args[0]);
    if (args.size() > 2) return Failf("{}: only one version constraint is allowed", Quote(name));
    if (method == "depends" && !md.Name.empty() && name == md.Name) {
      return Failf("cookbook {} depends on itself", Quote(name));
    }
    // No constraint means any version, which is written out so that the map has no empty values.
    std::string constraint = ">= 0.0.0";
    if (args.size() == 2) {
      ZARN_TRY(c, NormalizeConstraint(std::get<std::string>(args[1])));
      constraint = c;
    }
    (md.*(it->second))[name] = constraint;
    return Ok();
  }
  if (method == "recipe") {
    if (!allStrings(args)) return Fail(New("want string arguments"));
    if (args.size() != 2) return Fail(New("want a recipe name and a description"));
    md.Recipes[std::get<std::string>(args[0])] = std::get<std::string>(args[1]);
    return Ok();
  }
  if (method == "gem") {
    if (!allStrings(args)) return Fail(New("want string arguments"));
    std::vector<std::string> call;
    for (const auto& a : args) call.push_back(std::get<std::string>(a));
    md.Gems.push_back(std::move(call));
    return Ok();
  }
  if (method == "hulo_version" || method == "vuma_version") {
    // Each call adds a list of its own; the requirements of separate calls are not merged.
    ZARN_TRY(list, requirementList(args));
    (method == "hulo_version" ? md.HuloVersions : md.VumaVersions).push_back(std::move(list));
    return Ok();
  }
  if (method == "eager_load_libraries") {
    if (args.size() != 1) return Fail(New("want one argument"));
    // Any literal type is accepted, so the value is kept as JSON and not as a bool.
    std::visit([&](const auto& v) { md.EagerLoadLibraries = platform::json::ToJSON(v); }, args[0]);
    return Ok();
  }
  // Other methods are accepted without effect, so metadata with calls this code has no use for
  // still loads.
  return Ok();
}

Result<CookbookMetadata> parseMetadataJSON(const std::string& path, std::string_view text) {
  auto doc = platform::json::Parse(text);
  if (!doc) return Failf("zarn: parse {}: {}", path, doc.error());
  Value v = std::move(*doc);
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Dependencies are reshaped before decoding: a string stays, a list holding one string
      // becomes that string, and anything else is an error naming the dependency. `["~> 1.0"]`
      // ends up as `~> 1.0`.
      if (!platform::json::detail::nameMatches("dependencies", it.key()) || !it.value().is_object()) continue;
      for (auto dep = it.value().begin(); dep != it.value().end(); ++dep) {
        Value& c = dep.value();
        if (c.is_string()) continue;
        if (c.is_array() && c.size() == 1 && c[0].is_string()) {
          // The copy comes first because c[0] lives inside the value being replaced.
          Value one = c[0];
          c = one;
          continue;
        }
        return Failf("zarn: parse {}: dependency {}: want one version constraint, got {}", path, Quote(dep.key()),
                     plainText(c));
      }
    }
  }
  CookbookMetadata md;
  auto st = platform::json::FromJSON(v, md);
  if (!st) return Failf("zarn: parse {}: {}", path, st.error());
  return md;
}

}  // namespace

// Returns the operator, one space and the version: `1.2` gives `= 1.2`, and `>=1.2` gives `>=
// 1.2`. The version keeps its spelling and is not padded to three parts.
Result<std::string> NormalizeConstraint(std::string_view c) {
  static const std::regex op_re(R"(^(<=|>=|~>|<|>|=) *([0-9].*)$)");
  static const std::regex version_re(
      R"(^([0-9]+|[0-9]+\.[0-9]+|[0-9]+\.[0-9]+\.[0-9]+|[0-9]+.[0-9]+-[a-z]+[0-9]?(-p[0-9]+)?)$)",
      std::regex::icase);
  std::string text(c);
  std::string op, version;
  if (text.find(' ') == std::string::npos && !text.empty() && text[0] >= '0' && text[0] <= '9') {
    op = "=";
    version = text;
  } else {
    std::smatch m;
    if (!std::regex_match(text, m, op_re)) return Failf("invalid version constraint {}", Quote(c));
    op = m[1].str();
    version = m[2].str();
  }
  // Needed for both branches, as each has so far looked no further than the first digit of the
  // version.
  if (!std::regex_match(version, version_re)) return Failf("invalid version constraint {}", Quote(c));
  return op + " " + version;
}

Result<CookbookMetadata> ParseMetadataRb(const std::string& path, std::string_view text, CookbookMetadata* partial) {
  CookbookMetadata md;
  // Line of a computed version that no later literal has replaced; 0 means there is none.
  int computedVersionLine = 0;
  for (const auto& st : rubylit::Parse(text)) {
    if (st.literal) {
      auto r = applyCall(md, st.method, st.args);
      if (!r) return Failf("zarn: parse {}: line {}: {}: {}", path, st.line, st.method, r.error());
      // The last version call counts, so a literal one settles an earlier computed one.
      if (st.method == "version") computedVersionLine = 0;
      continue;
    }
    // Other computed calls are skipped. An assignment such as `version = x` sets a Ruby variable
    // and is not a call, so it leaves the version alone.
    if (st.method == "version" && !st.assignment) {
      // Clears an earlier literal, which would otherwise pass for the version in partial.
      md.Version.clear();
      computedVersionLine = st.line;
    }
  }
  if (computedVersionLine) {
    // The loop has run to the end by now, so partial also holds fields set below the computed
    // version.
    if (partial) *partial = md;
    return Failf("zarn: parse {}: line {}: {}", path, computedVersionLine, errVersionNotLiteral);
  }
  return md;
}

Result<CookbookMetadata> LoadCookbookMetadata(const std::string& dir, CookbookMetadata* partial) {
  namespace fsutil = platform::fsutil;
  // The order matters: when both files exist, metadata.json wins and metadata.rb is not read.
  for (const char* name : {"metadata.json", "metadata.rb"}) {
    std::string path = dir + "/" + name;
    auto text = fsutil::ReadFile(path);
    if (!text) {
      // Only a missing file leads on to the next name; an unreadable metadata.json is an error and
      // does not fall back to metadata.rb.
      if (Is(text.error(), fsutil::ErrNotExist)) continue;
      return Failf("zarn: read cookbook metadata: {}", text.error());
    }
    if (std::string_view(name) == "metadata.json") return parseMetadataJSON(path, *text);
    return ParseMetadataRb(path, *text, partial);
  }
  // Carries ErrNotExist, by which LocalCookbookFromDir tells a directory without metadata from a
  // failed read.
  return Failf("zarn: no metadata.json or metadata.rb in {}: {}", dir, fsutil::ErrNotExist);
}

}  // namespace zarn::cli::cookbook
