#include "zarn-api/client.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "testing/closed_port.h"
#include "testing/test_ca.h"
#include "testing/zarn-server/server.h"
#include "zarn-api/neterr.h"

namespace zarn::api {
namespace {

using namespace std::chrono_literals;
using platform::errors::As;
using platform::errors::Is;
using zarn::testing::Fault;
using zarn::testing::Reply;
using zarn::testing::Request;
using zarn::testing::ZarnServer;
using Value = platform::json::Value;

const PrivateKey& aliceKey() {
  static PrivateKey k = *PrivateKey::Generate(2048);
  return k;
}

const PrivateKey& otherKey() {
  static PrivateKey k = *PrivateKey::Generate(2048);
  return k;
}

bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool endsWith(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { startServer({}); }

  void startServer(zarn::testing::ServerOptions opts) {
    auto s = ZarnServer::Start(std::move(opts));
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    server->AddOrg("acme");
    server->AddClient("acme", "alice", aliceKey().PublicKeyPEM());
    server->Route("GET", "/organizations/{org}/things/{name}", [](const Request& r, Reply& out) {
      out.SetJSON(200, Value{{"name", r.params.at("name")}, {"org", r.params.at("org")}, {"by", r.userID}});
    });
    server->Route("POST", "/organizations/{org}/things", [](const Request& r, Reply& out) {
      out.SetJSON(201, Value{{"got", r.JSON()}});
    });
    server->Route("PUT", "/organizations/{org}/things/{name}", [](const Request& r, Reply& out) {
      out.SetJSON(200, r.JSON());
    });
  }

  // A client whose back-off waits are recorded instead of slept.
  std::shared_ptr<Client> client(std::vector<Option> extra = {}, std::string base = "", std::string org = "acme",
                                 const PrivateKey* key = nullptr) {
    std::vector<Option> opts = {WithSleep([this](const Context& ctx, std::chrono::nanoseconds d) {
      std::lock_guard<std::mutex> lock(mu);
      sleeps.push_back(d);
      return !ctx.Done();
    })};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto c = NewClient(base.empty() ? server->URL() : base, org, "alice", key ? *key : aliceKey(), opts);
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }

  std::vector<std::chrono::nanoseconds> recordedSleeps() {
    std::lock_guard<std::mutex> lock(mu);
    return sleeps;
  }

  std::unique_ptr<ZarnServer> server;
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> sleeps;
};

TEST_F(ClientTest, SignedGetAndPostSucceed) {
  auto c = client();
  Context ctx;
  auto got = Do<Value>(ctx, *c, "GET", c->orgPath("/things/web?extra=1&x=%2F"));
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(got.value, (Value{{"name", "web"}, {"org", "acme"}, {"by", "alice"}}));
  ASSERT_TRUE(got.response);
  EXPECT_EQ(got.response->StatusCode, 200);

  auto posted = Do<Value>(ctx, *c, "POST", c->orgPath("things"), Value{{"name", "db"}, {"n", 2}});
  ASSERT_TRUE(posted.ok()) << posted.err.message();
  EXPECT_EQ(posted.response->StatusCode, 201);
  EXPECT_EQ(posted.value, (Value{{"got", {{"name", "db"}, {"n", 2}}}}));

  auto log = server->Requests();
  ASSERT_EQ(log.size(), 2u);
  auto header = [](const zarn::testing::RecordedRequest& r, std::string_view name) {
    Request q;
    q.headers = r.headers;
    return q.Header(name);
  };
  EXPECT_EQ(log[0].target, "/organizations/acme/things/web?extra=1&x=%2F");
  EXPECT_EQ(header(log[0], "Accept"), "application/json");
  EXPECT_EQ(header(log[0], "Content-Type"), "");
  EXPECT_EQ(header(log[0], "X-Hulo-Version"), "16.0.0");
  EXPECT_TRUE(startsWith(header(log[0], "User-Agent"), "zarn-api-"));
  EXPECT_EQ(header(log[0], "X-Ops-Server-API-Version"), "1");
  EXPECT_EQ(log[1].body, R"({"name":"db","n":2})");
  EXPECT_EQ(header(log[1], "Content-Type"), "application/json");
}

TEST_F(ClientTest, OneClientServesManyTasks) {
  auto c = client();
  std::atomic<int> good{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto r = Do<Value>(Context(), *c, "GET", c->orgPath("things/" + name));
        if (r.ok() && r.value["name"] == name) ++good;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(good.load(), 40);
}

TEST_F(ClientTest, RequestedAPIVersionIsSignedAndSent) {
  auto c = client();
  auto ctx = WithAPIVersion(Context(), "2");
  auto got = Do<Value>(ctx, *c, "PUT", c->orgPath("things/x"), Value{{"a", 1}});
  ASSERT_TRUE(got.ok()) << got.err.message();
  Request q;
  q.headers = server->Requests().back().headers;
  EXPECT_EQ(q.Header("X-Ops-Server-API-Version"), "2");
}

TEST_F(ClientTest, BadSignatureOrClockGets401WithHint) {
  struct Case {
    const char* name;
    const PrivateKey* key;
    std::chrono::minutes skew;
  } cases[] = {{"other key", &otherKey(), 0min}, {"clock 20 minutes behind", &aliceKey(), -20min}};
  for (const auto& tc : cases) {
    auto skew = tc.skew;
    auto c = client({WithClock([skew] { return std::chrono::system_clock::now() + skew; })}, "", "acme", tc.key);
    auto r = c->doRaw(Context(), "GET", c->orgPath("things/web"), std::nullopt);
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_TRUE(Is(r.err, ErrUnauthorized)) << tc.name;
    auto* er = As<ErrorResponse>(r.err);
    ASSERT_NE(er, nullptr) << tc.name;
    EXPECT_EQ(er->StatusCode, 401);
    EXPECT_TRUE(endsWith(r.err.message(), " (check the client key and that the local clock is in sync)"))
        << r.err.message();
    EXPECT_TRUE(startsWith(r.err.message(), "zarn: GET /organizations/acme/things/web: 401: "))
        << r.err.message();
  }
  EXPECT_EQ(server->Count("GET", "/organizations/acme/things/web"), 2);  // never retried
}

TEST_F(ClientTest, RetriesFollowMethodStatusAndRetryAfter) {
  const std::string path = "/organizations/acme/things/x";
  struct Case {
    const char* name;
    std::string method;
    std::vector<Fault> faults;
    int wantAttempts;
    std::vector<std::chrono::nanoseconds> wantSleeps;
    int wantStatus;  // final status
  } cases[] = {
      {"503 on PUT with Retry-After 30 waits the clamped 10 s", "PUT", {{.status = 503, .retryAfter = "30"}}, 2, {10s}, 200},
      {"503 on PUT with Retry-After 0 backs off exponentially",
       "PUT",
       {{.status = 503, .retryAfter = "0"}, {.status = 503, .retryAfter = "0"}},
       3,
       {100ms, 200ms},
       200},
      {"500 on POST is not retried", "POST", {{.status = 500}}, 1, {}, 500},
      {"500 on GET is tried three times", "GET", {{.status = 500}, {.status = 500}, {.status = 500}}, 3, {100ms, 200ms}, 500},
      {"404 on GET is not retried", "GET", {{.status = 404, .body = R"({"error":["no thing"]})"}}, 1, {}, 404},
      {"a dropped connection on GET is retried", "GET", {{.drop = true}}, 2, {100ms}, 200},
      {"a dropped connection on PUT is not", "PUT", {{.drop = true}}, 1, {}, 0},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sleeps.clear();
    server->ClearScripts();
    std::string target = tc.method == "POST" ? "/organizations/acme/things" : path;
    server->Script(tc.method, target, tc.faults);
    int before = server->Count(tc.method, target);
    auto c = client();
    std::optional<std::string_view> body;
    if (tc.method != "GET") body = "{}";
    auto r = c->doRaw(Context(), tc.method, target, body);
    EXPECT_EQ(server->Count(tc.method, target) - before, tc.wantAttempts);
    EXPECT_EQ(recordedSleeps(), tc.wantSleeps);
    EXPECT_EQ(r.response ? r.response->StatusCode : 0, tc.wantStatus);
    EXPECT_EQ(r.ok(), tc.wantStatus / 100 == 2) << r.err.message();
  }
}

TEST_F(ClientTest, CancelledBackOffReturnsTheLastReply) {
  server->Script("GET", "/organizations/acme/things/x", {{.status = 503}, {.status = 503}});
  auto [ctx, cancel] = WithCancel(Context());
  auto c = client({WithSleep([cancel = cancel](const Context& ctx, std::chrono::nanoseconds d) {
    cancel();
    return ctx.Wait(d);
  })});
  auto r = c->doRaw(ctx, "GET", "/organizations/acme/things/x", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(Is(r.err, ErrCanceled));
  ASSERT_NE(As<ErrorResponse>(r.err), nullptr);
  EXPECT_EQ(As<ErrorResponse>(r.err)->StatusCode, 503);
  EXPECT_EQ(server->Count("GET", "/organizations/acme/things/x"), 1);
}

TEST_F(ClientTest, ConnectionRefusedIsARetriedURLError) {
  zarn::testing::ClosedPort closed;
  std::string base = "http://127.0.0.1:" + std::to_string(closed.port());
  auto c = client({}, base);
  auto r = c->doRaw(Context(), "GET", "/organizations/acme/nodes", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.response);
  EXPECT_EQ(recordedSleeps(), (std::vector<std::chrono::nanoseconds>{100ms, 200ms}));
  ASSERT_NE(As<TransportError>(r.err), nullptr);
  auto* u = As<URLError>(r.err);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->URL, base + "/organizations/acme/nodes");
  auto* op = As<OpError>(r.err);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->Op, "dial");
  EXPECT_EQ(op->Err.message(), "connect: connection refused");
  EXPECT_EQ(r.err.message(), "zarn: GET /organizations/acme/nodes: Get \"" + base +
                                 "/organizations/acme/nodes\": dial tcp 127.0.0.1:" + std::to_string(closed.port()) +
                                 ": connect: connection refused");

  sleeps.clear();
  auto post = c->doRaw(Context(), "POST", "/organizations/acme/nodes", "{}");
  EXPECT_FALSE(post.ok());
  EXPECT_TRUE(recordedSleeps().empty());  // only 503 is retried for other methods
}

TEST_F(ClientTest, RedirectIsRefusedAndNamed) {
  struct Case {
    std::string location;
    std::string want;
  } cases[] = {
      {"/elsewhere", server->URL() + "/elsewhere"},
      {"https://other.example/organizations/acme", "https://other.example/organizations/acme"},
      {"", "no Location"},
  };
  for (const auto& tc : cases) {
    server->Script("GET", "/organizations/acme/nodes", {{.status = 302, .location = tc.location}});
    auto c = client();
    auto r = c->doRaw(Context(), "GET", "/organizations/acme/nodes", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.message(), "zarn: GET /organizations/acme/nodes: 302: the server redirected to " + tc.want +
                                   ", and signed requests do not follow redirects; check the server URL");
  }
  EXPECT_EQ(server->Count("GET", "/elsewhere"), 0);
  EXPECT_TRUE(recordedSleeps().empty());
}

TEST_F(ClientTest, ErrorBodiesAndSentinels) {
  struct Case {
    int status;
    std::string body;
    std::string contentType;
    std::string wantText;
    Error sentinel;
  } cases[] = {
      {400, R"({"error":["a","b"]})", "application/json", "zarn: POST /organizations/acme/things: 400: a; b", ErrBadRequest},
      {403, R"({"error":"not yours"})", "application/json", "zarn: POST /organizations/acme/things: 403: not yours", ErrForbidden},
      {404, "  gone away \n", "text/plain", "zarn: POST /organizations/acme/things: 404: gone away", ErrNotFound},
      {409, R"({"error":{"code":1}})", "application/json",
       R"(zarn: POST /organizations/acme/things: 409: {"error":{"code":1}})", ErrConflict},
      {500, "", "application/json", "zarn: POST /organizations/acme/things: 500: (no message)", Error()},
  };
  auto c = client();
  for (const auto& tc : cases) {
    server->Script("POST", "/organizations/acme/things", {{.status = tc.status, .body = tc.body, .contentType = tc.contentType}});
    auto r = Do<Value>(Context(), *c, "POST", c->orgPath("things"), Value::object());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.message(), tc.wantText);
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->StatusCode, tc.status);
    for (const Error& s : {ErrBadRequest, ErrUnauthorized, ErrForbidden, ErrNotFound, ErrConflict}) {
      EXPECT_EQ(Is(r.err, s), s == tc.sentinel) << tc.status << " " << s.message();
    }
  }
}

