#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <string_view>

#include "platform/archivename/archivename.h"

namespace zarn::platform::archivename {

namespace {

// validUtf8 accepts shortest forms of scalar values only (no surrogates, nothing past U+10FFFF).
bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      i++;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; k++) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

// The C library here hands names through as bytes, which are the archive's UTF-8.
void PrepareReader(struct archive*) {}

std::optional<std::string> EntryName(struct archive_entry* e) {
  const char* raw = archive_entry_pathname_utf8(e);
  if (!raw) raw = archive_entry_pathname(e);
  std::string name = raw ? raw : "";
  if (!validUtf8(name)) return std::nullopt;
  return name;
}

}  // namespace zarn::platform::archivename
