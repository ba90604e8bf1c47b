// Cookbooks and the file store: sandboxes that say which checksums the store still lacks,
// an upload address per checksum that checks each body against its Content-MD5, sandbox
// commits, cookbook version and artifact manifests, and their files served back from the
// store.
//
// org.objects["cookbooks"][name] maps version -> manifest, ["cookbook_artifacts"][name]
// maps identifier -> manifest, ["sandboxes"][id] holds the checksums it was opened with.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <tuple>

#include "testing/zarn-server/common.h"

namespace zarn::testing::routes {

namespace {

// Gives the form a Content-MD5 header uses: the 16 digest bytes encoded as 24 base64 characters,
// padding included.
std::string md5Base64(const std::string& body) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(body.data(), body.size(), d, &n, EVP_md5(), nullptr);
  // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a closing NUL, so 16 bytes need 25
  // places. The returned length leaves the NUL out.
  unsigned char out[64];
  int len = EVP_EncodeBlock(out, d, static_cast<int>(n));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len));
}

// Gives the form used as a checksum in paths and manifests: 32 lowercase hex digits. The upload
// route compares it exactly, so a checksum written in uppercase does not match.
std::string md5Hex(const std::string& body) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(body.data(), body.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  // Room for two hex digits and the NUL that snprintf adds.
  char buf[3];
  for (unsigned i = 0; i < n; i++) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    out += buf;
  }
  return out;
}

// Versions order numerically; anything else sorts below them, by text.
bool versionLess(const std::string& a, const std::string& b) {
  auto parse = [](const std::string& v) {
    // Text that does not parse keeps this triple, which puts it below 0.0.0.
    std::tuple<long long, long long, long long> t{-1, -1, -1};
    long long x = 0, y = 0, z = 0;
    int used = 0;
    // %n stores how many characters were read and is not counted in the result of 3. Comparing it
    // with the length rejects trailing text: "1.2.3-rc" yields three numbers but stops after 5 of
    // 8 characters, and "1.2" yields only two.
    if (std::sscanf(v.c_str(), "%lld.%lld.%lld%n", &x, &y, &z, &used) == 3 && used == static_cast<int>(v.size())) {
      t = {x, y, z};
    }
    return t;
  };
  auto pa = parse(a), pb = parse(b);
  // Comparing numbers puts 1.10.0 above 1.9.0, which text order would reverse. Strings with equal
  // triples, such as "1.2.3" and "01.2.3" or two unparsed names, fall through to text order, so
  // different strings never tie.
  if (pa != pb) return pa < pb;
  return a < b;
}

// Looks up the organisation named by the path and runs f on it inside WithState, so f may use the
// org and the shared file store together. The result of f is dropped: it reports its own errors
// through r, and only a missing organisation is answered here.
template <typename F>
void withOrg(ZarnServer& s, const Request& req, Reply& r, F f) {
  bool found = s.WithState([&](State& st) {
    auto it = st.orgs.find(req.params.at("org"));
    if (it == st.orgs.end()) return false;
    f(it->second, st);
    return true;
  });
  if (!found) r.Error(404, "organization '" + req.params.at("org") + "' does not exist");
}

// A stored manifest as served: every file carries a fresh download address.
Value withURLs(const ZarnServer& s, Value manifest) {
  // The manifest parameter is a copy, so the url fields go into the reply and the stored manifest
  // stays as the client sent it. Entries without a string checksum are passed through unchanged.
  if (manifest.contains("all_files") && manifest["all_files"].is_array()) {
    for (auto& f : manifest["all_files"]) {
      if (f.contains("checksum") && f["checksum"].is_string()) f["url"] = s.FileURL(f["checksum"].get<std::string>());
    }
  }
  return manifest;
}

// The newest version first.
std::vector<std::string> newestFirst(const Value& versions) {
  std::vector<std::string> out;
  for (auto it = versions.begin(); it != versions.end(); ++it) out.push_back(it.key());
  // The arguments are swapped to sort in descending order. Negating versionLess instead would make
  // equal elements compare as less, which std::sort does not allow.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return versionLess(b, a); });
  return out;
}

