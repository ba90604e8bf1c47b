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

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The default text form of a decoded JSON value, as printed in messages.
std::string plainText(const Value& v) {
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

Value sortedKeys(const Value& v) {
  if (v.is_object()) {
    std::map<std::string, const Value*> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys[it.key()] = &it.value();
    Value out = Value::object();
    for (const auto& [k, e] : keys) out[k] = sortedKeys(*e);
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(sortedKeys(e));
    return out;
  }
  return v;
}

// metadata.json is consumed by other tools that expect <, > and & as written.
std::string unescapeHTML(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      std::string_view esc = std::string_view(s).substr(i, 6);
      if (esc == "\\u003c") {
        out += '<';
      } else if (esc == "\\u003e") {
        out += '>';
      } else if (esc == "\\u0026") {
        out += '&';
      } else {
        out += s[i];
        out += s[i + 1];
        i++;
        continue;
      }
      i += 5;
      continue;
    }
    out += s[i];
  }
  return out;
}

Value stringLists(const std::vector<std::vector<std::string>>& v) { return platform::json::ToJSON(v); }

// ---- metadata.rb ----

std::optional<std::string> asString(const Literal& l) {
  if (auto* s = std::get_if<std::string>(&l)) return *s;
  return std::nullopt;
}

bool allStrings(const std::vector<Literal>& args) {
  return std::all_of(args.begin(), args.end(), [](const Literal& l) { return std::holds_alternative<std::string>(l); });
}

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

Status applyCall(CookbookMetadata& md, const std::string& method, const std::vector<Literal>& args) {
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
    ZARN_TRY(list, requirementList(args));
    (method == "hulo_version" ? md.HuloVersions : md.VumaVersions).push_back(std::move(list));
    return Ok();
  }
  if (method == "eager_load_libraries") {
    if (args.size() != 1) return Fail(New("want one argument"));
    std::visit([&](const auto& v) { md.EagerLoadLibraries = platform::json::ToJSON(v); }, args[0]);
    return Ok();
  }
  return Ok();
}

Result<CookbookMetadata> parseMetadataJSON(const std::string& path, std::string_view text) {
  auto doc = platform::json::Parse(text);
  if (!doc) return Failf("zarn: parse {}: {}", path, doc.error());
  Value v = std::move(*doc);
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!platform::json::detail::nameMatches("dependencies", it.key()) || !it.value().is_object()) continue;
      for (auto dep = it.value().begin(); dep != it.value().end(); ++dep) {
        Value& c = dep.value();
        if (c.is_string()) continue;
        if (c.is_array() && c.size() == 1 && c[0].is_string()) {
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

bool CookbookMetadata::empty() const {
  using platform::json::detail::isEmpty;
  bool all = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) { all = all && isEmpty(this->*(field.member)); };
        (one(f), ...);
      },
      jsonFields());
  return all;
}

Result<std::string> CookbookMetadata::CompiledJSON() const {
  if (Name.empty()) return Fail(New("zarn: cookbook metadata needs a name to compile to metadata.json"));
  using platform::json::ToJSON;
  Value doc = Value::object();
  doc["name"] = Name;
  doc["description"] = Description;
  doc["long_description"] = LongDescription;
  doc["maintainer"] = Maintainer;
  doc["maintainer_email"] = MaintainerEmail;
  doc["license"] = License.empty() ? std::string("All rights reserved") : License;
  doc["platforms"] = ToJSON(Platforms);
  doc["dependencies"] = ToJSON(Dependencies);
  doc["providing"] = ToJSON(Providing);
  doc["recipes"] = ToJSON(Recipes);
  doc["version"] = Version.empty() ? std::string("0.0.0") : Version;
  doc["source_url"] = SourceURL;
  doc["issues_url"] = IssuesURL;
  doc["privacy"] = Privacy;
  doc["hulo_versions"] = stringLists(HuloVersions);
  doc["vuma_versions"] = stringLists(VumaVersions);
  doc["gems"] = stringLists(Gems);
  doc["eager_load_libraries"] = EagerLoadLibraries.is_null() ? Value(true) : sortedKeys(EagerLoadLibraries);
  try {
    return unescapeHTML(platform::json::MarshalIndent(doc)) + "\n";
  } catch (const std::exception& e) {
    return Failf("zarn: encode metadata.json: {}", New(e.what()));
  }
}

Result<std::array<int64_t, 3>> ParseVersion(std::string_view v) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    size_t dot = v.find('.', from);
    parts.push_back(v.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if ((parts.size() != 2 && parts.size() != 3) || !std::all_of(parts.begin(), parts.end(), allDigits)) {
    return Failf("version {} does not match 'x.y.z' or 'x.y'", Quote(v));
  }
  std::array<int64_t, 3> out{0, 0, 0};
  for (size_t i = 0; i < parts.size(); i++) {
    auto r = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), out[i]);
    if (r.ec != std::errc()) {
      return Failf("version {}: {}", Quote(v),
                   New(fmt::format("parsing {}: value out of range", Quote(parts[i]))));
    }
  }
  return out;
}

Result<std::string> NormalizeVersion(std::string_view v) {
  ZARN_TRY(p, ParseVersion(v));
  return fmt::format("{}.{}.{}", p[0], p[1], p[2]);
}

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
  if (!std::regex_match(version, version_re)) return Failf("invalid version constraint {}", Quote(c));
  return op + " " + version;
}

int CompareCookbookVersions(std::string_view a, std::string_view b) {
  auto pa = ParseVersion(a);
  auto pb = ParseVersion(b);
  if (!pa && !pb) return a < b ? -1 : (a == b ? 0 : 1);
  if (!pa) return -1;
  if (!pb) return 1;
  for (int i = 0; i < 3; i++) {
    if ((*pa)[i] != (*pb)[i]) return (*pa)[i] < (*pb)[i] ? -1 : 1;
  }
  return 0;
}

Result<CookbookMetadata> ParseMetadataRb(const std::string& path, std::string_view text, CookbookMetadata* partial) {
  CookbookMetadata md;
  int computedVersionLine = 0;
  for (const auto& st : rubylit::Parse(text)) {
    if (st.literal) {
      auto r = applyCall(md, st.method, st.args);
      if (!r) return Failf("zarn: parse {}: line {}: {}: {}", path, st.line, st.method, r.error());
      if (st.method == "version") computedVersionLine = 0;
      continue;
    }
    if (st.method == "version" && !st.assignment) {
      md.Version.clear();
      computedVersionLine = st.line;
    }
  }
  if (computedVersionLine) {
    if (partial) *partial = md;
    return Failf("zarn: parse {}: line {}: {}", path, computedVersionLine, errVersionNotLiteral);
  }
  return md;
}

Result<CookbookMetadata> LoadCookbookMetadata(const std::string& dir, CookbookMetadata* partial) {
  namespace fsutil = platform::fsutil;
  for (const char* name : {"metadata.json", "metadata.rb"}) {
    std::string path = dir + "/" + name;
    auto text = fsutil::ReadFile(path);
    if (!text) {
      if (Is(text.error(), fsutil::ErrNotExist)) continue;
      return Failf("zarn: read cookbook metadata: {}", text.error());
    }
    if (std::string_view(name) == "metadata.json") return parseMetadataJSON(path, *text);
    return ParseMetadataRb(path, *text, partial);
  }
  return Failf("zarn: no metadata.json or metadata.rb in {}: {}", dir, fsutil::ErrNotExist);
}

}  // namespace zarn::cli::cookbook
