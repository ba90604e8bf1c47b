// A view of the file is mapped read-only; restores copy from it, since a private mapping can't
// be placed inside an existing reservation without the placeholder calls older systems lack.
#include "platform/wasm/pages.h"

#include <cstring>
#include <mutex>

#include "platform/win/win.h"

namespace zarn::platform::wasm {

using platform::win::Handle;

Result<std::shared_ptr<const PageFile>> PageFile::Open(const std::string& path, uint64_t offset, uint64_t length) {
  if (offset % 65536 != 0 || length % 65536 != 0) return Failf("wasm: page file range not page-aligned");
  // Delete sharing lets the image file be renamed into place while it is open.
  Handle file(CreateFileW(platform::win::Widen(path).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return Failf("wasm: open {}: {}", path, platform::win::Message(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return Failf("wasm: {} is not a file", path);
  uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size < offset + length) return Failf("wasm: {} is shorter than its pages", path);
  std::shared_ptr<PageFile> f(new PageFile());
  f->offset_ = offset;
  f->length_ = length;
  if (length) {
    // The mapping object keeps the file open after the handle is closed.
    HANDLE m = CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!m) return Failf("wasm: map {}: {}", path, platform::win::Message(GetLastError()));
    f->mapping_ = m;
  }
  return std::shared_ptr<const PageFile>(std::move(f));
}

PageFile::~PageFile() {
  if (view_) UnmapViewOfFile(view_);
  if (mapping_) CloseHandle(static_cast<HANDLE>(mapping_));
}

const uint8_t* PageFile::View() const {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (!view_ && length_) {
    void* p = MapViewOfFile(static_cast<HANDLE>(mapping_), FILE_MAP_READ, static_cast<DWORD>(offset_ >> 32),
                            static_cast<DWORD>(offset_ & 0xffffffffu), static_cast<SIZE_T>(length_));
    view_ = static_cast<uint8_t*>(p);
  }
  return view_;
}

bool PageFile::MapOver(uint8_t* at) const {
  if (length_ == 0) return true;
  const uint8_t* from = View();
  if (!from) return false;
  std::memcpy(at, from, length_);
  return true;
}

// Large pages need a privilege users seldom hold; plain committed memory it is.
std::unique_ptr<PageBuffer> PageBuffer::Make(uint64_t bytes, bool bringIn) {
  std::unique_ptr<PageBuffer> b(new PageBuffer());
  b->size_ = bytes;
  if (bytes == 0) return b;
  void* p = VirtualAlloc(nullptr, static_cast<SIZE_T>(bytes), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) return nullptr;
  b->base_ = p;
  b->reserved_ = bytes;
  b->data_ = static_cast<uint8_t*>(p);
  if (bringIn) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const uint64_t step = info.dwPageSize ? info.dwPageSize : 4096;
    // One write per page; the pages are zero already, so writing zero changes nothing.
    for (uint64_t at = 0; at < bytes; at += step) reinterpret_cast<volatile uint8_t*>(b->data_)[at] = 0;
  }
  return b;
}

PageBuffer::~PageBuffer() {
  if (base_) VirtualFree(base_, 0, MEM_RELEASE);
}

// Not asked of the system here: every page is read.
bool UntouchedPages(const uint8_t*, uint32_t, std::vector<bool>*) { return false; }

// Large pages here need a privilege and locked memory: not worth it for a hint.
void AdviseHugePages(const void*, size_t) {}

}  // namespace zarn::platform::wasm
