#include <archive.h>
#include <archive_entry.h>

#include "platform/archivename/archivename.h"
#include "platform/win/win.h"

namespace zarn::platform::archivename {

// Plain headers carry names in no stated character set: read them as UTF-8 (what the writers we
// meet use), not the ANSI code page. Names then arrive as UTF-16; one that is not UTF-8 has none.
void PrepareReader(struct archive* a) { archive_read_set_format_option(a, "tar", "hdrcharset", "UTF-8"); }

std::optional<std::string> EntryName(struct archive_entry* e) {
  const wchar_t* w = archive_entry_pathname_w(e);
  if (!w) return std::nullopt;
  return win::Narrow(w);
}

}  // namespace zarn::platform::archivename
