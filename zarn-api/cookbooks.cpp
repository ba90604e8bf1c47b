/*
 * Moves cookbooks between local disk and the server. An upload builds the manifest, opens a
 * sandbox, sends the planned files to the file store in parallel, commits the sandbox and only
 * then stores the manifest; a download plans jobs from a manifest and writes each body to its
 * destination with its checksum checked. Both services share uploadCookbook and differ in the
 * collection and in the key that ends the path. The parallel transfers report to one tally, whose
 * mutex turns concurrent completions into single listener calls. Listings are trimmed locally with
 * KeepNewest.
 */
#include "zarn-api/cookbooks.h"

#include <memory>
#include <mutex>

#include "platform/errors/text.h"
#include "platform/fsutil/fsutil.h"
#include "zarn-api/crud.h"
#include "zarn-api/parallel.h"

namespace zarn::api {

using platform::errors::New;
using platform::errors::Quote;

namespace {

// A file opened for one request body; every attempt opens its own.
class fileReader final : public platform::io::Reader {
 public:
  explicit fileReader(platform::fsutil::File file) : file_(std::move(file)) {}

  // The buffer starts at the full n bytes and is cut to what the file gave, so a read of 10 bytes
  // with n = 4096 returns a 10-byte string.
  Result<std::string> Read(size_t n) override {
    std::string buf(n, '\0');
    ZARN_TRY(got, file_.Read(buf.data(), n));
    buf.resize(got);
    return buf;
  }

 private:
  platform::fsutil::File file_;
};

// Counts the bytes that pass through, for progress.
class countingReader final : public platform::io::Reader {
 public:
  // Holds references only, so both the wrapped reader and the counter must outlive this object.
  countingReader(platform::io::Reader& r, uint64_t& n) : r_(r), n_(n) {}
  Result<std::string> Read(size_t n) override {
    auto got = r_.Read(n);
    // A failed read adds nothing; n_ counts only bytes that were handed on.
    if (got) n_ += got->size();
    return got;
  }

 private:
  platform::io::Reader& r_;
  uint64_t& n_;
};

// Progress counts finished transfers and tells the listener one call at a time.
class tally {
 public:
  // The listener is kept by reference and must outlive the tally. The totals are fixed here;
  // done() moves only Files and Bytes.
  tally(const TransferProgress& listener, size_t files, uint64_t bytes) : listener_(listener) {
    counts_.FilesTotal = files;
    counts_.BytesTotal = bytes;
  }
  void done(uint64_t bytes) {
    // Calling an empty std::function throws, so without a listener the call ends here, before the
    // lock.
    if (!listener_) return;
    // The lock is held through the listener call, so the counts a listener hears rise in order. A
    // slow listener holds up other workers that finish meanwhile.
    std::lock_guard<std::mutex> lock(mu_);
    counts_.Files++;
    counts_.Bytes += bytes;
    listener_(counts_);
  }

