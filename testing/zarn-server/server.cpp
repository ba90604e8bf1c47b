#include "testing/zarn-server/server.h"

#include "testing/deep_backlog.h"
#include "testing/http_text.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <thread>

#include "testing/zarn-server/common.h"

namespace zarn::testing {

namespace {

using text::equalFold;
using text::escapeSegment;
using text::unescape;
using text::unhex;


// Empty segments are dropped, so "//a/b/" gives "a" and "b". The results are views into path,
// which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string base64(const unsigned char* p, size_t n) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes. A 32-byte digest needs 4 * 11 + 1 = 45, cut to 44 by the resize.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

std::optional<std::string> unbase64(const std::string& s) {
  // Base64 comes in groups of four characters; another length cannot be decoded.
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so its length is too long by one per '='. "TQ=="
  // gives n = 3 and pad = 2, which leaves the single byte "M".
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') pad++;
  if (s.size() > 1 && s[s.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The server's own reading of the canonical path: runs of slashes become one, one final
// slash goes.
std::string canonicalPath(std::string_view p) {
  std::string out;
  for (char c : p) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.empty()) out = "/";
  // The size test keeps the root: "/a//b/" becomes "/a/b", but "/" stays "/".
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::optional<std::chrono::system_clock::time_point> parseTimestamp(const std::string& s) {
  std::tm tm{};
  // Only the form YYYY-MM-DDThh:mm:ssZ is accepted. The length is tested first, which keeps the
  // fixed indexes here and in num within the string.
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z')
    return std::nullopt;
  // Reads n digits starting at position at. A character that is not a digit gives -1, which the
  // range checks below turn into a refusal.
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  // Second 60 is let through for leap seconds.
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 60)
    return std::nullopt;
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm reads the fields as UTC, which the 'Z' stands for; mktime would apply the local time
  // zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Takes the text itself, not its digest: EVP_DigestVerify hashes it as part of the check. A key
// that cannot be parsed gives false, just like a wrong signature.
bool verifySHA256(const std::string& publicKeyPEM, const std::string& text, const std::string& sig) {
  BIO* b = BIO_new_mem_buf(publicKeyPEM.data(), static_cast<int>(publicKeyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!key) {
    ERR_clear_error();
    return false;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  // OpenSSL keeps failures in a queue per thread. One left behind could be taken for the failure
  // of a later TLS call on this worker thread.
  ERR_clear_error();
  return ok;
}

// The socket a plain-HTTP request came in on, found by its two ports, so that a scripted
// drop can cut it.
int findSocket(int localPort, int remotePort) {
  // Starts past the three standard streams. Closed descriptors and plain files fail getsockname,
  // and listening sockets have no peer, so they are passed over.
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_storage a{}, b{};
    socklen_t al = sizeof a, bl = sizeof b;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&b), &bl) != 0) continue;
    auto port = [](const sockaddr_storage& s) {
      if (s.ss_family == AF_INET) return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port));
      if (s.ss_family == AF_INET6) return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in6&>(s).sin6_port));
      return -1;
    };
    // All accepted connections share the server's port, so the peer's port is what tells them
    // apart. A client in the same process holds the other end with the two ports swapped, and that
    // end does not match.
    if (port(a) == localPort && port(b) == remotePort) return fd;
  }
  return -1;
}

std::string pathOf(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? target : target.substr(0, q);
}

}  // namespace

// ---- Request / Reply ----

