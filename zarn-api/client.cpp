/*
 * Builds clients from options and carries their calls as signed, retried HTTP exchanges. NewClient
 * derives two HTTP clients from one base: API calls run from doRaw through doOnce, file transfers
 * from doTransfer through transferOnce, and both loops share backoff to decide on and wait for
 * another try. A reply outside 2xx becomes an error that keeps the response, because the loops
 * choose by its status. The date parsing serves retryAfter, and the clock that NewClient sets
 * feeds both signatures and waits. The version lookup at the end merges a reply's body with its
 * header.
 */
#include "zarn-api/client.h"

#include <ctime>

#include "platform/errors/text.h"
#include "zarn-api/internal/signing/signing.h"

namespace zarn::api {

using platform::errors::Make;
using platform::errors::New;
using platform::errors::Quote;

// ---- options ----

Option WithSkipTLSVerify(bool skip) {
  return [skip](options& o) { o.skipTLSVerify = skip; };
}
Option WithRootCAs(std::optional<CertPool> pool) {
  return [pool = std::move(pool)](options& o) {
    if (pool) o.rootCAs = pool;
  };
}
Option WithHTTPClient(HTTPClient c) {
  return [c = std::move(c)](options& o) { o.httpClient = c; };
}
Option WithUserAgent(std::string ua) {
  return [ua = std::move(ua)](options& o) { o.userAgent = ua; };
}
Option WithHuloVersion(std::string v) {
  return [v = std::move(v)](options& o) { o.huloVersion = v; };
}
Option WithMaxRetries(int n) {
  return [n](options& o) { o.maxRetries = n; };
}
Option WithTransferTimeout(std::chrono::nanoseconds d) {
  return [d](options& o) { o.transferTimeout = d; };
}
Option WithClock(SystemClock clock) {
  return [clock = std::move(clock)](options& o) { o.clock = clock; };
}
Option WithSleep(Sleeper sleep) {
  return [sleep = std::move(sleep)](options& o) { o.sleep = sleep; };
}

// ---- server URLs ----

namespace {

std::string_view trimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string_view trimBoth(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  return trimRight(s, c);
}

}  // namespace

Result<std::pair<std::string, std::string>> ParseServerURL(std::string_view url) {
  auto u = ParseURL(url);
  if (!u || u->scheme.empty() || u->host.empty()) return Failf("zarn: invalid server URL {}", Quote(url));
  std::string_view path = trimBoth(u->path, '/');
  auto slash = path.find('/');
  bool ok = slash != std::string_view::npos && path.substr(0, slash) == "organizations";
  std::string_view seg = ok ? path.substr(slash + 1) : std::string_view();
  if (!ok || seg.empty() || seg.find('/') != std::string_view::npos) {
    return Failf("zarn: server URL {} must end with /organizations/<org>", Quote(url));
  }
  auto org = PathUnescape(seg);
  if (!org) return Failf("zarn: invalid server URL {}", Quote(url));
  return std::make_pair(u->scheme + "://" + u->host, *org);
}

// Trailing slashes of base go so that the join has just one, and the organisation is escaped to
// match the unescaping in ParseServerURL.
std::string FormatServerURL(std::string_view base, std::string_view org) {
  return std::string(trimRight(base, '/')) + "/organizations/" + PathEscape(org);
}

// ---- construction ----

Result<std::shared_ptr<Client>> NewClient(std::string_view serverURL, std::string_view org,
                                          std::string_view clientName, PrivateKey key,
                                          const std::vector<Option>& opts) {
  if (serverURL.empty()) return Fail(New("zarn: Config.ServerURL is required"));
  if (org.empty()) return Fail(New("zarn: Config.Org is required"));
  if (clientName.empty()) return Fail(New("zarn: Config.ClientName is required"));
  if (!key) return Fail(New("zarn: Config.Key is required"));

  // doOnce appends paths that begin with a slash to this text, so a trailing slash kept here would
  // be doubled in request URLs.
  std::string_view trimmed = trimRight(serverURL, '/');
  auto u = ParseURL(trimmed);
  if (!u || u->host.empty()) return Failf("zarn: invalid ServerURL {}", Quote(serverURL));

  options o;
  // Options run in order, so the later of two that set the same field wins. An empty one is
  // skipped, since calling an empty std::function throws.
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }

