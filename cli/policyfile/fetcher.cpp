// The cookbook fetcher: path sources as they are, everything else through the per-user
// cookbook cache, filled from the server, an artifact server or git.
#include <cctype>
#include <filesystem>
#include <system_error>

#include "cli/cookbook/local.h"
#include "cli/internal/tarball/tarball.h"
#include "cli/policyfile/policyfile.h"
#include "platform/errors/text.h"
#include "platform/fsutil/fsutil.h"
#include "platform/process/process.h"
#include "zarn-api/client.h"
#include "zarn-vendry-api/client.h"

namespace zarn::cli::policyfile {

namespace fs = std::filesystem;
using platform::errors::Quote;
using platform::fsutil::PathOf;
using platform::fsutil::TextOf;

namespace {

// Returns an empty string alike for a missing key, a value that is not a string and options that
// are not an object, so callers treat all three as unset.
std::string stringOption(const CookbookLock& lock, const char* key) {
  if (!lock.SourceOptions.is_object()) return "";
  auto it = lock.SourceOptions.find(key);
  if (it == lock.SourceOptions.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The version to fetch: the source's own, else the lock's.
std::string fetchVersion(const CookbookLock& lock) {
  std::string v = stringOption(lock, "version");
  // Can still be empty when neither place has a version; fetchInto then decides by source kind
  // what to do.
  return v.empty() ? lock.Version : v;
}

// symlink_status does not follow links, so a link to a directory is not counted as one. With the
// error code passed in, a missing path gives false instead of throwing.
bool isDir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(PathOf(p), ec));
}

// Errors are dropped on purpose: this runs during cleanup, where the caller already has a result
// or an error of its own to return.
void removeAll(const std::string& p) {
  std::error_code ec;
  fs::remove_all(PathOf(p), ec);
}

// Each fetch fills its own partial folder, `<entry>.partial-<pid>-<random>`, so two fetches
// of one key never write into the same folder; one left by a process that is gone is removed.
void removeStalePartials(const std::string& entry) {
  fs::path p = PathOf(entry);
  std::string prefix = TextOf(p.filename()) + ".partial-";
  std::error_code ec;
  // A listing error just ends the loop, since leftovers do not stop a new fetch from using its own
  // folder.
  for (fs::directory_iterator it(p.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = TextOf(it->path().filename());
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = name.substr(prefix.size());
    int pid = 0;
    size_t i = 0;
    // The bound on `pid` prevents overflow: the last step starts from at most 99999999 and gives
    // at most 999999999, which fits in a 32-bit int.
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])) && pid < 100000000) {
      pid = pid * 10 + (rest[i++] - '0');
    }
    // Keeps a folder only if its number ends at a hyphen and that process is alive: `4121-ab`
    // stays while process 4121 runs. This also spares other fetches within the same process. A
    // suffix without a readable number is removed.
    if (i < rest.size() && rest[i] == '-' && platform::process::Alive(pid)) continue;
    removeAll(TextOf(it->path()));
  }
}

// artifactBase keeps scheme://host[:port] of an address.
Result<std::string> artifactBase(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return Failf("invalid artifactserver URL {}", Quote(url));
  std::string scheme = url.substr(0, sep);
  std::string rest = url.substr(sep + 3);
  // The authority is cut out before looking for '@', so an '@' in the path or query cannot be
  // taken for the end of the user part. If there is no delimiter, find_first_of gives npos and the
  // whole rest is used.
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  // A leading colon means a port without a host.
  if (authority.empty() || authority[0] == ':') return Failf("invalid artifactserver URL {}", Quote(url));
  return scheme + "://" + authority;
}

// An address with `://` must use one of the listed schemes, in either letter case. One without it,
// such as a local path or `user@host:path`, passes unless it has the helper form checked below.
Status checkGitURL(const std::string& url) {
  auto sep = url.find("://");
  if (sep != std::string::npos) {
    std::string scheme = url.substr(0, sep);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* ok : {"git", "ssh", "file", "http", "https"}) {
      if (scheme == ok) return Ok();
    }
    return Failf("refusing git source URL with unsupported scheme: {}", Quote(url));
  }
  // `name::address` hands the address to a transport helper program.
  if (!url.empty() && std::isalpha(static_cast<unsigned char>(url[0]))) {
    // Finds the end of a scheme-like name and then looks for a double colon. `ext::cmd` stops at 3
    // and is refused, while `host:path` stops at 4 on a single colon and passes. `i` is at most
    // the length, which compare accepts.
    size_t i = 1;
    while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '.' ||
                              url[i] == '-')) {
      ++i;
    }
    if (url.compare(i, 2, "::") == 0) {
      return Failf("refusing git source URL using transport helper {}: {}", Quote(url.substr(0, i)), Quote(url));
    }
  }
  return Ok();
}

