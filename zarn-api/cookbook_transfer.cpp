/*
 * Plans and carries out the local side of moving cookbook files. For uploads, SandboxRequest lists
 * the checksums, and PlanUploads matches the server's answer against the same cookbook to choose
 * files. For downloads, PlanDownloads turns file references into jobs, UpToDate can tell whether a
 * job's file is already in place, and WriteVerified stores a body. Checksums link these steps, and
 * fetching or sending over the network is left to the caller.
 */
#include "zarn-api/cookbook_transfer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>

#include "platform/errors/text.h"
#include "platform/fsutil/fsutil.h"

namespace zarn::api {

namespace fs = std::filesystem;
using platform::errors::New;
using platform::errors::Quote;
using platform::fsutil::PathOf;
using platform::fsutil::TextOf;

namespace {

// Ignores letter case, since the computed sums are lower-case and a listed one may not be. The
// size test must come first, because std::equal reads as many characters from b as a has.
bool sameChecksum(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// within reports whether target lies inside base, comparing the normalised paths.
bool within(const std::string& base, const std::string& target) {
  std::error_code ec;
  fs::path b = fs::absolute(PathOf(base), ec);
  if (ec) return false;
  fs::path t = fs::absolute(PathOf(target), ec);
  if (ec) return false;
  // Compares whole path components, not text prefixes: seen from /t/web-1, the path /t/web-10 is
  // "../web-10" and so counts as outside. The check is lexical, so the target need not exist yet.
  fs::path rel = t.lexically_normal().lexically_relative(b.lexically_normal());
  if (rel.empty() || rel.is_absolute()) return false;
  return *rel.begin() != "..";
}

}  // namespace

// The set removes duplicates, so files with identical content share one entry.
Value SandboxRequest(const LocalCookbook& cb) {
  Value sums = Value::object();
  std::set<std::string> seen;
  for (const auto& f : cb.Files()) seen.insert(f.Checksum);
  for (const auto& s : seen) sums[s] = nullptr;
  Value body = Value::object();
  body["checksums"] = std::move(sums);
  return body;
}

std::vector<UploadJob> PlanUploads(const LocalCookbook& cb, const SandboxAnswer& answer) {
  std::vector<UploadJob> jobs;
  std::set<std::string> queued;
  for (const auto& f : cb.Files()) {
    auto it = answer.Checksums.find(f.Checksum);
    // A checksum missing from the answer is treated like one the server already has.
    if (it == answer.Checksums.end() || !it->second.NeedsUpload) continue;
    if (!queued.insert(f.Checksum).second) continue;
    jobs.push_back(UploadJob{it->second.URL, f});
  }
  return jobs;
}

// Normalising before the check resolves inner "..": with dir /t/web, "a/../../x" becomes /t/x and
// is refused.
Result<std::vector<DownloadJob>> PlanDownloads(const Cookbook& cb, const std::string& dir) {
  std::vector<DownloadJob> jobs;
  for (const auto& ref : cb.AllFiles()) {
    // joined as text: a leading `/` in the manifest stays below dir
    std::string dest = TextOf(PathOf(dir + "/" + ref.Path).lexically_normal());
    if (!within(dir, dest)) return Failf("zarn: unsafe file path in cookbook manifest: {}", Quote(ref.Path));
    jobs.push_back(DownloadJob{ref.URL, dest, ref.Path, ref.Checksum});
  }
  return jobs;
}

// A missing or unreadable file counts as out of date. So does a job with an empty checksum, since
// no computed sum has that length.
bool UpToDate(const DownloadJob& job) {
  auto sum = FileMD5(job.Dest);
  return sum && sameChecksum(*sum, job.Checksum);
}

// The parent directory has to exist before the temporary file is created beside dest. Each early
// return leaves before Commit, so dest keeps whatever it held.
Status WriteVerified(platform::io::Reader& body, const std::string& dest, const std::string& checksum) {
  fs::path parent = PathOf(dest).parent_path();
  if (!parent.empty()) {
    auto made = platform::fsutil::MkdirAll(TextOf(parent), 0755);
    if (!made) return Failf("zarn: create dirs: {}", made.error());
  }
  auto tmp = platform::fsutil::AtomicFile::Create(dest, 0644);
  if (!tmp) return Failf("zarn: create temp file: {}", tmp.error());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr);
  for (;;) {
    auto chunk = body.Read(64 * 1024);
    if (!chunk) return Failf("zarn: read file body: {}", chunk.error());
    if (chunk->empty()) break;
    // Hashing the chunks as they are written avoids reading the file back; an empty chunk ends the
    // body.
    EVP_DigestUpdate(md.get(), chunk->data(), chunk->size());
    auto st = tmp->Write(*chunk);
    if (!st) return Failf("zarn: read file body: {}", st.error());
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.get(), d, &n);
  std::string got;
  for (unsigned i = 0; i < n; i++) got += fmt::format("{:02x}", d[i]);
  // This must stay ahead of Commit, which puts the file under its final name. An empty checksum
  // skips the comparison.
  if (!checksum.empty() && !sameChecksum(got, checksum)) {
    return Failf("zarn: checksum mismatch: got md5 {}, manifest lists {}", got, checksum);
  }
  auto st = tmp->Commit();
  if (!st) return Failf("zarn: write file: {}", st.error());
  return Ok();
}

}  // namespace zarn::api