  // Settings start from the caller's HTTP client, and TLS fields are overwritten only where an
  // option asks for it, so the rest of its configuration survives.
  HTTPClient::Config base = o.httpClient.config();
  if (o.skipTLSVerify || o.rootCAs) {
    if (o.rootCAs) base.tls.rootCAs = o.rootCAs;
    if (o.skipTLSVerify) base.tls.insecureSkipVerify = true;
  }
  // Both copies are taken after the TLS changes, so they share them. Only transfers get
  // transferTimeout and follow redirects; API calls must not, because the signature covers the
  // method and path of the first request, and doOnce reports a 3xx as an error.
  HTTPClient::Config transfer = base;
  transfer.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(o.transferTimeout);
  transfer.followRedirects = true;
  HTTPClient::Config api = base;
  api.followRedirects = false;

  // The constructor is private and NewClient is a friend, so new works here where std::make_shared
  // could not reach it.
  std::shared_ptr<Client> c(new Client());
  c->baseURL = *u;
  c->baseURLStr = std::string(trimmed);
  c->org = std::string(org);
  c->clientName = std::string(clientName);
  c->key = std::move(key);
  c->httpClient = HTTPClient(std::move(api));
  c->transferClient = HTTPClient(std::move(transfer));
  // These two read o and so must come before it is moved into opts. The defaults go into the
  // members only: opts.clock and opts.sleep may stay empty, so methods have to call clock and
  // sleep.
  c->clock = o.clock ? o.clock : SystemClock([] { return std::chrono::system_clock::now(); });
  c->sleep = o.sleep ? o.sleep : Sleeper([](const Context& ctx, std::chrono::nanoseconds d) { return ctx.Wait(d); });
  c->opts = std::move(o);
  return c;
}

// Leading slashes are dropped, so "nodes" and "/nodes" give the same path. The rest of p is
// appended as it is, so callers must escape its segments and may include a query.
std::string Client::orgPath(std::string_view p) const {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return "/organizations/" + PathSegment(org) + "/" + std::string(p);
}

