#include "testing/vendry-site/vendry_site.h"

#include "testing/deep_backlog.h"
#include "testing/http_text.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/json/json.h"

namespace zarn::testing::vendry_site {

namespace fs = std::filesystem;
using platform::errors::New;
using Value = platform::json::Value;

namespace {

using testing::text::equalFold;
using testing::text::escapeSegment;
using testing::text::unescape;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 may be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}


// Splits first and unescapes after, so a slash produced by unescaping cannot split a segment.
// Empty segments vanish: "/api//v1/" gives "api" and "v1". A segment that cannot be unescaped is
// kept as it was sent.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(unescape(path.substr(i, j - i), false).value_or(std::string(path.substr(i, j - i))));
    i = j;
  }
  return out;
}

// A later key overwrites an earlier one, a key without '=' gets an empty value, and a pair that
// cannot be unescaped is dropped. So "start=5&items&start=7" gives start "7" and items "".
std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    auto eq = kv.find('=');
    auto k = unescape(kv.substr(0, eq), true);
    auto v = eq == std::string_view::npos ? std::optional<std::string>("") : unescape(kv.substr(eq + 1), true);
    if (k && v) out[*k] = *v;
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

std::string sha1b64(std::string_view s) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  // Room for the text plus the NUL that EVP_EncodeBlock adds: a 20-byte digest gives 4 * 7 + 1 =
  // 29. The resize below then leaves the 28 characters.
  std::string out(4 * ((sizeof md + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, sizeof md);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Accepts only whole groups of four characters; empty input is refused too, so s.back() below is
// valid.
std::optional<std::string> unbase64(const std::string& s) {
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes. "TQ==" yields 3, and taking off the two '='
  // leaves the one real byte.
  size_t pad = (s.back() == '=') + (s.size() > 1 && s[s.size() - 2] == '=');
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The text a version 1.1 signature recovers to, with the signer's public key.
std::optional<std::string> recover(const std::string& publicKeyPEM, const std::string& sig) {
  // Text that is not a PEM public key gives nullopt, which authenticate treats like a wrong
  // signature.
  BIO* b = BIO_new_mem_buf(publicKeyPEM.data(), static_cast<int>(publicKeyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!key) {
    ERR_clear_error();
    return std::nullopt;
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // 1024 bytes hold the result for RSA keys of up to 8192 bits. len goes in as the capacity and
  // comes back as the length recovered.
  std::string out(1024, '\0');
  size_t len = out.size();
  // No digest is set on ctx, so the signed text itself comes back, not a hash wrapped in a
  // structure. The chain stops at the first failure, and both frees below still run.
  bool ok = ctx && EVP_PKEY_verify_recover_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
            EVP_PKEY_verify_recover(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                    reinterpret_cast<const unsigned char*>(sig.data()), sig.size()) > 0;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  // A refused signature leaves entries in this thread's error queue; clearing them keeps later
  // OpenSSL calls from reporting them.
  ERR_clear_error();
  if (!ok) return std::nullopt;
  out.resize(len);
  return out;
}

// Folds runs of slashes and drops a trailing one, as the signer must do for the hashes to agree:
// "//api/v1/cookbooks/" becomes "/api/v1/cookbooks". Empty input and a lone slash both give "/".
std::string canonicalPath(std::string_view p) {
  std::string out;
  for (char c : p) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.empty()) out = "/";
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Takes only the fixed 20-character form, such as "2024-01-02T03:04:05Z"; other lengths or
// separators give nullopt.
std::optional<std::chrono::system_clock::time_point> parseTimestamp(const std::string& s) {
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z')
    return std::nullopt;
  std::tm tm{};
  auto num = [&](size_t at, size_t n) { return std::atoi(s.substr(at, n).c_str()); };
  // std::tm counts years from 1900 and months from zero, so 2024-01 is stored as 124 and 0.
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Writes UTC in the same form parseTimestamp reads, cutting off fractions of a second.
std::string formatTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Versions ordered numerically, segment by segment (the fixtures use plain x.y.z).
bool versionLess(const std::string& a, const std::string& b) {
  // A missing segment counts as 0, so "1.2" and "1.2.0" are equal and neither is less. "1.9.0" is
  // less than "1.10.0", because 9 < 10 is compared as numbers, not text.
  std::istringstream sa(a), sb(b);
  std::string x, y;
  for (;;) {
    bool ha = static_cast<bool>(std::getline(sa, x, '.'));
    bool hb = static_cast<bool>(std::getline(sb, y, '.'));
    if (!ha && !hb) return false;
    long vx = ha ? std::atol(x.c_str()) : 0, vy = hb ? std::atol(y.c_str()) : 0;
    if (vx != vy) return vx < vy;
  }
}

// URLs carry versions with underscores, so "1_2_0" becomes "1.2.0". "latest" passes through
// unchanged for site_cookbook::find to handle.
std::string fromURLVersion(std::string v) {
  std::replace(v.begin(), v.end(), '_', '.');
  return v;
}

std::string toURLVersion(std::string v) {
  std::replace(v.begin(), v.end(), '.', '_');
  return v;
}

// The socket a request came in on, found by its two ports, so that a scripted drop can
// cut it.
int findSocket(int localPort, int remotePort) {
  // Tries the descriptors above the standard three. Files and pipes fail getsockname, and the
  // listening socket fails getpeername, so only connected sockets are compared. Both ports are
  // needed: connections share the server's port, and a client in this same process has the two the
  // other way round.
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_storage a{}, b{};
    socklen_t al = sizeof a, bl = sizeof b;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&b), &bl) != 0) continue;
    auto port = [](const sockaddr_storage& s) {
      if (s.ss_family == AF_INET) return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port));
      // A family other than IPv4 gets a port that matches no request.
      return -1;
    };
    if (port(a) == localPort && port(b) == remotePort) return fd;
  }
  return -1;
}