TEST_F(ClientTest, UndecodableReplyIsNotQuoted) {
  // A reply cut off inside a new private key: the error says what broke, not what was sent.
  server->Script("POST", "/organizations/acme/things",
                 {{.status = 201, .body = R"({"private_key":"-----BEGIN RSA PRIVATE KEY-----\nMIIEsecret)"}});
  auto c = client();
  auto r = Do<Value>(Context(), *c, "POST", c->orgPath("things"), Value::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.message().rfind("zarn: decode response: json: ", 0), 0u) << r.err.message();
  EXPECT_EQ(r.err.message().find("secret"), std::string::npos) << r.err.message();
  EXPECT_EQ(r.err.message().find("PRIVATE"), std::string::npos) << r.err.message();
}

TEST_F(ClientTest, DeeplyNestedReplyIsAnErrorNotACrash) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto c = client();
  server->Script("GET", "/organizations/acme/things/x", {{.status = 200, .body = deep}});
  auto r = Do<Value>(Context(), *c, "GET", c->orgPath("things/x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.message(), "zarn: decode response: json: nesting deeper than 512 levels at byte 512");
  // In an error reply the body then stands as the message.
  server->Script("GET", "/organizations/acme/things/x", {{.status = 400, .body = "{\"error\":" + deep + "}"}});
  r = Do<Value>(Context(), *c, "GET", c->orgPath("things/x"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.err, ErrBadRequest));
}

TEST_F(ClientTest, OrgNamesAreEscapedOnTheWire) {
  server->AddOrg("a/b c");
  server->AddClient("a/b c", "alice", aliceKey().PublicKeyPEM());
  auto c = client({}, "", "a/b c");
  EXPECT_EQ(c->orgPath("//things/web"), "/organizations/a%2Fb%20c/things/web");
  auto got = Do<Value>(Context(), *c, "GET", c->orgPath("things/web"));
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(got.value["org"], "a/b c");
  EXPECT_EQ(server->Requests().back().target, "/organizations/a%2Fb%20c/things/web");

  std::string url = FormatServerURL(server->URL() + "/", "a/b c");
  EXPECT_EQ(url, server->URL() + "/organizations/a%2Fb%20c");
  auto parsed = ParseServerURL(url);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, server->URL());
  EXPECT_EQ(parsed->second, "a/b c");
}

TEST(ServerURL, Parse) {
  struct Case {
    std::string in;
    std::string base, org, err;
  } cases[] = {
      {"https://zarn.example/organizations/acme", "https://zarn.example", "acme", ""},
      {"https://user:pw@zarn.example:8443/organizations/acme/?x=1#f", "https://zarn.example:8443", "acme", ""},
      {"https://zarn.example/organizations/a%20b", "https://zarn.example", "a b", ""},
      {"https://zarn.example/prefix/organizations/acme", "", "",
       R"(zarn: server URL "https://zarn.example/prefix/organizations/acme" must end with /organizations/<org>)"},
      {"https://zarn.example/organizations/", "", "",
       R"(zarn: server URL "https://zarn.example/organizations/" must end with /organizations/<org>)"},
      {"https://zarn.example", "", "", R"(zarn: server URL "https://zarn.example" must end with /organizations/<org>)"},
      {"zarn.example/organizations/acme", "", "", R"(zarn: invalid server URL "zarn.example/organizations/acme")"},
      {"https:///organizations/acme", "", "", R"(zarn: invalid server URL "https:///organizations/acme")"},
  };
  for (const auto& tc : cases) {
    auto r = ParseServerURL(tc.in);
    if (tc.err.empty()) {
      ASSERT_TRUE(r) << tc.in << ": " << r.error().message();
      EXPECT_EQ(r->first, tc.base);
      EXPECT_EQ(r->second, tc.org);
    } else {
      ASSERT_FALSE(r) << tc.in;
      EXPECT_EQ(r.error().message(), tc.err);
    }
  }
}

TEST(NewClient, RequiredInputs) {
  struct Case {
    std::string url, org, name;
    bool key;
    std::string err;
  } cases[] = {
      {"", "o", "n", true, "zarn: Config.ServerURL is required"},
      {"https://h", "", "n", true, "zarn: Config.Org is required"},
      {"https://h", "o", "", true, "zarn: Config.ClientName is required"},
      {"https://h", "o", "n", false, "zarn: Config.Key is required"},
      {"not a url", "o", "n", true, R"(zarn: invalid ServerURL "not a url")"},
      {"https://", "o", "n", true, R"(zarn: invalid ServerURL "https://")"},
  };
  for (const auto& tc : cases) {
    auto c = NewClient(tc.url, tc.org, tc.name, tc.key ? aliceKey() : PrivateKey());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), tc.err);
  }
}

TEST(RetryAfter, SecondsAndHTTPDates) {
  using std::chrono::system_clock;
  auto now = system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    int status;
    std::string header;
    std::chrono::nanoseconds want;
  } cases[] = {
      {503, "30", 10s},
      {503, " 3 ", 3s},
      {503, "0", 0s},
      {503, "-5", 0s},
      {503, "Sun, 06 Nov 1994 08:49:42 GMT", 5s},
      {503, "Sunday, 06-Nov-94 08:49:41 GMT", 4s},
      {503, "Sun Nov  6 08:49:39 1994", 2s},
      {503, "Sun, 06 Nov 1994 09:49:37 GMT", 10s},
      {503, "Sun, 06 Nov 1994 08:00:00 GMT", 0s},
      {503, "Sun, 6 Nov 1994 08:49:42 GMT", 0s},
      {503, "soon", 0s},
      {500, "5", 0s},
      {429, "5", 0s},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(retryAfter(tc.status, tc.header, now), tc.want) << tc.status << " " << tc.header;
  }
}

TEST(Time, TimestampsAndHTTPDatesAreUTC) {
  using std::chrono::system_clock;
  struct Case {
    std::time_t secs;
    std::string want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {784111777, "1994-11-06T08:49:37Z"},
      {951868799, "2000-02-29T23:59:59Z"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(FormatTimestamp(system_clock::from_time_t(tc.secs)), tc.want);
  }
  EXPECT_EQ(FormatTimestamp(system_clock::from_time_t(5) + std::chrono::milliseconds(999)), "1970-01-01T00:00:05Z");
  // 29 February of a common year is read as 1 March, a leap second as the next minute.
  auto march = system_clock::from_time_t(794047777);  // Wed, 01 Mar 1995 08:49:37 GMT
  EXPECT_EQ(retryAfter(503, "Wed, 29 Feb 1995 08:49:39 GMT", march), 2s);
  EXPECT_EQ(retryAfter(503, "Wed, 01 Mar 1995 08:49:60 GMT", march), 10s);
  EXPECT_EQ(retryAfter(503, "Wed, 01 Mar 1995 08:48:60 GMT", march), 0s);
}

TEST_F(ClientTest, ServerAPIVersionFromBodyAndHeader) {
  auto c = client();
  auto v = c->ServerAPIVersion(Context());
  ASSERT_TRUE(v.ok()) << v.err.message();
  EXPECT_EQ(v.value.Min, 0);
  EXPECT_EQ(v.value.Max, 2);
  EXPECT_EQ(v.value.Request, 1);
  EXPECT_EQ(v.value.Response, 1);
}

TEST(ResponseHeader, ServerAPIVersion) {
  struct Case {
    std::string header;
    bool usable;
    ServerAPIVersion want;
  } cases[] = {
      {R"({"min_version":"0","max_version":"2","request_version":"1","response_version":"1"})", true, {0, 2, 1, 1}},
      {R"({"min_version":1,"max_version":3})", true, {1, 3, 0, 0}},
      {R"({"min_version":"1"})", false, {}},
      {R"({"min_version":"x","max_version":"2"})", false, {}},
      {R"({"min_version":1.5,"max_version":2})", false, {}},
      {R"({"min_version":1,"max_version":2,"request_version":"v"})", false, {}},
      {"not json", false, {}},
  };
  for (const auto& tc : cases) {
    auto head = std::make_shared<HTTPResponse>();
    head->header.Add("X-Ops-Server-Api-Version", tc.header);
    Response r{head, 200};
    auto v = r.ServerAPIVersion();
    ASSERT_EQ(v.has_value(), tc.usable) << tc.header;
    if (v) {
      EXPECT_EQ(v->Min, tc.want.Min);
      EXPECT_EQ(v->Max, tc.want.Max);
      EXPECT_EQ(v->Request, tc.want.Request);
      EXPECT_EQ(v->Response, tc.want.Response);
    }
  }
}

TEST_F(ClientTest, SlowReplyHitsTheClientTimeoutAndIsNotRetried) {
  server->Script("GET", "/organizations/acme/things/x", {{.delay = 5s}});
  HTTPClient::Config cfg;
  cfg.timeout = 150ms;
  auto c = client({WithHTTPClient(HTTPClient(cfg))});
  auto r = c->doRaw(Context(), "GET", "/organizations/acme/things/x", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(As<TimeoutError>(r.err), nullptr) << r.err.message();
  EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded));
  EXPECT_TRUE(recordedSleeps().empty());
}

// ---- file store ----

TEST_F(ClientTest, TransfersUploadAndDownloadWithRetries) {
  auto c = client();
  std::string url = server->FileURL("abc123");
  std::string content(300 * 1024, 'z');
  content[0] = 'a';
  int builds = 0;
  auto put = c->doTransfer(
      Context(),
      [&]() -> Result<HTTPRequest> {
        ++builds;
        HTTPRequest req;
        req.method = "PUT";
        req.url = url;
        req.bodyReader = std::make_unique<platform::io::StringReader>(content);
        req.contentLength = static_cast<int64_t>(content.size());
        req.header.Set("Content-Type", "application/x-binary");
        return req;
      },
      [](const HTTPResponse&, platform::io::Reader&) -> Status { return {}; });
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(builds, 1);

  // A fresh client, so that the drop hits a new connection (a reused one that dies is
  // retried by the HTTP layer itself).
  c = client();
  server->Script("GET", "/filekeep/abc123", {{.drop = true}, {.status = 502}});
  std::string got;
  auto get = c->doTransfer(
      Context(),
      [&]() -> Result<HTTPRequest> {
        HTTPRequest req;
        req.url = url;
        return req;
      },
      [&](const HTTPResponse& head, platform::io::Reader& body) -> Status {
        EXPECT_EQ(head.statusCode, 200);
        got.clear();
        for (;;) {
          auto chunk = body.Read(4096);
          if (!chunk) return Fail(chunk.error());
          if (chunk->empty()) return {};
          got += *chunk;
        }
      });
  ASSERT_TRUE(get) << get.error().message();
  EXPECT_EQ(got, content);
  EXPECT_EQ(server->Count("GET", "/filekeep/abc123"), 3);
  EXPECT_EQ(recordedSleeps(), (std::vector<std::chrono::nanoseconds>{100ms, 200ms}));

  auto missing = c->doTransfer(
      Context(),
      [&]() -> Result<HTTPRequest> {
        HTTPRequest req;
        req.url = server->FileURL("nope");
        return req;
      },
      [](const HTTPResponse&, platform::io::Reader&) -> Status { return {}; });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().message(), "zarn: GET " + server->FileURL("nope") + ": 404: no file nope");
}

// ---- HTTPS ----

class TLSTest : public ClientTest {
 protected:
  void SetUp() override {}

  void startTLS(const std::vector<std::string>& names) {
    auto ca = zarn::testing::TestCA::New();
    ASSERT_TRUE(ca) << ca.error().message();
    auto leaf = ca->Issue(names);
    ASSERT_TRUE(leaf) << leaf.error().message();
    caPEM = ca->CertPEM();
    zarn::testing::ServerOptions o;
    o.tlsCertPEM = leaf->certPEM;
    o.tlsKeyPEM = leaf->keyPEM;
    startServer(o);
  }

  CertPool pool() {
    CertPool p;
    EXPECT_EQ(p.AppendCertsFromPEM(caPEM), 1);
    return p;
  }

  std::string caPEM;
};

TEST_F(TLSTest, TestCAThroughRootCAs) {
  startTLS({"127.0.0.1"});
  ASSERT_TRUE(startsWith(server->URL(), "https://"));

  auto trusted = client({WithRootCAs(pool())});
  auto ok = Do<Value>(Context(), *trusted, "GET", trusted->orgPath("things/web"));
  ASSERT_TRUE(ok.ok()) << ok.err.message();
  EXPECT_EQ(ok.value["by"], "alice");

  // The system roots plus the test CA trust it too.
  auto sys = CertPool::SystemCertPool();
  if (sys) {
    sys->AppendCertsFromPEM(caPEM);
    auto both = client({WithRootCAs(*sys)});
    EXPECT_TRUE(Do<Value>(Context(), *both, "GET", both->orgPath("things/web")).ok());
  }

  auto skip = client({WithSkipTLSVerify(true)});
  EXPECT_TRUE(Do<Value>(Context(), *skip, "GET", skip->orgPath("things/web")).ok());

  sleeps.clear();
  auto untrusted = client({WithRootCAs(std::nullopt)});
  auto bad = untrusted->doRaw(Context(), "GET", untrusted->orgPath("things/web"), std::nullopt);
  ASSERT_FALSE(bad.ok());
  auto* cv = As<CertificateVerificationError>(bad.err);
  ASSERT_NE(cv, nullptr) << bad.err.message();
  EXPECT_EQ(cv->kind, CertificateVerificationError::Kind::UnknownAuthority);
  ASSERT_NE(As<URLError>(bad.err), nullptr);
  EXPECT_TRUE(recordedSleeps().empty());  // permanent: not retried
  EXPECT_TRUE(isPermanentTLSError(bad.err));
}

TEST_F(TLSTest, WrongHostNameIsAPermanentHostnameError) {
  startTLS({"wrong.example"});
  auto c = client({WithRootCAs(pool())});
  auto r = c->doRaw(Context(), "GET", c->orgPath("things/web"), std::nullopt);
  ASSERT_FALSE(r.ok());
  auto* h = As<HostnameError>(r.err);
  ASSERT_NE(h, nullptr) << r.err.message();
  EXPECT_EQ(h->Host, "127.0.0.1");
  EXPECT_TRUE(recordedSleeps().empty());
}

TEST_F(ClientTest, HTTPSToAPlainServerIsNotRetried) {
  std::string base = server->URL();
  base.replace(0, 4, "https");
  auto c = client({}, base);
  auto r = c->doRaw(Context(), "GET", "/organizations/acme/things/web", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(As<RecordHeaderError>(r.err), nullptr) << r.err.message();
  EXPECT_TRUE(recordedSleeps().empty());
}

}  // namespace
}  // namespace zarn::api
