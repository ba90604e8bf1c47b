/*
 * Unpacks a gzip-compressed tar stream into a directory, with caps on the number of entries, the
 * bytes per file and the bytes in total. Extract opens the destination as a root, reads ahead far
 * enough to check the gzip magic, then lets libarchive pull those bytes and the rest through a
 * callback. Each entry name is normalised, optionally stripped of its first directory and tested
 * as text before anything is created through the root. The first failure ends the run, and files
 * written before it stay on disk.
 */
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "cli/internal/tarball/tarball.h"
#include "platform/archivename/archivename.h"
#include "platform/confined/confined.h"
#include "platform/errors/text.h"
#include "platform/fsutil/fsutil.h"

namespace zarn::cli::tarball {

using platform::errors::Errorf;
using platform::errors::New;
using platform::errors::Quote;

namespace {

// Clean resolves `.`, `..` and repeated separators lexically, like a path cleaner would.
std::string clean(std::string_view p) {
  // A ".." removes the part before it, is dropped at a root, and is otherwise kept at the front.
  // So "a/../../b" becomes "../b", "/../a" becomes "/a", and an empty path becomes ".". Only '/'
  // separates parts, so backslashes must be converted beforehand.
  bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> out;
  size_t from = 0;
  while (from <= p.size()) {
    size_t slash = p.find('/', from);
    std::string_view part = p.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      out.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  std::string s = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); i++) {
    if (i) s += '/';
    s += out[i];
  }
  if (s.empty()) return ".";
  return s;
}

bool isAbsolute(std::string_view p) {
  // Both forms count on every platform, so a relative name such as "a:b.txt" is treated as
  // absolute too.
  if (!p.empty() && (p.front() == '/' || p.front() == '\\')) return true;
  // a drive letter is absolute where the product also runs
  return p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]));
}

struct ReadCtx {
  platform::io::Reader* r;
  std::string first;  // bytes read ahead to check the gzip magic
  bool firstUsed = false;
  // Owns the block last handed to libarchive, which reads it in place until the next callback; a
  // local string would be gone by then.
  std::string buf;
  Error err;
};

la_ssize_t readCallback(struct archive*, void* data, const void** out) {
  auto* c = static_cast<ReadCtx*>(data);
  // The bytes read ahead go out first, once, or the stream would start in the middle of the gzip
  // header. They cannot be empty here, which matters because a return of 0 means end of input.
  if (!c->firstUsed) {
    c->firstUsed = true;
    c->buf = std::move(c->first);
    *out = c->buf.data();
    return static_cast<la_ssize_t>(c->buf.size());
  }
  auto chunk = c->r->Read(64 * 1024);
  if (!chunk) {
    // Kept in the context because the return value says only that reading failed; archiveError
    // prefers this cause to libarchive's own text.
    c->err = chunk.error();
    return -1;
  }
  c->buf = std::move(*chunk);
  *out = c->buf.data();
  return static_cast<la_ssize_t>(c->buf.size());
}

Error archiveError(struct archive* a, const ReadCtx& ctx) {
  if (ctx.err) return ctx.err;
  const char* msg = archive_error_string(a);
  return New(msg ? msg : "unexpected archive error");
}

// Rounds down: a limit of 1.5 MiB is printed as 1.
std::string mib(int64_t n) { return std::to_string(n >> 20); }

}  // namespace

bool Escapes(std::string_view rel) {
  if (isAbsolute(rel)) return true;
  std::string c = clean(rel);
  // Looks for ".." as a whole part, so "..foo" passes while "a/../../b", cleaned to "../b", does
  // not.
  return c == ".." || c.rfind("../", 0) == 0;
}

// Compares paths as text after making them absolute, without resolving symlinks. The base counts
// as within itself, because the relative path is then ".". An empty relative path means there is
// no common root, as with two drives, and gives false.
bool Within(const std::string& base, const std::string& target) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path b = fs::absolute(platform::fsutil::PathOf(base), ec);
  if (ec) return false;
  fs::path t = fs::absolute(platform::fsutil::PathOf(target), ec);
  if (ec) return false;
  fs::path rel = t.lexically_normal().lexically_relative(b.lexically_normal());
  if (rel.empty()) return false;
  return !Escapes(platform::fsutil::GenericTextOf(rel));
}

