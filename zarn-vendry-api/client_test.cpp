#include "zarn-vendry-api/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "zarn-api/neterr.h"

namespace zarn::vendry_api {
namespace {

using namespace std::chrono_literals;
using platform::errors::As;
using platform::errors::Is;

struct Seen {
  std::string method;
  std::string target;
  httplib::Headers headers;
  std::string body;
  httplib::MultipartFormDataMap files;  // a form body, as the server's parser reads it
  bool has(const std::string& h) const { return headers.count(h) > 0; }
  std::string header(const std::string& h) const {
    auto it = headers.find(h);
    return it == headers.end() ? "" : it->second;
  }
};

// A scripted stand-in for the site: every request is recorded and answered by `answer`.
class Stub {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit Stub(Answer a) : answer_(std::move(a)) {
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> l(mu_);
        seen_.push_back({req.method, req.target, req.headers, req.body, req.files});
      }
      answer_(req, res);
    };
    srv_.Get(".*", h);
    srv_.Post(".*", h);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Stub() {
    srv_.stop();
    th_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  Answer answer_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

void json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

std::shared_ptr<Client> client(const std::string& url, std::vector<Option> opts = {}, std::string user = "",
                               PrivateKey key = {}) {
  auto c = NewClient(url, user, std::move(key), opts);
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : nullptr;
}

const PrivateKey& aliceKey() {
  static PrivateKey k = *PrivateKey::Generate(2048);
  return k;
}

std::string sha1b64(std::string_view s) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return api::signing::Base64(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

// The text the site recovers from a version 1.1 signature with the user's public key.
std::string recoverSigned(const Seen& r, const PrivateKey& key) {
  std::string b64;
  for (int i = 1; r.has("X-Ops-Authorization-" + std::to_string(i)); ++i) {
    b64 += r.header("X-Ops-Authorization-" + std::to_string(i));
  }
  std::string sig(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(sig.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  while (!b64.empty() && b64.back() == '=') {
    b64.pop_back();
    --n;
  }
  sig.resize(static_cast<size_t>(n));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  EVP_PKEY_verify_recover_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  std::string out(512, '\0');
  size_t len = out.size();
  int ok = EVP_PKEY_verify_recover(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                   reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
  EVP_PKEY_CTX_free(ctx);
  if (ok <= 0) return "";
  out.resize(len);
  return out;
}

TEST(NewClient, BaseURLs) {
  struct Case {
    std::string url;
    std::string want;  // the base, or the error text
    bool ok;
  } cases[] = {
      {"", DefaultBaseURL, true},
      {"https://site.example.com//", "https://site.example.com", true},
      {"http://127.0.0.1:8080/mirror/", "http://127.0.0.1:8080/mirror", true},
      {"https://site.example.com/?x=1", "vendry: BaseURL \"https://site.example.com/?x=1\" must not carry a query or fragment", false},
      {"https://site.example.com#top", "vendry: BaseURL \"https://site.example.com#top\" must not carry a query or fragment", false},
      {"ftp://site.example.com", "vendry: BaseURL \"ftp://site.example.com\" has scheme \"ftp\", want http or https", false},
      {"site.example.com", "vendry: invalid BaseURL \"site.example.com\"", false},
      {"https://bad host", "vendry: invalid BaseURL \"https://bad host\"", false},
  };
  for (const auto& c : cases) {
    auto r = NewClient(c.url);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.url;
    EXPECT_EQ(r ? (*r)->BaseURL() : r.error().message(), c.want);
  }
}

TEST(Endpoints, PathsAndQueries) {
  Stub site([](const httplib::Request&, httplib::Response& res) { json(res, 200, "{}"); });
  auto c = client(site.URL());
  Context ctx;
  ASSERT_TRUE(c->Cookbooks.List(ctx));
  ASSERT_TRUE(c->Cookbooks.List(ctx, {100, 100, "recently_added", "ann lee"}));
  ASSERT_TRUE(c->Cookbooks.Get(ctx, "my cb"));
  ASSERT_TRUE(c->Cookbooks.GetVersion(ctx, "nginx", "1.2.3"));
  ASSERT_TRUE(c->Search.Cookbooks(ctx, "web server"));
  ASSERT_TRUE(c->Search.Cookbooks(ctx, "x", 0, 1));
  ASSERT_TRUE(c->Universe.Get(ctx));
  ASSERT_TRUE(c->Health.Status(ctx));
  auto dl = c->Cookbooks.Download(ctx, "..", "2.0.0");
  ASSERT_TRUE(dl);
  dl->reset();

  std::vector<std::string> want = {
      "/api/v1/cookbooks",
      "/api/v1/cookbooks?items=100&order=recently_added&start=100&user=ann+lee",
      "/api/v1/cookbooks/my%20cb",
      "/api/v1/cookbooks/nginx/versions/1_2_3",
      "/api/v1/search?q=web+server",
      "/api/v1/search?items=1&q=x",
      "/universe",
      "/api/v1/health",
      "/api/v1/cookbooks/%2E%2E/versions/2_0_0/download",
  };
  auto seen = site.seen();
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].target, want[i]);
    EXPECT_EQ(seen[i].header("User-Agent"), "zarn-vendry-api/1");
    EXPECT_FALSE(seen[i].has("X-Ops-Sign")) << "reads are anonymous";
  }
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_FALSE(seen.back().has("Accept")) << "a download sends only its user agent";
}

TEST(Endpoints, EmptyArgumentsFailBeforeAnyRequest) {
  Stub site([](const httplib::Request&, httplib::Response& res) { json(res, 200, "{}"); });
  auto c = client(site.URL());
  Context ctx;
  auto name = c->Cookbooks.Get(ctx, "  ");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message(), "vendry: cookbook name must not be empty: vendry: invalid argument");
  EXPECT_TRUE(Is(name.error(), ErrInvalidArgument));
  auto version = c->Cookbooks.GetVersion(ctx, "nginx", "\t");
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message(), "vendry: version must not be empty: vendry: invalid argument");
  EXPECT_FALSE(c->Cookbooks.Download(ctx, "", "1.0.0"));
  EXPECT_TRUE(site.seen().empty());
}

TEST(Records, CookbookAndVersionDecode) {
  Stub site([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/v1/cookbooks/nginx") {
      json(res, 200, R"({"name":"nginx","maintainer":"ann","category":"Web","average_rating":null,
        "created_at":"2024-02-29T10:00:00.500Z","updated_at":"2025-01-02T23:30:00-05:00",
        "deprecated":true,"versions":["https://s/api/v1/cookbooks/nginx/versions/1_0_0"],
        "metrics":{"downloads":{"total":12345,"versions":{"1.0.0":45}},"followers":3},"extra":1})");
    } else {
      json(res, 200, R"({"version":"1.0.0","tarball_file_size":5000000000,"average_rating":4.5,
        "published_at":"2024-01-01T00:00:00+00:00","dependencies":{"apt":">= 1.0"},
        "quality_metrics":[{"name":"lint","failed":true,"feedback":"no"}]})");
    }
  });
  auto c = client(site.URL());
  auto cb = c->Cookbooks.Get(Context(), "nginx");
  ASSERT_TRUE(cb) << cb.error().message();
  EXPECT_EQ(cb->Maintainer, "ann");
  EXPECT_FALSE(cb->AverageRating);
  EXPECT_TRUE(cb->Deprecated);
  EXPECT_EQ(cb->Metrics.Downloads.Total, 12345);
  EXPECT_EQ(cb->Metrics.Downloads.Versions.at("1.0.0"), 45);
  EXPECT_EQ(cb->CreatedAt.String(), "2024-02-29T10:00:00.5Z");
  EXPECT_EQ(cb->UpdatedAt.Date(), "2025-01-02") << "the date in the site's own offset";
  EXPECT_EQ(platform::json::ToJSON(*cb)["created_at"], "2024-02-29T10:00:00.5Z");

  auto v = c->Cookbooks.GetVersion(Context(), "nginx", "1.0.0");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->TarballFileSize, 5000000000LL);
  EXPECT_EQ(v->AverageRating.value_or(0), 4.5);
  EXPECT_EQ(v->PublishedAt.String(), "2024-01-01T00:00:00Z");
  EXPECT_EQ(v->Dependencies.at("apt"), ">= 1.0");
  ASSERT_EQ(v->QualityMetrics.size(), 1u);
  EXPECT_TRUE(v->QualityMetrics[0].Failed);
  EXPECT_EQ(platform::json::ToJSON(Cookbook{})["created_at"], "0001-01-01T00:00:00Z");
}