// ---- time ----

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounding is downwards, also for times before 1970, so the remainder within the day is never
  // negative. For example, 90061 s after the epoch is day 1 plus 3661 s, written
  // 1970-01-02T01:01:01Z.
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss clock{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

namespace {

// Reads an optionally signed decimal integer that fills the whole text.
std::optional<long long> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A sign with nothing after it is not a number.
  if (s.empty()) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before the multiplication: v is at most 2^50 here, so the next value stays near
    // 1.1e16, far inside 64 bits. Longer numbers are refused instead of overflowing.
    if (v > (1LL << 50)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// The index counts from 0, as tm_mon does, and -1 means no match. Case matters.
int monthIndex(std::string_view m) {
  static const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (m == names[i]) return i;
  }
  return -1;
}

// Only the spelling of the weekday is checked; it is not compared with the date.
bool isDay(std::string_view d, bool full) {
  static const char* shortNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* longNames[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  for (int i = 0; i < 7; ++i) {
    if (d == (full ? longNames[i] : shortNames[i])) return true;
  }
  return false;
}

// Exactly n decimal digits are required, with no sign or blank, so "+6" and " 6" are refused. The
// callers here ask for at most four digits, which an int holds easily.
std::optional<int> digits(std::string_view s, size_t n) {
  if (s.size() != n) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "15:04:05"
bool clock3(std::string_view s, std::tm& tm) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  auto h = digits(s.substr(0, 2), 2), m = digits(s.substr(3, 2), 2), sec = digits(s.substr(6, 2), 2);
  // Second 60 is accepted for leap seconds. Since parseHTTPDate adds the parts up, 23:59:60
  // becomes 00:00:00 of the next day.
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return false;
  tm.tm_hour = *h;
  tm.tm_min = *m;
  tm.tm_sec = *sec;
  return true;
}

// Runs of blanks count as one separator and yield no empty fields, which loses the exact spacing;
// parseHTTPDate therefore rebuilds the text and compares it.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The month indexes the table, so tm_mon must already be 0 to 11. February allows 29 in every
// year, as the year is not looked at.
bool validDay(const std::tm& tm) {
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return tm.tm_mday >= 1 && tm.tm_mday <= days[tm.tm_mon];
}

// The three date forms of HTTP/1.1: IMF-fixdate, the obsolete RFC 850 form, and asctime.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view s) {
  std::tm tm{};
  bool ok = false;
  auto f = fields(s);
  // The rebuilt text must equal the input, which rejects doubled, leading or trailing blanks that
  // splitting would hide. The size checks come before the indexing and substr calls that rely on
  // them.
  if (f.size() == 6 && f[0].size() == 4 && f[0][3] == ',' && isDay(f[0].substr(0, 3), false) && f[5] == "GMT" &&
      s == fmt::format("{} {} {} {} {} GMT", f[0], f[1], f[2], f[3], f[4])) {
    // Sun, 06 Nov 1994 08:49:37 GMT
    auto d = digits(f[1], 2);
    int mon = monthIndex(f[2]);
    auto y = digits(f[3], 4);
    if (d && mon >= 0 && y && clock3(f[4], tm)) {
      tm.tm_mday = *d;
      tm.tm_mon = mon;
      tm.tm_year = *y - 1900;
      ok = true;
    }
  } else if (f.size() == 4 && !f[0].empty() && f[0].back() == ',' && isDay(f[0].substr(0, f[0].size() - 1), true) &&
             f[1].size() == 9 && f[1][2] == '-' && f[1][6] == '-' && f[3].size() >= 3 &&
             s == fmt::format("{} {} {} {}", f[0], f[1], f[2], f[3])) {
    // Sunday, 06-Nov-94 08:49:37 GMT (two-digit years 69-99 are 19xx)
    auto d = digits(f[1].substr(0, 2), 2);
    int mon = monthIndex(f[1].substr(3, 3));
    auto y = digits(f[1].substr(7, 2), 2);
    bool zoneOK = f[3] == "GMT" || f[3] == "UTC" || f[3] == "UT";
    if (d && mon >= 0 && y && zoneOK && clock3(f[2], tm)) {
      tm.tm_mday = *d;
      tm.tm_mon = mon;
      // The year is made full and then reduced to the offset from 1900 that tm_year holds: 94
      // becomes 1994 and is stored as 94, while 68 becomes 2068 and is stored as 168.
      tm.tm_year = (*y >= 69 ? 1900 + *y : 2000 + *y) - 1900;
      ok = true;
    }
  } else if (f.size() == 5 && isDay(f[0], false)) {
    // Sun Nov  6 08:49:37 1994 (the day is blank-padded)
    int mon = monthIndex(f[1]);
    std::optional<int> d = f[2].size() == 1 ? digits(f[2], 1) : digits(f[2], 2);
    auto y = digits(f[4], 4);
    // Padding the day to two places restores the blank that splitting removed: "6" is written with
    // two blanks before it, so "Nov 6" with a single blank does not match.
    std::string want = fmt::format("{} {} {:>2} {} {}", f[0], f[1], f[2], f[3], f[4]);
    if (mon >= 0 && d && y && s == want && clock3(f[3], tm)) {
      tm.tm_mday = *d;
      tm.tm_mon = mon;
      tm.tm_year = *y - 1900;
      ok = true;
    }
  }
  if (!ok || !validDay(tm)) return std::nullopt;
  // A day past the month's end (29 February of a common year) rolls over into the next month.
  using namespace std::chrono;
  // Counting on from the first of the month needs no valid day in the calendar type: 29 February
  // 1995 is 1 February plus 28 days, which is 1 March.
  sys_days day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} / 1d;
  day += days{tm.tm_mday - 1};
  return system_clock::time_point(day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec});
}

std::string trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