// The helper lambdas are locals of this function, so the routes capture them by copy. The server
// is captured by reference and must outlive its handlers.
void installVersions(ZarnServer& s) {
  // Builds one cookbook's entry with at most keep versions, newest first. With 1.9.0 and 1.10.0
  // stored and keep 1, only 1.10.0 is listed; keep 0 leaves the array empty.
  auto listing = [&s](const std::string& org, const std::string& name, const Value& versions, size_t keep) {
    Value entry = {{"url", s.ServerURL(org) + "/cookbooks/" + name}, {"versions", Value::array()}};
    for (const auto& v : newestFirst(versions)) {
      if (entry["versions"].size() >= keep) break;
      entry["versions"].push_back({{"version", v}, {"url", s.ServerURL(org) + "/cookbooks/" + name + "/" + v}});
    }
    return entry;
  };
  // Reads num_versions: absent gives the route's default, "3" gives 3, and "all" or a value with a
  // non-digit gives SIZE_MAX, which means no limit. The digit test comes before stoull, which
  // would throw on text such as "abc".
  auto keepOf = [](const Request& req, size_t dflt) -> size_t {
    std::string n = req.QueryParam("num_versions");
    if (n.empty()) return dflt;
    if (n == "all" || n.find_first_not_of("0123456789") != std::string::npos) return SIZE_MAX;
    return static_cast<size_t>(std::stoull(n));
  };

  s.Route("GET", "/organizations/{org}/cookbooks", [&s, listing, keepOf](const Request& req, Reply& r) {
    // The list of all cookbooks shows just the newest version of each by default, while the route
    // for a single cookbook defaults to all of them.
    size_t keep = keepOf(req, 1);
    withOrg(s, req, r, [&](Org& org, State&) {
      Value out = Value::object();
      for (auto& [name, versions] : org.objects["cookbooks"]) out[name] = listing(org.name, name, versions, keep);
      r.SetJSON(200, out);
    });
  });
  s.Route("GET", "/organizations/{org}/cookbooks/{name}", [&s, listing, keepOf](const Request& req, Reply& r) {
    size_t keep = keepOf(req, SIZE_MAX);
    withOrg(s, req, r, [&](Org& org, State&) {
      auto& all = org.objects["cookbooks"];
      auto it = all.find(req.params.at("name"));
      if (it == all.end()) return r.Error(404, "Cannot find a cookbook named " + req.params.at("name"));
      // The reply is keyed by the cookbook name, the same shape as one entry of the full listing.
      r.SetJSON(200, Value{{it->first, listing(org.name, it->first, it->second, keep)}});
    });
  });

  // GET and DELETE of one version (or "_latest" for GET).
  auto one = [&s](bool remove) {
    // Both methods share this lookup and differ only in remove, which is copied into the handler
    // because the call to one has ended by the time a request arrives.
    return [&s, remove](const Request& req, Reply& r) {
      withOrg(s, req, r, [&](Org& org, State&) {
        auto& all = org.objects["cookbooks"];
        auto it = all.find(req.params.at("name"));
        std::string version = req.params.at("version");
        // "_latest" is resolved for GET only; DELETE looks it up as a literal version. The test
        // for an empty object keeps front() from being called on an empty vector, and an unknown
        // cookbook goes on to the 404 below.
        if (it != all.end() && version == "_latest" && !remove && !it->second.empty()) {
          version = newestFirst(it->second).front();
        }
        if (it == all.end() || !it->second.contains(version)) {
          return r.Error(404, "Cannot find a cookbook named " + req.params.at("name") + " with version " + version);
        }
        // Taken before the erase, because DELETE answers with the manifest it removed.
        Value manifest = withURLs(s, it->second[version]);
        if (remove) {
          it->second.erase(version);
          // A cookbook goes away with its last version, so the listings do not show a name with
          // nothing under it.
          if (it->second.empty()) all.erase(it);
        }
        r.SetJSON(200, manifest);
      });
    };
  };
  s.Route("GET", "/organizations/{org}/cookbooks/{name}/{version}", one(false));
  s.Route("DELETE", "/organizations/{org}/cookbooks/{name}/{version}", one(true));
}

