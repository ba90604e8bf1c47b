/*
 * Drives a started ZarnServer from outside: one test asks the system for the listen backlog of its
 * port, the other posts to a signed route and checks which requests are refused and why. The
 * request helpers work together: now() gives the timestamp and sign() turns it into headers, using
 * the key pair that the test also registers for its client. Each refused case departs from the
 * good request in one respect, so its error points to one check.
 */
#include "testing/zarn-server/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "zarn-api/internal/signing/signing.h"

namespace zarn::testing {
namespace {

using api::signing::PrivateKey;

// The pair is generated on the first call and then kept, because the public half given to
// AddClient must match the private half that sign() uses.
const PrivateKey& key() {
  static PrivateKey k = *PrivateKey::Generate(2048);
  return k;
}

// The skew is added before formatting, so minus 16 minutes lands just outside the 15 minutes the
// server accepts. The trailing Z means UTC, hence gmtime_r.
std::string now(std::chrono::minutes skew = std::chrono::minutes(0)) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + skew);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Signs what it is given, which need not be what is sent: a case can pair these headers with
// another path or body to provoke a 401.
httplib::Headers sign(const std::string& method, const std::string& path, const std::string& body,
                      const std::string& user, const std::string& ts) {
  auto h = api::signing::SignHeaders(key(), method, path, body, user, ts, "");
  httplib::Headers out;
  for (const auto& [k, v] : *h) out.emplace(k, v);
  return out;
}

// A client's parallel transfers open their connections all at once; a listen queue too short
// for them drops attempts, which the client repeats only a second later.
TEST(ZarnServer, ListenQueueTakesAParallelBurst) {
  auto s = ZarnServer::Start();
  ASSERT_TRUE(s) << s.error().message();
  // -H drops the header line, which would otherwise be parsed below as the socket's row.
  std::string cmd = "ss -Hltn 'sport = :" + std::to_string((*s)->Port()) + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << cmd << " (ss comes with iproute2)";
  // LISTEN <queued> <backlog> <local> <peer>
  std::istringstream line(out);
  std::string state;
  long queued = -1, backlog = -1;
  line >> state >> queued >> backlog;
  ASSERT_EQ(state, "LISTEN") << out;
  EXPECT_GE(backlog, 128) << out;
}

// The server refuses every request that a real server would, with a JSON reason.
TEST(ZarnServer, ChecksEverySignedRequest) {
  auto s = ZarnServer::Start();
  ASSERT_TRUE(s) << s.error().message();
  auto& server = **s;
  server.AddOrg("acme");
  server.AddClient("acme", "alice", key().PublicKeyPEM());
  server.Route("POST", "/organizations/{org}/echo", [](const Request& r, Reply& out) { out.SetJSON(200, r.JSON()); });

  const std::string path = "/organizations/acme/echo";
  const std::string body = R"({"a":1})";
  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string sentPath;
    std::string sentBody;
    int want;
    std::string reason;  // part of the error message
  } cases[] = {
      {"good", sign("POST", path, body, "alice", now()), path, body, 200, ""},
      {"no headers", {}, path, body, 401, "missing X-Ops"},
      {"body changed", sign("POST", path, body, "alice", now()), path, R"({"a":2})", 401, "Content-Hash"},
      {"signed for another path", sign("POST", "/organizations/acme/other", body, "alice", now()), path, body, 401,
       "signature"},
      {"old timestamp", sign("POST", path, body, "alice", now(std::chrono::minutes(-16))), path, body, 401, "15 minutes"},
      {"unknown user", sign("POST", path, body, "mallory", now()), path, body, 401, "mallory"},
      {"unknown org", sign("POST", "/organizations/nope/echo", body, "alice", now()), "/organizations/nope/echo", body,
       404, "nope"},
  };
  httplib::Client http(server.URL());
  for (const auto& c : cases) {
    auto res = http.Post(c.sentPath, c.headers, c.sentBody, "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.want) << c.name << ": " << res->body;
    if (c.want != 200) {
      auto doc = platform::json::Parse(res->body);
      ASSERT_TRUE(doc && doc->contains("error")) << c.name << ": " << res->body;
      // Several cases share status 401, so the reason shows that the intended check refused the
      // request.
      EXPECT_NE((*doc)["error"][0].get<std::string>().find(c.reason), std::string::npos) << c.name << ": " << res->body;
    }
  }
  // Seven requests were sent, but the one for the unknown org went to another path; refused
  // requests count too.
  EXPECT_EQ(server.Count("POST", path), 6);
}

}  // namespace
}  // namespace zarn::testing