// The header is tried as a count of seconds first and as a date second; text that is neither
// leaves the wait at 0. "120" ends as 10 s, a date 4 s ahead of now as 4 s, and a past date as 0.
std::chrono::nanoseconds retryAfter(int status, std::string_view header, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  if (status != 503) return nanoseconds(0);
  std::string v = trimSpace(header);
  nanoseconds d(0);
  if (auto secs = parseInt(v)) {
    // parseInt can return counts whose nanoseconds would not fit in 64 bits, so large ones are cut
    // to an hour before the conversion. The final limit of 10 s makes the exact cut irrelevant.
    d = *secs > 3600 ? nanoseconds(hours(1)) : duration_cast<nanoseconds>(seconds(*secs));
  } else if (auto t = parseHTTPDate(v)) {
    d = duration_cast<nanoseconds>(*t - now);
  }
  if (d < nanoseconds(0)) d = nanoseconds(0);
  if (d > seconds(10)) d = seconds(10);
  return d;
}

// ---- requests ----

namespace {

std::string_view withoutQuery(std::string_view path) {
  auto q = path.find('?');
  return q == std::string_view::npos ? path : path.substr(0, q);
}

}  // namespace

// Makes a single attempt. The response is set as soon as a reply head exists, also when err is
// set, so doRaw can tell a server's answer from no answer, which it sees as status 0.
Outcome<std::string> Client::doOnce(const Context& ctx, std::string_view method, std::string_view path,
                                    std::optional<std::string_view> body) const {
  Outcome<std::string> out;
  std::string url = baseURLStr + std::string(path);
  if (auto u = ParseURL(url); !u) {
    out.err = Errorf("zarn: build request: {}", u.error());
    return out;
  }

  // Signing happens inside each attempt, so a retry carries a current timestamp. The query is left
  // out of the signed path but stays in the URL, and an absent body is signed as empty text.
  auto signedHeaders = signing::SignHeaders(key, method, withoutQuery(path), body.value_or(""), clientName,
                                            FormatTimestamp(clock()), ctx.APIVersion());
  if (!signedHeaders) {
    out.err = signedHeaders.error();
    return out;
  }

  HTTPRequest req;
  req.method = std::string(method);
  req.url = url;
  for (auto& [k, v] : *signedHeaders) req.header.Set(k, v);
  req.header.Set("X-Hulo-Version", opts.huloVersion);
  req.header.Set("User-Agent", opts.userAgent);
  req.header.Set("Accept", "application/json");
  if (body) {
    req.header.Set("Content-Type", "application/json");
    req.body = std::string(*body);
  }

  auto stream = httpClient.Send(ctx, std::move(req));
  if (!stream) {
    out.err = transportErr(Errorf("zarn: {} {}: {}", method, path, stream.error()));
    return out;
  }
  auto head = std::make_shared<HTTPResponse>((*stream)->Head());
  auto data = (*stream)->ReadAll();
  stream->reset();  // done with the connection
  out.response = Response{head, head->statusCode};
  if (!data) {
    out.err = transportErr(Errorf("zarn: read body: {}", data.error()));
    return out;
  }
  // The body is kept both in the shared response and as the value to decode; the copy has to come
  // before the move below.
  head->body = *data;
  out.value = std::move(*data);

  int status = head->statusCode;
  if (status >= 300 && status <= 399) {
    std::string location = head->header.Get("Location");
    std::string target = "no Location";
    // A relative Location is resolved against the request URL; one that cannot be resolved is
    // shown as received.
    if (head->header.Has("Location")) target = ResolveURL(url, location).value_or(location);
    out.err = Make<ErrorResponse>(std::string(method), std::string(path), status,
                                  std::vector<std::string>{"the server redirected to " + target +
                                                           ", and signed requests do not follow redirects; "
                                                           "check the server URL"});
    return out;
  }
  if (status >= 200 && status <= 299) return out;
  out.err = newErrorResponse(std::string(method), std::string(path), status, out.value);
  return out;
}

