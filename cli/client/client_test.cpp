#include "cli/client/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/fsutil/fsutil.h"
#include "testing/test_ca.h"
#include "testing/zarn-server/server.h"
#include "zarn-api/errors.h"
#include "zarn-api/neterr.h"

namespace fs = std::filesystem;
using namespace zarn::cli::client;
using zarn::Error;
using zarn::cli::config::Profile;
using zarn::platform::errors::As;
using zarn::platform::errors::Errorf;
using zarn::platform::errors::Is;
using zarn::platform::errors::Make;
using zarn::platform::errors::New;
namespace api = zarn::api;

namespace {

std::string pkcs8(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

const api::PrivateKey& testKey() {
  static api::PrivateKey k = *api::PrivateKey::Generate(2048);
  return k;
}

class ClientTest : public ::testing::Test {
 protected:
  fs::path home;
  std::string savedHome;

  void SetUp() override {
    char tmpl[] = "/tmp/zarn-client-XXXXXX";
    home = mkdtemp(tmpl);
    savedHome = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", savedHome.c_str(), 1);
    fs::remove_all(home);
  }
  std::string write(const std::string& name, const std::string& text) {
    fs::path p = home / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  Profile profile(const std::string& serverURL = "https://zarn.example.com") {
    Profile p;
    p.ServerURL = serverURL;
    p.Org = "acme";
    p.ClientName = "alice";
    p.KeyPath = "~/.zarn/alice.pem";
    write(".zarn/alice.pem", testKey().PrivateKeyPEM());
    return p;
  }
};

// ---- Explain ----

Error urlError(const std::string& url, Error cause) {
  // As the transport hands it back: wrapped in its transport marker and context.
  Error u = Make<api::URLError>("Get", url, cause);
  return Errorf("zarn: GET /x: {}", api::transportErr(u));
}

TEST(Explain, RewritesNetworkFailures) {
  const std::string trustAdvice =
      ". If the server uses an internal or self-signed CA, put that CA's certificate in ~/.zarn/trusted_certs, or "
      "point trusted_certs_dir in your profile at a directory that has it";
  auto unknownCA = Make<api::CertificateVerificationError>(api::CertificateVerificationError::Kind::UnknownAuthority,
                                                           "certificate signed by unknown authority");
  struct Case {
    std::string url;
    Error cause;
    std::string want;
  } cases[] = {
      {"https://zarn.example.com:8443/organizations/a/nodes",
       Make<api::OpError>("dial", "10.0.0.1:8443", New("connect: connection refused")),
       "we couldn't connect to zarn.example.com:8443 (connect: connection refused). Check that the server is running "
       "and that the server URL in your profile is right"},
      {"https://zarn.example.com/organizations/a/nodes",
       Make<api::OpError>("dial", "10.0.0.1:443", New("connect: connection refused")),
       "we couldn't connect to zarn.example.com (connect: connection refused). Check that the server is running and "
       "that the server URL in your profile is right"},
      {"https://nosuch.invalid/organizations/a", Make<api::DNSError>("nosuch.invalid", "no such host"),
       "we couldn't look up nosuch.invalid (no such host). Check the server URL in your profile"},
      {"https://10.1.1.1/organizations/a", Make<api::HostnameError>("10.1.1.1", ""),
       "we couldn't verify the TLS certificate of 10.1.1.1: tls: certificate is not valid for 10.1.1.1. Check that "
       "the server URL in your profile uses the name the certificate was issued for"},
      {"https://zarn.example.com/organizations/a", unknownCA,
       "we couldn't verify the TLS certificate of zarn.example.com (tls: failed to verify certificate: certificate "
       "signed by unknown authority)" + trustAdvice},
      {"https://vendry.example.com/api/v1/cookbooks/nginx", unknownCA,
       "we couldn't verify the TLS certificate of vendry.example.com (tls: failed to verify certificate: certificate "
       "signed by unknown authority). A Vendry's certificate has to be signed by a CA your system trusts"},
  };
  for (const auto& c : cases) {
    Error in = urlError(c.url, c.cause);
    Error out = Explain(in);
    EXPECT_EQ(out.message(), c.want);
    EXPECT_TRUE(Is(out, in)) << "the explained error still unwraps to the original";
    EXPECT_NE(As<api::URLError>(out), nullptr);
  }
}

TEST(Explain, LeavesOtherErrorsAlone) {
  Error plain = New("config: unknown profile \"x\"");
  Error reply = Make<api::ErrorResponse>("GET", "/nodes", 404, std::vector<std::string>{"no"});
  Error readFailure = urlError("https://h/x", Make<api::OpError>("read", "1.2.3.4:443", New("connection reset")));
  for (const Error& e : {plain, reply, readFailure}) EXPECT_TRUE(Explain(e) == e) << e.message();
  EXPECT_FALSE(Explain(Error()));
}

// ---- keys ----

TEST_F(ClientTest, KeyFiles) {
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(ec, nullptr);
  const std::string ecPEM = pkcs8(ec);
  EVP_PKEY_free(ec);

  auto pkcs1 = write("pkcs1.pem", testKey().PrivateKeyPEM());
  auto p8 = write("pkcs8.pem", pkcs8(testKey().get()));
  ASSERT_NE(testKey().PrivateKeyPEM().find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  for (const auto& path : {pkcs1, p8}) {
    auto k = LoadKeyFile(path);
    ASSERT_TRUE(k) << path << ": " << k.error().message();
    EXPECT_EQ(k->PublicKeyPEM(), testKey().PublicKeyPEM());
  }

  struct Case {
    std::string file, text, want;
  } cases[] = {
      {"ec.pem", ecPEM, "zarn: key is *ecdsa.PrivateKey, want *rsa.PrivateKey"},
      {"none.pem", "just some text\n", "zarn: no PEM block found in key data"},
      {"junk.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "zarn: parse private key: "},
  };
  for (const auto& c : cases) {
    auto k = LoadKeyFile(write(c.file, c.text));
    ASSERT_FALSE(k) << c.file;
    EXPECT_EQ(k.error().message().rfind(c.want, 0), 0u) << k.error().message();
  }

  auto missing = LoadKeyFile((home / "nope.pem").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "zarn: read key file: open " + (home / "nope.pem").string() +
                                           ": no such file or directory");
  EXPECT_TRUE(Is(missing.error(), zarn::platform::fsutil::ErrNotExist));
}

// ---- trusted certificates ----

TEST_F(ClientTest, TrustedCertificateDirectory) {
  auto ca = zarn::testing::TestCA::New();
  ASSERT_TRUE(ca);
  write("certs/good.pem", ca->CertPEM());
  write("certs/notes.txt", ca->CertPEM());
  write("certs/empty.crt", "");
  write("certs/UPPER.CRT", "not a certificate");
  fs::create_directories(home / "certs" / "nested.crt");
  auto tc = LoadTrustedCerts((home / "certs").string());
  ASSERT_TRUE(tc) << tc.error().message();
  EXPECT_EQ(tc->Loaded, std::vector<std::string>{"good.pem"});
  EXPECT_EQ(tc->Skipped, (std::vector<std::string>{"UPPER.CRT", "empty.crt"}));
  EXPECT_EQ(tc->Pool.Certificates().size(), 1u);

  const std::string missing = (home / "nope").string();
  EXPECT_EQ(LoadTrustedCerts(missing).error().message(),
            "we couldn't find the trusted_certs_dir " + missing +
                " set in your profile. Create it and put your CA certificates (*.crt or *.pem) in it, or remove "
                "trusted_certs_dir to trust only the system certificates.");
  const std::string file = write("file", "x");
  EXPECT_EQ(LoadTrustedCerts(file).error().message(),
            "trusted_certs_dir " + file +
                " is a file, not a directory. Point it at the directory that holds your CA certificates (*.crt or "
                "*.pem).");

  Profile p = profile();
  EXPECT_FALSE(TrustedCertsFor(p)->has_value());
  fs::create_directories(home / ".zarn" / "trusted_certs");
  auto empty = TrustedCertsFor(p);
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->Loaded.empty());
  p.TrustedCertsDir = "~/nope";
  EXPECT_EQ(TrustedCertsFor(p).error().message(), LoadTrustedCerts(missing).error().message());
}

// ---- New ----

TEST_F(ClientTest, NewReportsProfileAndKeyFailures) {
  Profile noURL = profile("");
  auto r = New(noURL);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == zarn::cli::config::ErrMissingServerURL);

  Profile noKey = profile();
  noKey.KeyPath = "~/.zarn/missing.pem";
  r = New(noKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "client: zarn: read key file: open " + (home / ".zarn/missing.pem").string() +
                                     ": no such file or directory");
  EXPECT_TRUE(Is(r.error(), zarn::platform::fsutil::ErrNotExist));

  auto ok = New(profile());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)->ClientName(), "alice");
  EXPECT_EQ((*ok)->Org(), "acme");
}

TEST_F(ClientTest, VerifyNoneWarnsOncePerClientUnlessSilenced) {
  Profile p = profile();
  p.SSLVerifyMode = ":verify_none";
  const std::string warning =
      "Warning: TLS certificate verification is disabled (ssl_verify_mode = :verify_none); the connection to "
      "https://zarn.example.com is not authenticated and is vulnerable to interception.\n";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(New(p));
  ASSERT_TRUE(New(p));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning + warning);