TEST(Records, BadTimestampsAndBodiesAreDecodeErrors) {
  Stub site([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/universe") return json(res, 200, "{not json");
    json(res, 200, R"({"created_at":"2024-02-30T10:00:00Z"})");
  });
  auto c = client(site.URL());
  auto cb = c->Cookbooks.Get(Context(), "x");
  ASSERT_FALSE(cb);
  EXPECT_EQ(cb.error().message().rfind("vendry: decode response: ", 0), 0u) << cb.error().message();
  auto u = c->Universe.Get(Context());
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message().rfind("vendry: decode response: ", 0), 0u) << u.error().message();
  for (const char* bad : {"2024-01-01", "2024-01-01T25:00:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00+0100"}) {
    EXPECT_FALSE(Timestamp::Parse(bad)) << bad;
  }
}

TEST(Records, TimestampInstantHonoursTheOffset) {
  using std::chrono::seconds;
  auto at = [](const char* text) {
    auto t = Timestamp::Parse(text);
    EXPECT_TRUE(t) << text;
    return std::chrono::duration_cast<seconds>(t->Time().time_since_epoch()).count();
  };
  EXPECT_EQ(at("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(at("2024-02-29T12:30:15Z"), 1709209815);
  EXPECT_EQ(at("2024-02-29T14:30:15.75+02:00"), 1709209815);
  EXPECT_EQ(at("2024-02-29T07:00:15-05:30"), 1709209815);
  EXPECT_EQ(Timestamp().Time(), std::chrono::system_clock::time_point{});
}

TEST(Errors, BodiesCodesAndSentinels) {
  Stub site([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/v1/cookbooks/gone") {
      json(res, 404, R"({"error_messages":["Resource does not exist."],"error_code":"NOT_FOUND"})");
    } else if (req.path == "/api/v1/cookbooks/proxy") {
      res.status = 404;
      res.set_content("\n<html><body>Not Found</body></html>\n", "text/html");
    } else if (req.path == "/api/v1/cookbooks/coded") {
      json(res, 400, R"({"error_messages":["a","b"],"error_code":"FORBIDDEN"})");
    } else if (req.path == "/api/v1/cookbooks/empty") {
      res.status = 409;
    } else {
      json(res, 401, R"({"error_messages":["who are you"]})");
    }
  });
  auto c = client(site.URL());
  struct Case {
    std::string name;
    std::string text;
    Error sentinel;
  } cases[] = {
      {"gone", "vendry: GET /api/v1/cookbooks/gone: 404 NOT_FOUND: Resource does not exist.", ErrNotFound},
      {"proxy", "vendry: GET /api/v1/cookbooks/proxy: 404: <html><body>Not Found</body></html>", ErrNotFound},
      {"coded", "vendry: GET /api/v1/cookbooks/coded: 400 FORBIDDEN: a; b", ErrForbidden},
      {"empty", "vendry: GET /api/v1/cookbooks/empty: 409: (no message)", Error()},
      {"other", "vendry: GET /api/v1/cookbooks/other: 401: who are you", ErrUnauthorized},
  };
  for (const auto& tc : cases) {
    auto r = c->Cookbooks.Get(Context(), tc.name);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().message(), tc.text);
    auto* resp = As<ErrorResponse>(r.error());
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->Path, "/api/v1/cookbooks/" + tc.name);
    EXPECT_EQ(platform::errors::Unwrap(r.error()), tc.sentinel) << tc.name;
  }
}

