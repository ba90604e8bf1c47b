// The HTTP client under the API library, on libcurl: one exchange at a time per call,
// connections kept for reuse, TLS with custom roots, redirects followed or refused, an
// overall timeout, and cancellation through the call's context.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/io/io.h"
#include "zarn-api/certpool.h"
#include "zarn-api/context.h"

namespace zarn::api {

// Header is an ordered list of fields whose names compare without regard to case.
class Header {
 public:
  void Add(std::string name, std::string value);
  // Set replaces every field of that name.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // Get returns the first value of that name, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  Header header;
  // A body held in memory, or a reader made for this request (not both).
  std::optional<std::string> body;
  std::unique_ptr<platform::io::Reader> bodyReader;
  int64_t contentLength = -1;  // of bodyReader; -1 sends it chunked
};

// HTTPResponse is a reply's status line and header; body holds the reply body once it has
// been read whole.
struct HTTPResponse {
  int statusCode = 0;
  std::string status;  // "404 Not Found"
  Header header;
  std::string url;  // the URL that answered (after any redirects followed)
  std::string body;
};

// ReplyStream delivers one reply: its head at once, its body as it arrives. Destroying it
// before the end abandons the rest (and the connection).
class ReplyStream : public platform::io::Reader {
 public:
  virtual const HTTPResponse& Head() const = 0;
  // ReadAll reads the rest of the body.
  Result<std::string> ReadAll();
};

struct TLSConfig {
  bool insecureSkipVerify = false;
  std::optional<CertPool> rootCAs;  // none: the system roots
};

class HTTPClient {
 public:
  struct Config {
    std::chrono::milliseconds timeout{30000};  // whole exchange, body included; 0: none
    // From the start of an exchange until its reply's head has arrived; 0: no limit of its
    // own. Lets a stream without an overall timeout still give up on a silent server.
    std::chrono::milliseconds headerTimeout{0};
    bool followRedirects = true;
    TLSConfig tls;
  };

  HTTPClient();
  explicit HTTPClient(Config cfg);

  const Config& config() const { return cfg_; }
  // With returns a client with another configuration (and its own connections).
  HTTPClient With(Config cfg) const { return HTTPClient(std::move(cfg)); }

  // Send makes one exchange and returns when the reply's head has arrived. Failures before
  // that come back as a URLError naming the request's URL and the kind of failure.
  Result<std::unique_ptr<ReplyStream>> Send(const Context& ctx, HTTPRequest req) const;

  struct pool;

 private:
  Config cfg_;
  std::shared_ptr<pool> pool_;
};

}  // namespace zarn::api