// copyTree copies directories and regular files below from into to, leaving out `.git`
// folders and anything else (links, devices).
Status copyTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::recursive_directory_iterator it(from, fs::directory_options::none, ec), end;
  if (ec) return Failf("read {}: {}", TextOf(from), ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return Failf("read {}: {}", TextOf(from), ec.message());
    // The type is taken without following links, so a link matches neither branch below and is
    // left out of the copy.
    auto st = it->symlink_status(ec);
    if (ec) return Failf("read {}: {}", TextOf(it->path()), ec.message());
    fs::path rel = fs::relative(it->path(), from, ec);
    if (fs::is_directory(st)) {
      if (it->path().filename() == ".git") {
        // Needed besides the continue, which would skip creating the folder but still walk into
        // it.
        it.disable_recursion_pending();
        continue;
      }
      // The iterator yields a folder before its contents, so the target folder exists by the time
      // its files are written.
      ZARN_CHECK(platform::fsutil::MkdirAll(TextOf(to / rel), 0755));
    } else if (fs::is_regular_file(st)) {
      auto bytes = platform::fsutil::ReadFile(TextOf(it->path()));
      if (!bytes) return Fail(bytes.error());
      // Permissions are reduced to two modes: any execute bit gives 0755 and otherwise 0644, so
      // 0700 becomes 0755 and 0600 becomes 0644.
      unsigned mode = (static_cast<unsigned>(st.permissions()) & 0111) ? 0755 : 0644;
      ZARN_CHECK(platform::fsutil::WriteFileAtomic(TextOf(to / rel), *bytes, mode));
    }
  }
  return Ok();
}

// Clones into a temporary folder, checks out the chosen revision and copies just the cookbook's
// folder into `dest`. The checks on address and revision run before anything is created or
// started.
Status gitFetch(const std::string& url, const CookbookLock& lock, const std::string& dest) {
  std::string revision;
  // The first option that is set wins, so `revision` takes precedence over a `branch` given beside
  // it.
  for (const char* key : {"revision", "ref", "tag", "branch"}) {
    revision = stringOption(lock, key);
    if (!revision.empty()) break;
  }
  if (revision.empty()) return Failf("git source has no revision, ref, tag or branch to check out");
  if (!url.empty() && url[0] == '-') return Failf("refusing git source URL beginning with '-': {}", Quote(url));
  // The checkout command below has no `--` before the revision, so git would read a leading hyphen
  // as an option. The check for an empty revision above makes index 0 valid.
  if (revision[0] == '-') return Failf("refusing git revision beginning with '-': {}", Quote(revision));
  ZARN_CHECK(checkGitURL(url));

  ZARN_TRY(tmp, platform::fsutil::MkdirTemp("", "zarn-git-"));
  // The destructor removes the temporary folder on every return below, including the early ones.
  struct cleanup {
    std::string dir;
    ~cleanup() { removeAll(dir); }
  } done{tmp};

  platform::process::Options opts;
  // Makes git itself apply the list of transports that checkGitURL accepts; the two lists need to
  // be changed together.
  opts.extraEnv["GIT_ALLOW_PROTOCOL"] = "file:git:http:https:ssh";
  // Never stop to ask for a password: there is nobody to answer.
  opts.extraEnv["GIT_TERMINAL_PROMPT"] = "0";
  // Shares `opts` by reference and resets its folder on each call. A nonzero exit becomes a
  // failure carrying both output streams, so git's own message reaches the user.
  auto run = [&](const std::vector<std::string>& argv, const std::string& dir) -> Result<std::string> {
    opts.dir = dir;
    auto out = platform::process::Run(argv, opts);
    if (!out) return Fail(out.error());
    std::string text = out->out + out->err;
    if (out->exitCode != 0) return Failf("exit status {}: {}", out->exitCode, text);
    return text;
  };
  std::string clone = tmp + "/repo";
  auto cloned = run({"git", "clone", "--quiet", "--", url, clone}, "");
  if (!cloned) return Failf("git clone {}: {}", url, cloned.error());
  auto checked = run({"git", "checkout", "--quiet", revision}, clone);
  if (!checked) return Failf("git checkout {}: {}", revision, checked.error());

  std::string dir = clone;
  std::string rel = stringOption(lock, "rel");
  if (!rel.empty()) {
    // Checks the text of the path first; links can only be judged after the clone exists, by
    // resolving them below.
    if (tarball::Escapes(rel)) return Failf("refusing git source rel {}: it escapes the repository", Quote(rel));
    dir = clone + "/" + rel;
    // A link inside the clone could still lead out.
    std::error_code ec;
    // Both paths are resolved because the temporary folder may itself lie behind a link. If /tmp
    // pointed to /private/tmp, a resolved folder would not appear to be within an unresolved clone
    // path.
    auto real = fs::weakly_canonical(PathOf(dir), ec);
    auto realClone = fs::weakly_canonical(PathOf(clone), ec);
    if (ec || !tarball::Within(TextOf(realClone), TextOf(real))) {
      return Failf("refusing git source rel {}: it escapes the repository", Quote(rel));
    }
  }
  std::error_code ec;
  // Done before copying, so a wrong `rel` fails here rather than ending up as a cache entry
  // without a cookbook in it.
  if (!fs::is_regular_file(PathOf(dir) / "metadata.rb", ec) &&
      !fs::is_regular_file(PathOf(dir) / "metadata.json", ec)) {
    return Failf("no cookbook (metadata.rb or metadata.json) found at {} in the git repository",
                 Quote(rel.empty() ? std::string(".") : rel));
  }
  // Copies from `dir`, not from the clone's root: with rel `cookbooks/app`, that folder's metadata
  // file lands at the top of `dest`.
  return copyTree(PathOf(dir), PathOf(dest));
}

