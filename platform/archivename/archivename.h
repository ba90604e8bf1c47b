// Archive entry names as UTF-8 on every system. The archive library converts names through the
// C library's character set, which differs between systems (and on some cannot hold UTF-8);
// these two calls get the names as the archive's UTF-8 bytes.
#pragma once

#include <optional>
#include <string>

struct archive;
struct archive_entry;

namespace zarn::platform::archivename {

// PrepareReader readies a tar reader to give names as UTF-8; call it before opening.
void PrepareReader(struct archive* a);

// EntryName is the entry's name as UTF-8, or nothing when the archive's name is not UTF-8.
std::optional<std::string> EntryName(struct archive_entry* e);

}  // namespace zarn::platform::archivename