// An answer in the making, filled while the lock is held and copied to httplib's response after it
// is released. Untouched, it is an empty 200.
struct reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  void json(int s, const Value& v) {
    status = s;
    body = platform::json::Marshal(v);
  }
  void error(int s, const std::string& code, const std::string& message) {
    json(s, Value{{"error_messages", Value::array({message})}, {"error_code", code}});
  }
};

}  // namespace

// The first match wins. An absent header and an empty one both give "".
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

struct site_version {
  VersionFixture fixture;
  std::string tarball;
};

struct site_cookbook {
  CookbookFixture fixture;  // versions are kept below, newest first
  std::vector<site_version> versions;

  int64_t downloads() const {
    int64_t n = 0;
    for (const auto& v : versions) n += v.fixture.downloads;
    return n;
  }
  // "latest" is the front element, so it depends on versions staying sorted newest first. The
  // pointer goes stale as soon as versions changes.
  site_version* find(const std::string& version) {
    if (versions.empty()) return nullptr;
    if (version == "latest") return &versions.front();
    for (auto& v : versions) {
      if (v.fixture.version == version) return &v;
    }
    return nullptr;
  }
};

// opts and url are set before the listening thread starts and stay as they are afterwards, so they
// are read without the lock.
struct VendrySite::impl {
  std::unique_ptr<httplib::Server> http;
  std::thread thread;
  SiteOptions opts;
  std::string url;

  mutable std::mutex mu;
  std::condition_variable stopCV;
  bool stopping = false;
  std::map<std::string, site_cookbook> cookbooks;
  std::map<std::string, std::string> users;  // name -> public key PEM
  // Keyed by method and path, where an empty method stands for any method. Each queue is used up
  // from the front, one fault per request.
  std::map<std::pair<std::string, std::string>, std::deque<Fault>> scripts;
  std::vector<RecordedRequest> log;
  std::vector<Upload> uploads;

  std::string cookbookURL(const std::string& name) const { return url + "/api/v1/cookbooks/" + escapeSegment(name); }
  std::string versionURL(const std::string& name, const std::string& v) const {
    return cookbookURL(name) + "/versions/" + escapeSegment(toURLVersion(v));
  }

  Value cookbookJSON(const site_cookbook& c) const {
    const CookbookFixture& f = c.fixture;
    Value versions = Value::array();
    Value perVersion = Value::object();
    for (const auto& v : c.versions) {
      versions.push_back(versionURL(f.name, v.fixture.version));
      perVersion[v.fixture.version] = v.fixture.downloads;
    }
    Value out = {{"name", f.name},
                 {"maintainer", f.maintainer},
                 {"description", f.description},
                 {"category", f.category},
                 {"latest_version", c.versions.empty() ? "" : versionURL(f.name, c.versions.front().fixture.version)},
                 {"external_url", f.externalURL},
                 {"source_url", f.sourceURL},
                 {"issues_url", ""},
                 {"average_rating", nullptr},
                 {"created_at", f.createdAt},
                 {"updated_at", f.updatedAt},
                 {"up_for_adoption", f.upForAdoption},
                 {"deprecated", f.deprecated}};
    // A replacement is shown only for a deprecated cookbook, and as a URL rather than a name.
    if (f.deprecated && !f.replacement.empty()) out["replacement"] = cookbookURL(f.replacement);
    out["versions"] = versions;
    out["metrics"] = {{"downloads", {{"total", c.downloads()}, {"versions", perVersion}}},
                      {"followers", f.followers},
                      {"collaborators", 0}};
    return out;
  }