std::string Request::Header(std::string_view name) const {
  // Names are compared without regard to case and the first match wins. An absent header gives "",
  // the same as an empty one.
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

std::string Request::QueryParam(std::string_view name) const {
  size_t i = 0;
  // The <= lets an empty query take one pass, and i = j + 1 then ends the loop. Names and values
  // are unescaped after the split, so an escaped '&' or '=' does not cut a value short.
  while (i <= query.size()) {
    size_t j = query.find('&', i);
    if (j == std::string::npos) j = query.size();
    std::string_view kv(query.data() + i, j - i);
    auto eq = kv.find('=');
    auto k = unescape(kv.substr(0, eq), true);
    if (k && *k == name) {
      // A name without '=' counts as present but empty, which callers cannot tell from an absent
      // one.
      if (eq == std::string_view::npos) return "";
      return unescape(kv.substr(eq + 1), true).value_or("");
    }
    i = j + 1;
  }
  return "";
}

// A body that does not parse becomes null, so a handler can cover bad JSON and wrong types with a
// single is_object test.
Value Request::JSON() const {
  auto v = platform::json::Parse(body);
  return v ? *v : Value();
}

void Reply::SetJSON(int s, const Value& v) {
  status = s;
  body = platform::json::Marshal(v);
  contentType = "application/json";
}

void Reply::Error(int s, const std::string& message) { SetJSON(s, Value{{"error", Value::array({message})}}); }

// ---- server ----

struct route {
  std::string method;
  std::vector<std::string> pattern;
  Handler handler;
  bool signedOnly;
};

struct ZarnServer::impl {
  std::unique_ptr<httplib::Server> http;
  std::thread thread;
  ServerOptions opts;

  std::mutex mu;  // scripts, counts, routes, log
  // Waited on with mu by delayed faults, and notified once stopping is set.
  std::condition_variable stopCV;
  bool stopping = false;
  // Keyed by method and path without the query; an empty method stands for all methods. Faults are
  // used up from the front, one per request.
  std::map<std::pair<std::string, std::string>, std::deque<Fault>> scripts;
  std::map<std::pair<std::string, std::string>, int> counts;
  std::vector<RecordedRequest> log;
  std::vector<route> routes;
  std::chrono::microseconds latency{0};
};

ZarnServer::~ZarnServer() { Stop(); }

void ZarnServer::Stop() {
  // http is reset at the end, so a second call, such as the destructor's after an explicit Stop,
  // returns at once.
  if (!impl_ || !impl_->http) return;
  {
    // Set under the mutex so that a fault about to wait cannot test the flag, miss the
    // notification and sleep out its full delay.
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopCV.notify_all();
  // Ends the listen loop, without which the join would not return. The server is destroyed last
  // because the thread uses it until then.
  impl_->http->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->http.reset();
}

// port_ is filled in near the end of Start, so a URL is usable only after that.
std::string ZarnServer::URL() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }

std::string ZarnServer::ServerURL(std::string_view org) const {
  return URL() + "/organizations/" + escapeSegment(org);
}

std::string ZarnServer::FileURL(std::string_view id) const { return URL() + "/filekeep/" + escapeSegment(id); }

void ZarnServer::AddOrg(const std::string& name, const std::string& fullName) {
  WithState([&](State& s) {
    // For a name that exists already this changes only the names; its clients and objects stay.
    Org& o = s.orgs[name];
    o.name = name;
    o.fullName = fullName.empty() ? name : fullName;
  });
}

void ZarnServer::AddClient(const std::string& org, const std::string& name, const std::string& publicKeyPEM,
                           bool validator) {
  WithState([&](State& s) {
    Org& o = s.orgs[org];
    // Creates the organisation on first use, and the test keeps a full name set earlier by AddOrg.
    if (o.name.empty()) o.name = o.fullName = org;
    o.clients[name] = Identity{publicKeyPEM, validator};
  });
}

void ZarnServer::AddUser(const std::string& name, const std::string& publicKeyPEM) {
  WithState([&](State& s) { s.users[name] = Identity{publicKeyPEM, false}; });
}

void ZarnServer::AddDataBag(const std::string& org, const std::string& bag) {
  WithState([&](State& s) {
    auto& items = s.orgs[org].objects["data"][bag];
    // Only a new bag is null here; one that already holds items keeps them.
    if (!items.is_object()) items = Value::object();
  });
}

Status ZarnServer::PutDataBagItem(const std::string& org, const std::string& bag, const Value& item) {
  // The order matters: operator[] on a const object needs the key to be present, so contains comes
  // before it, and the type test comes before get.
  if (!item.is_object() || !item.contains("id") || !item["id"].is_string() || item["id"].get<std::string>().empty()) {
    return Fail(platform::errors::New("zarn test server: a data bag item needs a string \"id\""));
  }
  WithState([&](State& s) {
    auto& items = s.orgs[org].objects["data"][bag];
    if (!items.is_object()) items = Value::object();
    // An item with the same id is replaced.
    items[item["id"].get<std::string>()] = item;
  });
  return Ok();
}

void ZarnServer::SetLatency(std::chrono::microseconds latency) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->latency = latency;
}

