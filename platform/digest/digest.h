// Message digests (MD5, SHA-1, SHA-256) fed in pieces, and lower-case hex text of bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace zarn::platform::digest {

// Hex is bytes as lower-case hexadecimal, two digits a byte.
std::string Hex(std::string_view bytes);

class Digest {
 public:
  static Digest MD5();
  static Digest SHA1();
  static Digest SHA256();

  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  ~Digest();

  Digest& Add(const void* p, size_t n);
  Digest& Add(std::string_view s) { return Add(s.data(), s.size()); }
  // Sum ends the digest and gives its bytes; HexSum gives them as Hex text. Call one, once.
  std::string Sum();
  std::string HexSum() { return Hex(Sum()); }

 private:
  struct State;
  explicit Digest(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// SHA256Hex is the SHA-256 of data as Hex text.
std::string SHA256Hex(std::string_view data);

}  // namespace zarn::platform::digest
