#include "zarn-api/key.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <thread>

#include "zarn-api/context.h"

namespace zarn::api {
namespace {

std::string pkcs8(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

TEST(ParseKey, FormsAndFailures) {
  auto rsa = *PrivateKey::Generate(1024);
  std::string pkcs1 = rsa.PrivateKeyPEM();
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  std::string ecPEM = pkcs8(ec);
  EVP_PKEY_free(ec);

  struct Case {
    const char* name;
    std::string pem;
    std::string err;  // empty: parses as RSA
  } cases[] = {
      {"PKCS#1", "junk before\n" + pkcs1, ""},
      {"PKCS#8", pkcs8(rsa.get()), ""},
      {"EC in PKCS#8", ecPEM, "zarn: key is *ecdsa.PrivateKey, want *rsa.PrivateKey"},
      {"no PEM", "just text", "zarn: no PEM block found in key data"},
      {"garbage block", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n", "zarn: parse private key: "},
  };
  for (const auto& c : cases) {
    auto k = ParseKey(c.pem);
    if (c.err.empty()) {
      ASSERT_TRUE(k) << c.name << ": " << k.error().message();
      EXPECT_EQ(k->Bits(), 1024) << c.name;
      EXPECT_EQ(k->PublicKeyPEM(), rsa.PublicKeyPEM()) << c.name;
    } else {
      ASSERT_FALSE(k) << c.name;
      EXPECT_EQ(k.error().message().rfind(c.err, 0), 0u) << c.name << ": " << k.error().message();
    }
  }
}

TEST(Context, CancelAndDeadlineEndWaitsAndReachChildren) {
  using namespace std::chrono_literals;
  auto [parent, cancel] = WithCancel(Context());
  auto child = WithAPIVersion(WithCancel(parent).first, "2");
  EXPECT_EQ(child.APIVersion(), "2");
  EXPECT_FALSE(child.Done());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(child.Wait(10s));  // woken by the parent's cancel, not the full wait
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
  EXPECT_EQ(child.Err(), ErrCanceled);

  auto [timed, stop] = WithTimeout(Context(), 10ms);
  EXPECT_FALSE(timed.Wait(10s));
  EXPECT_EQ(timed.Err(), ErrDeadlineExceeded);
  stop();
  EXPECT_TRUE(Context().Wait(1ms));
}

TEST(GenerateKeyPair, PEMFormsThatReadBack) {
  auto pair = GenerateKeyPair();
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(pair->PrivateKeyPEM.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(pair->PublicKeyPEM.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  auto key = ParseKey(pair->PrivateKeyPEM);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->Bits(), 2048);
  EXPECT_EQ(key->PublicKeyPEM(), pair->PublicKeyPEM);

  auto missing = LoadKeyFile("/nonexistent/zarn/key.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("zarn: read key file: ", 0), 0u) << missing.error().message();
}

}  // namespace
}  // namespace zarn::api
