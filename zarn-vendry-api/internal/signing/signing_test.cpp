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

std::string header(const Headers& h, const std::string& name) {
  for (const auto& [k, v] : h) {
    if (k == name) return v;
  }
  return "<absent>";
}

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
  raw.resize(static_cast<size_t>(n) - std::count(s.begin(), s.end(), '='));
  return raw;
}

TEST(CanonicalRequest, HashesPathBodyAndUser) {
  EXPECT_EQ(hashString(""), "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
  std::string c = CanonicalRequest("get", "/api/v1/cookbooks//nginx/", "", "alice", kTimestamp);
  EXPECT_EQ(c, "Method:GET\nHashed Path:" + hashString("/api/v1/cookbooks/nginx") +
                   "\nX-Ops-Content-Hash:2jmj7l5rSw0yVb/vlWAYkK/YBwk=\nX-Ops-Timestamp:" + kTimestamp +
                   "\nX-Ops-UserId:" + hashString("alice"));
  EXPECT_EQ(c.size(), 178u);
  EXPECT_EQ(CanonicalRequest("DELETE", "/x", "body", "a-much-longer-user-name", kTimestamp).size(), 181u);
}

TEST(SignHeaders, RawSignatureRecoversCanonicalTextWithOpenSSL) {
  auto key = *PrivateKey::Generate(2048);
  auto h = SignHeaders(key, "post", "/api/v1/cookbooks", "payload", "alice", kTimestamp);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(header(*h, "X-Ops-Sign"), "algorithm=sha1;version=1.1;");
  EXPECT_EQ(header(*h, "X-Ops-UserId"), "alice");
  EXPECT_EQ(header(*h, "X-Ops-Timestamp"), kTimestamp);
  EXPECT_EQ(header(*h, "X-Ops-Content-Hash"), hashString("payload"));
  EXPECT_EQ(header(*h, "X-Ops-Server-API-Version"), "1");
  EXPECT_EQ(header(*h, "X-Ops-Authorization-6").size(), 44u);
  EXPECT_EQ(header(*h, "X-Ops-Authorization-7"), "<absent>");

  TempDir dir;
  auto pub = dir.Write("pub.pem", key.PublicKeyPEM());
  auto sig = dir.Write("sig.bin", signature(*h));
  auto r = RunProgram({"openssl", "pkeyutl", "-verifyrecover", "-pubin", "-inkey", pub, "-in", sig,
                "-pkeyopt", "rsa_padding_mode:pkcs1"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, CanonicalRequest("POST", "/api/v1/cookbooks", "payload", "alice", kTimestamp));
}

TEST(SignHeaders, SmallKeyFailsTheSizeCheck) {
  auto key = *PrivateKey::Generate(1024);
  auto h = SignHeaders(key, "GET", "/api/v1/users/alice", "", "alice", kTimestamp);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(),
            "signing: RSA key too small: canonical request is 178 bytes but a 1024-bit key can sign at "
            "most 117; use a 2048-bit (or larger) key");
}

}  // namespace
}  // namespace zarn::vendry_api::signing
