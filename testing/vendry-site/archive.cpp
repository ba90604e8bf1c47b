/*
 * Packs a map of files into a gzip-compressed tar and reads such an archive back, both in memory
 * through libarchive. Writing goes through a callback that appends to a string; reading walks the
 * headers and collects the contents of regular files. Either direction stops at the first error
 * and returns libarchive's message.
 */
#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "testing/vendry-site/vendry_site.h"

namespace zarn::testing::vendry_site {

using platform::errors::New;

namespace {

// The write callback: data is the string handed to archive_write_open. It returns the number of
// bytes taken, and a negative result would mean failure to libarchive.
la_ssize_t appendTo(struct archive*, void* data, const void* buf, size_t n) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// Call it while the archive is still open, since the message belongs to it; New gets a copy.
Error failure(struct archive* a, const char* what) {
  const char* msg = archive_error_string(a);
  return New(std::string("vendry site: ") + what + ": " + (msg ? msg : "archive error"));
}

}  // namespace

Result<std::string> BuildTarball(const std::string& top, const std::map<std::string, std::string>& files) {
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  std::string out;
  archive_write_set_format_pax_restricted(a.get());
  archive_write_add_filter_gzip(a.get());
  archive_write_set_bytes_in_last_block(a.get(), 1);  // no padding after the gzip stream
  if (archive_write_open(a.get(), &out, nullptr, appendTo, nullptr) != ARCHIVE_OK) return Fail(failure(a.get(), "open"));
  auto entry = [&](const std::string& name, bool dir, const std::string& data) -> Status {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname_utf8(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), dir ? 0755 : 0644);
    // Tar stores the size in the header, ahead of the data, so it must be set before
    // archive_write_header.
    archive_entry_set_size(e.get(), dir ? 0 : static_cast<la_int64_t>(data.size()));
    archive_entry_set_mtime(e.get(), 1700000000, 0);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return Fail(failure(a.get(), "write header"));
    // An empty file is complete with its header, so no data is written for it.
    if (!dir && !data.empty() &&
        archive_write_data(a.get(), data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
      return Fail(failure(a.get(), "write data"));
    }
    return {};
  };
  // Only the top folder gets an entry of its own; files follow in path order. With top "web",
  // "recipes/default.rb" is stored as "web/recipes/default.rb".
  ZARN_CHECK(entry(top + "/", true, ""));
  for (const auto& [path, data] : files) ZARN_CHECK(entry(top + "/" + path, false, data));
  // Closing pushes the buffered blocks and the gzip trailer into out, so out is a whole archive
  // only after this.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return Fail(failure(a.get(), "close"));
  return out;
}

// entries keeps each name in archive order, folders included, while files holds regular files
// only. A name that occurs twice is listed twice, but its later contents win in files.
Result<TarballContents> ReadTarball(const std::string& bytes) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // The archive reads from bytes in place, without a copy, so bytes must outlive it.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Fail(failure(a.get(), "open tarball"));
  }
  TarballContents out;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return Fail(failure(a.get(), "read tarball"));
    std::string name = archive_entry_pathname(e);
    out.entries.push_back(name);
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    std::string data;
    char buf[16384];
    for (;;) {
      // Zero marks the end of this entry's data and a negative count an error; anything else is a
      // chunk to append.
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return Fail(failure(a.get(), "read entry"));
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    out.files[name] = std::move(data);
  }
  return out;
}

}  // namespace zarn::testing::vendry_site
