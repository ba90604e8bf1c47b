// The community site client: anonymous reads (listing, search, records, the universe,
// tarball downloads) and signed uploads. A Client is immutable once built and safe to
// share between tasks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/io/io.h"
#include "zarn-api/context.h"
#include "zarn-api/http.h"
#include "zarn-vendry-api/errors.h"
#include "zarn-vendry-api/key.h"
#include "zarn-vendry-api/records.h"

namespace zarn::vendry_api {

using api::Context;
using api::HTTPClient;

// DefaultBaseURL is the public community site.
extern const std::string DefaultBaseURL;

using SystemClock = std::function<std::chrono::system_clock::time_point()>;
// RedirectPolicy decides whether a signed request follows a redirect: next is the request
// about to be sent, via the number of requests already made for it.
using RedirectPolicy = std::function<Status(const api::HTTPRequest& next, int via)>;

struct Options {
  std::optional<HTTPClient> httpClient;  // default: a 60-second overall timeout
  std::string userAgent = "zarn-vendry-api/1";
  int maxRetries = 2;
  SystemClock clock;             // the system clock when empty
  RedirectPolicy checkRedirect;  // replaces the 10-redirect limit of signed requests
};

using Option = std::function<void(Options&)>;

Option WithHTTPClient(HTTPClient c);
Option WithUserAgent(std::string ua);
Option WithMaxRetries(int n);
Option WithClock(SystemClock clock);
Option WithRedirectPolicy(RedirectPolicy policy);

class Client;

// ListOptions narrow and order a listing; zero values are left out of the query.
struct ListOptions {
  int64_t start = 0;
  int64_t items = 0;
  std::string order;
  std::string user;
};

// Shared is the site's answer to an upload.
struct Shared {
  Cookbook cookbook;
  int statusCode = 0;
};

class CookbooksService {
 public:
  explicit CookbooksService(const Client* c) : c_(c) {}
  Result<Page> List(const Context& ctx, const ListOptions& opts = {}) const;
  Result<Cookbook> Get(const Context& ctx, std::string_view name) const;
  Result<CookbookVersion> GetVersion(const Context& ctx, std::string_view name, std::string_view version) const;
  // Download opens the version's tarball; the caller reads the stream to its end and drops it.
  Result<std::unique_ptr<api::ReplyStream>> Download(const Context& ctx, std::string_view name,
                                                     std::string_view version) const;
  // Share publishes a cookbook tarball, signed; category may be empty.
  Result<Shared> Share(const Context& ctx, std::string_view name, std::string_view category,
                       platform::io::Reader& tarball) const;

 private:
  const Client* c_;
};

class SearchService {
 public:
  explicit SearchService(const Client* c) : c_(c) {}
  Result<Page> Cookbooks(const Context& ctx, std::string_view query, int64_t start = 0, int64_t items = 0) const;

 private:
  const Client* c_;
};

// The universe document as the site sent it, with the validators that let a later request
// ask only whether it changed.
struct UniverseDocument {
  std::string body;
  std::string etag;
  std::string lastModified;
};

class UniverseService {
 public:
  explicit UniverseService(const Client* c) : c_(c) {}
  Result<Universe> Get(const Context& ctx) const;
  // Refresh asks for the document unless it is still `held` (a conditional GET on its ETag or
  // time stamp): the held copy comes back when the site answers 304.
  Result<UniverseDocument> Refresh(const Context& ctx, const UniverseDocument& held) const;
  static Result<Universe> Decode(const std::string& body);

 private:
  const Client* c_;
};

class HealthService {
 public:
  explicit HealthService(const Client* c) : c_(c) {}
  Result<Health> Status(const Context& ctx) const;

 private:
  const Client* c_;
};

// The site's tool and user collections; nothing in the program reads them yet.
class ToolsService {
 public:
  explicit ToolsService(const Client*) {}
};
class UsersService {
 public:
  explicit UsersService(const Client*) {}
};

// NewClient checks the base URL ("" means the public site) and builds the client; username
// and key are needed only for signed requests.
Result<std::shared_ptr<Client>> NewClient(std::string_view baseURL, std::string_view username = "",
                                          PrivateKey key = {}, const std::vector<Option>& opts = {});

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const { return baseURL_; }
  const std::string& Username() const { return username_; }
  // CanSign: the client has both a user name and a key.
  bool CanSign() const { return !username_.empty() && static_cast<bool>(key_); }

  // One call: a request to base URL + path (path may carry a query).
  struct Call {
    std::string method = "GET";
    std::string path;
    std::optional<std::string> body;
    std::string contentType;  // default application/json when there is a body
    bool sign = false;
    // The bytes the signature's content hash covers, when not the body.
    std::optional<std::string> signingBody;
    std::vector<std::pair<std::string, std::string>> header;  // further request fields
    bool notModifiedOK = false;  // a conditional GET: 304 is an answer, not an error
  };
  struct Reply {
    int statusCode = 0;
    std::string body;
    std::string etag, lastModified;
  };

  // doRaw makes a call, retrying GETs that failed in the network or with a 5xx status.
  Result<Reply> doRaw(const Context& ctx, const Call& call) const;
  // stream opens a GET through the streaming client (no retries).
  Result<std::unique_ptr<api::ReplyStream>> stream(const Context& ctx, std::string_view path) const;

  CookbooksService Cookbooks{this};
  SearchService Search{this};
  UniverseService Universe{this};
  HealthService Health{this};
  ToolsService Tools{this};
  UsersService Users{this};

 private:
  Client() = default;
  friend Result<std::shared_ptr<Client>> NewClient(std::string_view, std::string_view, PrivateKey,
                                                   const std::vector<Option>&);

  struct attempt;
  attempt doOnce(const Context& ctx, const Call& call) const;
  Result<std::unique_ptr<api::ReplyStream>> sendSigned(const Context& ctx, api::HTTPRequest req) const;

  std::string baseURL_;
  std::string username_;
  PrivateKey key_;
  Options opts_;
  HTTPClient plain_;
  HTTPClient streaming_;
  HTTPClient signing_;  // follows no redirects itself: sendSigned does, by the site's rule
  SystemClock clock_;
};

}  // namespace zarn::vendry_api