  // The file link uses the underscore form: version 1.2.0 ends in "/versions/1_2_0/download",
  // which handle turns back and serves.
  Value versionJSON(const site_cookbook& c, const site_version& v) const {
    const std::string& name = c.fixture.name;
    return {{"version", v.fixture.version},
            {"license", v.fixture.license},
            {"tarball_file_size", static_cast<int64_t>(v.tarball.size())},
            {"average_rating", nullptr},
            {"published_at", v.fixture.publishedAt},
            {"cookbook", cookbookURL(name)},
            {"file", versionURL(name, v.fixture.version) + "/download"},
            {"dependencies", v.fixture.dependencies},
            {"supports", v.fixture.supports},
            {"quality_metrics", Value::array()}};
  }

  Value summary(const site_cookbook& c) const {
    return {{"cookbook_name", c.fixture.name},
            {"cookbook_description", c.fixture.description},
            {"cookbook", cookbookURL(c.fixture.name)},
            {"cookbook_maintainer", c.fixture.maintainer}};
  }

  // page answers a listing or search from the matching cookbooks.
  void page(const std::map<std::string, std::string>& q, std::vector<const site_cookbook*> hits, reply& r) const {
    // A missing or empty parameter gives the default. Trailing text ("10x") or a negative number
    // gives nullopt, which becomes a 400 below.
    auto number = [&](const char* key, int64_t def) -> std::optional<int64_t> {
      auto it = q.find(key);
      if (it == q.end() || it->second.empty()) return def;
      char* end = nullptr;
      long long v = std::strtoll(it->second.c_str(), &end, 10);
      if (*end || v < 0) return std::nullopt;
      return v;
    };
    auto start = number("start", 0);
    auto items = number("items", 10);
    if (!start || !items) return r.error(400, "INVALID_DATA", "start and items must be whole numbers");
    // A page holds at most 100 items however many are asked for; total still reports the full
    // number of hits.
    int64_t n = std::min<int64_t>(*items, 100);
    Value list = Value::array();
    // With 25 hits, start 20 and items 10 this lists hits 20 to 24. A start past the end gives an
    // empty list, not an error.
    for (int64_t i = *start; i < static_cast<int64_t>(hits.size()) && i < *start + n; ++i) {
      list.push_back(summary(*hits[static_cast<size_t>(i)]));
    }
    r.json(200, Value{{"start", *start}, {"total", static_cast<int64_t>(hits.size())}, {"items", list}});
  }

  void list(const std::map<std::string, std::string>& q, reply& r) const {
    std::vector<const site_cookbook*> hits;
    std::string user = q.count("user") ? q.at("user") : "";
    for (const auto& [name, c] : cookbooks) {
      // A cookbook without an owner belongs to its maintainer; share and the DELETE route apply
      // the same rule.
      std::string owner = c.fixture.owner.empty() ? c.fixture.maintainer : c.fixture.owner;
      if (user.empty() || owner == user) hits.push_back(&c);
    }
    std::string order = q.count("order") ? q.at("order") : "";
    // Sorts largest first. Hits start in name order from the map and the sort is stable, so ties
    // stay in name order; an unknown order value leaves the list by name.
    auto by = [&](auto key) {
      std::stable_sort(hits.begin(), hits.end(), [&](const site_cookbook* a, const site_cookbook* b) { return key(a) > key(b); });
    };
    // The times are compared as text, which agrees with their order in time as long as they have
    // formatTime's form.
    if (order == "recently_updated") by([](const site_cookbook* c) { return c->fixture.updatedAt; });
    if (order == "recently_added") by([](const site_cookbook* c) { return c->fixture.createdAt; });
    if (order == "most_downloaded") by([](const site_cookbook* c) { return c->downloads(); });
    if (order == "most_followed") by([](const site_cookbook* c) { return c->fixture.followers; });
    page(q, std::move(hits), r);
  }

  void search(const std::map<std::string, std::string>& q, reply& r) const {
    // An empty needle is found in any string, so a search without q returns the whole site.
    std::string needle = lower(q.count("q") ? q.at("q") : "");
    std::vector<const site_cookbook*> hits;
    for (const auto& [name, c] : cookbooks) {
      const auto& f = c.fixture;
      if (lower(f.name).find(needle) != std::string::npos || lower(f.description).find(needle) != std::string::npos ||
          lower(f.maintainer).find(needle) != std::string::npos) {
        hits.push_back(&c);
      }
    }
    page(q, std::move(hits), r);
  }