TEST(Retries, OnlyGETsAreRetriedOn5xxAndNetworkFailures) {
  std::atomic<int> drops{0};
  Stub site([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/v1/cookbooks/flaky" && drops++ < 2) {
      // Cut the connection without an answer.
      int fd = -1;
      for (int i = 3; i < 1024 && fd < 0; ++i) {
        sockaddr_storage a{};
        socklen_t l = sizeof a;
        if (getpeername(i, reinterpret_cast<sockaddr*>(&a), &l) == 0 &&
            ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port) == req.remote_port) {
          fd = i;
        }
      }
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
      return;
    }
    if (req.path == "/api/v1/cookbooks/flaky") return json(res, 200, R"({"name":"flaky"})");
    if (req.path == "/api/v1/cookbooks/missing") return json(res, 404, "{}");
    json(res, 502, R"({"error_messages":["bad gateway"]})");
  });
  auto c = client(site.URL(), {}, "alice", aliceKey());
  auto count = [&](const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& s : site.seen()) n += s.method == method && s.target == path;
    return n;
  };

  auto bad = c->Cookbooks.Get(Context(), "nginx");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "vendry: GET /api/v1/cookbooks/nginx: 502: bad gateway");
  EXPECT_EQ(count("GET", "/api/v1/cookbooks/nginx"), 3);

  platform::io::StringReader tgz("tarball");
  auto shared = c->Cookbooks.Share(Context(), "nginx", "Web", tgz);
  ASSERT_FALSE(shared);
  EXPECT_EQ(count("POST", "/api/v1/cookbooks"), 1);

  EXPECT_FALSE(c->Cookbooks.Get(Context(), "missing"));
  EXPECT_EQ(count("GET", "/api/v1/cookbooks/missing"), 1);

  auto flaky = c->Cookbooks.Get(Context(), "flaky");
  ASSERT_TRUE(flaky) << flaky.error().message();
  EXPECT_EQ(flaky->Name, "flaky");
  EXPECT_EQ(count("GET", "/api/v1/cookbooks/flaky"), 3);

  auto once = client(site.URL(), {WithMaxRetries(0)});
  EXPECT_FALSE(once->Universe.Get(Context()));
  EXPECT_EQ(count("GET", "/universe"), 1);

  EXPECT_FALSE(c->Cookbooks.Download(Context(), "nginx", "1.0.0"));
  EXPECT_EQ(count("GET", "/api/v1/cookbooks/nginx/versions/1_0_0/download"), 1) << "downloads are not retried";
}

