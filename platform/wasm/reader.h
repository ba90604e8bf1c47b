// Byte reader for the binary format. Decoding failures are thrown as DecodeError inside the
// library and turned into Error values at its boundary.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/wasm/module.h"

namespace zarn::platform::wasm::detail {

struct DecodeError {
  std::string message;
  // Failures raised by Reader count from the start of its data pointer, not from begin, so a
  // reader over one part still reports positions in the whole buffer.
  size_t offset;
};

[[noreturn]] inline void Fail(size_t offset, std::string message) {
  throw DecodeError{std::move(message), offset};
}

// The byte readers run for every instruction the translator reads: always inlined.
#if defined(__GNUC__)
#define ZARN_READER_HOT [[gnu::always_inline]] inline
#else
#define ZARN_READER_HOT inline
#endif

// Positions are indexes into the data, which the reader does not own: the data must outlive the
// reader and the views that bytes() returns.
class Reader {
 public:
  Reader(const uint8_t* data, size_t begin, size_t end) : d_(data), p_(begin), end_(end) {}

  size_t pos() const { return p_; }
  size_t end() const { return end_; }
  bool done() const { return p_ >= end_; }
  // p may not pass end(): the length checks below compute end_ - p_ unsigned, which would wrap to
  // a huge remainder.
  void seek(size_t p) { p_ = p; }

  ZARN_READER_HOT uint8_t u8() {
    if (p_ >= end_) Fail(p_, "unexpected end");
    return d_[p_++];
  }
  ZARN_READER_HOT uint8_t peek() const {
    if (p_ >= end_) Fail(p_, "unexpected end");
    return d_[p_];
  }
  uint32_t fixed32() {
    if (end_ - p_ < 4) Fail(p_, "unexpected end");
    uint32_t v;
    // memcpy, because the position need not be aligned for a wider load.
    std::memcpy(&v, d_ + p_, 4);
    p_ += 4;
    return v;
  }
  uint64_t fixed64() {
    if (end_ - p_ < 8) Fail(p_, "unexpected end");
    uint64_t v;
    std::memcpy(&v, d_ + p_, 8);
    p_ += 8;
    return v;
  }

  uint32_t u32() { return static_cast<uint32_t>(uleb(32)); }
  uint64_t u64() { return uleb(64); }
  int32_t s32() { return static_cast<int32_t>(sleb(32)); }
  int64_t s64() { return sleb(64); }
  int64_t s33() { return sleb(33); }

  std::string_view bytes(size_t n) {
    // Compared with what remains, since p_ + n could overflow.
    if (end_ - p_ < n) Fail(p_, "unexpected end");
    std::string_view v(reinterpret_cast<const char*>(d_ + p_), n);
    p_ += n;
    return v;
  }

  std::string name() {
    uint32_t n = u32();
    size_t at = p_;
    std::string_view v = bytes(n);
    if (!ValidUtf8(v)) Fail(at, "malformed UTF-8 encoding");
    return std::string(v);
  }

  static bool ValidUtf8(std::string_view s);

 private:
  // Each byte gives seven bits, lowest first: E5 8E 26 is 0x65 + (0x0E << 7) + (0x26 << 14) =
  // 624485.
  uint64_t uleb(unsigned bits) {
    uint64_t result = 0;
    unsigned shift = 0;
    size_t start = p_;
    for (;;) {
      if (p_ >= end_) Fail(p_, "unexpected end");
      uint8_t b = d_[p_++];
      unsigned remaining = bits - shift;
      if (remaining < 7) {
        // Last byte: no continuation and no bits beyond the width.
        if (b & 0x80) Fail(start, "integer representation too long");
        // At 32 bits the fifth byte has four bits left, so 0x0F passes and 0x10 is too large.
        if ((b & 0x7F) >> remaining) Fail(start, "integer too large");
      }
      result |= static_cast<uint64_t>(b & 0x7F) << shift;
      shift += 7;
      if (!(b & 0x80)) return result;
      if (shift >= bits) {
        if (remaining == 7 && (b & 0x80)) Fail(start, "integer representation too long");
      }
    }
  }

  int64_t sleb(unsigned bits) {
    int64_t result = 0;
    unsigned shift = 0;
    size_t start = p_;
    for (;;) {
      if (p_ >= end_) Fail(p_, "unexpected end");
      uint8_t b = d_[p_++];
      unsigned remaining = bits - shift;
      if (remaining < 7) {
        if (b & 0x80) Fail(start, "integer representation too long");
        // The unused bits must all equal the sign bit.
        int sign_and_unused = static_cast<int8_t>(static_cast<uint8_t>(b << 1)) >> remaining;
        // At 32 bits the fifth byte 0x78 becomes 0xF0, then -1, and passes; 0x08 becomes 1 and
        // fails, as its sign bit is not repeated above.
        if (sign_and_unused != 0 && sign_and_unused != -1) Fail(start, "integer too large");
      }
      result |= static_cast<int64_t>(static_cast<uint64_t>(b & 0x7F) << shift);
      shift += 7;
      if (!(b & 0x80)) {
        // Copies the sign bit upwards: 0x7F alone becomes -1. After ten bytes shift is 70, where
        // shifting would be undefined and bit 63 is already in place.
        if (shift < 64 && (b & 0x40)) result |= static_cast<int64_t>(~uint64_t{0} << shift);
        return result;
      }
      if (remaining == 7 && (b & 0x80)) Fail(start, "integer representation too long");
    }
  }

  const uint8_t* d_;
  size_t p_;
  size_t end_;
};

}  // namespace zarn::platform::wasm::detail