  // Maps name to version to location and dependencies. Cookbooks with inUniverse off are left out
  // here but still appear in listings and searches.
  Value universe() const {
    Value out = Value::object();
    for (const auto& [name, c] : cookbooks) {
      if (!c.fixture.inUniverse) continue;
      Value versions = Value::object();
      for (const auto& v : c.versions) {
        versions[v.fixture.version] = {{"location_path", url + "/api/v1"},
                                       {"location_type", "vendry"},
                                       {"dependencies", v.fixture.dependencies}};
      }
      out[name] = versions;
    }
    return out;
  }

  // authenticate checks a version 1.1 signature over the tarball; the reason when it fails.
  std::optional<std::string> authenticate(const httplib::Request& hr, const std::string& tarball,
                                          const std::string& method = "POST") const {
    auto header = [&](const char* name) { return hr.get_header_value(name); };
    std::string user = header("X-Ops-UserId");
    if (header("X-Ops-Sign") != "algorithm=sha1;version=1.1;") return "missing or unsupported X-Ops-Sign header";
    // The user must be known before anything is verified, because the key to check with is looked
    // up by name.
    auto who = users.find(user);
    if (user.empty() || who == users.end()) return "unknown user '" + user + "'";
    auto ts = parseTimestamp(header("X-Ops-Timestamp"));
    auto now = opts.clock();
    // Time comes from opts.clock, so a test that sets the clock decides which requests count as
    // stale, up to 15 minutes either way.
    if (!ts || *ts < now - std::chrono::minutes(15) || *ts > now + std::chrono::minutes(15)) {
      return "the request timestamp is missing or more than 15 minutes off";
    }
    // The hash is computed from the bytes received and used again in the signed text, so the
    // signature is tied to the content and not just to the header.
    std::string hash = sha1b64(tarball);
    if (header("X-Ops-Content-Hash") != hash) return "the content hash does not match the uploaded tarball";
    std::string sig;
    // The signature comes in pieces under headers numbered from 1; they are joined in order up to
    // the first missing number.
    for (int i = 1; hr.has_header(("X-Ops-Authorization-" + std::to_string(i)).c_str()); ++i) {
      sig += header(("X-Ops-Authorization-" + std::to_string(i)).c_str());
    }
    // Must equal the client's signed text byte for byte, including line order and the absence of a
    // final newline. The timestamp goes in as sent, not reformatted.
    std::string canonical = "Method:" + method + "\nHashed Path:" + sha1b64(canonicalPath(hr.path)) +
                            "\nX-Ops-Content-Hash:" + hash + "\nX-Ops-Timestamp:" + header("X-Ops-Timestamp") +
                            "\nX-Ops-UserId:" + sha1b64(user);
    auto raw = unbase64(sig);
    // recover gives nullopt for an unusable key or signature, and that compares unequal to the
    // text, so these cases end in the same refusal.
    if (!raw || recover(who->second, *raw) != canonical) {
      return "the signature does not match the public key of '" + user + "'";
    }
    return std::nullopt;
  }

