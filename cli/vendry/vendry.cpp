/*
 * Carries out the community-site operations and reports failures as Result errors that mostly name
 * the step that failed. NewAnonymous and New settle the site address, and New the identity too,
 * before a Client exists. List and Search run on one paging loop, collect, and can add versions
 * afterwards through addLatest. Download and Install first settle a concrete version with
 * ResolveVersion, so the version fetched is also the one reported. Share hands the local work to
 * Package, which needs no Client, and then uploads its bytes.
 */
#include "cli/vendry/vendry.h"

#include <cstdio>
#include <filesystem>

#include "cli/cookbook/packaging.h"
#include "platform/errors/text.h"
#include "platform/fsutil/fsutil.h"
#include "zarn-api/url.h"
#include "zarn-vendry-api/version.h"

namespace zarn::cli::vendry {

namespace fs = std::filesystem;
using platform::errors::Is;
using platform::errors::New;
using platform::errors::Quote;

namespace {

// The site text, trimmed of trailing slashes, must be an absolute URL.
Result<std::string> siteURL(std::string_view site) {
  // An empty site means the public one. Trailing slashes have to go because Share appends
  // "/cookbooks/..." to this text.
  std::string s(site.empty() ? std::string_view(vendry_api::DefaultBaseURL) : site);
  while (!s.empty() && s.back() == '/') s.pop_back();
  auto u = api::ParseURL(s);
  // The message quotes the site as the caller gave it, not the trimmed copy.
  if (!u || u->scheme.empty() || u->host.empty()) return Failf("vendry: invalid site URL {}", Quote(site));
  return s;
}

// The base is stored in the Client as well as given to the site client, because Share builds its
// result URL from it.
Result<Client> makeClient(const std::string& base, std::string_view user, vendry_api::PrivateKey key) {
  auto site = vendry_api::NewClient(base, user, std::move(key), {vendry_api::WithUserAgent(kUserAgent)});
  if (!site) return Fail(site.error());
  return Client(base, std::move(*site));
}

// A version the site reports becomes part of a file name; it must stay inside one name.
Status checkFileVersion(const std::string& version) {
  if (version.empty() || version == "." || version == ".." || version.find_first_of("/\\") != std::string::npos) {
    return Failf("vendry: the site reported the version {}, which we can't use in a file name", Quote(version));
  }
  return {};
}

using pageFn = std::function<Result<vendry_api::Page>(int64_t start)>;

// Gathers pages until the limit or the end of the results; a limit of 0 or less means no limit.
// With limit 150 and pages of 100, the second page is left after its 50th item. Total is the
// site's own count and can exceed the entries returned. A failed page fails the whole call, and
// entries gathered so far are dropped.
Result<ListResult> collect(const pageFn& fetch, int64_t limit) {
  ListResult out;
  int64_t start = 0;
  for (;;) {
    ZARN_TRY(page, fetch(start));
    out.Total = page.Total;
    for (const auto& item : page.Items) {
      out.Entries.push_back(ListEntry{item.CookbookName, item.CookbookMaintainer, item.CookbookDescription, ""});
      if (limit > 0 && static_cast<int64_t>(out.Entries.size()) >= limit) return out;
    }
    int64_t next = page.Start + static_cast<int64_t>(page.Items.size());
    // A site that does not move on would be asked for the same page forever.
    if (page.Items.empty() || next >= page.Total || next <= start) return out;
    start = next;
  }
}

// One fetch of the universe serves the whole list, instead of a request per cookbook, and an empty
// list skips even that.
Status addLatest(const Client& c, const Context& ctx, ListResult& r) {
  if (r.Entries.empty()) return {};
  auto universe = c.Site->Universe.Get(ctx);
  if (!universe) return Failf("vendry: fetch universe: {}", universe.error());
  for (auto& e : r.Entries) {
    auto it = universe->find(e.Name);
    // A cookbook missing from the universe is no error: its version stays empty and is left out of
    // the JSON.
    if (it == universe->end()) continue;
    std::vector<std::string> versions;
    for (const auto& [v, entry] : it->second) versions.push_back(v);
    e.LatestVersion = vendry_api::LatestVersion(versions);
  }
  return {};
}

}  // namespace

Result<Client> NewAnonymous(std::string_view site) {
  ZARN_TRY(base, siteURL(site));
  return makeClient(base, "", {});
}

// The identity is checked before anything else, so a bad profile fails before the key file is
// read. An explicit site wins over the profile's, and siteURL turns an empty choice into the
// public one.
Result<Client> New(std::string_view site, const config::Profile& profile) {
  ZARN_CHECK(profile.ValidateVendryIdentity());
  std::string_view chosen = !site.empty() ? site : std::string_view(profile.VendrySite);
  ZARN_TRY(base, siteURL(chosen));
  // Key and client name each fall back on the profile's general value on their own, so a profile
  // may set just one of them for the site.
  const std::string& keyPath = profile.VendryKey.empty() ? profile.KeyPath : profile.VendryKey;
  auto expanded = config::ExpandHome(keyPath);
  if (!expanded) return Failf("vendry: load key: {}", expanded.error());
  auto key = vendry_api::LoadKeyFile(*expanded);
  if (!key) return Failf("vendry: load key: {}", key.error());
  const std::string& user = profile.VendryClientName.empty() ? profile.ClientName : profile.VendryClientName;
  return makeClient(base, user, std::move(*key));
}

Result<ListResult> Client::List(const Context& ctx, const std::string& order, const std::string& user, int64_t limit,
                                bool withVersions) const {
  // The lambda holds references to the arguments, which is fine because collect calls it only
  // before returning. Each request asks for 100 items whatever the limit is.
  auto r = collect(
      [&](int64_t start) { return Site->Cookbooks.List(ctx, {start, 100, order, user}); }, limit);
  if (!r) return Failf("vendry: list cookbooks: {}", r.error());
  if (withVersions) ZARN_CHECK(addLatest(*this, ctx, *r));
  return r;
}

Result<SearchResult> Client::Search(const Context& ctx, const std::string& query, int64_t limit,
                                    bool withVersions) const {
  // Refused here, before a request is made.
  if (query.empty()) return Fail(New("vendry: search query is required"));
  auto r = collect([&](int64_t start) { return Site->Search.Cookbooks(ctx, query, start, 100); }, limit);
  if (!r) return Failf("vendry: search {}: {}", Quote(query), r.error());
  if (withVersions) ZARN_CHECK(addLatest(*this, ctx, *r));
  return r;
}

// A successful call fills exactly one of the two records: the cookbook when no version is given,
// otherwise that version. ShowText picks its layout by which one is set.
Result<ShowResult> Client::Show(const Context& ctx, const std::string& name, const std::string& version) const {
  ShowResult out;
  if (version.empty()) {
    auto cb = Site->Cookbooks.Get(ctx, name);
    if (!cb) return Failf("vendry: show {}: {}", name, cb.error());
    out.Cookbook = std::move(*cb);
  } else {
    auto v = Site->Cookbooks.GetVersion(ctx, name, version);
    if (!v) return Failf("vendry: show {} {}: {}", name, version, v.error());
    out.Version = std::move(*v);
  }
  return out;
}

Result<std::string> Client::ResolveVersion(const Context& ctx, const std::string& name,
                                           const std::string& version) const {
  // An explicit version is returned as given, with no request; whether the site has it shows only
  // when it is fetched.
  if (!version.empty() && version != "latest") return version;
  auto v = Site->Cookbooks.GetVersion(ctx, name, "latest");
  if (!v) return Failf("vendry: resolve latest {}: {}", name, v.error());
  return v->Version;
}

Result<DownloadResult> Client::Download(const Context& ctx, const std::string& name, const std::string& version,
                                        const std::string& target, bool force) const {
  if (name.empty()) return Fail(New("vendry: cookbook name is required"));
  ZARN_TRY(resolved, ResolveVersion(ctx, name, version));
  ZARN_CHECK(checkFileVersion(resolved));
  std::string file = name + "-" + resolved + ".tar.gz";
  std::string path;
  // With no target the file goes into the working directory under its own name, such as
  // web-1.2.0.tar.gz. An existing directory receives that name inside it, and any other target is
  // taken as the full file path.
  if (target.empty()) {
    path = file;
  } else if (auto st = platform::fsutil::Stat(target); st && st->isDir) {
    path = platform::fsutil::TextOf(platform::fsutil::PathOf(target) / platform::fsutil::PathOf(file));
  } else {
    path = target;
  }
  // Checked before the download starts, so a refusal costs no transfer.
  if (!force && platform::fsutil::Stat(path)) {
    return Failf("{} already exists. Pass --force to overwrite.", path);
  }

  auto stream = Site->Cookbooks.Download(ctx, name, resolved);
  if (!stream) return Failf("vendry: download {} {}: {}", name, resolved, stream.error());

  // Each download writes its own temporary file, so two runs for the same path never
  // write into one file; the last rename wins whole, and a failed one leaves nothing.
  auto out = platform::fsutil::AtomicFile::Create(path, 0644);
  if (!out) return Failf("vendry: create {}: {}", path, out.error());
  int64_t written = 0;
  for (;;) {
    // Reading 64 KiB at a time keeps the tarball from being held whole in memory. An empty chunk
    // marks the end of the stream.
    auto chunk = (*stream)->Read(64 * 1024);
    if (!chunk) return Failf("vendry: stream tarball: {}", chunk.error());
    if (chunk->empty()) break;
    if (auto st = out->Write(*chunk); !st) return Failf("vendry: stream tarball: {}", st.error());
    written += static_cast<int64_t>(chunk->size());
  }
  // The file takes its place at path only here, so the error returns in the loop above leave an
  // existing file there as it was.
  if (auto st = out->Commit(); !st) return Failf("vendry: write {}: {}", path, st.error());
  return DownloadResult{name, resolved, path, written};
}

// The tarball goes from the site through a temporary directory to the server: it is unpacked, read
// back as a local cookbook with the resolved version, and uploaded. Installed is reported only
// after the upload succeeds.
Result<InstallResult> Client::Install(const Context& ctx, const api::Client& server, const std::string& name,
                                      const std::string& version) const {
  if (name.empty()) return Fail(New("vendry: cookbook name is required"));
  ZARN_TRY(resolved, ResolveVersion(ctx, name, version));
  auto stream = Site->Cookbooks.Download(ctx, name, resolved);
  if (!stream) return Failf("vendry: download {} {}: {}", name, resolved, stream.error());
  auto tmp = platform::fsutil::MkdirTemp("", "zarn-install-");
  if (!tmp) return Failf("vendry: create temp dir: {}", tmp.error());
  // Declared right after the directory is made, so every return below removes it. The error_code
  // form of remove_all reports a failed removal through ec, which is ignored, rather than throwing
  // from a destructor.
  struct cleanup {
    std::string dir;
    ~cleanup() {
      std::error_code ec;
      fs::remove_all(platform::fsutil::PathOf(dir), ec);
    }
  } removeAtEnd{*tmp};

  auto dir = cookbook::ExtractArchive(**stream, *tmp);
  if (!dir) return Failf("vendry: unpack {}: {}", name, dir.error());
  auto cb = cookbook::LocalCookbookFromDir(*dir, resolved);
  if (!cb) return Failf("vendry: read {}: {}", name, cb.error());
  if (auto st = server.Cookbooks.Upload(ctx, *cb); !st) {
    return Failf("vendry: upload {} {} to server: {}", name, resolved, st.error());
  }
  return InstallResult{name, resolved, true};
}

Result<Packaged> Package(const std::string& name, const std::string& category, const std::string& cookbookPath,
                         bool skipIgnore, bool listFiles) {
  ZARN_TRY(dir, cookbook::Locate(name, cookbookPath));
  ZARN_TRY(cb, cookbook::Load(dir, skipIgnore));
  // Share uploads under the requested name, so an archive whose metadata names another cookbook is
  // stopped here.
  if (cb.Name != name) return Failf("metadata name {} does not match requested cookbook {}", Quote(cb.Name), Quote(name));
  std::map<std::string, std::string> overrides;
  bool hasMetadataJSON = false;
  for (const auto& f : cb.Files()) hasMetadataJSON = hasMetadataJSON || f.Path == "metadata.json";
  // A cookbook without a top-level metadata.json gets a compiled one, passed to BuildArchive as an
  // override instead of being written to the cookbook's directory. An existing one is left as it
  // is.
  if (!hasMetadataJSON) {
    ZARN_TRY(compiled, cb.Metadata.CompiledJSON());
    overrides["metadata.json"] = std::move(compiled);
  }
  ZARN_TRY(archive, cookbook::BuildArchive(cb, overrides));
  Packaged out;
  out.Result.Cookbook = cb.Name;
  out.Result.Version = cb.Version;
  out.Result.Category = category.empty() ? "Other" : category;
  out.Result.Tarball = archive.FileName;
  // The size has to be taken before Bytes is moved out below.
  out.Result.TarballSize = static_cast<int64_t>(archive.Bytes.size());
  if (listFiles) out.Result.Files = archive.Entries;
  out.Bytes = std::move(archive.Bytes);
  return out;
}

Result<ShareResult> Client::Share(const Context& ctx, const std::string& name, const std::string& category,
                                  const std::string& cookbookPath, bool dryRun, bool skipIgnore) const {
  // A dry run makes no site request, so an empty category becomes "Other" here without a lookup.
  // It is also the case that lists the archive's files.
  if (dryRun) {
    ZARN_TRY(p, Package(name, category, cookbookPath, skipIgnore, true));
    return p.Result;
  }
  std::string chosen = category;
  // With no category given, a cookbook already on the site keeps its current one. Not found means
  // a first share, and Package then fills in "Other". Any other lookup error stops the share
  // before anything is built or uploaded.
  if (chosen.empty()) {
    auto current = Site->Cookbooks.Get(ctx, name);
    if (current) {
      chosen = current->Category;
    } else if (!Is(current.error(), vendry_api::ErrNotFound)) {
      return Failf("vendry: look up {}: {}", name, current.error());
    }
  }
  ZARN_TRY(p, Package(name, chosen, cookbookPath, skipIgnore, false));
  // Only the bytes are moved into the reader; p.Result stays intact for the request and for the
  // report below.
  platform::io::StringReader tarball(std::move(p.Bytes));
  auto shared = Site->Cookbooks.Share(ctx, name, p.Result.Category, tarball);
  if (!shared) return Failf("vendry: upload {}: {}", name, shared.error());
  ShareResult r = std::move(p.Result);
  // Reached only after the site accepted the upload, so a dry run leaves Uploaded false, Status 0
  // and the site fields empty.
  r.Uploaded = true;
  r.Status = shared->statusCode;
  r.Site = BaseURL;
  r.URL = fmt::format("{}/cookbooks/{}/versions/{}", BaseURL, name, r.Version);
  return r;
}

}  // namespace zarn::cli::vendry