// siteDownload streams a version's tarball through a community-site client for the address.
Status siteDownload(const api::Context& ctx, const std::string& base, const std::string& name,
                    const std::string& version, const std::function<Status(platform::io::Reader&)>& consume) {
  ZARN_TRY(site, vendry_api::NewClient(base, "", {}, {vendry_api::WithUserAgent("zarn-cli")}));
  ZARN_TRY(body, site->Cookbooks.Download(ctx, name, version));
  // The reader belongs to this function, so `consume` has to finish with it before returning.
  return consume(*body);
}

}  // namespace

// Fills in the two paths and creates nothing on disk; the cache root is made at the first fetch.
// `Server` and `Artifacts` are left at their defaults, and a hulo_server lock fails in fetchInto
// when `Server` is unset.
Result<Fetcher> Fetcher::New(const std::string& lockDir) {
  auto home = platform::fsutil::HomeDir();
  if (!home) return Failf("policyfile: locate home directory: {}", home.error());
  Fetcher f;
  f.CacheRoot = *home + "/.zarn/cache/cookbooks";
  f.LockDir = lockDir;
  return f;
}

// Returns a folder holding the cookbook. A path source is returned where it lies; other kinds are
// looked up by cache key and, on a miss, fetched into a partial folder that is renamed to the
// final name once complete.
Result<std::string> Fetcher::EnsureCookbook(const api::Context& ctx, const std::string& name,
                                            const CookbookLock& lock) const {
  auto origin = OriginOf(lock);
  if (!origin) return Failf("cookbook {}: {}", Quote(name), origin.error());
  if (origin->Kind == "path") {
    fs::path p = PathOf(origin->Value);
    // A relative path is taken from the lock's folder, not the working directory, unless `LockDir`
    // is empty.
    if (p.is_relative()) p = PathOf(LockDir.empty() ? "." : LockDir) / p;
    auto st = platform::fsutil::Stat(TextOf(p));
    if (!st) return Failf("cookbook {}: path source {}: {}", Quote(name), TextOf(p), st.error());
    return TextOf(p);
  }
  if (lock.CacheKey.empty()) {
    return Failf("cookbook {}: {} source has no cache_key to cache under", Quote(name), origin->Kind);
  }
  // SafeJoin refuses a key with separators or `..`, which keeps the entry directly below the cache
  // root. The scan for stale partials relies on this, as it lists the entry's parent folder.
  auto dir = SafeJoin(CacheRoot, {lock.CacheKey});
  if (!dir) return Failf("cookbook {}: {}", Quote(name), dir.error());
  // The final name is given by the rename below, after the fetch has succeeded, so a half-filled
  // folder does not count as a hit.
  if (isDir(*dir)) return *dir;

  auto made = platform::fsutil::MkdirAll(CacheRoot, 0755);
  if (!made) return Failf("cookbook {}: {}", Quote(name), made.error());
  removeStalePartials(*dir);
  std::string partial =
      fmt::format("{}.partial-{}-{}", *dir, platform::process::CurrentPID(), platform::fsutil::RandomSuffix());
  std::error_code ec;
  // create_directory returns false with no error when the folder already exists, hence the two
  // messages. Its parent has to exist, so the cache root is made first.
  if (!fs::create_directory(PathOf(partial), ec)) {
    return Failf("cookbook {}: create {}: {}", Quote(name), partial, ec ? ec.message() : "it already exists");
  }
  if (auto st = fetchInto(ctx, name, lock, *origin, partial); !st) {
    removeAll(partial);
    return Failf("cookbook {}: {}", Quote(name), st.error());
  }
  // Source and target share a parent folder, so the entry appears in one step and a concurrent
  // reader finds either no entry or a full one. On POSIX the rename fails if the target is a
  // folder with contents, which is how a lost race shows up.
  fs::rename(PathOf(partial), PathOf(*dir), ec);
  if (ec) {
    removeAll(partial);
    // Another fetch of the same key finished first: its entry is just as good.
    if (isDir(*dir)) return *dir;
    return Failf("cookbook {}: finalize cache entry: {}", Quote(name), ec.message());
  }
  return *dir;
}