  // The signature is checked before the archive or its metadata is parsed, and each error reply
  // returns before the cookbook map is changed.
  void share(const httplib::Request& hr, reply& r) {
    if (!hr.has_file("tarball")) return r.error(400, "INVALID_DATA", "Multipart POST must include a part named 'tarball'");
    const std::string tarball = hr.get_file_value("tarball").content;
    if (auto why = authenticate(hr, tarball)) return r.error(401, "UNAUTHORIZED", *why);
    std::string user = hr.get_header_value("X-Ops-UserId");

    std::string category;
    if (hr.has_file("cookbook")) {
      auto meta = platform::json::Parse(hr.get_file_value("cookbook").content);
      if (!meta || !meta->is_object()) return r.error(400, "INVALID_DATA", "the cookbook part is not a JSON object");
      if (meta->contains("category") && (*meta)["category"].is_string()) category = (*meta)["category"];
    }
    auto contents = ReadTarball(tarball);
    if (!contents) return r.error(400, "INVALID_DATA", contents.error().message());
    std::string metadataText;
    std::string top;
    for (const auto& [path, data] : contents->files) {
      auto slash = path.find('/');
      // Looks only directly below the top folder: "web/metadata.json" matches,
      // "web/files/metadata.json" does not, since the text after the first slash is
      // "files/metadata.json".
      if (slash != std::string::npos && path.substr(slash + 1) == "metadata.json") {
        top = path.substr(0, slash);
        metadataText = data;
      }
    }
    if (top.empty()) return r.error(400, "INVALID_DATA", "the tarball has no metadata.json");
    auto md = platform::json::Parse(metadataText);
    // A missing field defaults to a null Value, so is_string refuses absent and wrongly typed
    // fields alike.
    if (!md || !md->is_object() || !md->value("name", Value()).is_string() || !md->value("version", Value()).is_string()) {
      return r.error(400, "INVALID_DATA", "metadata.json must name the cookbook and its version");
    }
    std::string name = (*md)["name"];
    std::string version = (*md)["version"];
    // Copies the string members of an object field. Other members are skipped, and a missing or
    // non-object field gives an empty map.
    auto strings = [&](const char* key) {
      std::map<std::string, std::string> out;
      if (md->contains(key) && (*md)[key].is_object()) {
        for (auto it = (*md)[key].begin(); it != (*md)[key].end(); ++it) {
          if (it.value().is_string()) out[it.key()] = it.value();
        }
      }
      return out;
    };

    std::string now = formatTime(opts.clock());
    auto it = cookbooks.find(name);
    // Only the owner may add to an existing cookbook, and a published version cannot be replaced:
    // a second upload of it gets 409.
    if (it != cookbooks.end()) {
      const auto& f = it->second.fixture;
      std::string owner = f.owner.empty() ? f.maintainer : f.owner;
      if (owner != user) return r.error(403, "FORBIDDEN", "You are not allowed to share " + name);
      if (it->second.find(version)) {
        return r.error(409, "INVALID_DATA", name + " " + version + " has already been shared");
      }
    } else {
      // The first upload of a name makes the uploader its owner. The metadata's maintainer is kept
      // separately and falls back to the user when empty.
      CookbookFixture f;
      f.name = name;
      f.owner = user;
      f.maintainer = md->value("maintainer", "");
      if (f.maintainer.empty()) f.maintainer = user;
      f.description = md->value("description", "");
      f.createdAt = now;
      it = cookbooks.emplace(name, site_cookbook{f, {}}).first;
    }
    site_cookbook& c = it->second;
    // An upload that names no category leaves the earlier one in place.
    if (!category.empty()) c.fixture.category = category;
    c.fixture.updatedAt = now;
    VersionFixture v;
    v.version = version;
    v.license = md->value("license", "");
    v.dependencies = strings("dependencies");
    v.supports = strings("platforms");
    v.publishedAt = now;
    c.versions.push_back(site_version{v, tarball});
    // The arguments to versionLess are swapped to sort newest first, which find("latest") and
    // latest_version depend on. Uploading 1.9.0 after 1.10.0 leaves 1.10.0 in front.
    std::stable_sort(c.versions.begin(), c.versions.end(), [](const site_version& a, const site_version& b) {
      return versionLess(b.fixture.version, a.fixture.version);
    });
    uploads.push_back(Upload{user, name, version, c.fixture.category, contents->entries, tarball});
    r.json(201, cookbookJSON(c));
  }

