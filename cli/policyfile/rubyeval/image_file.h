// The image of a booted interpreter kept on disk beside the cached release, so a new process
// restores it instead of booting Ruby. A file names its key (module, shim, boot environment,
// runtime) and a digest of its content; one that does not match in every respect is not used.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/policyfile/rubyeval/reactor/reactor.h"
#include "platform/errors/errors.h"

namespace zarn::cli::policyfile::rubyeval {

// An image on its way to path: its memory is copied out of the guest, and Finish writes the
// file beside path and renames it into place, so readers see the old file or the whole new
// one. An image never finished leaves no file behind.
class StagedImage {
 public:
  ~StagedImage();
  StagedImage(const StagedImage&) = delete;
  StagedImage& operator=(const StagedImage&) = delete;

  // Finish writes the file, digest and all, and renames it into place; it returns the image
  // with its memory in that file. It may run on any thread, while the guest goes on.
  Result<std::shared_ptr<const reactor::RubyImage>> Finish();

 private:
  friend Result<std::unique_ptr<StagedImage>> StageImage(const std::string&, const std::string&,
                                                         const reactor::RubyImage&,
                                                         const std::vector<const uint8_t*>&,
                                                         std::unique_ptr<platform::wasm::PageBuffer>);
  StagedImage() = default;
  Status write(const std::string& tmp);
  std::string path_, key_, state_;
  std::shared_ptr<const reactor::RubyImage> image_;
  std::unique_ptr<platform::wasm::PageBuffer> pages_;  // the runs of every memory, one after another
  uint64_t pageBytes_ = 0;                              // the part of pages_ they fill
  uint64_t memoryAt_ = 0;
  bool done_ = false;
};

// StageImage copies an image captured without copying its memory (the runs it lists, from
// `live`, one pointer per memory, as RubyReactor::Capture gives them): the guest must not run
// meanwhile, and that is all it must wait for. The rest is left to Finish. The pages go into
// `ready` (memory brought in beforehand) when it is large enough, else into new memory.
Result<std::unique_ptr<StagedImage>> StageImage(const std::string& path, const std::string& key,
                                                const reactor::RubyImage& image,
                                                const std::vector<const uint8_t*>& live,
                                                std::unique_ptr<platform::wasm::PageBuffer> ready = nullptr);

// LoadImage reads an image saved under the same key; its memory stays in the file and is
// mapped copy-on-write by every restore.
// Its digest is checked unless the file is sealed in sealDir as unchanged since an earlier
// check (and it is sealed after a check).
Result<std::shared_ptr<const reactor::RubyImage>> LoadImage(const std::string& path, const std::string& key,
                                                            const std::string& sealDir = "");

}  // namespace zarn::cli::policyfile::rubyeval
