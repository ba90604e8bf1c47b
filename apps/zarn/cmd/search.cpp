// zarn search <index> <query>: a server-side search as a table, a list of names or JSON.
#include "apps/zarn/cmd/search.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "apps/zarn/cmd/cmd.h"
#include "apps/zarn/cmd/helpers.h"
#include "platform/tabwriter/tabwriter.h"
#include "zarn-api/attributes.h"

namespace zarn::cmd {

using api::Value;

namespace {

// Has static lifetime, so member can return a reference to it when there is nothing to find.
const Value kNull;

// A missing key, a null value and a row that isn't an object all look the same to callers. A found
// value is returned by reference into the row and must not outlive it.
const Value& member(const Value& row, const std::string& key) {
  if (!row.is_object()) return kNull;
  auto it = row.find(key);
  return it == row.end() ? kNull : *it;
}

// fractionText writes a number the %g way: shortest digits, exponent form when the exponent
// is below -4 or at least 6.
std::string fractionText(double v) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  // Reads the exponent back from the scientific form: 1234567.5 is "1.2345675e+06", so 6 keeps
  // that form, while 0.25 is "2.5e-01" and goes on to print as "0.25". The fixed form is used just
  // for exponents from -4 to 5, which keeps it short.
  int exp = std::atoi(s.c_str() + s.find('e') + 1);
  if (exp < -4 || exp >= 6) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) out += (i ? ", " : "") + items[i];
  return out;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// dataBagKeys are an item's content keys: everything but "id" and the server's bookkeeping.
std::string dataBagKeys(const Value& row) {
  if (!row.is_object()) return "-";
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) {
    if (it.key() != "id" && it.key() != "hulo_type" && it.key() != "data_bag") keys.push_back(it.key());
  }
  std::sort(keys.begin(), keys.end());
  return keys.empty() ? "-" : join(keys);
}

// Callers add an "s" for the plural. An index outside these four is taken as a data bag, whose
// matches are called results.
std::string nounOf(const std::string& index) {
  if (index == "node" || index == "role" || index == "environment" || index == "client") return index;
  return "result";
}

api::Context ctx() { return api::Context::Background(); }

// runSearch is every match from start on (rows 0) or one page of rows.
Result<api::SearchResult> runSearch(api::Client& client, const std::string& index, const std::string& query,
                                    long long start, long long rows, std::vector<api::SearchOption> opts) {
  // The options were passed by value, so adding to them leaves the caller's list alone.
  opts.push_back(api::WithStart(start));
  if (rows == 0) {
    ZARN_TRY(all, client.Search.SearchAll(ctx(), index, query, opts));
    api::SearchResult r;
    r.Start = start;
    // Counts the skipped matches too: start 5 with 20 rows gives a total of 25, and the table's
    // footer then reads "Showing 20 of 25". From start 0 the total equals the rows returned.
    r.Total = start + static_cast<int64_t>(all.size());
    r.Rows = std::move(all);
    return r;
  }
  opts.push_back(api::WithRows(rows));
  return client.Search.Query(ctx(), index, query, opts).result();
}

}  // namespace

// Turns a JSON value into table text. Null becomes an empty string, which rowIdentity relies on to
// notice a missing name. An object shows only its number of entries, and arrays go to listCell,
// which calls back here for each element.
std::string cellString(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return "";
    case Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Value::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Value::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Value::value_t::number_float: {
      double d = v.get<double>();
      // Whole numbers lose their decimal part, so 3.0 prints as "3". The limit lies just under the
      // int64_t maximum, which keeps the cast defined; 1e19 goes to fractionText instead and
      // prints as "1e+19".
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
        return std::to_string(static_cast<int64_t>(d));
      }
      return fractionText(d);
    }
    case Value::value_t::object:
      return std::to_string(v.size());
    case Value::value_t::array:
      return listCell(v);
    case Value::value_t::string:
      return v.get<std::string>();
    default:
      return v.dump();
  }
}

