#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>
#ifndef _WIN32
#include <locale.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include "cli/internal/tarball/tarball.h"
#include "platform/fsutil/fsutil.h"

namespace zarn::cli::tarball {

using platform::errors::New;

namespace {

la_ssize_t appendCallback(struct archive*, void* data, const void* buf, size_t n) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

Error archiveError(struct archive* a) {
  const char* msg = archive_error_string(a);
  return New(msg ? msg : "unexpected archive error");
}

// gzip through zlib rather than the archive library: only zlib lets the header carry the
// archive's file name, and it leaves the time out when asked.
Result<std::string> gzip(const std::string& data, const std::string& name) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(New("gzip: cannot initialise the compressor"));
  }
  std::string headerName = name;
  gz_header h{};
  h.time = 0;
  h.os = 255;  // unknown, so the bytes match on every platform
  h.name = reinterpret_cast<Bytef*>(headerName.data());
  h.name_max = static_cast<uInt>(headerName.size() + 1);
  deflateSetHeader(&zs, &h);
  std::string out;
  out.resize(deflateBound(&zs, data.size()) + 64 + name.size());
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail(New("gzip: compression did not finish"));
  return out;
}

// The archive library reads names in the thread's character set; we hold names as UTF-8,
// so for the writer's lifetime the thread uses a UTF-8 character set. This keeps the bytes
// the same whatever locale the program runs under.
#ifndef _WIN32
class Utf8Names {
 public:
  Utf8Names() : loc_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (loc_) prev_ = uselocale(loc_);
  }
  ~Utf8Names() {
    if (loc_) {
      uselocale(prev_);
      freelocale(loc_);
    }
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t loc_;
  locale_t prev_ = LC_GLOBAL_LOCALE;
};
#else
// Windows builds hand the archive library wide names instead; nothing to switch here.
struct Utf8Names {
  Utf8Names() {}
};
#endif

}  // namespace

Result<std::string> WriteTarGz(const std::vector<WriteEntry>& entries, const std::string& prefix,
                               const std::string& gzipName) {
  Utf8Names utf8;
  std::string tar;
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  // restricted pax: classic headers, with an extended header only for what does not fit
  archive_write_set_format_pax_restricted(a.get());
  archive_write_add_filter_none(a.get());
  if (archive_write_open(a.get(), &tar, nullptr, appendCallback, nullptr) != ARCHIVE_OK) {
    return Failf("close tar: {}", archiveError(a.get()));
  }
  std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), &archive_entry_free);
  for (const auto& entry : entries) {
    std::string bytes;
    if (entry.InMemory) {
      bytes = entry.Bytes;
    } else {
      auto read = platform::fsutil::ReadFile(entry.DiskPath);
      if (!read) return Failf("write tar entry {}: {}", entry.Path, read.error());
      bytes = std::move(*read);
    }
    archive_entry_clear(e.get());
    std::string name = prefix + entry.Path;
    archive_entry_copy_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_mtime(e.get(), 0, 0);
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(bytes.size()));
    if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN) {
      return Failf("write tar entry {}: {}", entry.Path, archiveError(a.get()));
    }
    if (!bytes.empty() && archive_write_data(a.get(), bytes.data(), bytes.size()) < 0) {
      return Failf("write tar entry {}: {}", entry.Path, archiveError(a.get()));
    }
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return Failf("close tar: {}", archiveError(a.get()));
  auto gz = gzip(tar, gzipName);
  if (!gz) return Failf("close gzip: {}", gz.error());
  return *gz;
}

Result<std::string> WriteTreeTarGz(const std::string& dir, const std::string& top) {
  namespace fs = std::filesystem;
  using platform::fsutil::GenericTextOf;
  using platform::fsutil::PathOf;
  using platform::fsutil::TextOf;
  struct item {
    std::string rel;
    fs::path path;
    bool isDir;
  };
  std::vector<item> items;
  std::error_code ec;
  fs::recursive_directory_iterator it(PathOf(dir), fs::directory_options::none, ec), end;
  if (ec) return Failf("read {}: {}", dir, ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return Failf("read {}: {}", dir, ec.message());
    auto st = it->symlink_status(ec);
    if (ec) return Failf("read {}: {}", TextOf(it->path()), ec.message());
    if (!fs::is_directory(st) && !fs::is_regular_file(st)) continue;
    items.push_back({GenericTextOf(fs::relative(it->path(), PathOf(dir))), it->path(), fs::is_directory(st)});
  }
  std::sort(items.begin(), items.end(), [](const item& a, const item& b) { return a.rel < b.rel; });

  Utf8Names utf8;
  std::string out;
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  archive_write_set_format_pax_restricted(a.get());
  archive_write_add_filter_gzip(a.get());
  if (archive_write_open(a.get(), &out, nullptr, appendCallback, nullptr) != ARCHIVE_OK) {
    return Failf("open archive: {}", archiveError(a.get()));
  }
  std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), &archive_entry_free);
  for (const auto& x : items) {
    auto st = fs::status(x.path, ec);
    if (ec) return Failf("read {}: {}", TextOf(x.path), ec.message());
    auto mtime = fs::last_write_time(x.path, ec);
    if (ec) return Failf("read {}: {}", TextOf(x.path), ec.message());
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                    .count();
    std::string bytes;
    if (!x.isDir) {
      auto read = platform::fsutil::ReadFile(TextOf(x.path));
      if (!read) return Failf("write tar entry {}: {}", x.rel, read.error());
      bytes = std::move(*read);
    }
    archive_entry_clear(e.get());
    std::string name = top + "/" + x.rel;
    archive_entry_copy_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), x.isDir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), static_cast<unsigned>(st.permissions()) & 07777);
    archive_entry_set_mtime(e.get(), static_cast<time_t>(secs), 0);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(bytes.size()));
    if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN) {
      return Failf("write tar entry {}: {}", x.rel, archiveError(a.get()));
    }
    if (!bytes.empty() && archive_write_data(a.get(), bytes.data(), bytes.size()) < 0) {
      return Failf("write tar entry {}: {}", x.rel, archiveError(a.get()));
    }
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return Failf("close archive: {}", archiveError(a.get()));
  return out;
}

}  // namespace zarn::cli::tarball