  ::testing::internal::CaptureStderr();
  auto restore = SilenceTLSWarning();
  ASSERT_TRUE(New(p));
  restore();
  p.SSLVerifyMode = ":verify_peer";
  ASSERT_TRUE(New(p));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ClientTest, PlainHTTPToAnotherHostWarnsOncePerClient) {
  struct Case {
    std::string url;
    bool warns;
  } cases[] = {
      {"http://zarn.example.com/organizations/acme", true},
      {"HTTP://10.0.0.5:8080/organizations/acme", true},
      {"http://127.0.0.1.example.com/organizations/acme", true},
      {"http://[::2]/organizations/acme", true},
      {"http://127.0.0.1:8889/organizations/acme", false},
      {"http://127.1.2.3/organizations/acme", false},
      {"http://localhost:8889/organizations/acme", false},
      {"http://[::1]:8889/organizations/acme", false},
      {"http://[0:0:0:0:0:0:0:1]/organizations/acme", false},
      {"https://zarn.example.com/organizations/acme", false},
  };
  for (const auto& c : cases) {
    Profile p = profile();
    p.ServerURL = c.url;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(New(p)) << c.url;
    std::string err = ::testing::internal::GetCapturedStderr();
    if (!c.warns) {
      EXPECT_EQ(err, "") << c.url;
      continue;
    }
    EXPECT_EQ(err, "Warning: the server URL " + c.url +
                       " uses plain http; requests and replies, including private keys the server makes, travel "
                       "unencrypted, and anyone who sees a signed request can replay it for up to 15 minutes. Use an "
                       "https URL.\n");
  }
}

