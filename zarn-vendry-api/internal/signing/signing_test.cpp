/*
 * Checks the signing code against fixed digests and against the openssl program. One test pins the
 * canonical text, one signs with a fresh 2048-bit key and has openssl recover the text from the
 * signature, and one expects a 1024-bit key to be refused. The helpers read values back out of the
 * returned headers.
 */
#include "zarn-vendry-api/internal/signing/signing.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <openssl/evp.h>

#include "testing/openssl_cli.h"

namespace zarn::vendry_api::signing {
namespace {

using zarn::testing::RunProgram;
using zarn::testing::TempDir;

const std::string kTimestamp = "2026-01-31T09:05:00Z";

// Gives the first value under the name; the "<absent>" marker is also what ends the loop in
// signature.
std::string header(const Headers& h, const std::string& name) {
  for (const auto& [k, v] : h) {
    if (k == name) return v;
  }
  return "<absent>";
}

// Joins the numbered authorization headers from 1 up to the first gap, then decodes the joined
// Base64 in one go.
std::string signature(const Headers& h) {
  std::string s;
  for (int i = 1;; ++i) {
    std::string v = header(h, "X-Ops-Authorization-" + std::to_string(i));
    if (v == "<absent>") break;
    s += v;
  }
  std::string raw(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  // EVP_DecodeBlock counts padding as zero bytes: 344 characters ending in two '=' decode to 258,
  // and taking off two leaves the 256 signature bytes.
  raw.resize(static_cast<size_t>(n) - std::count(s.begin(), s.end(), '='));
  return raw;
}

// The digests are Base64 SHA-1 values computed with `openssl dgst -sha1 -binary | base64`.
TEST(CanonicalRequest, HashesPathBodyAndUser) {
  struct {
    const char* in;
    const char* want;
  } digests[] = {
      {"", "2jmj7l5rSw0yVb/vlWAYkK/YBwk="},
      {"alice", "UisnajVr3zkBPfq+os1D4UHsyeg="},
      {"payload", "8H5agVYTxavt3EtoIkekxC2Kld8="},
  };
  for (const auto& d : digests) EXPECT_EQ(hashString(d.in), d.want) << d.in;

  // The path is cleaned of doubled and trailing slashes before it is hashed.
  EXPECT_EQ(CanonicalRequest("get", "/api/v1/cookbooks//nginx/", "", "alice", kTimestamp),
            "Method:GET\n"
            "Hashed Path:WUV1vTxtQ4B5jPCboTNvx3HEnyI=\n"
            "X-Ops-Content-Hash:2jmj7l5rSw0yVb/vlWAYkK/YBwk=\n"
            "X-Ops-Timestamp:2026-01-31T09:05:00Z\n"
            "X-Ops-UserId:UisnajVr3zkBPfq+os1D4UHsyeg=");
}

TEST(SignHeaders, RawSignatureRecoversCanonicalTextWithOpenSSL) {
  auto key = *PrivateKey::Generate(2048);
  auto h = SignHeaders(key, "post", "/api/v1/cookbooks", "payload", "alice", kTimestamp);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(header(*h, "X-Ops-Sign"), "algorithm=sha1;version=1.1;");
  EXPECT_EQ(header(*h, "X-Ops-UserId"), "alice");
  EXPECT_EQ(header(*h, "X-Ops-Timestamp"), kTimestamp);
  EXPECT_EQ(header(*h, "X-Ops-Content-Hash"), "8H5agVYTxavt3EtoIkekxC2Kld8=");
  EXPECT_EQ(header(*h, "X-Ops-Server-API-Version"), "1");
  // A 256-byte signature is 344 Base64 characters; the first five headers hold 300, leaving 44 for
  // the sixth.
  EXPECT_EQ(header(*h, "X-Ops-Authorization-6").size(), 44u);
  EXPECT_EQ(header(*h, "X-Ops-Authorization-7"), "<absent>");

  TempDir dir;
  auto pub = dir.Write("pub.pem", key.PublicKeyPEM());
  auto sig = dir.Write("sig.bin", signature(*h));
  // verifyrecover strips the padding and prints what was signed, so a match with the plain text
  // shows that no digest was put in its place.
  auto r = RunProgram({"openssl", "pkeyutl", "-verifyrecover", "-pubin", "-inkey", pub, "-in", sig,
                "-pkeyopt", "rsa_padding_mode:pkcs1"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output,
            "Method:POST\n"
            "Hashed Path:lup0rpFkH/dwYCC2lwsseCTAje0=\n"
            "X-Ops-Content-Hash:8H5agVYTxavt3EtoIkekxC2Kld8=\n"
            "X-Ops-Timestamp:2026-01-31T09:05:00Z\n"
            "X-Ops-UserId:UisnajVr3zkBPfq+os1D4UHsyeg=");
}

TEST(SignHeaders, SmallKeyFailsTheSizeCheck) {
  auto key = *PrivateKey::Generate(1024);
  // The five lines come to 11 + 41 + 48 + 37 + 41 = 178 bytes, newlines included, while a 1024-bit
  // key has room for 128 - 11 = 117.
  auto h = SignHeaders(key, "GET", "/api/v1/users/alice", "", "alice", kTimestamp);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(),
            "signing: RSA key too small: canonical request is 178 bytes but a 1024-bit key can sign at "
            "most 117; use a 2048-bit (or larger) key");
}

}  // namespace
}  // namespace zarn::vendry_api::signing
