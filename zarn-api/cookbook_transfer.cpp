#include "zarn-api/cookbook_transfer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "platform/errors/text.h"

namespace zarn::api {

namespace fs = std::filesystem;
using platform::errors::New;
using platform::errors::Quote;
using detail::errnoError;

namespace {

bool sameChecksum(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string randomPart() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    // the name only has to be unlikely to collide; O_EXCL catches the rest
    uint64_t t = static_cast<uint64_t>(::getpid()) ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&b));
    std::memcpy(b, &t, sizeof b);
  }
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// The temporary file goes away on every path that does not rename it into place.
class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Status open(const std::string& dest) {
    fs::path d(dest);
    for (int attempt = 0; attempt < 10; attempt++) {
      std::string p = (d.parent_path() / ("." + d.filename().string() + "." + randomPart() + ".tmp")).string();
      fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ >= 0) {
        path_ = p;
        return Ok();
      }
      if (errno != EEXIST) return Fail(errnoError("open", p, errno));
    }
    return Fail(errnoError("open", dest, EEXIST));
  }
  Status write(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(fd_, s.data(), s.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(errnoError("write", path_, errno));
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }
  Status close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(errnoError("close", path_, errno));
    return Ok();
  }
  Status commit(const std::string& dest) {
    if (::chmod(path_.c_str(), 0644) != 0) return Fail(errnoError("chmod", path_, errno));
    if (::rename(path_.c_str(), dest.c_str()) != 0) return Fail(errnoError("rename", dest, errno));
    path_.clear();
    return Ok();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

Status mkdirAll(const fs::path& dir) {
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return Fail(errnoError("mkdir", at.string(), errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(errnoError("stat", dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return Fail(errnoError("mkdir", dir.string(), ENOTDIR));
  return Ok();
}

// within reports whether target lies inside base, comparing the normalised paths.
bool within(const std::string& base, const std::string& target) {
  std::error_code ec;
  fs::path b = fs::absolute(base, ec);
  if (ec) return false;
  fs::path t = fs::absolute(target, ec);
  if (ec) return false;
  fs::path rel = t.lexically_normal().lexically_relative(b.lexically_normal());
  if (rel.empty() || rel.is_absolute()) return false;
  return *rel.begin() != "..";
}

}  // namespace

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
    if (it == answer.Checksums.end() || !it->second.NeedsUpload) continue;
    if (!queued.insert(f.Checksum).second) continue;
    jobs.push_back(UploadJob{it->second.URL, f});
  }
  return jobs;
}

Result<std::vector<DownloadJob>> PlanDownloads(const Cookbook& cb, const std::string& dir) {
  std::vector<DownloadJob> jobs;
  for (const auto& ref : cb.AllFiles()) {
    // joined as text: a leading `/` in the manifest stays below dir
    std::string dest = (fs::path(dir + "/" + ref.Path)).lexically_normal().string();
    if (!within(dir, dest)) return Failf("zarn: unsafe file path in cookbook manifest: {}", Quote(ref.Path));
    jobs.push_back(DownloadJob{ref.URL, dest, ref.Path, ref.Checksum});
  }
  return jobs;
}

bool UpToDate(const DownloadJob& job) {
  auto sum = FileMD5(job.Dest);
  return sum && sameChecksum(*sum, job.Checksum);
}

Status WriteVerified(platform::io::Reader& body, const std::string& dest, const std::string& checksum) {
  fs::path parent = fs::path(dest).parent_path();
  if (!parent.empty()) {
    auto made = mkdirAll(parent);
    if (!made) return Failf("zarn: create dirs: {}", made.error());
  }
  TempFile tmp;
  auto opened = tmp.open(dest);
  if (!opened) return Failf("zarn: create temp file: {}", opened.error());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr);
  for (;;) {
    auto chunk = body.Read(64 * 1024);
    if (!chunk) return Failf("zarn: read file body: {}", chunk.error());
    if (chunk->empty()) break;
    EVP_DigestUpdate(md.get(), chunk->data(), chunk->size());
    auto st = tmp.write(*chunk);
    if (!st) return Failf("zarn: read file body: {}", st.error());
  }
  auto closed = tmp.close();
  if (!closed) return Failf("zarn: read file body: {}", closed.error());

  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.get(), d, &n);
  std::string got;
  for (unsigned i = 0; i < n; i++) got += fmt::format("{:02x}", d[i]);
  if (!checksum.empty() && !sameChecksum(got, checksum)) {
    return Failf("zarn: checksum mismatch: got md5 {}, manifest lists {}", got, checksum);
  }
  auto st = tmp.commit(dest);
  if (!st) return Failf("zarn: write file: {}", st.error());
  return Ok();
}

}  // namespace zarn::api
