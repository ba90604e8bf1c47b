// The signed server API client: one server, one organisation, one signing identity.
// Requests are signed, sent with retries, and their replies decoded or turned into an
// ErrorResponse. A Client is immutable once built and safe to share between tasks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "zarn-api/certpool.h"
#include "zarn-api/context.h"
#include "zarn-api/errors.h"
#include "zarn-api/http.h"
#include "zarn-api/key.h"
#include "zarn-api/response.h"
#include "zarn-api/services.h"
#include "zarn-api/url.h"

namespace zarn::api {

using SystemClock = std::function<std::chrono::system_clock::time_point()>;
// Sleeper waits d and returns true, or returns false as soon as the context ends.
using Sleeper = std::function<bool(const Context&, std::chrono::nanoseconds)>;

struct options {
  HTTPClient httpClient;  // 30 s overall timeout
  std::string userAgent = "zarn-api-c1";
  std::string huloVersion = "16.0.0";
  bool skipTLSVerify = false;
  std::optional<CertPool> rootCAs;
  int maxRetries = 2;
  std::chrono::nanoseconds transferTimeout = std::chrono::seconds(600);
  SystemClock clock;  // the system clock when empty
  Sleeper sleep;      // a real, context-aware sleep when empty
};

using Option = std::function<void(options&)>;

Option WithSkipTLSVerify(bool skip);
// WithRootCAs trusts the pool's roots; an absent pool changes nothing.
Option WithRootCAs(std::optional<CertPool> pool);
Option WithHTTPClient(HTTPClient c);
Option WithUserAgent(std::string ua);
Option WithHuloVersion(std::string v);
Option WithMaxRetries(int n);
Option WithTransferTimeout(std::chrono::nanoseconds d);
// WithClock and WithSleep replace the time source and the back-off wait (tests).
Option WithClock(SystemClock clock);
Option WithSleep(Sleeper sleep);

// A file-store transfer: build makes a fresh request for every attempt; handle consumes a
// successful reply (its body reads fail as transport errors).
using TransferBuild = std::function<Result<HTTPRequest>()>;
using TransferHandle = std::function<Status(const HTTPResponse& head, platform::io::Reader& body)>;

class Client;

// NewClient builds a client for serverURL (scheme and host), an organisation, and a signing
// identity.
Result<std::shared_ptr<Client>> NewClient(std::string_view serverURL, std::string_view org,
                                          std::string_view clientName, PrivateKey key,
                                          const std::vector<Option>& opts = {});

// ParseServerURL splits "https://host/organizations/<org>" into base URL and organisation.
Result<std::pair<std::string, std::string>> ParseServerURL(std::string_view url);
// FormatServerURL joins a base URL and an organisation.
std::string FormatServerURL(std::string_view base, std::string_view org);

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& ClientName() const { return clientName; }
  const std::string& Org() const { return org; }
  const std::string& BaseURL() const { return baseURLStr; }

  // orgPath places p under the organisation.
  std::string orgPath(std::string_view p) const;

  // doRaw makes one API request with retries and returns the reply body.
  Outcome<std::string> doRaw(const Context& ctx, std::string_view method, std::string_view path,
                             std::optional<std::string_view> body) const;

  // doTransfer makes one file-store transfer with retries.
  Status doTransfer(const Context& ctx, const TransferBuild& build, const TransferHandle& handle) const;

  // ServerAPIVersion asks the server which API versions it supports.
  Outcome<api::ServerAPIVersion> ServerAPIVersion(const Context& ctx) const;

  NodesService Nodes{this};
  RolesService Roles{this};
  EnvironmentsService Environments{this};
  ClientsService Clients{this};
  DataBagService DataBags{this};
  SearchService Search{this};
  CookbookService Cookbooks{this};
  CookbookArtifactService CookbookArtifacts{this};
  KeysService Keys{this};
  GroupsService Groups{this};
  PoliciesService Policies{this};
  PolicyGroupsService PolicyGroups{this};
  OrgsService Orgs{this};
  UsersService Users{this};
  ACLsService ACLs{this};
  AssociationsService Associations{this};

 private:
  Client() = default;
  friend Result<std::shared_ptr<Client>> NewClient(std::string_view, std::string_view, std::string_view,
                                                   PrivateKey, const std::vector<Option>&);

  Outcome<std::string> doOnce(const Context& ctx, std::string_view method, std::string_view path,
                              std::optional<std::string_view> body) const;
  Status transferOnce(const Context& ctx, const TransferBuild& build, const TransferHandle& handle,
                      std::optional<Response>& reply) const;
  // backoff waits before attempt+1; false when the caller should stop.
  bool backoff(const Context& ctx, int attempt, const std::optional<Response>& reply) const;

  URL baseURL;
  std::string baseURLStr;
  std::string org;
  std::string clientName;
  PrivateKey key;
  HTTPClient httpClient;
  HTTPClient transferClient;
  options opts;
  SystemClock clock;
  Sleeper sleep;
};

// retryAfter is the wait a 503 reply asks for, clamped to 0..10 s; 0 for other statuses.
std::chrono::nanoseconds retryAfter(int status, std::string_view header, std::chrono::system_clock::time_point now);

// FormatTimestamp writes t in UTC as 2026-01-31T09:05:00Z.
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

namespace detail {
Error marshalError(const std::string& what);
Error decodeError(Error cause);

// decodeReply carries a raw reply over into T: its error as it is, an empty body as T's
// zero value, anything else decoded.
template <typename T, typename Raw>
Outcome<T> decodeReply(Raw raw) {
  Outcome<T> out;
  out.response = std::move(raw.response);
  if (raw.err) {
    out.err = raw.err;
    return out;
  }
  if (raw.value.empty()) return out;
  auto v = platform::json::Parse(raw.value);
  if (!v) {
    out.err = decodeError(v.error());
    return out;
  }
  if (auto st = platform::json::FromJSON(*v, out.value); !st) out.err = decodeError(st.error());
  return out;
}
}  // namespace detail

// Do makes an API request with an optional JSON body and decodes a non-empty reply into T.
template <typename T>
Outcome<T> Do(const Context& ctx, const Client& c, std::string_view method, std::string_view path) {
  return detail::decodeReply<T>(c.doRaw(ctx, method, path, std::nullopt));
}

template <typename T, typename B>
Outcome<T> Do(const Context& ctx, const Client& c, std::string_view method, std::string_view path,
              const B& body) {
  std::string encoded;
  try {
    encoded = platform::json::Marshal(platform::json::ToJSON(body));
  } catch (const std::exception& e) {
    Outcome<T> out;
    out.err = detail::marshalError(e.what());
    return out;
  }
  return detail::decodeReply<T>(c.doRaw(ctx, method, path, std::string_view(encoded)));
}

}  // namespace zarn::api