  // handle answers one request that no fault took; the lock is held.
  void handle(const httplib::Request& hr, const std::string& method, const std::string& path, reply& r,
              httplib::Response& raw) {
    auto segs = segments(path);
    // A target longer than the path has a '?' right after it, and the + 1 skips that: for
    // "/universe?x=1" the path is 9 characters and the query starts at 10.
    auto q = parseQuery(hr.target.size() > path.size() ? std::string_view(hr.target).substr(path.size() + 1) : "");
    // Compares segment by segment. "*" accepts any one segment, and the counts must be equal, so a
    // longer path does not match.
    auto is = [&](std::initializer_list<const char*> want) {
      if (segs.size() != want.size()) return false;
      size_t i = 0;
      for (const char* w : want) {
        if (*w != '*' && segs[i] != w) return false;
        ++i;
      }
      return true;
    };
    auto notFound = [&] { r.error(404, "NOT_FOUND", "Resource does not exist."); };

    if (method == "GET" && is({"api", "v1", "health"})) return r.json(200, Value{{"status", "ok"}});
    if (method == "GET" && is({"universe"})) {
      // An entity tag over the document, so a client holding a copy gets 304 and no body.
      r.json(200, universe());
      // The tag is a hash of the body, so it changes exactly when the document does, barring a
      // hash collision, and no version counter is needed.
      std::string tag = "\"" + sha1b64(r.body) + "\"";
      r.headers.emplace_back("ETag", tag);
      // Compares the header as a whole string, so it must hold this one tag with its quotes. The
      // ETag header is already queued and goes out with the 304 too.
      if (hr.get_header_value("If-None-Match") == tag) {
        r.status = 304;
        r.body.clear();
      }
      return;
    }
    if (method == "GET" && is({"api", "v1", "search"})) return search(q, r);
    if (is({"api", "v1", "cookbooks"})) {
      if (method == "GET") return list(q, r);
      if (method == "POST") return share(hr, r);
    }
    if (method == "DELETE" && is({"api", "v1", "cookbooks", "*"})) {
      // Unsharing: a signed request from the cookbook's owner removes every version.
      if (auto why = authenticate(hr, "", "DELETE")) return r.error(401, "UNAUTHORIZED", *why);
      // The lookup follows the signature check, so a badly signed request gets 401 whether or not
      // the cookbook exists.
      auto it = cookbooks.find(segs[3]);
      if (it == cookbooks.end()) return notFound();
      const auto& f = it->second.fixture;
      std::string owner = f.owner.empty() ? f.maintainer : f.owner;
      if (hr.get_header_value("X-Ops-UserId") != owner) {
        return r.error(403, "FORBIDDEN", "You are not authorized to unshare this cookbook.");
      }
      cookbooks.erase(it);
      return r.json(200, Value::object());
    }
    // Looks the cookbook up once for the three routes below it: the cookbook, one version, and
    // that version's download.
    if (method == "GET" && segs.size() >= 4 && segs[0] == "api" && segs[1] == "v1" && segs[2] == "cookbooks") {
      auto it = cookbooks.find(segs[3]);
      if (it == cookbooks.end()) return notFound();
      site_cookbook& c = it->second;
      if (is({"api", "v1", "cookbooks", "*"})) return r.json(200, cookbookJSON(c));
      // Also keeps segs[5] below in range.
      if (segs.size() < 6 || segs[4] != "versions") return notFound();
      site_version* v = c.find(fromURLVersion(segs[5]));
      if (!v) return notFound();
      if (is({"api", "v1", "cookbooks", "*", "versions", "*"})) return r.json(200, versionJSON(c, *v));
      if (is({"api", "v1", "cookbooks", "*", "versions", "*", "download"})) {
        // The count is changed under the lock the caller holds, and shows up in later metrics and
        // in the most_downloaded order.
        v->fixture.downloads++;
        r.status = 200;
        r.body = v->tarball;
        r.contentType = "application/x-gzip";
        raw.set_header("Content-Disposition", "attachment; filename=\"" + c.fixture.name + "-" +
                                                  v->fixture.version + ".tar.gz\"");
        return;
      }
    }
    notFound();
  }
};

VendrySite::~VendrySite() { Stop(); }

