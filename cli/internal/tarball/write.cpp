#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "cli/internal/tarball/tarball.h"
#include "platform/fsutil/fsutil.h"

namespace zarn::cli::tarball {

using platform::errors::New;

namespace {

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
  if (!name.empty()) {
    h.name = reinterpret_cast<Bytef*>(headerName.data());
    h.name_max = static_cast<uInt>(headerName.size() + 1);
  }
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

// The tar stream is written here rather than by the archive library: the library converts
// names through the C library's character set, which on some systems cannot hold UTF-8, and
// names must reach the archive as the UTF-8 bytes given, whatever the system or locale. The
// layout is restricted pax, byte for byte what the library writes: a plain header where the
// name fits, an extended header before it where the name is long or not ASCII.
constexpr size_t kBlock = 512;
constexpr size_t kRecord = 10240;  // the output is padded to whole records of this size

struct TarItem {
  std::string name;  // UTF-8; a directory's ends in '/'
  bool isDir = false;
  unsigned perm = 0644;
  int64_t mtime = 0;
  int64_t size = 0;
};

bool hasNonAscii(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// octal writes v as s octal digits at p; when it does not fit it takes up to max digits, and
// past that the field holds base-256 (leading byte's high bit set).
void number(char* p, int64_t v, int s, int max) {
  int64_t limit = int64_t{1} << (s * 3);
  if (v >= 0) {
    for (; s <= max; s++, limit <<= 3) {
      if (v < limit) {
        for (int i = s - 1; i >= 0; i--, v >>= 3) p[i] = static_cast<char>('0' + (v & 7));
        return;
      }
    }
  }
  for (int i = max - 1; i >= 0; i--, v >>= 8) p[i] = static_cast<char>(v & 0xff);
  p[0] = static_cast<char>(p[0] | 0x80);
}

// ustarName shortens a name that will be carried by an extended header to one that fits the
// plain header's prefix and name fields, inserting `insert` as a folder before the file name.
std::string ustarName(std::string_view src, std::string_view insert) {
  size_t insertLength = insert.empty() ? 0 : insert.size() + 2;
  if (src.size() < 100 && insert.empty()) return std::string(src);
  const char* s = src.data();
  const char* filenameEnd = s + src.size();
  bool needSlash = false;
  for (;;) {
    if (filenameEnd > s && filenameEnd[-1] == '/') {
      filenameEnd--;
      needSlash = true;
      continue;
    }
    if (filenameEnd > s + 1 && filenameEnd[-1] == '.' && filenameEnd[-2] == '/') {
      filenameEnd -= 2;
      needSlash = true;
      continue;
    }
    break;
  }
  // one short of the fields' sizes, leaving room for a trailing '/'
  size_t suffixLength = 98;
  if (needSlash) suffixLength--;
  const char* filename = filenameEnd - 1;
  while (filename > s && *filename != '/') filename--;
  if (*filename == '/' && filename < filenameEnd - 1) filename++;
  suffixLength -= insertLength;
  if (filenameEnd > filename + suffixLength) filenameEnd = filename + suffixLength;
  suffixLength -= static_cast<size_t>(filenameEnd - filename);

  const char* prefixEnd = s + 154;
  if (prefixEnd > filename) prefixEnd = filename;
  while (prefixEnd > s && *prefixEnd != '/') prefixEnd--;
  if (prefixEnd < filename && *prefixEnd == '/') prefixEnd++;

  const char* suffix = prefixEnd;
  const char* suffixEnd = suffix + suffixLength;
  if (suffixEnd > filename) suffixEnd = filename;
  if (suffixEnd < suffix) suffixEnd = suffix;
  while (suffixEnd > suffix && *suffixEnd != '/') suffixEnd--;
  if (suffixEnd < filename && *suffixEnd == '/') suffixEnd++;

  std::string out(s, prefixEnd);
  out.append(suffix, suffixEnd);
  if (!insert.empty()) {
    out += insert;
    out += '/';
  }
  out.append(filename, filenameEnd);
  if (needSlash) out += '/';
  return out;
}

// paxName is the name of the extended header that describes an entry named name.
std::string paxName(std::string_view name) {
  if (name.empty()) return "PaxHeader/blank";
  size_t end = name.size();
  for (;;) {
    if (end > 0 && name[end - 1] == '/') {
      end--;
      continue;
    }
    if (end > 1 && name[end - 1] == '.' && name[end - 2] == '/') {
      end--;
      continue;
    }
    break;
  }
  if (end == 0) return "/PaxHeader/rootdir";
  if (name[0] == '.' && end == 1) return "PaxHeader/currentdir";
  return ustarName(name.substr(0, end), "PaxHeader");
}

// record is one "<length> key=value\n" line of an extended header; the length counts itself.
std::string record(std::string_view key, std::string_view value) {
  size_t len = key.size() + value.size() + 3;
  size_t digits = 0, nextTen = 1;
  for (size_t i = len; i > 0; i /= 10) {
    digits++;
    nextTen *= 10;
  }
  if (len + digits >= nextTen) digits++;
  return std::to_string(len + digits) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// header formats a plain header; name is at most 100 bytes or splits at a '/' into a prefix
// of at most 155 and a name of at most 100.
Status header(std::string& out, std::string_view name, char type, unsigned perm, int64_t size, int64_t mtime) {
  char h[kBlock] = {};
  auto field = [&](size_t off, const char* text) { std::memcpy(h + off, text, std::strlen(text)); };
  field(100, "000000 ");
  field(108, "000000 ");
  field(116, "000000 ");
  field(124, "00000000000 ");
  field(136, "00000000000 ");
  field(148, "        ");
  field(257, "ustar");
  field(263, "00");
  field(329, "000000 ");
  field(337, "000000 ");
  if (name.size() <= 100) {
    std::memcpy(h, name.data(), name.size());
  } else {
    size_t cut = name.find('/', name.size() - 101);
    if (cut == 0) cut = name.find('/', 1);
    if (cut == std::string_view::npos || cut + 1 == name.size() || cut > 155) {
      return Fail(New("Pathname too long"));
    }
    std::memcpy(h + 345, name.data(), cut);
    std::memcpy(h, name.data() + cut + 1, name.size() - cut - 1);
  }
  number(h + 100, perm & 07777, 6, 8);
  number(h + 124, size, 11, 12);
  number(h + 136, mtime, 11, 11);
  h[156] = type;
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  h[154] = '\0';
  for (int i = 5; i >= 0; i--, sum >>= 3) h[148 + i] = static_cast<char>('0' + (sum & 7));
  out.append(h, kBlock);
  return {};
}

void pad(std::string& out) { out.append((kBlock - out.size() % kBlock) % kBlock, '\0'); }

// appendEntry writes one entry's headers; its data follows (padded) from the caller.
Status appendEntry(std::string& out, const TarItem& it) {
  const std::string& path = it.name;
  std::string pax;
  std::string plain = path;
  if (hasNonAscii(path)) {
    pax += record("path", path);
    plain = ustarName(path, "");
  } else if (path.size() > 100) {
    size_t cut = path.find('/', path.size() - 101);
    if (cut == 0) cut = path.find('/', 1);
    if (cut == std::string::npos || cut + 1 == path.size() || cut > 155) {
      pax += record("path", path);
      plain = ustarName(path, "");
      }
  }
  if (it.mtime < 0 || it.mtime >= 0x7fffffff) pax += record("mtime", std::to_string(it.mtime));
  if (it.size >= (int64_t{1} << 33)) pax += record("size", std::to_string(it.size));
  int64_t plainMtime = std::clamp<int64_t>(it.mtime, 0, 0x7fffffff);
  if (!pax.empty()) {
    ZARN_CHECK(header(out, paxName(plain), 'x', it.perm & 0777, static_cast<int64_t>(pax.size()), plainMtime));
    out += pax;
    pad(out);
  }
  return header(out, plain, it.isDir ? '5' : '0', it.perm, it.isDir ? 0 : it.size, it.mtime);
}

// finish ends the archive with two empty blocks, then pads it to whole records where asked.
void finish(std::string& out, bool records) {
  out.append(2 * kBlock, '\0');
  if (records) out.append((kRecord - out.size() % kRecord) % kRecord, '\0');
}

}  // namespace

Result<std::string> WriteTarGz(const std::vector<WriteEntry>& entries, const std::string& prefix,
                               const std::string& gzipName) {
  std::string tar;
  for (const auto& entry : entries) {
    std::string bytes;
    if (entry.InMemory) {
      bytes = entry.Bytes;
    } else {
      auto read = platform::fsutil::ReadFile(entry.DiskPath);
      if (!read) return Failf("write tar entry {}: {}", entry.Path, read.error());
      bytes = std::move(*read);
    }
    TarItem it{prefix + entry.Path, false, 0644, 0, static_cast<int64_t>(bytes.size())};
    auto st = appendEntry(tar, it);
    if (!st) return Failf("write tar entry {}: {}", entry.Path, st.error());
    tar += bytes;
    pad(tar);
  }
  finish(tar, true);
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

  std::string tar;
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
    TarItem it{top + "/" + x.rel + (x.isDir ? "/" : ""), x.isDir, static_cast<unsigned>(st.permissions()) & 07777,
               static_cast<int64_t>(secs), static_cast<int64_t>(bytes.size())};
    auto wrote = appendEntry(tar, it);
    if (!wrote) return Failf("write tar entry {}: {}", x.rel, wrote.error());
    tar += bytes;
    pad(tar);
  }
  finish(tar, false);
  auto gz = gzip(tar, "");
  if (!gz) return Failf("close archive: {}", gz.error());
  return *gz;
}

}  // namespace zarn::cli::tarball