// Nested arrays run together: ["a",["b","c"]] gives "a, b, c". An empty or missing list gives "-",
// so the column is never blank.
std::string listCell(const Value& v) {
  if (!v.is_array() || v.empty()) return "-";
  std::vector<std::string> cells;
  for (const auto& e : v) cells.push_back(cellString(e));
  return join(cells);
}

// Rows without a name, or with an empty one, are identified by their id. Sorting, --id-only and
// the first table column all use this, so they agree on what a row is called.
std::string rowIdentity(const Value& row) {
  std::string name = cellString(member(row, "name"));
  return name.empty() ? cellString(member(row, "id")) : name;
}

std::string nodePlatform(const Value& row) {
  auto scalar = [&](const std::string& key) -> std::string {
    // Levels are tried from strongest to weakest, and the first one that holds the key decides,
    // even if its value isn't a scalar. In that case the result is empty and the weaker levels
    // aren't consulted.
    for (const char* level : {"automatic", "override", "normal", "default"}) {
      const Value& tree = member(row, level);
      if (!tree.is_object()) continue;
      auto it = tree.find(key);
      if (it != tree.end()) return api::ScalarText(*it).value_or("");
    }
    return "";
  };
  std::string platformName = scalar("platform");
  // A version without a platform name is dropped, since on its own it would say nothing.
  if (platformName.empty()) return "-";
  std::string version = scalar("platform_version");
  return version.empty() ? platformName : platformName + " " + version;
}

std::vector<searchColumn> searchColumns(const std::string& index, const std::vector<std::string>& attributes) {
  // The key is copied into the returned function, because the columns are used after this function
  // and its arguments are gone.
  auto cellOf = [](std::string key) { return [key](const Value& row) { return cellString(member(row, key)); }; };
  searchColumn name{"NAME", rowIdentity};
  // Requested attributes replace the index's usual columns, but the name always stays first. With
  // -a fqdn the headers are NAME and FQDN.
  if (!attributes.empty()) {
    std::vector<searchColumn> cols{name};
    for (const auto& a : attributes) cols.push_back({upper(a), cellOf(a)});
    return cols;
  }
  if (index == "node") {
    return {name,
            {"ENVIRONMENT", cellOf("hulo_environment")},
            {"PLATFORM", nodePlatform},
            {"RUN LIST", [](const Value& row) { return listCell(member(row, "run_list")); }}};
  }
  if (index == "role") {
    return {name, {"DESCRIPTION", cellOf("description")},
            {"RUN LIST", [](const Value& row) { return listCell(member(row, "run_list")); }}};
  }
  if (index == "environment") {
    return {name, {"DESCRIPTION", cellOf("description")}, {"COOKBOOKS", [](const Value& row) {
              const Value& cv = member(row, "cookbook_versions");
              // Counts the constraints and doesn't list them. An environment without any shows 0,
              // not a blank cell.
              return cv.is_object() ? std::to_string(cv.size()) : std::string("0");
            }}};
  }
  if (index == "client") {
    return {name, {"VALIDATOR", [](const Value& row) {
              const Value& v = member(row, "validator");
              // Only a JSON true counts; a missing field or the string "true" shows as false.
              return std::string(v.is_boolean() && v.get<bool>() ? "true" : "false");
            }}};
  }
  // Whatever index is left is treated as a data bag, whose items have ids and free-form keys.
  return {{"ID", rowIdentity}, {"KEYS", dataBagKeys}};
}