// May be called again, or after a failed Start: the server is reset at the end, and the first line
// then returns. impl_ itself stays, so Requests, Uploads and Count still answer after a stop.
void VendrySite::Stop() {
  if (!impl_ || !impl_->http) return;
  {
    // Set under the lock so that a handler about to wait cannot check stopping, miss the
    // notification and sleep out its whole delay.
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopCV.notify_all();
  // stop makes listen_after_bind return, and the join waits for that, so the server is destroyed
  // only when its thread is done with it.
  impl_->http->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->http.reset();
}

std::string VendrySite::URL() const { return impl_->url; }

Result<std::unique_ptr<VendrySite>> VendrySite::Start(SiteOptions opts) {
  // Process-wide: writing to a client that has hung up then fails with an error instead of ending
  // the program.
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<VendrySite> s(new VendrySite());
  s->impl_ = std::make_unique<impl>();
  impl& in = *s->impl_;
  in.opts = std::move(opts);
  if (!in.opts.clock) in.opts.clock = [] { return std::chrono::system_clock::now(); };
  in.http = std::make_unique<httplib::Server>();
  in.http->set_keep_alive_timeout(2);
  in.http->set_payload_max_length(64 << 20);
  // Sixteen requests can be served at once. A fault with a delay occupies one of these threads for
  // as long as it waits.
  in.http->new_task_queue = [] { return new httplib::ThreadPool(16); };
  DeepBacklog backlog(*in.http);

  // A plain pointer is enough: impl sits on the heap and does not move when s is returned, and the
  // destructor stops the server before impl goes.
  impl* self = &in;
  auto handler = [self](const httplib::Request& hr, httplib::Response& hres) {
    impl& in = *self;
    // HEAD is handled, scripted and logged as GET.
    std::string method = hr.method == "HEAD" ? "GET" : hr.method;
    std::string path = hr.target.substr(0, hr.target.find('?'));
    std::vector<std::pair<std::string, std::string>> headers(hr.headers.begin(), hr.headers.end());
    std::optional<Fault> fault;
    {
      std::lock_guard<std::mutex> lock(in.mu);
      // Logged before any fault is played, so Count includes requests that were dropped or given a
      // scripted status.
      in.log.push_back(RecordedRequest{method, hr.target, headers, hr.body});
      // A script for the exact method is used up before one for any method. Only one fault is
      // taken per request, and the next request gets the following one.
      for (const auto& key : {std::make_pair(method, path), std::make_pair(std::string(), path)}) {
        auto it = in.scripts.find(key);
        if (it != in.scripts.end() && !it->second.empty()) {
          fault = it->second.front();
          it->second.pop_front();
          break;
        }
      }
    }
    reply r;
    if (fault) {
      if (fault->delay.count() > 0) {
        std::unique_lock<std::mutex> lock(in.mu);
        // The wait gives up the lock, so other requests go on meanwhile. It ends early when Stop
        // sets stopping.
        in.stopCV.wait_for(lock, fault->delay, [&] { return in.stopping; });
      }
      if (fault->drop) {
        int fd = findSocket(hr.local_port, hr.remote_port);
        // shutdown cuts the connection but leaves the descriptor open, because httplib still owns
        // it and will close it.
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
        return;
      }
      // Status 0 means the fault was only a delay, and the request is then answered normally
      // below.
      if (fault->status) {
        r.status = fault->status;
        r.body = fault->body;
        r.contentType = fault->contentType;
        if (!fault->location.empty()) r.headers.emplace_back("Location", fault->location);
      }
    }
    if (!fault || !fault->status) {
      // Held only while the reply is built; sending a large body happens without it.
      std::lock_guard<std::mutex> lock(in.mu);
      in.handle(hr, method, path, r, hres);
    }
    hres.status = r.status;
    for (const auto& [k, v] : r.headers) hres.set_header(k, v);
    if (!r.body.empty()) hres.set_content(r.body, r.contentType);
  };
  httplib::Server::Handler h(handler);
  // One handler takes any path for these methods, so an unknown path gets the site's own JSON 404
  // rather than httplib's.
  in.http->Get(".*", h);
  in.http->Post(".*", h);
  in.http->Put(".*", h);
  in.http->Delete(".*", h);

  // Port 0 asks for any free port; a failed bind to a named port becomes -1. Binding here, before
  // the thread starts, makes the port known in time for url.
  int port = in.opts.port ? (in.http->bind_to_port("127.0.0.1", in.opts.port) ? in.opts.port : -1)
                          : in.http->bind_to_any_port("127.0.0.1");
  if (port <= 0) return Fail(New("vendry site: could not listen on 127.0.0.1"));
  if (!backlog.Deepen()) return Fail(New("vendry site: could not deepen the listen backlog"));
  s->port_ = port;
  in.url = "http://127.0.0.1:" + std::to_string(port);
  in.thread = std::thread([self] { self->http->listen_after_bind(); });
  // Waits about five seconds at most for the listener to run, so that a Stop soon after Start
  // finds a running server to end.
  for (int i = 0; i < 5000 && !in.http->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return s;
}

// The tarballs are built before the lock is taken, so requests are not held up, and a failure
// leaves the site as it was. A cookbook of the same name is replaced whole, with its versions.
Status VendrySite::AddCookbook(const CookbookFixture& c) {
  site_cookbook sc{c, {}};
  for (const auto& v : c.versions) {
    std::map<std::string, std::string> files = v.files;
    // Files given by the fixture win; metadata and a default recipe are made up only when absent.
    if (!files.count("metadata.json")) {
      Value md = {{"name", c.name},          {"version", v.version},           {"maintainer", c.maintainer},
                  {"description", c.description}, {"license", v.license}, {"dependencies", v.dependencies},
                  {"platforms", v.supports}};
      files["metadata.json"] = platform::json::MarshalIndent(md) + "\n";
    }
    if (!files.count("recipes/default.rb")) files["recipes/default.rb"] = "# " + c.name + " " + v.version + "\n";
    auto tgz = BuildTarball(c.name, files);
    if (!tgz) return Fail(tgz.error());
    sc.versions.push_back(site_version{v, std::move(*tgz)});
  }
  std::stable_sort(sc.versions.begin(), sc.versions.end(), [](const site_version& a, const site_version& b) {
    return versionLess(b.fixture.version, a.fixture.version);
  });
  // sc.versions now holds each version with its tarball, so the fixture's own list is emptied
  // rather than kept as a second copy that would go out of date.
  sc.fixture.versions.clear();
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->cookbooks[c.name] = std::move(sc);
  return {};
}

// Expects dir/cookbook/version/files, with an optional site.json beside the version folders.
// Cookbooks are added one by one, so those loaded before a failure stay on the site.
Status VendrySite::LoadFixtures(const std::string& dir) {
  auto read = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  };
  std::error_code ec;
  for (const auto& cbDir : fs::directory_iterator(dir, ec)) {
    if (!cbDir.is_directory()) continue;
    CookbookFixture c;
    c.name = cbDir.path().filename().string();
    if (fs::exists(cbDir.path() / "site.json")) {
      auto site = platform::json::Parse(read(cbDir.path() / "site.json"));
      if (!site || !site->is_object()) return Failf("vendry site: {}: site.json is not a JSON object", c.name);
      // The current value serves as the default, so a key missing from site.json keeps what
      // CookbookFixture starts with.
      c.category = site->value("category", c.category);
      c.owner = site->value("owner", "");
      c.externalURL = site->value("external_url", "");
      c.sourceURL = site->value("source_url", "");
      c.createdAt = site->value("created_at", c.createdAt);
      c.updatedAt = site->value("updated_at", c.updatedAt);
      c.deprecated = site->value("deprecated", false);
      c.replacement = site->value("replacement", "");
      c.followers = site->value("followers", int64_t{0});
    }
    for (const auto& vDir : fs::directory_iterator(cbDir.path(), ec)) {
      if (!vDir.is_directory()) continue;
      VersionFixture v;
      for (const auto& f : fs::recursive_directory_iterator(vDir.path(), ec)) {
        // Names are made relative to the version folder with forward slashes, the form the
        // "metadata.json" lookup and the tar entries need.
        if (f.is_regular_file()) v.files[fs::relative(f.path(), vDir.path()).generic_string()] = read(f.path());
      }
      // A missing file becomes an empty string through operator[], which fails to parse and is
      // reported by the next line.
      auto md = platform::json::Parse(v.files["metadata.json"]);
      if (!md || !md->is_object()) return Failf("vendry site: {}: metadata.json is missing or not JSON", vDir.path().string());
      // Without a version in the metadata, the folder's name is used.
      v.version = md->value("version", vDir.path().filename().string());
      v.license = md->value("license", "");
      // These belong to the cookbook but are read from each version, so a version folder visited
      // later overrides an earlier one.
      c.maintainer = md->value("maintainer", c.maintainer);
      c.description = md->value("description", c.description);
      if (md->contains("dependencies")) v.dependencies = (*md)["dependencies"].get<std::map<std::string, std::string>>();
      if (md->contains("platforms")) v.supports = (*md)["platforms"].get<std::map<std::string, std::string>>();
      // A made-up but repeatable count: each version of "nginx" gets 10 * 5 = 50, so sorting by
      // downloads gives the same result on each run.
      v.downloads = 10 * static_cast<int64_t>(c.name.size());
      c.versions.push_back(std::move(v));
    }
    if (ec) return Failf("vendry site: read {}: {}", dir, New(ec.message()));
    ZARN_CHECK(AddCookbook(c));
  }
  if (ec) return Failf("vendry site: read {}: {}", dir, New(ec.message()));
  return {};
}

// Adding a name again replaces its key, and requests signed with the old one are then refused.
void VendrySite::AddUser(const std::string& name, const std::string& publicKeyPEM) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->users[name] = publicKeyPEM;
}