void ZarnServer::Script(const std::string& method, const std::string& path, std::vector<Fault> faults) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& q = impl_->scripts[{method, path}];
  // Joins the end of the queue, so faults from several calls are served in the order of the calls.
  for (auto& f : faults) q.push_back(std::move(f));
}

void ZarnServer::ClearScripts() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts.clear();
}

// The path is compared without a query, and HEAD requests are found under "GET", as the handler
// records them that way.
int ZarnServer::Count(std::string_view method, std::string_view path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->counts.find({std::string(method), std::string(path)});
  return it == impl_->counts.end() ? 0 : it->second;
}

std::vector<RecordedRequest> ZarnServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}

void ZarnServer::Route(const std::string& method, const std::string& pattern, Handler h, bool signedOnly) {
  std::vector<std::string> segs;
  for (auto s : segments(pattern)) segs.emplace_back(s);
  // Each request works on its own copy of the table, so a route added while the server runs is
  // seen by requests that take their copy afterwards.
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->routes.push_back(route{method, std::move(segs), std::move(h), signedOnly});
}

namespace {

// authenticate checks a signed request; it returns the reason it fails, or nothing.
std::optional<std::string> authenticate(const Request& r, const State& state, std::chrono::system_clock::time_point now,
                                        const std::string& org) {
  std::string sign = r.Header("X-Ops-Sign");
  std::string user = r.Header("X-Ops-UserId");
  std::string ts = r.Header("X-Ops-Timestamp");
  std::string hash = r.Header("X-Ops-Content-Hash");
  // Only the first signature header is asked for here; how many follow depends on the length of
  // the signature.
  if (sign.empty() || user.empty() || ts.empty() || hash.empty() || r.Header("X-Ops-Authorization-1").empty()) {
    return "missing X-Ops authentication headers";
  }
  if (sign.find("version=1.3") == std::string::npos) return "unsupported X-Ops-Sign " + sign;

  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(r.body.data()), r.body.size(), md);
  // The signature covers this hash and not the body, so this comparison is what ties the body to
  // the signature.
  if (hash != base64(md, sizeof md)) return "X-Ops-Content-Hash does not match the request body";

  auto t = parseTimestamp(ts);
  if (!t) return "invalid X-Ops-Timestamp " + ts;
  // The window is open on both sides: a clock 14 minutes ahead or behind passes, one 16 minutes
  // off does not.
  if (*t > now + std::chrono::minutes(15) || *t < now - std::chrono::minutes(15)) {
    return "X-Ops-Timestamp " + ts + " is more than 15 minutes away from the server's time";
  }

  // A client of the organisation is preferred over a user of the same name. A path outside an
  // organisation tries users first and then the clients of each organisation, taking the first
  // found. who points into state, so it must not be kept beyond this call.
  const Identity* who = nullptr;
  if (!org.empty()) {
    auto o = state.orgs.find(org);
    if (o != state.orgs.end()) {
      auto c = o->second.clients.find(user);
      if (c != o->second.clients.end()) who = &c->second;
    }
  }
  if (!who) {
    auto u = state.users.find(user);
    if (u != state.users.end()) who = &u->second;
  }
  if (!who && org.empty()) {
    for (const auto& [name, o] : state.orgs) {
      auto c = o.clients.find(user);
      if (c != o.clients.end()) {
        who = &c->second;
        break;
      }
    }
  }
  if (!who) return "Failed to authenticate as '" + user + "': no such user or client";