std::string searchTable(const std::string& index, const std::vector<std::string>& attributes,
                        const api::SearchResult& result) {
  std::string noun = nounOf(index);
  // Returns before a table is made, so an empty result has no header row.
  if (result.Rows.empty()) return fmt::format("No {}s matched.\n", noun);
  auto cols = searchColumns(index, attributes);
  struct line {
    std::string id;
    std::vector<std::string> cells;
  };
  std::vector<line> lines;
  lines.reserve(result.Rows.size());
  for (const auto& row : result.Rows) {
    line l{rowIdentity(row), {}};
    for (const auto& c : cols) l.cells.push_back(c.cell(row));
    lines.push_back(std::move(l));
  }
  // Orders rows by identity in plain byte order, so upper case comes before lower case. Rows with
  // equal identities may appear in either order.
  std::sort(lines.begin(), lines.end(), [](const line& a, const line& b) { return a.id < b.id; });
  platform::tabwriter::Table t;
  std::vector<std::string> headers;
  for (const auto& c : cols) headers.push_back(c.header);
  t.Row(headers);
  for (const auto& l : lines) t.Row(l.cells);
  auto shown = static_cast<int64_t>(lines.size());
  std::string out = t.String() + "\n";
  // Ten rows of 25 read "Showing 10 of 25 nodes", which tells the user that the page isn't
  // everything. Otherwise the footer gives the count, with "1 node matched" in the singular.
  if (shown < result.Total) return out + fmt::format("Showing {} of {} {}s\n", shown, result.Total, noun);
  return out + fmt::format("{} {}{} matched\n", shown, noun, shown == 1 ? "" : "s");
}

std::unique_ptr<Command> newSearchCmd() {
  auto c = std::make_unique<Command>("search <index> <query>", "Search the Zarn Server");
  c->args = platform::command::ExactArgs(2);
  c->longText =
      "Search one of the server's indexes. The index is node, role, environment, client, or the name of a data "
      "bag; the query uses the server's query syntax, like role:web.\n\n"
      "Matches print as an aligned table. -a projects specific attributes into columns, -i prints just the "
      "names, and --format json prints the full result.";
  c->example = "Find the nodes that have the web role.\nzarn search node 'role:web'";
  auto& f = c->Flags();
  f.StringArray("attribute", 'a', "return only this attribute (repeatable); the requested attributes become the columns");
  f.Bool("id-only", 'i', false, "print only the matching object names/ids, one per line");
  f.Int("rows", 0, 0, "maximum number of results to return (0 returns all matches)");
  f.Int("start", 0, 0, "offset of the first result to return");
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    // The format and both number checks come before the client is resolved, so a mistyped flag is
    // reported without needing credentials.
    ZARN_TRY(p, newPrinter(cmd));
    long long rows = cmd.GetInt("rows"), start = cmd.GetInt("start");
    if (rows < 0) {
      return Failf("--rows can't be negative (got {}). Pass a page size, or leave it off to get every match", rows);
    }
    if (start < 0) {
      return Failf("--start can't be negative (got {}). It's the offset of the first match to return, starting at 0",
                   start);
    }
    ZARN_TRY(client, resolveClient(cmd));
    const std::string& index = args[0];
    auto attributes = cmd.GetStringList("attribute");
    std::vector<api::SearchOption> opts;
    if (!attributes.empty()) {
      // name and id come along so that every row can still be told apart
      std::vector<std::string> paths{"name", "id"};
      paths.insert(paths.end(), attributes.begin(), attributes.end());
      opts.push_back(api::WithPartialPaths(paths));
    }
    ZARN_TRY(result, runSearch(*client, index, args[1], start, rows, opts));
    // Done before the output paths split, so JSON, the id list and the table all work on the same
    // row shape. The columns and rowIdentity look for their keys at the row's top level.
    for (auto& row : result.Rows) row = api::UnwrapSearchRow(row);
    // Tested before --id-only, so with both flags given the full JSON result is printed.
    if (p.format() == cli::printer::Format::JSON) return p.Value(platform::json::ToJSON(result));
    if (cmd.GetBool("id-only")) {
      std::vector<std::string> ids;
      for (const auto& row : result.Rows) ids.push_back(rowIdentity(row));
      // Sorted as in the table, so both outputs list the same matches in the same order.
      std::sort(ids.begin(), ids.end());
      return p.List(ids);
    }
    return cmd.Out().Write(searchTable(index, attributes, result));
  };
  return c;
}

}  // namespace zarn::cmd