// Appends behind faults still waiting for the same method and path. path is compared with the
// request target up to '?', before any unescaping, so write it as the client sends it.
void VendrySite::Script(const std::string& method, const std::string& path, std::vector<Fault> faults) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& q = impl_->scripts[{method, path}];
  for (auto& f : faults) q.push_back(std::move(f));
}

void VendrySite::ClearScripts() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts.clear();
}

// An empty method is no wildcard here, unlike in Script. HEAD requests count as GET, and the query
// is ignored.
int VendrySite::Count(std::string_view method, std::string_view path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  int n = 0;
  for (const auto& r : impl_->log) {
    n += r.method == method && std::string_view(r.target).substr(0, r.target.find('?')) == path;
  }
  return n;
}

// Returns a copy made under the lock, so the caller can go through it while requests keep
// arriving.
std::vector<RecordedRequest> VendrySite::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}

std::vector<Upload> VendrySite::Uploads() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->uploads;
}

// Accepts "latest" as well. The bytes are copied out under the lock, and the download count is
// left alone.
std::optional<std::string> VendrySite::Tarball(const std::string& name, const std::string& version) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->cookbooks.find(name);
  if (it == impl_->cookbooks.end()) return std::nullopt;
  auto* v = it->second.find(version);
  return v ? std::optional<std::string>(v->tarball) : std::nullopt;
}

}  // namespace zarn::testing::vendry_site