// Attempts count from 0, so maxRetries of 2 allows three tries, with waits of 100 ms and 200 ms
// between them. It also returns false when the context ends during the wait, and the caller then
// returns the result it already has.
bool Client::backoff(const Context& ctx, int attempt, const std::optional<Response>& reply) const {
  using namespace std::chrono;
  if (attempt >= opts.maxRetries) return false;
  // The shift is capped at 20 because a large attempt number would otherwise overflow the delay.
  nanoseconds delay = milliseconds(100) * (int64_t{1} << std::min(attempt, 20));
  if (reply) {
    nanoseconds ra = retryAfter(reply->StatusCode, reply->HTTP->header.Get("Retry-After"), clock());
    // Retry-After can only lengthen the wait: on the first attempt "5" gives 5 s, while "0" keeps
    // the 100 ms.
    if (ra > delay) delay = ra;
  }
  return sleep(ctx, delay);
}

Outcome<std::string> Client::doRaw(const Context& ctx, std::string_view method, std::string_view path,
                                   std::optional<std::string_view> body) const {
  for (int attempt = 0;; ++attempt) {
    auto r = doOnce(ctx, method, path, body);
    int status = r.response ? r.response->StatusCode : 0;
    bool retry;
    // Without a reply status is 0, so a failed send falls under the isRetriable test, as does a
    // 2xx whose body could not be read.
    if (method == "GET") {
      // A 3xx or 4xx reply is the server's answer; only failures to get one are retried.
      retry = status >= 500 || (status < 300 && r.err && isRetriable(r.err));
    } else {
      // Other methods may already have changed something on the server when a reply is lost or
      // fails, so they are repeated only after a 503.
      retry = status == 503;
    }
    if (!retry || !backoff(ctx, attempt, r.response)) return r;
  }
}

// ---- file-store transfers ----

namespace {

// wireReader reports every failure to read a reply body as a transport failure.
class wireReader final : public platform::io::Reader {
 public:
  // Only a reference is held, so the stream must outlive the reader; transferOnce keeps both
  // within one call.
  explicit wireReader(ReplyStream& s) : s_(s) {}
  Result<std::string> Read(size_t n) override {
    auto r = s_.Read(n);
    if (!r) return Fail(transportErr(Errorf("zarn: read body: {}", r.error())));
    return r;
  }

 private:
  ReplyStream& s_;
};

}  // namespace

Status Client::transferOnce(const Context& ctx, const TransferBuild& build, const TransferHandle& handle,
                            std::optional<Response>& reply) const {
  auto req = build();
  if (!req) return Fail(req.error());
  // Method and URL are copied because the request is moved into Send, and the error texts still
  // need them.
  std::string method = req->method;
  std::string url = req->url;
  auto stream = transferClient.Send(ctx, std::move(*req));
  if (!stream) return Fail(transportErr(Errorf("zarn: filekeep {}: {}", method, stream.error())));
  auto head = std::make_shared<HTTPResponse>((*stream)->Head());
  // Set before the handler runs, so doTransfer knows the status even when handling fails.
  reply = Response{head, head->statusCode};
  if (head->statusCode >= 200 && head->statusCode <= 299) {
    wireReader body(**stream);
    // The handler reads the body as it arrives and may fail partway. Since doTransfer can then run
    // it again with a new reply, it must be able to start over.
    return handle(*head, body);
  }
  auto data = (*stream)->ReadAll();
  if (!data) return Fail(transportErr(Errorf("zarn: read body: {}", data.error())));
  head->body = *data;
  return Fail(newErrorResponse(method, url, head->statusCode, *data));
}

Status Client::doTransfer(const Context& ctx, const TransferBuild& build, const TransferHandle& handle) const {
  for (int attempt = 0;; ++attempt) {
    std::optional<Response> reply;
    Status st = transferOnce(ctx, build, handle, reply);
    int status = reply ? reply->StatusCode : 0;
    // Unlike doRaw, this ignores the method: any 5xx is repeated, and so is a retriable error,
    // even one after a 2xx head. Build and handle must therefore both be repeatable.
    bool retry = status >= 500 || (!st && isRetriable(st.error()));
    if (!retry || !backoff(ctx, attempt, reply)) return st;
  }
}

// ---- API versions ----

