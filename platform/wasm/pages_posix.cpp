#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/wasm/pages.h"

namespace zarn::platform::wasm {

Result<std::shared_ptr<const PageFile>> PageFile::Open(const std::string& path, uint64_t offset, uint64_t length) {
  if (offset % 65536 != 0 || length % 65536 != 0) return Failf("wasm: page file range not page-aligned");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("wasm: open {}: {}", path, std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < offset + length) {
    ::close(fd);
    return Failf("wasm: {} is shorter than its pages", path);
  }
  std::shared_ptr<PageFile> f(new PageFile());
  f->fd_ = fd;
  f->offset_ = offset;
  f->length_ = length;
  return std::shared_ptr<const PageFile>(std::move(f));
}

PageFile::~PageFile() {
  if (view_) ::munmap(view_, length_);
  if (fd_ >= 0) ::close(fd_);
}

const uint8_t* PageFile::View() const {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (!view_ && length_) {
    void* p = ::mmap(nullptr, length_, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(offset_));
    if (p != MAP_FAILED) view_ = static_cast<uint8_t*>(p);
  }
  return view_;
}

bool PageFile::MapOver(uint8_t* at) const {
  if (length_ == 0) return true;
  void* p = ::mmap(at, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd_, static_cast<off_t>(offset_));
  return p == at;
}

}  // namespace zarn::platform::wasm
