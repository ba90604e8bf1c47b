// What the community site answers with, described once for both directions.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"

namespace zarn::vendry_api {

using platform::json::F;
using platform::json::Mode;
using platform::json::Value;

// Timestamp is an RFC 3339 time as the site writes it, kept with its own offset. It is
// written back in the shortest RFC 3339 form; the zero time reads 0001-01-01T00:00:00Z.
class Timestamp {
 public:
  Timestamp() = default;
  // Parse refuses text that is not an RFC 3339 date and time.
  static Result<Timestamp> Parse(std::string_view text);

  bool IsZero() const { return text_.empty(); }
  // String is the RFC 3339 form.
  std::string String() const;
  // Date is the year-month-day part, in the time's own offset.
  std::string Date() const;
  // Time is the instant (whole seconds); the zero time gives the clock's epoch.
  std::chrono::system_clock::time_point Time() const;

  Value toJSON() const { return String(); }
  static Result<Timestamp> fromJSON(const Value& v, Mode mode);

  friend bool operator==(const Timestamp&, const Timestamp&) = default;

 private:
  std::string text_;  // normalised; empty for the zero time
};

struct DownloadMetrics {
  int64_t Total = 0;
  std::map<std::string, int64_t> Versions;
  ZARN_JSON_FIELDS(F("total", &DownloadMetrics::Total), F("versions", &DownloadMetrics::Versions))
};

struct CookbookMetrics {
  DownloadMetrics Downloads;
  int64_t Followers = 0;
  int64_t Collaborators = 0;
  ZARN_JSON_FIELDS(F("downloads", &CookbookMetrics::Downloads), F("followers", &CookbookMetrics::Followers),
                   F("collaborators", &CookbookMetrics::Collaborators))
};

struct Cookbook {
  std::string Name;
  std::string Maintainer;
  std::string Description;
  std::string Category;
  std::string LatestVersion;  // a version URL
  std::string ExternalURL;
  std::string SourceURL;
  std::string IssuesURL;
  std::optional<double> AverageRating;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  bool Deprecated = false;
  bool UpForAdoption = false;
  std::vector<std::string> Versions;  // version URLs
  CookbookMetrics Metrics;

  ZARN_JSON_FIELDS(F("name", &Cookbook::Name), F("maintainer", &Cookbook::Maintainer),
                   F("description", &Cookbook::Description), F("category", &Cookbook::Category),
                   F("latest_version", &Cookbook::LatestVersion), F("external_url", &Cookbook::ExternalURL),
                   F("source_url", &Cookbook::SourceURL), F("issues_url", &Cookbook::IssuesURL),
                   F("average_rating", &Cookbook::AverageRating), F("created_at", &Cookbook::CreatedAt),
                   F("updated_at", &Cookbook::UpdatedAt), F("deprecated", &Cookbook::Deprecated),
                   F("up_for_adoption", &Cookbook::UpForAdoption), F("versions", &Cookbook::Versions),
                   F("metrics", &Cookbook::Metrics))
};

struct QualityMetric {
  std::string Name;
  bool Failed = false;
  std::string Feedback;
  ZARN_JSON_FIELDS(F("name", &QualityMetric::Name), F("failed", &QualityMetric::Failed),
                   F("feedback", &QualityMetric::Feedback))
};

struct CookbookVersion {
  std::string Version;
  std::string License;
  int64_t TarballFileSize = 0;
  std::optional<double> AverageRating;
  Timestamp PublishedAt;
  std::string Cookbook;  // the cookbook's URL
  std::string File;      // the tarball's URL
  std::map<std::string, std::string> Dependencies;
  std::map<std::string, std::string> Supports;
  std::vector<QualityMetric> QualityMetrics;

  ZARN_JSON_FIELDS(F("version", &CookbookVersion::Version), F("license", &CookbookVersion::License),
                   F("tarball_file_size", &CookbookVersion::TarballFileSize),
                   F("average_rating", &CookbookVersion::AverageRating),
                   F("published_at", &CookbookVersion::PublishedAt), F("cookbook", &CookbookVersion::Cookbook),
                   F("file", &CookbookVersion::File), F("dependencies", &CookbookVersion::Dependencies),
                   F("supports", &CookbookVersion::Supports),
                   F("quality_metrics", &CookbookVersion::QualityMetrics))
};

struct CookbookSummary {
  std::string CookbookName;
  std::string CookbookDescription;
  std::string Cookbook;  // URL
  std::string CookbookMaintainer;
  ZARN_JSON_FIELDS(F("cookbook_name", &CookbookSummary::CookbookName),
                   F("cookbook_description", &CookbookSummary::CookbookDescription),
                   F("cookbook", &CookbookSummary::Cookbook),
                   F("cookbook_maintainer", &CookbookSummary::CookbookMaintainer))
};

// Page is one page of a listing or search.
struct Page {
  int64_t Start = 0;
  int64_t Total = 0;
  std::vector<CookbookSummary> Items;
  ZARN_JSON_FIELDS(F("start", &Page::Start), F("total", &Page::Total), F("items", &Page::Items))
};

struct UniverseEntry {
  std::string LocationPath;
  std::string LocationType;
  std::map<std::string, std::string> Dependencies;
  ZARN_JSON_FIELDS(F("location_path", &UniverseEntry::LocationPath),
                   F("location_type", &UniverseEntry::LocationType),
                   F("dependencies", &UniverseEntry::Dependencies))
};

// Universe: cookbook name -> version -> where it lives and what it needs.
using Universe = std::map<std::string, std::map<std::string, UniverseEntry>>;

struct Health {
  std::string Status;
  ZARN_JSON_FIELDS(F("status", &Health::Status))
};

}  // namespace zarn::vendry_api
