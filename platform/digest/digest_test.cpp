/*
 * Checks the digests against known values, feeding each input both whole and one byte at a time to
 * show that splitting does not change the result, and checks the hex text at its edge values.
 */
#include "platform/digest/digest.h"

#include <gtest/gtest.h>

namespace zarn::platform::digest {
namespace {

TEST(Digest, KnownValuesWholeAndInPieces) {
  struct Case {
    Digest (*make)();
    std::string_view input;
    std::string_view hex;
  } cases[] = {
      {Digest::MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {Digest::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {Digest::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Digest::SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Digest::SHA256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.make().Add(c.input).HexSum(), c.hex) << c.input;
    auto d = c.make();
    for (char ch : c.input) d.Add(&ch, 1);
    EXPECT_EQ(Hex(d.Sum()), c.hex) << c.input << " byte by byte";
  }
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, HexCoversEveryByte) {
  // The explicit length keeps the leading zero byte from ending the string. Bytes from 0x80 up
  // would index wrongly if treated as signed.
  EXPECT_EQ(Hex(std::string_view("\x00\x0f\xf0\xff\x7f\x80", 6)), "000ff0ff7f80");
  EXPECT_EQ(Hex(""), "");
}

}  // namespace
}  // namespace zarn::platform::digest