// Artifacts follow the layout of cookbooks, but identifiers have no order of age: the listing
// gives all of them in the order of the stored object, with no num_versions limit and no
// "_latest".
void installArtifacts(ZarnServer& s) {
  s.Route("GET", "/organizations/{org}/cookbook_artifacts", [&s](const Request& req, Reply& r) {
    withOrg(s, req, r, [&](Org& org, State&) {
      Value out = Value::object();
      for (auto& [name, ids] : org.objects["cookbook_artifacts"]) {
        std::string url = s.ServerURL(org.name) + "/cookbook_artifacts/" + name;
        Value entry = {{"url", url}, {"versions", Value::array()}};
        for (auto it = ids.begin(); it != ids.end(); ++it) {
          entry["versions"].push_back({{"identifier", it.key()}, {"url", url + "/" + it.key()}});
        }
        out[name] = entry;
      }
      r.SetJSON(200, out);
    });
  });
  auto one = [&s](bool remove) {
    return [&s, remove](const Request& req, Reply& r) {
      withOrg(s, req, r, [&](Org& org, State&) {
        auto& all = org.objects["cookbook_artifacts"];
        auto it = all.find(req.params.at("name"));
        std::string id = req.params.at("identifier");
        if (it == all.end() || !it->second.contains(id)) return r.Error(404, "not found");
        // Copied out first, since the erase below destroys the stored entry that the reply needs.
        Value manifest = withURLs(s, it->second[id]);
        if (remove) {
          it->second.erase(id);
          if (it->second.empty()) all.erase(it);
        }
        r.SetJSON(200, manifest);
      });
    };
  };
  s.Route("GET", "/organizations/{org}/cookbook_artifacts/{name}/{identifier}", one(false));
  s.Route("DELETE", "/organizations/{org}/cookbook_artifacts/{name}/{identifier}", one(true));
}

// storeManifest keeps a manifest whose files are all in the store; the newer interface
// version is required, because only it carries all_files.
void storeManifest(ZarnServer& s, const Request& req, Reply& r, const std::string& kind, const std::string& keyParam) {
  // The header is compared as text, so any value other than exactly "2" is refused, higher numbers
  // included.
  if (req.Header("X-Ops-Server-API-Version") != "2") {
    return r.Error(400, "this endpoint needs X-Ops-Server-API-Version 2");
  }
  Value body = req.JSON();
  if (!body.is_object() || !body.contains("all_files") || !body["all_files"].is_array()) {
    return r.Error(400, "Field 'all_files' missing");
  }
  std::string name = req.params.at("name");
  // keyParam names the path parameter that holds the key: "version" for cookbooks, "identifier"
  // for artifacts.
  std::string key = req.params.at(keyParam);
  if (body.value("cookbook_name", "") != name) return r.Error(400, "Field 'cookbook_name' invalid");
  withOrg(s, req, r, [&](Org& org, State& st) {
    // All checksums are tested before anything is written, so a refused manifest leaves no trace,
    // not even an empty entry for its name. The test looks at the file store alone and does not
    // ask whether a sandbox was committed.
    for (const auto& f : body["all_files"]) {
      std::string sum = f.value("checksum", "");
      if (!st.files.count(sum)) return r.Error(400, "Manifest has a checksum that hasn't been uploaded: " + sum);
    }
    auto& versions = org.objects[kind][name];
    if (!versions.is_object()) versions = Value::object();
    // Must be read before the assignment below, after which the key always exists. It chooses
    // between 201 for a new entry and 200 for a replaced cookbook version.
    bool created = !versions.contains(key);
    // An artifact's identifier names its content: it is stored once and never replaced.
    if (!created && kind == "cookbook_artifacts") {
      return r.Error(409, "Cookbook artifact " + name + " " + key + " already exists");
    }
    versions[key] = body;
    r.SetJSON(created ? 201 : 200, body);
  });
}