Status Extract(platform::io::Reader& r, const std::string& dest, bool strip, const Limits& limits) {
  auto root = platform::confined::OpenRoot(dest);
  if (!root) return Failf("open destination {}: {}", dest, root.error());

  ReadCtx ctx{&r, {}, false, {}, {}};
  // A reader may return a single byte at a time, so this repeats until both magic bytes are there
  // or the input ends.
  while (ctx.first.size() < 2) {
    auto chunk = r.Read(64 * 1024);
    if (!chunk) return Failf("open gzip: {}", chunk.error());
    if (chunk->empty()) break;
    ctx.first += *chunk;
  }
  // libarchive also accepts an uncompressed tar, so without this test a plain tar would be
  // unpacked.
  if (ctx.first.size() < 2 || static_cast<unsigned char>(ctx.first[0]) != 0x1f ||
      static_cast<unsigned char>(ctx.first[1]) != 0x8b) {
    return Failf("open gzip: {}", New(ctx.first.empty() ? "unexpected EOF" : "gzip: invalid header"));
  }

  // Declared after ctx, so the archive is freed while the context its callback points to still
  // exists.
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  platform::archivename::PrepareReader(a.get());
  if (archive_read_open(a.get(), &ctx, nullptr, readCallback, nullptr) != ARCHIVE_OK) {
    return Failf("open gzip: {}", archiveError(a.get(), ctx));
  }

  int64_t total = 0;
  int64_t entries = 0;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // libarchive's codes grow more negative with severity, so entries that come with a mere
    // warning are still processed.
    if (rc < ARCHIVE_WARN) return Failf("read tar: {}", archiveError(a.get(), ctx));
    // Counts every header, including entries skipped further down. With a limit of 100, the 101st
    // header fails.
    if (++entries > limits.Entries) {
      return Failf("archive has more than {} entries: extraction is capped at {} entries per archive", limits.Entries,
                   limits.Entries);
    }

    auto named = platform::archivename::EntryName(e);
    if (!named) {
      const char* raw = archive_entry_pathname(e);
      return Failf("archive entry {} has a name that is not UTF-8", Quote(raw ? raw : ""));
    }
    std::string stored = *named;
    std::string name = stored;
    // Makes "..\x" read as a parent step on every platform. The stored spelling is kept for error
    // messages.
    std::replace(name.begin(), name.end(), '\\', '/');
    // Drops the first directory: "./pkg/bin/tool" becomes "bin/tool". A top-level file, or the
    // directory "pkg/" itself, has nothing left and is skipped. Removing repeated slashes keeps
    // "pkg//etc/x" from turning into an absolute path.
    if (strip) {
      std::string_view s = name;
      if (s.rfind("./", 0) == 0) s.remove_prefix(2);
      while (!s.empty() && s.front() == '/') s.remove_prefix(1);
      size_t slash = s.find('/');
      if (slash == std::string_view::npos) continue;
      s.remove_prefix(slash + 1);
      while (!s.empty() && s.front() == '/') s.remove_prefix(1);
      while (!s.empty() && s.back() == '/') s.remove_suffix(1);
      if (s.empty()) continue;
      name = std::string(s);
    }
    // Has to follow the stripping, which can bring a ".." to the front: "pkg/../x" stays inside as
    // it stands but becomes "../x".
    if (Escapes(name)) return Failf("archive entry {} escapes the destination directory", Quote(stored));

    auto type = archive_entry_filetype(e);
    bool hardlink = archive_entry_hardlink(e) != nullptr;
    if (type == AE_IFDIR) {
      auto st = (*root)->MkdirAll(name, 0750);
      if (!st) return Failf("mkdir {}: {}", name, st.error());
      continue;
    }
    // Symlinks and devices are passed over silently. A hard link can carry the regular file type,
    // hence its own test.
    if (type != AE_IFREG || hardlink) continue;

    // The smaller of the file cap and what the archive cap has left: with 100 per file, 250 per
    // archive and 200 written, 50 remain. At 0, empty files are still accepted.
    int64_t allowance = std::min(limits.PerFile, std::max<int64_t>(0, limits.PerArchive - total));
    auto tooLarge = [&] {
      return Failf("archive entry {} is too large: extraction is capped at {} MiB per file and {} MiB per archive",
                   Quote(stored), mib(limits.PerFile), mib(limits.PerArchive));
    };
    // the header already tells: refuse before writing anything
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > allowance) return tooLarge();

    // Archives need not list a directory before its files, so the parent is created here. A name
    // without a slash goes straight into the root.
    std::string parent = clean(name);
    auto cut = parent.rfind('/');
    if (cut != std::string::npos) {
      parent.resize(cut);
      auto st = (*root)->MkdirAll(parent, 0750);
      if (!st) return Failf("mkdir {}: {}", parent, st.error());
    }
    auto file = (*root)->Create(name, 0640);
    if (!file) return Failf("create {}: {}", name, file.error());
    int64_t written = 0;
    for (;;) {
      // Asks for up to one byte beyond the allowance, since the header may give no size. With an
      // allowance of 10, a file of 10 bytes ends normally, while an eleventh byte stops the loop
      // and is reported as too large.
      int64_t want = std::min<int64_t>(static_cast<int64_t>(buf.size()), allowance + 1 - written);
      if (want <= 0) break;
      la_ssize_t n = archive_read_data(a.get(), buf.data(), static_cast<size_t>(want));
      if (n < 0) {
        (void)(*file)->Close();
        return Failf("write {}: {}", name, archiveError(a.get(), ctx));
      }
      if (n == 0) break;
      auto st = (*file)->Write(std::string_view(buf.data(), static_cast<size_t>(n)));
      if (!st) {
        (void)(*file)->Close();
        return Failf("write {}: {}", name, st.error());
      }
      written += n;
    }
    total += written;
    if (written > allowance) {
      (void)(*file)->Close();
      return tooLarge();
    }
    // The result is checked because a delayed write error may not show until the file is closed.
    auto st = (*file)->Close();
    if (!st) return Failf("close {}: {}", name, st.error());
  }
  return Ok();
}

}  // namespace zarn::cli::tarball
