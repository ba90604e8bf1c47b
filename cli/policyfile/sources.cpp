// Cookbook sources beyond path: a community site's universe as a default source, and git
// for a cookbook that names a repository. Chosen versions are fetched into the cookbook cache.
#include <algorithm>
#include <cctype>
#include <cstdint>

#include "cli/policyfile/policyfile.h"
#include "platform/errors/text.h"
#include "platform/fsutil/fsutil.h"
#include "zarn-api/client.h"
#include "zarn-vendry-api/client.h"

namespace zarn::cli::policyfile {

using platform::errors::Quote;
namespace resolver = cli::policyfile::resolver;

namespace {

// cacheName keeps a cache key to letters, digits, dots, underscores and hyphens.
std::string cacheName(std::string s) {
  for (auto& c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) c = '_';
  }
  return s;
}

// fingerprint is a short stable digest (FNV-1a) of a text, for cache keys.
std::string fingerprint(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("{:016x}", h);
}

std::string hostOf(const std::string& url) {
  auto sep = url.find("://");
  std::string rest = sep == std::string::npos ? url : url.substr(sep + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// sameServer compares two server addresses as the user would: the scheme and host without
// regard to case, and without trailing slashes.
bool sameServer(std::string a, std::string b) {
  auto norm = [](std::string u) {
    while (!u.empty() && u.back() == '/') u.pop_back();
    auto sep = u.find("://");
    size_t hostEnd = sep == std::string::npos ? 0 : u.find('/', sep + 3);
    if (hostEnd == std::string::npos) hostEnd = u.size();
    std::transform(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(hostEnd), u.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return u;
  };
  return norm(std::move(a)) == norm(std::move(b));
}

resolver::JSON toTree(const json::Value& v) {
  auto t = platform::jsontree::Parse(json::Marshal(v));
  return t ? *t : resolver::JSON::Object();
}

// A community site's universe, asked for once per resolution; a copy is kept on disk so that
// the next resolution asks only whether it changed.
struct siteSource {
  std::string url;
  std::string cacheFile;  // empty: no disk copy
  bool loaded = false;
  vendry_api::Universe universe;
};

// The disk copy: the site's own bytes with its validators. A copy that can't be read, that
// is for another address or is damaged is not used.
vendry_api::UniverseDocument readHeldUniverse(const siteSource& site) {
  if (site.cacheFile.empty()) return {};
  auto text = platform::fsutil::ReadFile(site.cacheFile);
  if (!text) return {};
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return {};
  auto str = [&](const char* key) {
    auto it = v->find(key);
    return it != v->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (str("url") != site.url) return {};
  return {str("body"), str("etag"), str("last_modified")};
}

void keepUniverse(const siteSource& site, const vendry_api::UniverseDocument& doc) {
  if (site.cacheFile.empty() || (doc.etag.empty() && doc.lastModified.empty())) return;
  json::Value v = json::Value::object();
  v["url"] = site.url;
  v["etag"] = doc.etag;
  v["last_modified"] = doc.lastModified;
  v["body"] = doc.body;
  std::string dir = site.cacheFile.substr(0, site.cacheFile.find_last_of('/'));
  // A cache that can't be written costs a full download next time, nothing more.
  if (platform::fsutil::MkdirAll(dir, 0700)) (void)platform::fsutil::WriteFileAtomic(site.cacheFile, json::Marshal(v), 0600);
}

// What the sources of one resolution share: the sites and, once asked for, the server client.
struct sourceState {
  std::vector<std::pair<std::string, std::string>> defaults;  // type ("community", "hulo_server"), address
  std::map<std::string, siteSource> sites;
  ServerFactory server;
  std::shared_ptr<api::Client> client;

  Result<std::shared_ptr<api::Client>> serverClient() {
    if (client) return client;
    if (!server) return Failf("hulo_server source requires a configured server connection");
    ZARN_TRY(c, server());
    client = c;
    return client;
  }
};

resolver::RemoteCandidate candidate(const std::string& name, resolver::Version v, const std::string& text,
                                    const std::map<std::string, std::string>& deps, const std::string& source,
                                    const std::string& key, const std::string& address) {
  resolver::RemoteCandidate c;
  c.Version = std::move(v);
  c.VersionText = text;
  for (const auto& [dep, constraint] : deps) {
    auto parsed = resolver::ParseConstraint(constraint);
    c.Dependencies.push_back({dep, parsed ? parsed->Normalized() : constraint});
  }
  c.SourceText = source;
  c.CacheKey = cacheName(name + "-" + text + "-" + hostOf(source));
  c.SourceOptions = resolver::JSON::Object();
  resolver::SetMember(c.SourceOptions, key, resolver::JSON::String(address));
  resolver::SetMember(c.SourceOptions, "version", resolver::JSON::String(text));
  return c;
}

// siteCandidates: the versions of a cookbook in a community site's universe.
Result<std::vector<resolver::RemoteCandidate>> siteCandidates(const api::Context& ctx, siteSource& site,
                                                              const std::string& name) {
  if (!site.loaded) {
    // The cause is told in words here; the program-wide explanation of connection failures
    // would speak of the profile's server instead.
    auto client = vendry_api::NewClient(site.url, "", {}, {vendry_api::WithUserAgent("zarn-cli")});
    if (!client) {
      return Failf("zarn: cookbook {}: the community site {}: {}", Quote(name), site.url, client.error().message());
    }
    auto fail = [&](const Error& e) {
      return Failf("zarn: cookbook {}: the community site {}: {}", Quote(name), site.url, e.message());
    };
    auto held = readHeldUniverse(site);
    auto doc = (*client)->Universe.Refresh(ctx, held);
    if (!doc) return fail(doc.error());
    auto u = vendry_api::UniverseService::Decode(doc->body);
    if (!u && !held.body.empty() && doc->body == held.body) {
      // The held copy was stale in a way its validators could not tell: ask for it whole.
      doc = (*client)->Universe.Refresh(ctx, {});
      if (!doc) return fail(doc.error());
      u = vendry_api::UniverseService::Decode(doc->body);
    }
    if (!u) return fail(u.error());
    if (doc->body != held.body || doc->etag != held.etag || doc->lastModified != held.lastModified) {
      keepUniverse(site, *doc);
    }
    site.universe = std::move(*u);
    site.loaded = true;
  }
  std::vector<resolver::RemoteCandidate> out;
  auto it = site.universe.find(name);
  if (it == site.universe.end()) return out;
  std::string base = site.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (const auto& [text, entry] : it->second) {
    auto v = resolver::ParseVersion(text);
    if (!v) continue;  // a version the solver could not order
    std::string segment = text;  // the site writes versions with underscores in its paths
    std::replace(segment.begin(), segment.end(), '.', '_');
    out.push_back(candidate(name, std::move(*v), text, entry.Dependencies, base, "artifactserver",
                            base + "/api/v1/cookbooks/" + name + "/versions/" + segment + "/download"));
  }
  return out;
}

// serverCandidates: the versions of a cookbook on the Zarn Server, with each one's dependencies.
Result<std::vector<resolver::RemoteCandidate>> serverCandidates(const api::Context& ctx, sourceState& st,
                                                                const std::string& name, const std::string& url) {
  auto client = st.serverClient();
  if (!client) return Failf("zarn: cookbook {}: the Zarn Server {}: {}", Quote(name), url, client.error());
  // The profile's credentials are for the profile's server; they are not sent anywhere else.
  std::string mine = api::FormatServerURL((*client)->BaseURL(), (*client)->Org());
  if (!sameServer(url, mine)) {
    return Failf(
        "zarn: cookbook {}: the Policyfile takes it from the Zarn Server {}, but this profile talks to {}. Use a "
        "profile for that server (--profile), or name this profile's server in the Policyfile.",
        Quote(name), url, mine);
  }
  std::vector<resolver::RemoteCandidate> out;
  auto listed = (*client)->Cookbooks.GetVersions(ctx, name, "all");
  if (listed.err) {
    if (platform::errors::Is(listed.err, api::ErrNotFound)) return out;
    return Failf("zarn: cookbook {}: the Zarn Server {}: {}", Quote(name), url, listed.err);
  }
  for (const auto& ver : listed.value.Versions) {
    auto v = resolver::ParseVersion(ver.Version);
    if (!v) continue;
    auto cb = (*client)->Cookbooks.Get(ctx, name, ver.Version);
    if (cb.err) return Failf("zarn: cookbook {}: the Zarn Server {}: {}", Quote(name), url, cb.err);
    out.push_back(candidate(name, std::move(*v), ver.Version, cb.value.Metadata.Dependencies, url, "hulo_server", url));
  }
  return out;
}

}  // namespace

Result<resolver::Sources> SourcesFor(const api::Context& ctx, const rubyeval::EvaluatedPolicy& policy,
                                     const Fetcher& fetcher, const resolver::MetadataEvaluator& evalMetadata,
                                     ServerFactory server) {
  auto st = std::make_shared<sourceState>();
  st->server = std::move(server);
  for (const auto& d : policy.DefaultSources) {
    if ((d.Type == "community" || d.Type == "hulo_server") && !d.URI.empty()) {
      st->defaults.emplace_back(d.Type, d.URI);
      if (d.Type == "community") {
        std::string file;
        if (!fetcher.CacheRoot.empty()) {
          std::string root = fetcher.CacheRoot.substr(0, fetcher.CacheRoot.find_last_of('/'));
          file = root + "/universe/" + cacheName(hostOf(d.URI)) + "-" + fingerprint(d.URI) + ".json";
        }
        st->sites.emplace(d.URI, siteSource{d.URI, file, false, {}});
      }
    }
  }
  resolver::Sources s;
  if (!st->defaults.empty()) {
    s.Default = [&ctx, st](const std::string& name) -> Result<std::vector<resolver::RemoteCandidate>> {
      for (const auto& [type, address] : st->defaults) {
        auto offered = type == "community" ? siteCandidates(ctx, st->sites.at(address), name)
                                           : serverCandidates(ctx, *st, name, address);
        if (!offered) return Fail(offered.error());
        if (!offered->empty()) return offered;  // the first default source that has it provides it
      }
      return std::vector<resolver::RemoteCandidate>{};
    };
  }
  s.Declared = [&ctx, &fetcher, evalMetadata, st](
                   const std::string& name, const json::Value& options) -> Result<std::vector<resolver::RemoteCandidate>> {
    if (auto hs = options.find("hulo_server"); hs != options.end() && hs->is_string() && !options.contains("git")) {
      return serverCandidates(ctx, *st, name, hs->get<std::string>());
    }
    auto git = options.find("git");
    if (git == options.end() || !git->is_string()) return std::vector<resolver::RemoteCandidate>{};
    std::string url = git->get<std::string>();
    CookbookLock lock;
    lock.SourceOptions = options;
    std::string where;
    for (const char* key : {"revision", "ref", "tag", "branch", "rel"}) {
      if (auto o = options.find(key); o != options.end() && o->is_string()) where += std::string(key) + "=" + o->get<std::string>() + ";";
    }
    lock.CacheKey = cacheName(name + "-git-" + fingerprint(url + "#" + where));
    ZARN_TRY(dir, fetcher.EnsureCookbook(ctx, name, lock));
    auto md = resolver::ReadCookbookMetadata(dir, evalMetadata);
    if (!md) return Failf("zarn: cookbook {}: {}", Quote(name), md.error());
    auto v = resolver::ParseVersion(md->first);
    if (!v) return Failf("zarn: cookbook {} has invalid version {}: {}", Quote(name), Quote(md->first), v.error());
    resolver::RemoteCandidate c;
    c.Version = std::move(*v);
    c.VersionText = md->first;
    c.Dependencies = std::move(md->second);
    c.SourceText = url;
    c.CacheKey = lock.CacheKey;
    c.SourceOptions = toTree(options);
    c.Dir = dir;
    return std::vector<resolver::RemoteCandidate>{std::move(c)};
  };
  s.Fetch = [&ctx, &fetcher, st](const std::string& name, const resolver::RemoteCandidate& c) -> Result<std::string> {
    CookbookLock lock;
    lock.Version = c.VersionText;
    lock.CacheKey = c.CacheKey;
    auto opts = json::Parse(platform::jsontree::Write(c.SourceOptions));
    if (opts) lock.SourceOptions = *opts;
    if (!lock.SourceOptions.contains("hulo_server")) return fetcher.EnsureCookbook(ctx, name, lock);
    Fetcher withServer = fetcher;
    ZARN_TRY(client, st->serverClient());
    withServer.Server = client;
    return withServer.EnsureCookbook(ctx, name, lock);
  };
  return s;
}

}  // namespace zarn::cli::policyfile