TEST(Retries, ACancelledCallIsNotRetried) {
  Stub site([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(300ms);
    json(res, 200, "{}");
  });
  auto c = client(site.URL());
  auto [ctx, cancel] = api::WithTimeout(Context(), 50ms);
  auto r = c->Universe.Get(ctx);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), api::ErrDeadlineExceeded)) << r.error().message();
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(site.seen().size(), 1u);
}

TEST(Share, SignedMultipartWithTheTarballsHash) {
  Stub site([](const httplib::Request&, httplib::Response& res) {
    json(res, 201, R"({"name":"mycb","category":"Other"})");
  });
  auto now = std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01T00:00:00Z
  auto c = client(site.URL() + "/", {WithClock([now] { return now; })}, "alice", aliceKey());
  std::string tarball("\x1f\x8b binary \0 bytes", 17);
  platform::io::StringReader in(tarball);
  auto r = c->Cookbooks.Share(Context(), "mycb", "", in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->statusCode, 201);
  EXPECT_EQ(r->cookbook.Name, "mycb");

  auto seen = site.seen();
  ASSERT_EQ(seen.size(), 1u);
  const Seen& req = seen[0];
  EXPECT_EQ(req.header("X-Ops-Sign"), "algorithm=sha1;version=1.1;");
  EXPECT_EQ(req.header("X-Ops-UserId"), "alice");
  EXPECT_EQ(req.header("X-Ops-Timestamp"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(req.header("X-Ops-Content-Hash"), sha1b64(tarball)) << "the hash covers the tarball only";
  std::string canonical = "Method:POST\nHashed Path:" + sha1b64("/api/v1/cookbooks") +
                          "\nX-Ops-Content-Hash:" + sha1b64(tarball) +
                          "\nX-Ops-Timestamp:2026-01-01T00:00:00Z\nX-Ops-UserId:" + sha1b64("alice");
  EXPECT_EQ(recoverSigned(req, aliceKey()), canonical);

  std::string ct = req.header("Content-Type");
  ASSERT_EQ(ct.rfind("multipart/form-data; boundary=", 0), 0u) << ct;
  ASSERT_EQ(req.files.size(), 2u);
  const auto& meta = req.files.find("cookbook")->second;
  EXPECT_EQ(meta.content, R"({"category":""})");
  EXPECT_EQ(meta.filename, "");
  const auto& file = req.files.find("tarball")->second;
  EXPECT_EQ(file.filename, "mycb.tgz");
  EXPECT_EQ(file.content, tarball);
}

TEST(Share, NeedsAUserAndAKey) {
  Stub site([](const httplib::Request&, httplib::Response& res) { json(res, 201, "{}"); });
  Context ctx;
  for (auto c : {client(site.URL()), client(site.URL(), {}, "alice"), client(site.URL(), {}, "", aliceKey())}) {
    platform::io::StringReader in("x");
    auto r = c->Cookbooks.Share(ctx, "mycb", "Web", in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrWriteNeedsAuth);
  }
  EXPECT_TRUE(site.seen().empty());
}

TEST(Redirects, SignedRequestsDropTheirSignatureOnTheWayToAnotherHost) {
  Stub other([](const httplib::Request&, httplib::Response& res) { json(res, 201, R"({"name":"moved"})"); });
  std::string otherURL = other.URL();
  Stub site([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/v1/cookbooks") {
      res.status = 307;
      res.set_header("Location", "/api/v1/here");
    } else if (req.path == "/api/v1/here") {
      res.status = 308;
      res.set_header("Location", otherURL + "/api/v1/there");
    } else {
      res.status = 302;
      res.set_header("Location", req.path + "x");  // a loop
    }
  });
  auto c = client(site.URL(), {}, "alice", aliceKey());
  platform::io::StringReader in("tarball");
  auto r = c->Cookbooks.Share(Context(), "mycb", "Web", in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->cookbook.Name, "moved");

  auto here = site.seen();
  ASSERT_EQ(here.size(), 2u);
  EXPECT_TRUE(here[1].has("X-Ops-Sign")) << "the same host keeps the signature";
  EXPECT_EQ(here[1].method, "POST");
  auto there = other.seen();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].method, "POST");
  EXPECT_EQ(there[0].target, "/api/v1/there");
  ASSERT_EQ(there[0].files.count("tarball"), 1u) << "a 307/308 repeats the body";
  EXPECT_EQ(there[0].files.find("tarball")->second.content, "tarball");
  for (const auto& [k, v] : there[0].headers) {
    EXPECT_NE(k.rfind("X-Ops-", 0), 0u) << k << " reached another host";
  }
  EXPECT_EQ(there[0].header("User-Agent"), "zarn-vendry-api/1");
}

