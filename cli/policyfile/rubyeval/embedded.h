// Files built into the program: the two shims and the semverse library.
#pragma once

#include <cstddef>

namespace zarn::cli::policyfile::rubyeval {

struct EmbeddedFile {
  const char* path;  // "shims/<name>.rb" or "rubylib/<path>"
  const unsigned char* data;
  size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;

}  // namespace zarn::cli::policyfile::rubyeval
