/*
 * Maps ranges of a regular file into memory and hands out large zeroed buffers, all on top of
 * mmap. PageFile::Open checks a range once and keeps the descriptor open, because View and MapOver
 * both map from it later. PageBuffer::Make aligns its buffer to 2 MiB and passes it to
 * AdviseHugePages before the first write. UntouchedPages stands apart: it answers from Linux's
 * page map without reading the memory in question.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/wasm/pages.h"

namespace zarn::platform::wasm {

Result<std::shared_ptr<const PageFile>> PageFile::Open(const std::string& path, uint64_t offset, uint64_t length) {
  if (offset % 65536 != 0 || length % 65536 != 0) return Failf("wasm: page file range not page-aligned");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("wasm: open {}: {}", path, std::strerror(errno));
  struct stat st;
  // O_RDONLY also opens a folder, so the type is checked here. The size matters because touching a
  // mapped page that lies beyond the end of the file raises SIGBUS instead of returning an error.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < offset + length) {
    ::close(fd);
    return Failf("wasm: {} is shorter than its pages", path);
  }
  std::shared_ptr<PageFile> f(new PageFile());
  // From here the destructor owns the descriptor.
  f->fd_ = fd;
  f->offset_ = offset;
  f->length_ = length;
  return std::shared_ptr<const PageFile>(std::move(f));
}

PageFile::~PageFile() {
  // Only the view is unmapped. Ranges placed by MapOver stay valid after this object is gone,
  // since a mapping outlives the descriptor it was made from.
  if (view_) ::munmap(view_, length_);
  if (fd_ >= 0) ::close(fd_);
}

const uint8_t* PageFile::View() const {
  // One lock shared by every PageFile guards the lazy creation of view_. A refused mapping leaves
  // view_ null, so the next call tries again.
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
  // MAP_FIXED silently discards whatever was mapped in [at, at+length_), so the caller must own
  // that whole range. MAP_PRIVATE keeps later writes out of the file.
  void* p = ::mmap(at, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd_, static_cast<off_t>(offset_));
  return p == at;
}

std::unique_ptr<PageBuffer> PageBuffer::Make(uint64_t bytes, bool bringIn) {
  std::unique_ptr<PageBuffer> b(new PageBuffer());
  b->size_ = bytes;
  if (bytes == 0) return b;
  // Room to start at a large-page boundary, so that every large page of the copy can be one.
  constexpr uint64_t kLarge = uint64_t{2} << 20;
  // For 3 MiB this reserves 4 + 2 = 6 MiB. Aligning the start skips less than 2 MiB, so the
  // rounded 4 MiB still fit behind it.
  b->reserved_ = (bytes + kLarge - 1) / kLarge * kLarge + kLarge;
  void* p = ::mmap(nullptr, b->reserved_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  b->base_ = p;
  // Rounds up to a 2 MiB boundary: 0x201000 becomes 0x400000. base_ keeps the original address,
  // which munmap needs.
  uintptr_t start = (reinterpret_cast<uintptr_t>(p) + kLarge - 1) & ~uintptr_t{kLarge - 1};
  b->data_ = reinterpret_cast<uint8_t*>(start);
  AdviseHugePages(b->data_, b->reserved_ - (start - reinterpret_cast<uintptr_t>(p)));
  if (bringIn) {
    const long sys = ::sysconf(_SC_PAGESIZE);
    const uint64_t step = sys > 0 ? static_cast<uint64_t>(sys) : 4096;
    const uint64_t whole = (bytes + step - 1) / step * step;
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    // Faults in the whole range with one call; a kernel that refuses the advice falls through to
    // the loop.
    if (::madvise(b->data_, whole, MADV_POPULATE_WRITE) == 0) return b;
#endif
    // One write per page; the pages are zero already, so writing zero changes nothing.
    for (uint64_t at = 0; at < whole; at += step) reinterpret_cast<volatile uint8_t*>(b->data_)[at] = 0;
  }
  return b;
}

PageBuffer::~PageBuffer() {
  if (base_) ::munmap(base_, reserved_);
}

// Linux tells through the page map: an entry neither present nor swapped was never faulted in.
// Reading a page would fault it in (on some machines that costs more than the read itself).
bool UntouchedPages(const uint8_t* at, uint32_t pages, std::vector<bool>* untouched) {
#ifdef __linux__
  const long sys = ::sysconf(_SC_PAGESIZE);
  // Each 64 KiB page must cover a whole number of system pages, or the entries read below would
  // not line up with it.
  if (sys <= 0 || 65536 % sys != 0 || reinterpret_cast<uintptr_t>(at) % static_cast<uintptr_t>(sys) != 0) return false;
  int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const uint64_t per = 65536 / static_cast<uint64_t>(sys);
  constexpr uint64_t kPresent = uint64_t{1} << 63, kSwapped = uint64_t{1} << 62;
  untouched->assign(pages, false);
  std::vector<uint64_t> entries;
  bool ok = true;
  constexpr uint32_t kChunk = 256;  // wasm pages per read
  for (uint32_t p = 0; p < pages && ok; p += kChunk) {
    uint32_t n = std::min(kChunk, pages - p);
    entries.resize(n * per);
    // The page map holds one 8-byte entry per virtual page, indexed by address. With 4 KiB pages,
    // per is 16, so at = 0x10000 and p = 0 give (16 + 0) * 8 = 128.
    uint64_t first = (reinterpret_cast<uintptr_t>(at) / static_cast<uint64_t>(sys) + p * per) * 8;
    size_t want = entries.size() * 8, got = 0;
    while (got < want) {
      ssize_t r = ::pread(fd, reinterpret_cast<char*>(entries.data()) + got, want - got, static_cast<off_t>(first + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got != want) {
      ok = false;
      break;
    }
    for (uint32_t i = 0; i < n; i++) {
      bool none = true;
      // One present or swapped system page is enough to make the whole 64 KiB page count as
      // touched.
      for (uint64_t j = 0; j < per && none; j++) none = (entries[i * per + j] & (kPresent | kSwapped)) == 0;
      (*untouched)[p + i] = none;
    }
  }
  ::close(fd);
  // A failed read may leave some answers filled in; clearing them keeps a caller from using a
  // partial result.
  if (!ok) untouched->clear();
  return ok;
#else
  (void)at;
  (void)pages;
  (void)untouched;
  return false;
#endif
}

void AdviseHugePages(const void* at, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (bytes < 4 * kHuge) return;
  // The start rounds up and the end down, so the advice covers only large pages lying wholly
  // inside the buffer and never its neighbours.
  uintptr_t start = (reinterpret_cast<uintptr_t>(at) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(at) + bytes) & ~(kHuge - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);  // failure is fine
#else
  (void)at;
  (void)bytes;
#endif
}

}  // namespace zarn::platform::wasm
