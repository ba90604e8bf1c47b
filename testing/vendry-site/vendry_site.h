// The local community site: a real HTTP server on 127.0.0.1 that lists, searches and shows
// cookbooks with their versions, serves their tarballs (built from fixture trees when
// cookbooks are added), answers the universe, and accepts shared cookbooks whose version
// 1.1 signature checks out against a registered public key. It records every request and
// can be told to fail (statuses, redirects, dropped connections, slow replies).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace zarn::testing::vendry_site {

// One version of a cookbook. Its tarball holds <name>/metadata.json (written from these
// fields unless files has its own) and the files, by path inside the cookbook.
struct VersionFixture {
  std::string version{};
  std::string license = "Apache-2.0";
  std::map<std::string, std::string> dependencies{};
  std::map<std::string, std::string> supports{};
  std::string publishedAt = "2024-01-01T00:00:00Z";
  int64_t downloads = 0;
  std::map<std::string, std::string> files{};
};

struct CookbookFixture {
  std::string name;
  std::string maintainer;
  std::string owner;  // the site user who may share new versions; the maintainer when empty
  std::string description;
  std::string category = "Other";
  std::string externalURL;
  std::string sourceURL;
  std::string createdAt = "2024-01-01T00:00:00Z";
  std::string updatedAt = "2024-01-01T00:00:00Z";
  bool deprecated = false;
  std::string replacement;  // of a deprecated cookbook
  bool upForAdoption = false;
  int64_t followers = 0;
  bool inUniverse = true;  // a site whose universe lags behind leaves some out
  std::vector<VersionFixture> versions;
};

// One scripted misbehaviour, used for one matching request.
struct Fault {
  int status = 0;  // reply with this status instead of handling (0: handle)
  std::string body{};
  std::string contentType = "application/json";
  std::string location{};  // Location header, when set
  bool drop = false;       // close the connection without replying
  std::chrono::milliseconds delay{0};
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(std::string_view name) const;
};

// A cookbook version someone shared.
struct Upload {
  std::string user;
  std::string name;
  std::string version;
  std::string category;
  std::vector<std::string> entries;  // archive entry names, in archive order
  std::string tarball;
};

struct SiteOptions {
  int port = 0;  // 0: any free port
  // The site's own time, for the signature's timestamp and new versions.
  std::function<std::chrono::system_clock::time_point()> clock;
};

class VendrySite {
 public:
  static Result<std::unique_ptr<VendrySite>> Start(SiteOptions opts = {});
  ~VendrySite();
  VendrySite(const VendrySite&) = delete;
  VendrySite& operator=(const VendrySite&) = delete;

  void Stop();
  int Port() const { return port_; }
  // URL is the base, "http://127.0.0.1:PORT".
  std::string URL() const;

  // AddCookbook builds the tarballs of every version and publishes the cookbook.
  Status AddCookbook(const CookbookFixture& c);
  // LoadFixtures adds every <dir>/<name>/<version>/ tree; metadata.json in each version
  // gives maintainer, description, license, dependencies and platforms, and an optional
  // <dir>/<name>/site.json gives the site's own fields (category, deprecated, ...).
  Status LoadFixtures(const std::string& dir);
  // AddUser registers a user's public key (PKIX PEM) for shares.
  void AddUser(const std::string& name, const std::string& publicKeyPEM);

  // Script queues faults for requests of method ("" for any) to path (as sent, without
  // query); each request takes the next one until the queue is empty.
  void Script(const std::string& method, const std::string& path, std::vector<Fault> faults);
  void ClearScripts();

  // Count is how many requests of method to path (without query) arrived.
  int Count(std::string_view method, std::string_view path) const;
  std::vector<RecordedRequest> Requests() const;
  std::vector<Upload> Uploads() const;
  // Tarball is the archive the site serves for a version.
  std::optional<std::string> Tarball(const std::string& name, const std::string& version) const;

  struct impl;

 private:
  VendrySite() = default;
  std::unique_ptr<impl> impl_;
  int port_ = 0;
};

// BuildTarball writes a gzipped tar of files under <top>/, with a directory entry for top.
Result<std::string> BuildTarball(const std::string& top, const std::map<std::string, std::string>& files);
// TarballEntries reads a gzipped tar: entry names in order, and the contents of files.
struct TarballContents {
  std::vector<std::string> entries;
  std::map<std::string, std::string> files;
};
Result<TarballContents> ReadTarball(const std::string& bytes);

}  // namespace zarn::testing::vendry_site