// ---- against a real TLS server on loopback ----

class TLSTest : public ClientTest {
 protected:
  std::optional<zarn::testing::TestCA> ca;
  std::unique_ptr<zarn::testing::ZarnServer> server;

  void start(const std::vector<std::string>& names) {
    auto c = zarn::testing::TestCA::New();
    ASSERT_TRUE(c);
    ca = *c;
    auto ck = ca->Issue(names);
    ASSERT_TRUE(ck);
    zarn::testing::ServerOptions o;
    o.tlsCertPEM = ck->certPEM;
    o.tlsKeyPEM = ck->keyPEM;
    auto s = zarn::testing::ZarnServer::Start(o);
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    server->AddOrg("acme");
    server->AddClient("acme", "alice", testKey().PublicKeyPEM());
  }
  Error call(const Profile& p) {
    auto c = New(p);
    if (!c) return c.error();
    return (*c)->ServerAPIVersion(api::Context::Background()).err;
  }
};

TEST_F(TLSTest, RefusedConnectionNamesHostPortAndReason) {
  // Bound but never listening: connections are refused and nothing else can take the port.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  const std::string port = std::to_string(ntohs(a.sin_port));
  Error err = call(profile("http://127.0.0.1:" + port));
  close(fd);
  EXPECT_EQ(Explain(err).message(),
            "we couldn't connect to 127.0.0.1:" + port +
                " (connect: connection refused). Check that the server is running and that the server URL in your "
                "profile is right");
}

TEST_F(TLSTest, UnknownCAGetsTrustAdviceAndTrustedCertsFixIt) {
  start({"127.0.0.1"});
  Profile p = profile(server->URL());
  Error err = call(p);
  ASSERT_TRUE(err);
  const std::string host = "127.0.0.1:" + std::to_string(server->Port());
  EXPECT_EQ(Explain(err).message().rfind("we couldn't verify the TLS certificate of " + host + " (", 0), 0u)
      << Explain(err).message();
  EXPECT_NE(Explain(err).message().find("put that CA's certificate in ~/.zarn/trusted_certs"), std::string::npos);

  write(".zarn/trusted_certs/corp.pem", ca->CertPEM());
  err = call(p);
  EXPECT_FALSE(err) << err.message();
}

TEST_F(TLSTest, HostNameMismatchHasItsOwnMessage) {
  start({"zarn.internal.example"});
  write(".zarn/trusted_certs/corp.crt", ca->CertPEM());
  Error err = call(profile(server->URL()));
  ASSERT_TRUE(err);
  const std::string host = "127.0.0.1:" + std::to_string(server->Port());
  EXPECT_EQ(Explain(err).message().rfind("we couldn't verify the TLS certificate of " + host + ": ", 0), 0u)
      << Explain(err).message();
  EXPECT_NE(Explain(err).message().find("uses the name the certificate was issued for"), std::string::npos);
}

}  // namespace
