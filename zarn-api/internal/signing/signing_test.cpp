#include "zarn-api/internal/signing/signing.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <openssl/evp.h>

#include "testing/openssl_cli.h"

namespace zarn::api::signing {
namespace {

using zarn::testing::RunProgram;
using zarn::testing::TempDir;

const PrivateKey& key2048() {
  static PrivateKey k = *PrivateKey::Generate(2048);
  return k;
}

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

// Verifies a signature with the openssl tool over canonical text built here, independently.
void expectVerifies(const Headers& h, const std::string& canonical) {
  TempDir dir;
  auto pub = dir.Write("pub.pem", key2048().PublicKeyPEM());
  auto sig = dir.Write("sig.bin", signature(h));
  auto text = dir.Write("canonical.txt", canonical);
  auto r = RunProgram({"openssl", "dgst", "-sha256", "-verify", pub, "-signature", sig, text});
  EXPECT_EQ(r.status, 0) << r.output << "\ncanonical:\n" << canonical;
}

TEST(CanonicalPath, Cases) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/organizations//acme/nodes/", "/organizations/acme/nodes"},
      {"/a///b//", "/a/b"},
      {"/a%2Fb/./../C", "/a%2Fb/./../C"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalPath(c.in), c.want) << c.in;
}

TEST(SignHeaders, VerifiesWithOpenSSLOverCanonicalText) {
  struct Case {
    std::string method, path, body, version, canonPath, wantVersion;
  } cases[] = {
      {"GET", "/organizations//acme/nodes/", "", "", "/organizations/acme/nodes", "1"},
      {"POST", "/organizations/acme/roles", R"({"name":"web"})", "", "/organizations/acme/roles", "1"},
      {"PUT", "/organizations/acme/cookbooks/x/1.0.0", "{}", "2", "/organizations/acme/cookbooks/x/1.0.0", "2"},
  };
  const std::string ts = "2026-01-31T09:05:00Z";
  for (const auto& c : cases) {
    auto h = SignHeaders(key2048(), c.method, c.path, c.body, "pivotal", ts, c.version);
    ASSERT_TRUE(h) << h.error().message();
    std::vector<std::string> names;
    for (const auto& kv : *h) names.push_back(kv.first);
    EXPECT_EQ(names, (std::vector<std::string>{"X-Ops-Sign", "X-Ops-UserId", "X-Ops-Timestamp",
                                               "X-Ops-Content-Hash", "X-Ops-Server-API-Version",
                                               "X-Ops-Authorization-1", "X-Ops-Authorization-2",
                                               "X-Ops-Authorization-3", "X-Ops-Authorization-4",
                                               "X-Ops-Authorization-5", "X-Ops-Authorization-6"}));
    EXPECT_EQ(header(*h, "X-Ops-Sign"), "version=1.3");
    EXPECT_EQ(header(*h, "X-Ops-Server-API-Version"), c.wantVersion);
    EXPECT_EQ(header(*h, "X-Ops-Authorization-1").size(), 60u);
    EXPECT_EQ(header(*h, "X-Ops-Authorization-6").size(), 44u);
    std::string canonical = "Method:" + c.method + "\nPath:" + c.canonPath +
                            "\nX-Ops-Content-Hash:" + header(*h, "X-Ops-Content-Hash") +
                            "\nX-Ops-Sign:version=1.3\nX-Ops-Timestamp:" + ts +
                            "\nX-Ops-UserId:pivotal\nX-Ops-Server-API-Version:" + c.wantVersion;
    expectVerifies(*h, canonical);
  }
}

TEST(SignHeaders, ContentHashOfKnownBodies) {
  EXPECT_EQ(ContentHash(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_EQ(ContentHash("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

TEST(SignHeaders, AuthorizationPieces) {
  struct {
    size_t len;
    std::vector<size_t> pieces;
  } cases[] = {{60, {60}}, {61, {60, 1}}, {120, {60, 60}}, {344, {60, 60, 60, 60, 60, 44}}};
  for (const auto& c : cases) {
    Headers h;
    std::string sig(c.len, 'A');
    sig[c.len - 1] = 'Z';
    AppendAuthorization(h, sig);
    ASSERT_EQ(h.size(), c.pieces.size()) << c.len;
    std::string joined;
    for (size_t i = 0; i < h.size(); ++i) {
      EXPECT_EQ(h[i].first, "X-Ops-Authorization-" + std::to_string(i + 1));
      EXPECT_EQ(h[i].second.size(), c.pieces[i]);
      joined += h[i].second;
    }
    EXPECT_EQ(joined, sig);
  }
}

TEST(SignHeaders, NoKeyFails) {
  auto h = SignHeaders(PrivateKey(), "GET", "/", "", "u", "2026-01-31T09:05:00Z", "");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message().rfind("signing: ", 0), 0u);
}

}  // namespace
}  // namespace zarn::api::signing
