#include "zarn-vendry-api/client.h"

#include <algorithm>

#include "platform/errors/text.h"
#include "zarn-api/client.h"
#include "zarn-api/neterr.h"
#include "zarn-api/url.h"
#include "zarn-vendry-api/internal/signing/signing.h"

#ifndef ZARN_VENDRY_SITE_URL
#define ZARN_VENDRY_SITE_URL "https://vendry.hulo.io"
#endif

namespace zarn::vendry_api {

using platform::errors::Is;
using platform::errors::Make;
using platform::errors::New;
using platform::errors::Quote;

const std::string DefaultBaseURL = ZARN_VENDRY_SITE_URL;

Option WithHTTPClient(HTTPClient c) {
  return [c = std::move(c)](Options& o) { o.httpClient = c; };
}
Option WithUserAgent(std::string ua) {
  return [ua = std::move(ua)](Options& o) { o.userAgent = ua; };
}
Option WithMaxRetries(int n) {
  return [n](Options& o) { o.maxRetries = n; };
}
Option WithClock(SystemClock clock) {
  return [clock = std::move(clock)](Options& o) { o.clock = clock; };
}
Option WithRedirectPolicy(RedirectPolicy policy) {
  return [policy = std::move(policy)](Options& o) { o.checkRedirect = policy; };
}

Result<std::shared_ptr<Client>> NewClient(std::string_view baseURL, std::string_view username, PrivateKey key,
                                          const std::vector<Option>& opts) {
  std::string_view given = baseURL.empty() ? std::string_view(DefaultBaseURL) : baseURL;
  std::string_view trimmed = given;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto u = api::ParseURL(trimmed);
  if (!u || u->host.empty()) return Failf("vendry: invalid BaseURL {}", Quote(given));
  if (u->scheme != "http" && u->scheme != "https") {
    return Failf("vendry: BaseURL {} has scheme {}, want http or https", Quote(given), Quote(u->scheme));
  }
  if (!u->query.empty() || !u->fragment.empty() || trimmed.find_first_of("?#") != std::string_view::npos) {
    return Failf("vendry: BaseURL {} must not carry a query or fragment", Quote(given));
  }

  Options o;
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  HTTPClient::Config plain;
  plain.timeout = std::chrono::seconds(60);
  if (o.httpClient) plain = o.httpClient->config();

  // Downloads run as long as the bytes keep coming, but a site that never starts answering
  // still gives up.
  HTTPClient::Config streaming = plain;
  streaming.timeout = std::chrono::milliseconds(0);
  if (streaming.headerTimeout.count() <= 0) {
    streaming.headerTimeout = plain.timeout.count() > 0 ? plain.timeout : std::chrono::seconds(60);
  }
  HTTPClient::Config signing = plain;
  signing.followRedirects = false;

  std::shared_ptr<Client> c(new Client());
  c->baseURL_ = std::string(trimmed);
  c->username_ = std::string(username);
  c->key_ = std::move(key);
  c->plain_ = o.httpClient ? *o.httpClient : HTTPClient(plain);
  c->streaming_ = HTTPClient(std::move(streaming));
  c->signing_ = HTTPClient(std::move(signing));
  c->clock_ = o.clock ? o.clock : SystemClock([] { return std::chrono::system_clock::now(); });
  c->opts_ = std::move(o);
  return c;
}

namespace {

std::string opName(std::string_view method) {
  std::string s;
  for (size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    s.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return s;
}

std::string hostOf(const std::string& url) {
  auto u = api::ParseURL(url);
  if (!u) return "";
  std::string h = u->host;
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return h;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

}  // namespace

// Signed requests follow redirects here rather than in the HTTP layer, so that their
// signature headers never travel to another host.
Result<std::unique_ptr<api::ReplyStream>> Client::sendSigned(const Context& ctx, api::HTTPRequest req) const {
  const std::string firstHost = hostOf(req.url);
  for (int requests = 1;; ++requests) {
    api::HTTPRequest next;
    next.method = req.method;
    next.url = req.url;
    next.header = req.header;
    next.body = req.body;
    auto sent = signing_.Send(ctx, std::move(req));
    if (!sent) return sent;
    const auto& head = (*sent)->Head();
    if (!isRedirect(head.statusCode) || !head.header.Has("Location")) return sent;
    auto target = api::ResolveURL(next.url, head.header.Get("Location"));
    if (!target) return sent;

    // As browsers do: 301, 302 and 303 turn anything but GET and HEAD into a bodiless GET;
    // 307 and 308 repeat the request as it was.
    int status = head.statusCode;
    if (status == 301 || status == 302 || status == 303) {
      if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
      next.body.reset();
      next.header.Del("Content-Type");
    }
    next.url = *target;
    if (hostOf(next.url) != firstHost) {
      std::vector<std::string> drop;
      for (const auto& [k, v] : next.header.Fields()) {
        if (startsWithFold(k, "X-Ops-")) drop.push_back(k);
      }
      for (const auto& k : drop) next.header.Del(k);
    }
    Status allowed;
    if (opts_.checkRedirect) {
      allowed = opts_.checkRedirect(next, requests);
    } else if (requests >= 10) {
      allowed = Fail(New("vendry: stopped after 10 redirects"));
    }
    if (!allowed) return Fail(Make<api::URLError>(opName(next.method), next.url, allowed.error()));
    sent->reset();
    req = std::move(next);
  }
}

struct Client::attempt {
  Result<Reply> result;
  bool network = false;  // no answer came, or its body could not be read
};

Client::attempt Client::doOnce(const Context& ctx, const Call& call) const {
  std::string url = baseURL_ + call.path;
  auto parsed = api::ParseURL(url);
  if (!parsed) return {Failf("vendry: build request: {}", parsed.error())};

  api::HTTPRequest req;
  req.method = call.method;
  req.url = url;
  req.header.Set("Accept", "application/json");
  req.header.Set("User-Agent", opts_.userAgent);
  for (const auto& [k, v] : call.header) req.header.Set(k, v);
  if (call.body) {
    req.header.Set("Content-Type", call.contentType.empty() ? "application/json" : call.contentType);
    req.body = *call.body;
  }
  if (call.sign) {
    // The site checks the path it received, which includes the base URL's own path.
    const std::string& path = parsed->path;
    const std::string& hashed = call.signingBody ? *call.signingBody : call.body ? *call.body : std::string();
    auto headers = signing::SignHeaders(key_, call.method, path, hashed, username_, api::FormatTimestamp(clock_()));
    if (!headers) return {Fail(headers.error())};
    for (auto& [k, v] : *headers) req.header.Set(k, v);
  }

  auto sent = call.sign ? sendSigned(ctx, std::move(req)) : plain_.Send(ctx, std::move(req));
  if (!sent) return {Failf("vendry: {} {}: {}", call.method, call.path, sent.error()), true};
  Reply reply;
  reply.statusCode = (*sent)->Head().statusCode;
  auto body = (*sent)->ReadAll();
  if (!body) return {Failf("vendry: read body: {}", body.error()), true};
  reply.body = std::move(*body);
  reply.etag = (*sent)->Head().header.Get("ETag");
  reply.lastModified = (*sent)->Head().header.Get("Last-Modified");
  if (reply.statusCode >= 200 && reply.statusCode <= 299) return {std::move(reply)};
  if (reply.statusCode == 304 && call.notModifiedOK) return {std::move(reply)};
  return {Fail(newErrorResponse(call.method, call.path, reply.statusCode, reply.body))};
}

Result<Client::Reply> Client::doRaw(const Context& ctx, const Call& call) const {
  if (call.sign && !CanSign()) return Fail(ErrWriteNeedsAuth);
  for (int tries = 0;; ++tries) {
    attempt a = doOnce(ctx, call);
    if (call.method != "GET" || tries >= opts_.maxRetries) return std::move(a.result);
    bool retry = false;
    if (!a.result) {
      const Error& err = a.result.error();
      if (auto* resp = platform::errors::As<ErrorResponse>(err)) {
        retry = resp->StatusCode >= 500;
      } else {
        retry = a.network && !Is(err, api::ErrCanceled) && !Is(err, api::ErrDeadlineExceeded);
      }
    }
    if (!retry) return std::move(a.result);
  }
}

Result<std::unique_ptr<api::ReplyStream>> Client::stream(const Context& ctx, std::string_view path) const {
  api::HTTPRequest req;
  req.method = "GET";
  req.url = baseURL_ + std::string(path);
  req.header.Set("User-Agent", opts_.userAgent);
  auto sent = streaming_.Send(ctx, std::move(req));
  if (!sent) return Failf("vendry: GET {}: {}", path, sent.error());
  int status = (*sent)->Head().statusCode;
  if (status >= 200 && status <= 299) return sent;
  auto body = (*sent)->ReadAll();
  return Fail(newErrorResponse("GET", std::string(path), status, body ? *body : std::string()));
}

}  // namespace zarn::vendry_api
