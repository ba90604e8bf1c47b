// The community-site workflows the commands and the browser share: paged listing and
// search, show, download to a file, install onto the Zarn Server, and share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/config/config.h"
#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "zarn-api/client.h"
#include "zarn-vendry-api/client.h"

namespace zarn::cli::vendry {

using api::Context;
using platform::json::F;
using platform::json::kOmitEmpty;

// The user agent every request of the program sends to the site.
inline constexpr const char* kUserAgent = "zarn-cli";

struct ListEntry {
  std::string Name;
  std::string Maintainer;
  std::string Description;
  std::string LatestVersion;
  ZARN_JSON_FIELDS(F("name", &ListEntry::Name), F("maintainer", &ListEntry::Maintainer),
                   F("description", &ListEntry::Description, kOmitEmpty),
                   F("latest_version", &ListEntry::LatestVersion, kOmitEmpty))
};

struct ListResult {
  std::vector<ListEntry> Entries;
  int64_t Total = 0;
  ZARN_JSON_FIELDS(F("entries", &ListResult::Entries), F("total", &ListResult::Total))
};
using SearchResult = ListResult;

struct ShowResult {
  std::optional<vendry_api::Cookbook> Cookbook;
  std::optional<vendry_api::CookbookVersion> Version;
  ZARN_JSON_FIELDS(F("cookbook", &ShowResult::Cookbook, kOmitEmpty), F("version", &ShowResult::Version, kOmitEmpty))
};

struct DownloadResult {
  std::string Cookbook;
  std::string Version;
  std::string File;
  int64_t Bytes = 0;
  ZARN_JSON_FIELDS(F("cookbook", &DownloadResult::Cookbook), F("version", &DownloadResult::Version),
                   F("file", &DownloadResult::File), F("bytes", &DownloadResult::Bytes))
};

struct InstallResult {
  std::string Cookbook;
  std::string Version;
  bool Installed = false;
  ZARN_JSON_FIELDS(F("cookbook", &InstallResult::Cookbook), F("version", &InstallResult::Version),
                   F("installed", &InstallResult::Installed))
};

struct ShareResult {
  std::string Cookbook;
  std::string Version;
  std::string Category;
  bool Uploaded = false;
  int Status = 0;
  std::string Tarball;
  int64_t TarballSize = 0;
  std::vector<std::string> Files;
  std::string Site;
  std::string URL;
  ZARN_JSON_FIELDS(F("cookbook", &ShareResult::Cookbook), F("version", &ShareResult::Version),
                   F("category", &ShareResult::Category), F("uploaded", &ShareResult::Uploaded),
                   F("status", &ShareResult::Status), F("tarball", &ShareResult::Tarball),
                   F("tarball_size", &ShareResult::TarballSize), F("files", &ShareResult::Files, kOmitEmpty),
                   F("site", &ShareResult::Site, kOmitEmpty), F("url", &ShareResult::URL, kOmitEmpty))
};

// Package builds a cookbook's share archive without any network use.
struct Packaged {
  ShareResult Result;
  std::string Bytes;
};
Result<Packaged> Package(const std::string& name, const std::string& category, const std::string& cookbookPath,
                         bool skipIgnore, bool listFiles);

class Client {
 public:
  Client(std::string baseURL, std::shared_ptr<vendry_api::Client> site)
      : BaseURL(std::move(baseURL)), Site(std::move(site)) {}

  std::string BaseURL;
  std::shared_ptr<vendry_api::Client> Site;

  Result<ListResult> List(const Context& ctx, const std::string& order, const std::string& user, int64_t limit,
                          bool withVersions) const;
  Result<SearchResult> Search(const Context& ctx, const std::string& query, int64_t limit, bool withVersions) const;
  Result<ShowResult> Show(const Context& ctx, const std::string& name, const std::string& version) const;
  Result<DownloadResult> Download(const Context& ctx, const std::string& name, const std::string& version,
                                  const std::string& target, bool force) const;
  Result<InstallResult> Install(const Context& ctx, const api::Client& server, const std::string& name,
                                const std::string& version) const;
  Result<ShareResult> Share(const Context& ctx, const std::string& name, const std::string& category,
                            const std::string& cookbookPath, bool dryRun, bool skipIgnore) const;

  // ResolveVersion turns "" and "latest" into the site's latest version of the cookbook.
  Result<std::string> ResolveVersion(const Context& ctx, const std::string& name, const std::string& version) const;
};

// NewAnonymous reads the site without an identity ("" means the public site).
Result<Client> NewAnonymous(std::string_view site);
// New signs with the profile's community-site identity; site "" falls back on the profile's
// vendry_site, then on the public site.
Result<Client> New(std::string_view site, const config::Profile& profile);

// ---- human output ----

// FormatSize writes a byte count as "512 B", "1.5 KB", "2.0 MB", ...
std::string FormatSize(int64_t bytes);
// FormatCount groups digits in threes with commas.
std::string FormatCount(int64_t n);
// OneLine makes a value the site sent safe for one line of a terminal: no escape sequence
// gets through, and a newline or tab shows as \n or \t instead of breaking the layout.
std::string OneLine(std::string_view s);
// ShowText lays out a cookbook or version record as aligned label/value lines.
std::string ShowText(const ShowResult& r);
// ListText is the names, one per line, or with verbose a NAME/MAINTAINER/LATEST table.
std::string ListText(const ListResult& r, bool verbose);

}  // namespace zarn::cli::vendry