 private:
  const TransferProgress& listener_;
  std::mutex mu_;
  TransferCounts counts_;
};

// A file that cannot be examined counts as 0 bytes. The size feeds progress only, so it never
// fails a transfer.
uint64_t fileSize(const std::string& path) {
  auto st = platform::fsutil::Stat(path);
  return st ? st->size : 0;
}

Status putJSON(const Context& ctx, const Client& c, const std::string& path, const Value& body) {
  std::string encoded = platform::json::Marshal(body);
  // The body is a view into encoded, which has to stay alive through the call.
  auto out = c.doRaw(ctx, "PUT", path, std::string_view(encoded));
  if (out.err) return Fail(out.err);
  return Ok();
}

// An empty count leaves the parameter out, while "2" becomes "?num_versions=2".
std::string numVersionsQuery(std::string_view numVersions) {
  return numVersions.empty() ? "" : "?num_versions=" + QueryEscape(numVersions);
}

}  // namespace

// doTransfer gets a builder instead of a finished request, so that a repeated attempt can start
// again from the file's first byte; a reader already partly consumed could not be sent twice.
Status uploadFile(const Context& ctx, const Client& c, const std::string& url, const LocalCookbookFile& file) {
  auto md5 = ChecksumBase64(file.Checksum);
  if (!md5) return Failf("zarn: upload checksum: {}", md5.error());

  // The open never waits, so a FIFO is refused here instead of hanging the upload.
  auto open = [&]() -> Result<platform::fsutil::File> {
    auto opened = platform::fsutil::File::Open(file.DiskPath);
    if (!opened) return Failf("zarn: open upload: {}", opened.error());
    if (!opened->Regular()) return Failf("{} is not a regular file", file.DiskPath);
    return opened;
  };
  // Checked once up front so that a bad path fails before anything is sent.
  ZARN_CHECK(open());

  auto build = [&]() -> Result<HTTPRequest> {
    auto opened = open();
    if (!opened) return Failf("zarn: build upload request: {}", opened.error());
    // The size comes from the handle that will be read, and is taken before that handle is moved
    // into the reader.
    uint64_t size = opened->Size();
    HTTPRequest req;
    req.method = "PUT";
    req.url = url;
    req.header.Set("Content-Type", "application/x-binary");
    req.header.Set("Content-MD5", *md5);
    // An empty file has nothing to stream and goes out as an empty string body. Otherwise the
    // reader takes over the handle and the length is announced beside it.
    if (size == 0) {
      req.body = std::string();
    } else {
      req.bodyReader = std::make_unique<fileReader>(std::move(*opened));
      req.contentLength = static_cast<int64_t>(size);
    }
    return req;
  };
  return c.doTransfer(ctx, build, [](const HTTPResponse&, platform::io::Reader&) { return Ok(); });
}

// The first failure ends the upload: a file that cannot be sent leaves the sandbox uncommitted and
// the manifest unsent.
Status uploadCookbook(const Context& ctx, const Client& c, std::string_view collection, const LocalCookbook& cb,
                      const TransferProgress& progress) {
  // Done before any request, so a cookbook without a valid manifest creates no sandbox.
  ZARN_TRY(manifest, UploadManifest(cb));

  auto sandbox = Do<SandboxAnswer>(ctx, c, "POST", c.orgPath("/sandboxes"), SandboxRequest(cb));
  if (sandbox.err) return Failf("zarn: create sandbox: {}", sandbox.err);

  // The plan may be empty when the server needs no content; the commit and the manifest still
  // follow.
  auto jobs = PlanUploads(cb, sandbox.value);
  uint64_t bytes = 0;
  if (progress) {
    for (const auto& j : jobs) bytes += fileSize(j.File.DiskPath);
  }
  tally done(progress, jobs.size(), bytes);
  auto sent = parallelForEach(ctx, jobs, [&](const Context& jc, const UploadJob& job) -> Status {
    auto st = uploadFile(jc, c, job.URL, job.File);
    if (!st) return Failf("zarn: upload {}: {}", job.File.Path, st.error());
    // done() tests the listener too, but testing it here spares the stat when nobody listens.
    if (progress) done.done(fileSize(job.File.DiskPath));
    return Ok();
  });
  if (!sent) return sent;

  auto committed = putJSON(ctx, c, c.orgPath("/sandboxes/" + PathSegment(sandbox.value.SandboxID)),
                           Value{{"is_completed", true}});
  if (!committed) return Failf("zarn: commit sandbox: {}", committed.error());

  // An identifier, when set, takes the place of the version, as for artifacts. Without one the
  // path ends like "/cookbooks/web/1.0.0".
  const std::string& key = cb.Identifier.empty() ? cb.Version : cb.Identifier;
  std::string path = c.orgPath(std::string(collection) + "/" + PathSegment(cb.Name) + "/" + PathSegment(key));
  // Only the manifest request runs under API version "2"; the sandbox calls use the caller's
  // context unchanged.
  auto stored = putJSON(WithAPIVersion(ctx, "2"), c, path, manifest);
  if (!stored) return Failf("zarn: put cookbook manifest: {}", stored.error());
  return Ok();
}

Outcome<CookbookList> CookbookService::ListVersions(const Context& ctx, std::string_view numVersions) const {
  // Parsed before the request, so a malformed count costs no round trip. An empty one falls back
  // to 1 here.
  auto n = ParseNumVersions(numVersions, size_t{1});
  if (!n) return detail::failed<CookbookList>(n.error());
  auto out = Do<CookbookList>(ctx, *c, "GET", c->orgPath("/cookbooks") + numVersionsQuery(numVersions));
  if (out.ok()) {
    // Trimming here holds each entry to the limit however many versions the server sent.
    for (auto& [name, entry] : out.value) KeepNewest(entry, *n);
  }
  return out;
}

Outcome<CookbookListEntry> CookbookService::GetVersions(const Context& ctx, std::string_view name,
                                                        std::string_view numVersions) const {
  // The fallback is no limit, unlike the 1 in ListVersions, so an empty count keeps every version.
  auto n = ParseNumVersions(numVersions, std::nullopt);
  if (!n) return detail::failed<CookbookListEntry>(n.error());
  auto all = Do<CookbookList>(ctx, *c, "GET", c->orgPath("/cookbooks/" + PathSegment(name)) + numVersionsQuery(numVersions));
  if (all.err) return detail::reshape<CookbookListEntry>(std::move(all));
  auto it = all.value.find(std::string(name));
  // The reply is a map by name even for a single cookbook. If the name is absent, a successful
  // reply becomes an error, and the outcome still carries the reply itself.
  if (it == all.value.end()) {
    auto out = detail::reshape<CookbookListEntry>(std::move(all));
    out.err = platform::errors::Errorf("zarn: cookbook {} missing from response", Quote(name));
    return out;
  }
  CookbookListEntry entry = std::move(it->second);
  KeepNewest(entry, *n);
  return detail::reshape<CookbookListEntry>(std::move(all), std::move(entry));
}

Outcome<Cookbook> CookbookService::Get(const Context& ctx, std::string_view name, std::string_view version) const {
  return Do<Cookbook>(ctx, *c, "GET", c->orgPath("/cookbooks/" + PathSegment(name) + "/" + PathSegment(version)));
}

// The answer is decoded as a Cookbook and then dropped; the caller gets the reply and the error
// only.
Outcome<Nothing> CookbookService::Delete(const Context& ctx, std::string_view name, std::string_view version) const {
  return detail::reshape<Nothing>(
      Do<Cookbook>(ctx, *c, "DELETE", c->orgPath("/cookbooks/" + PathSegment(name) + "/" + PathSegment(version))));
}

Status CookbookService::Upload(const Context& ctx, const LocalCookbook& cb, const TransferProgress& progress) const {
  return uploadCookbook(ctx, *c, "/cookbooks", cb, progress);
}

Status CookbookService::Download(const Context& ctx, std::string_view name, std::string_view version,
                                 const std::string& dir, const TransferProgress& progress) const {
  auto got = Get(ctx, name, version);
  if (got.err) return Failf("zarn: get cookbook manifest: {}", got.err);
  return DownloadFiles(ctx, &got.value, dir, progress);
}

Status CookbookService::DownloadFiles(const Context& ctx, const Cookbook* cb, const std::string& dir,
                                      const TransferProgress& progress) const {
  if (!cb) return Fail(New("zarn: DownloadFiles: nil cookbook manifest"));
  ZARN_TRY(jobs, PlanDownloads(*cb, dir));
  tally done(progress, jobs.size(), 0);  // sizes are known only as the bodies arrive
  return parallelForEach(ctx, jobs, [&](const Context& jc, const DownloadJob& job) -> Status {
    // A file already in place skips the request but is still counted, with its size on disk, so
    // Files can reach FilesTotal.
    if (UpToDate(job)) {
      done.done(fileSize(job.Dest));
      return Ok();
    }
    uint64_t bytes = 0;
    auto build = [&]() -> Result<HTTPRequest> {
      // The URL is checked only when a request is built, so an entry that is up to date needs
      // none.
      if (job.URL.empty()) return Failf("zarn: build download request: {}", New("the manifest lists no URL"));
      HTTPRequest req;
      req.method = "GET";
      req.url = job.URL;
      return req;
    };
    auto st = c->doTransfer(jc, build, [&](const HTTPResponse&, platform::io::Reader& body) {
      // Starting again at 0 keeps a repeated attempt from adding to a broken one: 100 bytes and
      // then a full 300 report 300, not 400.
      bytes = 0;
      countingReader counted(body, bytes);
      return WriteVerified(counted, job.Dest, job.Checksum);
    });
    if (!st) return Failf("zarn: download {}: {}", job.ManifestPath, st.error());
    done.done(bytes);
    return Ok();
  });
}

Outcome<CookbookArtifactList> CookbookArtifactService::List(const Context& ctx) const {
  return Do<CookbookArtifactList>(ctx, *c, "GET", c->orgPath("/cookbook_artifacts"));
}

Outcome<Nothing> CookbookArtifactService::Delete(const Context& ctx, std::string_view name,
                                                 std::string_view identifier) const {
  return detail::reshape<Nothing>(Do<Cookbook>(
      ctx, *c, "DELETE", c->orgPath("/cookbook_artifacts/" + PathSegment(name) + "/" + PathSegment(identifier))));
}

Status CookbookArtifactService::Upload(const Context& ctx, const LocalCookbook& cb, std::string_view identifier,
                                       const TransferProgress& progress) const {
  // The caller's cookbook is const, so the identifier is set on a copy, where uploadCookbook picks
  // it up as the path key.
  LocalCookbook copy = cb;
  copy.Identifier = std::string(identifier);
  auto st = uploadCookbook(ctx, *c, "/cookbook_artifacts", copy, progress);
  if (!st) return Failf("zarn: upload cookbook artifact: {}", st.error());
  return Ok();
}

}  // namespace zarn::api
