// The image of a booted interpreter kept on disk beside the cached release, so a new process
// restores it instead of booting Ruby. A file names its key (module, shim, boot environment,
// runtime) and a digest of its content; one that does not match in every respect is not used.
#pragma once

#include <memory>
#include <string>

#include "cli/policyfile/rubyeval/reactor/reactor.h"
#include "platform/errors/errors.h"

namespace zarn::cli::policyfile::rubyeval {

// SaveImage writes the image to path through a fresh file renamed into place, so readers see
// the old file or the whole new one, and returns the same image with its memory in that file.
Result<std::shared_ptr<const reactor::RubyImage>> SaveImage(const std::string& path, const std::string& key,
                                                            const reactor::RubyImage& image);

// LoadImage reads an image saved under the same key; its memory stays in the file and is
// mapped copy-on-write by every restore.
// Its digest is checked unless the file is sealed in sealDir as unchanged since an earlier
// check (and it is sealed after a check).
Result<std::shared_ptr<const reactor::RubyImage>> LoadImage(const std::string& path, const std::string& key,
                                                            const std::string& sealDir = "");

}  // namespace zarn::cli::policyfile::rubyeval
