/*
 * Turns the results of the site operations into plain text for a terminal. ShowText and ListText
 * lay records out, passing site values through OneLine so that a value keeps to its own row, and
 * the tabwriter table aligns the columns. FormatSize and FormatCount supply the numbers. Nothing
 * here does input or output; the text is returned to the caller.
 */
#include <algorithm>

#include "cli/vendry/vendry.h"
#include "platform/errors/text.h"
#include "platform/tabwriter/tabwriter.h"
#include "zarn-vendry-api/version.h"

namespace zarn::cli::vendry {

std::string FormatSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static const char units[] = "KMGTPE";
  double v = static_cast<double>(bytes) / 1024;
  size_t u = 0;
  // sizeof counts the closing NUL, so the bound is the six letters and the loop stops at E however
  // large v is. For example, 1536 bytes is 1.5 before the loop and prints "1.5 KB".
  while (v >= 1024 && u + 1 < sizeof units - 1) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}B", v, units[u]);
}

std::string FormatCount(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: 1234567 gets one with 6 left
    // and one with 3 left, giving 1,234,567. The sign is kept out of the count and put back at the
    // end.
    if (i && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return n < 0 ? "-" + out : out;
}

std::string OneLine(std::string_view s) {
  std::string escaped = platform::errors::EscapeControls(s);
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else out.push_back(c);
  }
  return out;
}

// A cookbook record takes precedence over a version record, and a result with neither gives an
// empty table.
std::string ShowText(const ShowResult& r) {
  platform::tabwriter::Table t;
  auto row = [&](const std::string& label, const std::string& value) { t.Row({label + ":", OneLine(value)}); };
  if (r.Cookbook) {
    const auto& c = *r.Cookbook;
    row("Name", c.Name);
    row("Maintainer", c.Maintainer);
    if (!c.Description.empty()) row("Description", c.Description);
    row("Category", c.Category);
    row("Latest version", vendry_api::VersionFromURL(c.LatestVersion));
    row("Updated", c.UpdatedAt.Date());
    row("Downloads", FormatCount(c.Metrics.Downloads.Total));
    if (!c.ExternalURL.empty()) row("Source URL", c.ExternalURL);
    std::vector<std::string> versions;
    for (const auto& u : c.Versions) versions.push_back(vendry_api::VersionFromURL(u));
    // Newest first, so the five shown are the latest; versions that compare equal keep the site's
    // order.
    std::stable_sort(versions.begin(), versions.end(),
                     [](const std::string& a, const std::string& b) { return vendry_api::CompareVersions(a, b) > 0; });
    std::string shown;
    for (size_t i = 0; i < versions.size() && i < 5; ++i) shown += (i ? ", " : "") + versions[i];
    row("Versions", shown);
    // The empty label places this under the values. Eight versions give "... (3 more)".
    if (versions.size() > 5) t.Row({"", fmt::format("... ({} more)", versions.size() - 5)});
  } else if (r.Version) {
    const auto& v = *r.Version;
    row("Version", v.Version);
    if (!v.License.empty()) row("License", v.License);
    if (v.TarballFileSize > 0) row("Tarball size", FormatSize(v.TarballFileSize));
    // Writes a heading row and then one indented row per entry, in the map's key order; an empty
    // map leaves out the heading too.
    auto pairs = [&](const std::string& label, const std::map<std::string, std::string>& m) {
      if (m.empty()) return;
      row(label, "");
      for (const auto& [k, c] : m) t.Row({"  " + OneLine(k), OneLine(c)});
    };
    pairs("Dependencies", v.Dependencies);
    pairs("Platforms", v.Supports);
  }
  return t.String();
}

std::string ListText(const ListResult& r, bool verbose) {
  // The short form skips the table, leaving bare names without padding, one per line.
  if (!verbose) {
    std::string out;
    for (const auto& e : r.Entries) out += OneLine(e.Name) + "\n";
    return out;
  }
  platform::tabwriter::Table t;
  t.Row({"NAME", "MAINTAINER", "LATEST"});
  for (const auto& e : r.Entries) t.Row({OneLine(e.Name), OneLine(e.Maintainer), OneLine(e.LatestVersion)});
  return t.String();
}

}  // namespace zarn::cli::vendry
