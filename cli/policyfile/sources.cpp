// Cookbook sources beyond path: a community site's universe as a default source, and git
// for a cookbook that names a repository. Chosen versions are fetched into the cookbook cache.
#include <algorithm>
#include <cstdint>

#include "cli/policyfile/policyfile.h"
#include "platform/errors/text.h"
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

resolver::JSON toTree(const json::Value& v) {
  auto t = platform::jsontree::Parse(json::Marshal(v));
  return t ? *t : resolver::JSON::Object();
}

// A community site's universe, asked for once per resolution.
struct siteSource {
  std::string url;
  bool loaded = false;
  vendry_api::Universe universe;
};

}  // namespace

Result<resolver::Sources> SourcesFor(const api::Context& ctx, const rubyeval::EvaluatedPolicy& policy,
                                     const Fetcher& fetcher, const resolver::MetadataEvaluator& evalMetadata) {
  auto sites = std::make_shared<std::vector<siteSource>>();
  for (const auto& d : policy.DefaultSources) {
    if (d.Type == "community" && !d.URI.empty()) sites->push_back(siteSource{d.URI, false, {}});
  }
  resolver::Sources s;
  if (!sites->empty()) {
    s.Default = [&ctx, sites](const std::string& name) -> Result<std::vector<resolver::RemoteCandidate>> {
      for (auto& site : *sites) {
        if (!site.loaded) {
          auto client = vendry_api::NewClient(site.url, "", {}, {vendry_api::WithUserAgent("zarn-cli")});
          // The cause is told in words here; the program-wide explanation of connection
          // failures would speak of the profile's server instead.
          if (!client) {
            return Failf("zarn: cookbook {}: the community site {}: {}", Quote(name), site.url, client.error().message());
          }
          auto u = (*client)->Universe.Get(ctx);
          if (!u) return Failf("zarn: cookbook {}: the community site {}: {}", Quote(name), site.url, u.error().message());
          site.universe = std::move(*u);
          site.loaded = true;
        }
        auto it = site.universe.find(name);
        if (it == site.universe.end()) continue;
        std::vector<resolver::RemoteCandidate> out;
        for (const auto& [text, entry] : it->second) {
          auto v = resolver::ParseVersion(text);
          if (!v) continue;  // a version the solver could not order
          resolver::RemoteCandidate c;
          c.Version = std::move(*v);
          c.VersionText = text;
          for (const auto& [dep, constraint] : entry.Dependencies) {
            auto parsed = resolver::ParseConstraint(constraint);
            c.Dependencies.push_back({dep, parsed ? parsed->Normalized() : constraint});
          }
          std::string base = site.url;
          while (!base.empty() && base.back() == '/') base.pop_back();
          std::string segment = text;  // the site writes versions with underscores in its paths
          std::replace(segment.begin(), segment.end(), '.', '_');
          std::string download = base + "/api/v1/cookbooks/" + name + "/versions/" + segment + "/download";
          c.SourceText = base;
          c.CacheKey = cacheName(name + "-" + text + "-" + hostOf(base));
          c.SourceOptions = resolver::JSON::Object();
          resolver::SetMember(c.SourceOptions, "artifactserver", resolver::JSON::String(download));
          resolver::SetMember(c.SourceOptions, "version", resolver::JSON::String(text));
          out.push_back(std::move(c));
        }
        return out;  // the first default source that has the cookbook provides it
      }
      return std::vector<resolver::RemoteCandidate>{};
    };
  }
  s.Declared = [&ctx, &fetcher, evalMetadata](const std::string& name,
                                              const json::Value& options) -> Result<std::vector<resolver::RemoteCandidate>> {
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
  s.Fetch = [&ctx, &fetcher](const std::string& name, const resolver::RemoteCandidate& c) -> Result<std::string> {
    CookbookLock lock;
    lock.Version = c.VersionText;
    lock.CacheKey = c.CacheKey;
    auto opts = json::Parse(platform::jsontree::Write(c.SourceOptions));
    if (opts) lock.SourceOptions = *opts;
    return fetcher.EnsureCookbook(ctx, name, lock);
  };
  return s;
}

}  // namespace zarn::cli::policyfile
