// Memory pages kept in a file that restores map privately over a linear memory
// (copy-on-write): pages the guest never touches are never copied. Where the system can't
// place a private mapping inside the reserved range, MapOver copies from a read-only view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace zarn::platform::wasm {

class PageFile {
 public:
  // Open keeps [offset, offset+length) of a file for mapping; offset must be a multiple of
  // 64 KiB. The file must never be changed in place afterwards (replace it by rename).
  static Result<std::shared_ptr<const PageFile>> Open(const std::string& path, uint64_t offset, uint64_t length);
  ~PageFile();
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;

  uint64_t length() const { return length_; }
  // View is a read-only mapping of the whole range, for checking it; null when refused.
  const uint8_t* View() const;
  // MapOver replaces [at, at+length) with a private mapping of the range.
  bool MapOver(uint8_t* at) const;

 private:
  PageFile() = default;
  int fd_ = -1;
  void* mapping_ = nullptr;  // the file mapping object, where the system has one
  uint64_t offset_ = 0;
  uint64_t length_ = 0;
  mutable uint8_t* view_ = nullptr;
};

// PageBuffer is writable memory for a copy of many pages held for a short while (an image on
// its way to a file). It is asked for in large pages where the system has them: on some
// machines the first touch of each small page of fresh memory costs more than copying into it.
class PageBuffer {
 public:
  // Make returns `bytes` of zeroed memory, or null when the system refuses it. With
  // `bringIn`, every page is brought in before Make returns: a thread with time to spare does
  // that ahead, so the copy into the buffer later does not fault.
  static std::unique_ptr<PageBuffer> Make(uint64_t bytes, bool bringIn = false);
  ~PageBuffer();
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  PageBuffer() = default;
  void* base_ = nullptr;  // the whole allocation, which data_ lies in
  uint64_t reserved_ = 0;
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

// UntouchedPages sets, for each of `pages` 64 KiB pages of anonymous memory at `at`, whether
// none of it was ever brought in (nor swapped out), so it still reads as zero and need not be
// read to know it. False when the system cannot tell. Memory mapped from a file must not be
// asked: an untouched page there holds the file's bytes.
bool UntouchedPages(const uint8_t* at, uint32_t pages, std::vector<bool>* untouched);

// AdviseHugePages asks for huge pages behind a large buffer about to be written for the first
// time: a few faults instead of one per small page, which a virtual machine pays dearly for.
// Only a hint: nothing happens where the system has no such advice.
void AdviseHugePages(const void* at, size_t bytes);

}  // namespace zarn::platform::wasm