TEST(Redirects, TenAtMostUnlessTheCallerDecides) {
  Stub site([](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", req.path + "x");
  });
  Client::Call call;
  call.method = "POST";
  call.path = "/loop";
  call.body = "{}";
  call.sign = true;

  auto c = client(site.URL(), {}, "alice", aliceKey());
  auto r = c->doRaw(Context(), call);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("vendry: stopped after 10 redirects"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().rfind("vendry: POST /loop: ", 0), 0u) << r.error().message();
  EXPECT_EQ(site.seen().size(), 10u);
  EXPECT_EQ(site.seen()[1].method, "GET") << "a 302 turns a POST into a GET";

  int asked = 0;
  auto own = client(site.URL(),
                    {WithRedirectPolicy([&](const api::HTTPRequest&, int via) -> Status {
                      ++asked;
                      if (via >= 3) return Fail(platform::errors::New("enough"));
                      return {};
                    })},
                    "alice", aliceKey());
  auto r2 = own->doRaw(Context(), call);
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().message().find("enough"), std::string::npos);
  EXPECT_EQ(asked, 3);
}

TEST(Download, StreamsTheBodyAndBoundsOnlyTheWaitForHeaders) {
  std::string big(3 << 20, 'z');
  Stub site([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.find("/slow/") != std::string::npos) std::this_thread::sleep_for(800ms);
    if (req.path.find("/missing/") != std::string::npos) {
      return json(res, 404, R"({"error_messages":["no such version"],"error_code":"NOT_FOUND"})");
    }
    res.set_content(big, "application/x-gzip");
  });
  HTTPClient::Config quick;
  quick.timeout = 300ms;
  auto c = client(site.URL(), {WithHTTPClient(HTTPClient(quick))});
  auto s = c->Cookbooks.Download(Context(), "big", "1.0.0");
  ASSERT_TRUE(s) << s.error().message();
  auto all = (*s)->ReadAll();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), big.size());

  auto missing = c->Cookbooks.Download(Context(), "missing", "1.0.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "vendry: GET /api/v1/cookbooks/missing/versions/1_0_0/download: 404 NOT_FOUND: no such version");
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));

  auto slow = c->Cookbooks.Download(Context(), "slow", "1.0.0");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(As<api::TimeoutError>(slow.error())) << slow.error().message();
  EXPECT_EQ(slow.error().message().rfind("vendry: GET /api/v1/cookbooks/slow/versions/1_0_0/download: ", 0), 0u);
}

TEST(Keys, ParseKeyNamesItsPackage) {
  auto k = ParseKey(aliceKey().PrivateKeyPEM());
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Bits(), 2048);
  auto none = ParseKey("no key here");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "vendry: no PEM block found in key data");
  EXPECT_EQ(ParseKey("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n").error().message().rfind(
                "vendry: parse private key: ", 0),
            0u);
  auto missing = LoadKeyFile("/nonexistent/key.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("vendry: read key file: ", 0), 0u);
}

}  // namespace
}  // namespace zarn::vendry_api