namespace {

// The members are optional so that an absent version can be told from version 0.
struct versionBody {
  std::optional<int> min_api_version;
  std::optional<int> max_api_version;
  std::optional<int> request_version;
  std::optional<int> response_version;
  ZARN_JSON_FIELDS(platform::json::F("min_api_version", &versionBody::min_api_version),
                   platform::json::F("max_api_version", &versionBody::max_api_version),
                   platform::json::F("request_version", &versionBody::request_version),
                   platform::json::F("response_version", &versionBody::response_version))
};

// A member that is a JSON string or number and reads as an integer.
std::optional<int> versionMember(const platform::json::Value& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return std::nullopt;
  std::optional<long long> v;
  if (it->is_string()) {
    v = parseInt(it->get<std::string>());
  } else if (it->is_number_integer()) {
    v = it->get<long long>();
  }
  // The range is checked before narrowing to int, so a value that does not fit counts as missing
  // instead of being changed.
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int>(*v);
}

}  // namespace

std::optional<api::ServerAPIVersion> Response::ServerAPIVersion() const {
  if (!HTTP || !HTTP->header.Has("X-Ops-Server-API-Version")) return std::nullopt;
  auto doc = platform::json::Parse(HTTP->header.Get("X-Ops-Server-API-Version"));
  if (!doc || !doc->is_object()) return std::nullopt;
  auto min = versionMember(*doc, "min_version");
  auto max = versionMember(*doc, "max_version");
  if (!min || !max) return std::nullopt;
  api::ServerAPIVersion v;
  v.Min = *min;
  v.Max = *max;
  // Absent and unreadable differ here: without request_version the result holds 0, but a present
  // one that is no integer, such as "x", makes the whole header count as missing. The same goes
  // for response_version.
  bool has = doc->contains("request_version");
  auto req = versionMember(*doc, "request_version");
  if (has && !req) return std::nullopt;
  has = doc->contains("response_version");
  auto resp = versionMember(*doc, "response_version");
  if (has && !resp) return std::nullopt;
  v.Request = req.value_or(0);
  v.Response = resp.value_or(0);
  return v;
}

// The two sources have opposite priority: the range comes from the body first and the header
// second, the request and response versions from the header first and the body second. An empty
// body decodes to absent members, so the header alone can be enough.
Outcome<api::ServerAPIVersion> Client::ServerAPIVersion(const Context& ctx) const {
  Outcome<api::ServerAPIVersion> out;
  auto r = Do<versionBody>(ctx, *this, "GET", "/server_api_version");
  out.response = r.response;
  if (r.err) {
    out.err = r.err;
    return out;
  }
  std::optional<api::ServerAPIVersion> fromHeader;
  if (r.response) fromHeader = r.response->ServerAPIVersion();
  const versionBody& b = r.value;
  // Minimum and maximum are taken as a pair from one source; a body with just one of them is
  // passed over for the header.
  if (b.min_api_version && b.max_api_version) {
    out.value.Min = *b.min_api_version;
    out.value.Max = *b.max_api_version;
  } else if (fromHeader) {
    out.value.Min = fromHeader->Min;
    out.value.Max = fromHeader->Max;
  } else {
    out.err = ErrNoServerAPIVersion;
    return out;
  }
  if (fromHeader) {
    out.value.Request = fromHeader->Request;
    out.value.Response = fromHeader->Response;
  } else {
    out.value.Request = b.request_version.value_or(0);
    out.value.Response = b.response_version.value_or(0);
  }
  return out;
}

namespace detail {
Error marshalError(const std::string& what) { return Errorf("zarn: marshal body: {}", New(what)); }
// A reply can carry a secret the server makes once (a new private key), so the error never
// quotes the reply text the parser stopped in.
Error decodeError(Error cause) {
  const std::string& text = cause.message();
  if (auto at = text.find("; last read: "); at != std::string::npos) {
    // A new error is built from the text before the marker, because wrapping cause would carry its
    // full message along. For example, "bad value; last read: abc" is reduced to "bad value".
    return Errorf("zarn: decode response: {}", New(text.substr(0, at)));
  }
  return Errorf("zarn: decode response: {}", cause);
}
}  // namespace detail

}  // namespace zarn::api