// Fills `dir`, which the caller has already created, by source kind. A failure may leave part of
// the files behind; EnsureCookbook removes the folder.
Status Fetcher::fetchInto(const api::Context& ctx, const std::string& name, const CookbookLock& lock,
                          const Origin& origin, const std::string& dir) const {
  if (origin.Kind == "hulo_server") {
    if (!Server) return Failf("hulo_server source requires a configured server connection");
    std::string version = fetchVersion(lock);
    // With no version in the options or the lock, `_latest` is requested. The artifactserver
    // branch has no such fallback and fails instead.
    return Server->Cookbooks.Download(ctx, name, version.empty() ? "_latest" : version, dir);
  }
  if (origin.Kind == "artifactserver") {
    std::string version = fetchVersion(lock);
    if (version.empty()) return Failf("artifactserver source has no version");
    ZARN_TRY(base, artifactBase(origin.Value));
    // The unpack error is kept separately because the callback's status passes through `fetch`.
    // Testing it first lets the message tell a bad archive from a failed download.
    Error unpackErr;
    auto fetch = Artifacts ? Artifacts : siteDownload;
    auto st = fetch(ctx, base, name, version, [&](platform::io::Reader& body) -> Status {
      auto x = tarball::Extract(body, dir, true);
      if (!x) unpackErr = x.error();
      return x;
    });
    if (unpackErr) return Failf("unpack the download from {}: {}", base, unpackErr);
    if (!st) return Failf("download from {}: {}", base, st.error());
    return Ok();
  }
  if (origin.Kind == "git") return gitFetch(origin.Value, lock, dir);
  // OriginOf yields four kinds and EnsureCookbook handles `path` itself, so this is reached only
  // if a new kind is added there without a branch here.
  return Failf("zarn: unsupported or missing cookbook source in source_options");
}

// Fetches one cookbook after another and stops at the first failure without returning a partial
// map. Entries cached up to then stay on disk, so a retry finds them.
Result<std::map<std::string, cookbook::LocalCookbook>> LoadLockCookbooks(const api::Context& ctx,
                                                                         const Fetcher& fetcher,
                                                                         const PolicyRevision& rev) {
  std::map<std::string, cookbook::LocalCookbook> out;
  for (const auto& [name, lock] : rev.CookbookLocks) {
    ZARN_TRY(dir, fetcher.EnsureCookbook(ctx, name, lock));
    auto cb = cookbook::LocalCookbookFromDir(dir, lock.Version);
    if (!cb) return Failf("zarn: load cookbook {} from {}: {}", Quote(name), dir, cb.error());
    out.emplace(name, std::move(*cb));
  }
  return out;
}

}  // namespace zarn::cli::policyfile
