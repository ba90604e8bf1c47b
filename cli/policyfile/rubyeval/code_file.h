// The interpreter's translation of ruby.wasm kept on disk beside the cached release, so a new
// process skips validating and translating the module. A file names its key (the module's
// digest and the code format) and carries a digest of its content; one that does not match in
// every respect is not used.
#pragma once

#include <string>

#include "platform/errors/errors.h"
#include "platform/wasm/runtime.h"

namespace zarn::cli::policyfile::rubyeval {

// SaveCode writes the translation to path through a fresh file renamed into place.
Status SaveCode(const std::string& path, const std::string& key, const platform::wasm::Translation& code);

// LoadCode reads a translation saved under the same key. Its digest is checked unless the
// file is sealed in sealDir as unchanged since an earlier check (and is sealed after a check).
Result<platform::wasm::Translation> LoadCode(const std::string& path, const std::string& key,
                                             const std::string& sealDir = "");

}  // namespace zarn::cli::policyfile::rubyeval