void installUploads(ZarnServer& s) {
  // Shared by all servers in the process, hence atomic. The first sandbox gets the id "sb1".
  static std::atomic<int> sandboxSeq{0};
  s.Route("POST", "/organizations/{org}/sandboxes", [&s](const Request& req, Reply& r) {
    Value body = req.JSON();
    if (!body.is_object() || !body.contains("checksums") || !body["checksums"].is_object()) {
      return r.Error(400, "Field 'checksums' missing");
    }
    withOrg(s, req, r, [&](Org& org, State& st) {
      std::string id = "sb" + std::to_string(++sandboxSeq);
      Value sums = Value::object();
      Value kept = Value::array();
      for (auto it = body["checksums"].begin(); it != body["checksums"].end(); ++it) {
        // Files belong to the whole server, not to one organisation, so a body uploaded for one
        // org is not asked for again by another. An entry carries an upload url only when
        // needs_upload is true.
        bool needed = !st.files.count(it.key());
        Value entry = {{"needs_upload", needed}};
        if (needed) entry["url"] = s.URL() + "/cookbook_uploads/" + it.key();
        sums[it.key()] = entry;
        kept.push_back(it.key());
      }
      // Keeps every checksum asked about, including those already present, so that the commit
      // checks the whole list again.
      org.objects["sandboxes"][id] = kept;
      r.SetJSON(201, Value{{"sandbox_id", id}, {"uri", s.ServerURL(org.name) + "/sandboxes/" + id}, {"checksums", sums}});
    });
  });
  s.Route("PUT", "/organizations/{org}/sandboxes/{id}", [&s](const Request& req, Reply& r) {
    Value body = req.JSON();
    if (!body.is_object() || body.value("is_completed", false) != true) return r.Error(400, "Field 'is_completed' missing");
    withOrg(s, req, r, [&](Org& org, State& st) {
      auto& boxes = org.objects["sandboxes"];
      auto it = boxes.find(req.params.at("id"));
      if (it == boxes.end()) return r.Error(404, "No such sandbox");
      // A missing file ends the commit before the erase, so the sandbox stays open and the client
      // can upload the rest and try again. After a successful commit the id is gone and a second
      // one gets 404.
      for (const auto& sum : it->second) {
        if (!st.files.count(sum.get<std::string>())) {
          return r.Error(400, "Checksum not uploaded: " + sum.get<std::string>());
        }
      }
      boxes.erase(it);
      r.SetJSON(200, Value{{"is_completed", true}});
    });
  });

  // The upload address of one checksum: unsigned, like the rest of the file store.
  s.Route(
      "PUT", "/cookbook_uploads/{checksum}",
      [&s](const Request& req, Reply& r) {
        std::string sum = req.params.at("checksum");
        std::string declared = req.Header("Content-MD5");
        if (declared.empty()) return r.Error(400, "Content-MD5 header missing");
        // The body is checked twice: against the base64 digest the client declared, which catches
        // a damaged transfer, and then against the hex checksum in the path, which catches a body
        // sent to the wrong address. Only then is it stored.
        if (declared != md5Base64(req.body)) return r.Error(400, "Content-MD5 does not match the body");
        if (md5Hex(req.body) != sum) return r.Error(400, "the body is not the content of checksum " + sum);
        s.WithState([&](State& st) { st.files[sum] = req.body; });
        r.status = 204;
        r.body.clear();
      },
      false);

  s.Route("PUT", "/organizations/{org}/cookbooks/{name}/{version}",
          [&s](const Request& req, Reply& r) { storeManifest(s, req, r, "cookbooks", "version"); });
  s.Route("PUT", "/organizations/{org}/cookbook_artifacts/{name}/{identifier}",
          [&s](const Request& req, Reply& r) { storeManifest(s, req, r, "cookbook_artifacts", "identifier"); });
}

// The file store answers unsigned requests: the server hands out its URLs.
void installFileStore(ZarnServer& s) {
  s.Route(
      "PUT", "/filekeep/{id}",
      [&s](const Request& req, Reply& r) {
        // Writes to the same map that sandboxes and manifests consult, under the id as given,
        // replacing any earlier body.
        s.WithState([&](State& st) { st.files[req.params.at("id")] = req.body; });
        r.status = 204;
        r.body.clear();
      },
      false);
  s.Route(
      "GET", "/filekeep/{id}",
      [&s](const Request& req, Reply& r) {
        // Copies the body out so that the reply is built after WithState returns. The optional
        // tells a missing file from an empty one, which is served with 200.
        auto content = s.WithState([&](State& st) -> std::optional<std::string> {
          auto it = st.files.find(req.params.at("id"));
          if (it == st.files.end()) return std::nullopt;
          return it->second;
        });
        if (!content) {
          r.Error(404, "no file " + req.params.at("id"));
          return;
        }
        r.status = 200;
        r.body = *content;
        r.contentType = "application/octet-stream";
      },
      false);
}

}  // namespace

// The groups of routes meet in the shared state, not in calls to each other. A client opens a
// sandbox, uploads the bodies marked as needed, commits the sandbox and then sends the manifest,
// which is refused while any of its files is absent.
void cookbooks(ZarnServer& s) {
  installFileStore(s);
  installUploads(s);
  installVersions(s);
  installArtifacts(s);
}

}  // namespace zarn::testing::routes
