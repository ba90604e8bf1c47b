#include "cli/cookbook/local.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "cli/rubylit/rubylit.h"
#include "platform/errors/text.h"
#include "platform/fsutil/fsutil.h"

namespace zarn::cli::cookbook {

namespace fs = std::filesystem;
using platform::errors::Errorf;
using platform::errors::Is;
using platform::errors::New;
using platform::errors::Quote;

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string hexOf(const unsigned char* d, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 0xF]);
  }
  return out;
}

struct MdCtx {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  explicit MdCtx(const EVP_MD* md) { EVP_DigestInit_ex(ctx.get(), md, nullptr); }
  void update(const void* p, size_t n) { EVP_DigestUpdate(ctx.get(), p, n); }
  std::string hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), d, &n);
    return hexOf(d, n);
  }
};

bool escapes(const fs::path& rel) {
  if (rel.empty()) return true;
  auto first = *rel.begin();
  return first == "..";
}

struct Walker {
  std::string dir;     // as given, for disk paths
  fs::path real;       // symbolic links resolved, for confining link targets
  const Huloignore* ignore = nullptr;
  std::vector<LocalCookbookFile> files;

  Status walk(const std::string& rel) {
    fs::path here = rel.empty() ? fs::path(dir) : fs::path(dir) / rel;
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(here, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return Fail(platform::fsutil::ErrnoError("open", here.string(), ec.value()));
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string child = rel.empty() ? name : rel + "/" + name;
      std::string disk = (fs::path(dir) / child).string();
      auto st = fs::symlink_status(disk, ec);
      if (ec) return Fail(platform::fsutil::ErrnoError("lstat", disk, ec.value()));
      if (fs::is_directory(st)) {
        if (rel.empty() && name[0] == '.') continue;
        if (ignore && ignore->Prunes(child)) continue;
        ZARN_CHECK(walk(child));
        continue;
      }
      if (name == ".uploaded-cookbook-version.json") continue;
      if (ignore && ignore->Ignores(child)) continue;
      if (fs::is_symlink(st)) {
        // only links to regular files inside the cookbook are part of it
        fs::path target = fs::canonical(disk, ec);
        if (ec || !fs::is_regular_file(fs::status(target, ec)) || ec) continue;
        if (escapes(target.lexically_relative(real))) continue;
      } else if (!fs::is_regular_file(st)) {
        continue;
      }
      ZARN_TRY(sum, FileMD5(disk));
      files.push_back(LocalCookbookFile{child, disk, sum});
    }
    return Ok();
  }
};

void sortFiles(std::vector<LocalCookbookFile>& files) {
  std::sort(files.begin(), files.end(),
            [](const LocalCookbookFile& a, const LocalCookbookFile& b) { return a.Path < b.Path; });
}

}  // namespace

Result<std::string> FileMD5(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(platform::fsutil::ErrnoError("open", path, errno));
  MdCtx md(EVP_md5());
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(platform::fsutil::ErrnoError("read", path, e));
    }
    if (n == 0) break;
    md.update(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return md.hex();
}

Result<std::string> ChecksumBase64(std::string_view hex) {
  if (hex.size() % 2) return Failf("checksum {}: {}", Quote(hex), New("encoding/hex: odd length hex string"));
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto val = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? hex[i] : hex[i + 1];
      return Failf("checksum {}: {}", Quote(hex),
                   New(fmt::format("encoding/hex: invalid byte: U+{:04X} {}", static_cast<unsigned char>(bad),
                                   platform::errors::QuoteRune(static_cast<unsigned char>(bad)))));
    }
    bytes.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (bytes.size() != 16) return Failf("checksum {} is not an MD5 digest", Quote(hex));
  unsigned char out[32];
  int n = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(bytes.data()), 16);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::pair<std::string, std::string> ManifestFileName(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    size_t slash = path.find('/', from);
    parts.push_back(path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  if (parts.size() == 1) return {"root_files/" + std::string(path), "default"};
  std::string name = std::string(parts.front()) + "/" + std::string(parts.back());
  std::string specificity = "default";
  if (parts.front() == "templates" || parts.front() == "files") {
    specificity = parts.size() == 2 ? "root_default" : std::string(parts[1]);
  }
  return {name, specificity};
}

std::pair<std::string, std::string> LocalCookbook::Identifiers() const {
  std::vector<const LocalCookbookFile*> sorted;
  for (const auto& f : files_) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const LocalCookbookFile* a, const LocalCookbookFile* b) { return a->Path < b->Path; });
  MdCtx sha(EVP_sha1());
  for (const auto* f : sorted) {
    std::string line = f->Path + ":" + f->Checksum + "\n";
    sha.update(line.data(), line.size());
  }
  std::string id = sha.hex();
  auto part = [&](size_t from, size_t n) { return std::stoull(id.substr(from, n), nullptr, 16); };
  return {id, fmt::format("{}.{}.{}", part(0, 14), part(14, 14), part(28, 12))};
}

LocalCookbook MakeLocalCookbook(std::string name, std::string version, std::vector<LocalCookbookFile> files) {
  LocalCookbook cb;
  cb.Name = std::move(name);
  cb.Version = std::move(version);
  cb.Metadata.Name = cb.Name;
  cb.Metadata.Version = cb.Version;
  sortFiles(files);
  cb.files_ = std::move(files);
  return cb;
}

Result<LocalCookbook> LocalCookbookFromDir(const std::string& dir, const std::string& version,
                                           const LocalCookbookOptions& opts) {
  LocalCookbook cb;
  CookbookMetadata partial;
  auto md = LoadCookbookMetadata(dir, &partial);
  if (md) {
    cb.Metadata = std::move(*md);
  } else if (Is(md.error(), platform::fsutil::ErrNotExist)) {
    // no metadata file: named after the directory, version 0.0.0
  } else if (Is(md.error(), rubylit::errVersionNotLiteral) && !version.empty()) {
    cb.Metadata = std::move(partial);
  } else {
    return Fail(md.error());
  }

  cb.Name = cb.Metadata.Name;
  if (cb.Name.empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec).lexically_normal();
    if (!abs.has_filename()) abs = abs.parent_path();
    cb.Name = abs.filename().string();
    cb.nameFromDir_ = true;
  }
  if (version.empty()) {
    cb.Version = cb.Metadata.Version.empty() ? "0.0.0" : cb.Metadata.Version;
  } else {
    if (!cb.Metadata.Version.empty() && cb.Metadata.Version != version) {
      return Failf("zarn: version {} does not match metadata version {} in {}", Quote(version),
                   Quote(cb.Metadata.Version), dir);
    }
    cb.Version = version;
  }
  cb.Metadata.Name = cb.Name;
  cb.Metadata.Version = cb.Version;

  Huloignore ignore;
  if (!opts.SkipHuloignore) {
    auto loaded = LoadHuloignore(dir);
    if (!loaded) return Failf("zarn: read huloignore: {}", loaded.error());
    ignore = std::move(*loaded);
  }

  std::error_code ec;
  fs::path real = fs::canonical(dir, ec);
  if (ec) return Failf("zarn: read cookbook dir: {}", platform::fsutil::ErrnoError("lstat", dir, ec.value()));

  Walker w;
  w.dir = dir;
  w.real = real;
  w.ignore = opts.SkipHuloignore ? nullptr : &ignore;
  auto st = w.walk("");
  if (!st) return Failf("zarn: read cookbook dir: {}", st.error());
  if (w.files.empty()) return Failf("zarn: no files found in {}", dir);
  sortFiles(w.files);
  cb.files_ = std::move(w.files);
  return cb;
}

}  // namespace zarn::cli::cookbook