  std::string sig;
  // The signature is spread over headers numbered from 1, joined in order until a number is
  // absent.
  for (int i = 1;; ++i) {
    std::string piece = r.Header("X-Ops-Authorization-" + std::to_string(i));
    if (piece.empty()) break;
    sig += piece;
  }
  auto raw = unbase64(sig);
  std::string version = r.Header("X-Ops-Server-API-Version");
  if (version.empty()) version = "1";
  // Has to equal byte for byte what the client signed, including the order of the lines and the
  // lack of a final newline. An absent API version is signed as "1".
  std::string canonical = "Method:" + r.method + "\nPath:" + canonicalPath(r.path) + "\nX-Ops-Content-Hash:" + hash +
                          "\nX-Ops-Sign:version=1.3\nX-Ops-Timestamp:" + ts + "\nX-Ops-UserId:" + user +
                          "\nX-Ops-Server-API-Version:" + version;
  if (!raw || !verifySHA256(who->publicKeyPEM, canonical, *raw)) {
    return "Failed to authenticate as '" + user + "': the signature does not match the registered public key";
  }
  return std::nullopt;
}

// More than two characters are needed, so "{}" is a fixed segment and a parameter has a name.
bool isParam(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

// moreSpecific: a has a fixed segment where b first has a parameter.
bool moreSpecific(const route& a, const route& b) {
  for (size_t i = 0; i < a.pattern.size() && i < b.pattern.size(); ++i) {
    bool pa = isParam(a.pattern[i]), pb = isParam(b.pattern[i]);
    // The first position where the two differ in kind decides: "/users/list" beats "/users/{name}"
    // at its second segment. Patterns of the same shape give false both ways, so the route found
    // first is kept.
    if (pa != pb) return pb;
  }
  return false;
}

bool matchRoute(const route& rt, const std::vector<std::string_view>& segs, std::map<std::string, std::string>& params) {
  if (rt.pattern.size() != segs.size()) return false;
  params.clear();
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& p = rt.pattern[i];
    if (isParam(p)) {
      // Decoded after the path was split, so an escaped slash stays inside one parameter. An
      // invalid escape means no match.
      auto v = unescape(segs[i], false);
      if (!v) return false;
      // Strips the braces: "{org}" has 5 characters, so substr(1, 3) gives "org".
      params[p.substr(1, p.size() - 2)] = *v;
    } else if (p != segs[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<ZarnServer>> ZarnServer::Start(ServerOptions opts) {
  // A peer that hangs up mid-reply must not end the process.
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<ZarnServer> s(new ZarnServer());
  s->impl_ = std::make_unique<impl>();
  impl& in = *s->impl_;
  in.opts = std::move(opts);
  // Filled in here so that the handler can call the clock without testing it, while a test may
  // supply its own time.
  if (!in.opts.clock) in.opts.clock = [] { return std::chrono::system_clock::now(); };

  // TLS needs both parts; with either one empty the server speaks plain HTTP.
  if (!in.opts.tlsCertPEM.empty() && !in.opts.tlsKeyPEM.empty()) {
    BIO* cb = BIO_new_mem_buf(in.opts.tlsCertPEM.data(), static_cast<int>(in.opts.tlsCertPEM.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(in.opts.tlsKeyPEM.data(), static_cast<int>(in.opts.tlsKeyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (!cert || !key) {
      // Both free functions accept null, so whichever of the two was read is released.
      X509_free(cert);
      EVP_PKEY_free(key);
      ERR_clear_error();
      return Fail(platform::errors::New("zarn test server: unreadable TLS certificate or key"));
    }
    in.http = std::make_unique<httplib::SSLServer>(cert, key);
    // The server's TLS context holds its own references, so these only give up the ones taken by
    // the reads above.
    X509_free(cert);
    EVP_PKEY_free(key);
    s->tls_ = true;
  } else {
    in.http = std::make_unique<httplib::Server>();
  }
  if (!in.http->is_valid()) return Fail(platform::errors::New("zarn test server: could not set up the server"));
  in.http->set_keep_alive_timeout(2);
  // Clients run up to 8 transfers at once next to their main connection; a pool of the
  // library's default size would leave one of them queued behind an idle keep-alive.
  in.http->set_keep_alive_max_count(1000);
  // A worker stays with its connection while that is kept alive, so the pool size bounds the
  // connections served at once.
  in.http->new_task_queue = [] { return new httplib::ThreadPool(32); };
  DeepBacklog backlog(*in.http);

  // Points at the server object, not at s, so it stays valid when the unique_ptr is moved to the
  // caller. The handler that holds it is owned by that same object.
  ZarnServer* self = s.get();
  auto handle = [self](const httplib::Request& hr, httplib::Response& hres) {
    impl& in = *self->impl_;
    Request req;
    // HEAD goes through the GET routes, scripts and counts.
    req.method = hr.method == "HEAD" ? "GET" : hr.method;
    std::string target = hr.target;
    req.path = pathOf(target);
    // Skips the '?': for "/a?x=1" the path has 2 characters, so the query starts at 3.
    req.query = target.size() > req.path.size() ? target.substr(req.path.size() + 1) : "";
    req.body = hr.body;
    for (const auto& [k, v] : hr.headers) req.headers.emplace_back(k, v);

    std::optional<Fault> fault;
    std::vector<route> routes;
    std::chrono::microseconds latency{0};
    {
      // Counting, logging and taking a fault share one lock, so parallel requests each get a fault
      // of their own. The count and log come first and therefore include requests that are later
      // dropped.
      std::lock_guard<std::mutex> lock(in.mu);
      in.counts[{req.method, req.path}]++;
      in.log.push_back(RecordedRequest{req.method, target, req.headers, req.body});
      // A fault scripted for the exact method goes before one for all methods, and at most one is
      // taken per request.
      for (const auto& key : {std::make_pair(req.method, req.path), std::make_pair(std::string(), req.path)}) {
        auto it = in.scripts.find(key);
        if (it != in.scripts.end() && !it->second.empty()) {
          fault = it->second.front();
          it->second.pop_front();
          break;
        }
      }
      // Copied so that the mutex is not held while a handler runs; hit below points into this
      // copy.
      routes = in.routes;
      latency = in.latency;
    }
    if (latency.count() > 0) std::this_thread::sleep_for(latency);

    auto send = [&](const Reply& r) {
      hres.status = r.status;
      for (const auto& [k, v] : r.headers) hres.set_header(k, v);
      // A 204 without a body gets no content type either.
      if (!r.body.empty() || r.status != 204) hres.set_content(r.body, r.contentType);
    };

    if (fault) {
      if (fault->delay.count() > 0) {
        std::unique_lock<std::mutex> lock(in.mu);
        // Releases mu while waiting, so other requests go on, and returns early when Stop sets the
        // flag.
        in.stopCV.wait_for(lock, fault->delay, [&] { return in.stopping; });
      }
      if (fault->drop) {
        int fd = -1;
        if (hr.ssl) fd = SSL_get_fd(hr.ssl);
        // With TLS the descriptor comes from the connection itself; plain HTTP has to search by
        // port.
        if (fd < 0) fd = findSocket(hr.local_port, hr.remote_port);
        // shutdown cuts the connection but leaves the descriptor open for httplib, which owns it
        // and closes it. Closing it here could let its number be reused before that.
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
        return;
      }
      // A fault with neither drop nor status only delays: the request then goes on to its normal
      // route.
      if (fault->status) {
        Reply r;
        r.status = fault->status;
        r.body = fault->body;
        r.contentType = fault->contentType;
        if (!fault->retryAfter.empty()) r.headers.emplace_back("Retry-After", fault->retryAfter);
        if (!fault->location.empty()) r.headers.emplace_back("Location", fault->location);
        send(r);
        return;
      }
    }

    auto segs = segments(req.path);
    std::string org;
    if (segs.size() >= 2 && segs[0] == "organizations") org = unescape(segs[1], false).value_or("");

    Reply reply;
    const route* hit = nullptr;
    bool pathKnown = false;
    // Of the routes that match, the one with a fixed segment where the others have a
    // "{name}" wins, so the order the families are installed in does not matter.
    for (const auto& rt : routes) {
      std::map<std::string, std::string> params;
      if (!matchRoute(rt, segs, params)) continue;
      // Noted before the method is compared, so a known path with the wrong method gets 405
      // instead of 404.
      pathKnown = true;
      if (rt.method != req.method) continue;
      if (hit && !moreSpecific(rt, *hit)) continue;
      hit = &rt;
      req.params = std::move(params);
    }
    if (!hit) {
      if (pathKnown) {
        reply.Error(405, "method " + req.method + " is not allowed on " + req.path);
      } else {
        reply.Error(404, "no such endpoint: " + req.path);
      }
      send(reply);
      return;
    }
    if (hit->signedOnly) {
      bool orgKnown = true;
      std::optional<std::string> why = self->WithState([&](const State& st) {
        // An unknown organisation is reported as 404 ahead of the reason authentication gives,
        // which would otherwise be a misleading 401.
        if (!org.empty() && !st.orgs.count(org)) orgKnown = false;
        return authenticate(req, st, in.opts.clock(), org);
      });
      if (!orgKnown) {
        reply.Error(404, "organization '" + org + "' does not exist");
        send(reply);
        return;
      }
      if (why) {
        reply.Error(401, *why);
        send(reply);
        return;
      }
      // Set only once the signature has been checked, so handlers may take userID as the signer.
      // It stays empty on routes that are not signed.
      req.userID = req.Header("X-Ops-UserId");
    }
    hit->handler(req, reply);
    if (hit->signedOnly) {
      // Added after the handler so that it accompanies its errors too. Without a request header
      // both request_version and response_version read "1".
      std::string v = req.Header("X-Ops-Server-API-Version");
      if (v.empty()) v = "1";
      reply.headers.emplace_back("X-Ops-Server-API-Version",
                                 R"({"min_version":"0","max_version":"2","request_version":")" + v +
                                     R"(","response_version":")" + v + R"("})");
    }
    send(reply);
  };
  // httplib sees a single pattern for each method; the choice of route is made in handle, where
  // faults, 405 replies and specificity are decided. Its Get handlers serve HEAD as well.
  httplib::Server::Handler h(handle);
  in.http->Get(".*", h);
  in.http->Post(".*", h);
  in.http->Put(".*", h);
  in.http->Patch(".*", h);
  in.http->Delete(".*", h);

  s->Route("GET", "/server_api_version", [](const Request&, Reply& r) {
    r.SetJSON(200, Value{{"min_api_version", 0}, {"max_api_version", 2}});
  });
  // Done before the port is bound, so the first request already finds the full table.
  routes::InstallAll(*s);

  // Port 0 asks the system for a free port. bind_to_port only reports success or failure, so its
  // result is turned into the port or -1 to share the check below.
  int port = in.opts.port ? (in.http->bind_to_port("127.0.0.1", in.opts.port) ? in.opts.port : -1)
                          : in.http->bind_to_any_port("127.0.0.1");
  if (port <= 0) return Fail(platform::errors::New("zarn test server: could not listen on 127.0.0.1"));
  if (!backlog.Deepen()) {
    return Fail(platform::errors::New("zarn test server: could not deepen the listen backlog"));
  }
  // Set before the thread starts, because handlers build URLs from it.
  s->port_ = port;
  in.thread = std::thread([&in] { in.http->listen_after_bind(); });
  // Waits about 5 seconds at most for the loop to run. httplib's stop() acts only on a running
  // server, so returning earlier could let a quick Stop have no effect and then hang in the join.
  for (int i = 0; i < 5000 && !in.http->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return s;
}

}  // namespace zarn::testing
