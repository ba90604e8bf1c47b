// The local in-memory Zarn Server: a real HTTP(S) server on 127.0.0.1 that checks every
// signed request like the real one (X-Ops headers, content hash, a timestamp within 15
// minutes, the RSA signature against the registered public key), keeps organisations,
// clients, users and objects in memory, serves a file store, and can be told to fail.
//
// Each route family is one file, routes/<family>.cpp, that defines
// routes::<family>(ZarnServer&) and adds its endpoints with Route(); the build installs every
// file of that folder.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/json.h"

namespace zarn::testing {

using Value = platform::json::Value;

// What a route handler sees of a request.
struct Request {
  std::string method;
  std::string path;   // as sent (escaped), without the query
  std::string query;  // without "?"
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::map<std::string, std::string> params;  // "{name}" segments of the route, unescaped
  std::string userID;                         // the signer, for signed routes

  std::string Header(std::string_view name) const;
  // Query value of name ("" when absent), unescaped.
  std::string QueryParam(std::string_view name) const;
  // Body parsed as JSON (null when it is not JSON).
  Value JSON() const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  void SetJSON(int status, const Value& v);
  // Error replies carry {"error": [message]}.
  void Error(int status, const std::string& message);
};

using Handler = std::function<void(const Request&, Reply&)>;

// One scripted misbehaviour, used for one matching request.
struct Fault {
  int status = 0;                       // reply with this status instead of handling (0: handle)
  std::string body{};                   // body of that reply
  std::string contentType = "application/json";
  std::string retryAfter{};             // Retry-After header, when set
  std::string location{};               // Location header, when set
  bool drop = false;                    // close the connection without replying
  std::chrono::milliseconds delay{0};   // wait this long first (a slow reply)
};

// A signing identity the server knows: an API client or a user.
struct Identity {
  std::string publicKeyPEM;
  bool validator = false;
};

struct Org {
  std::string name;
  std::string fullName;
  std::map<std::string, Identity> clients;
  // Objects of the later features, by kind and name.
  std::map<std::string, std::map<std::string, Value>> objects;
};

struct State {
  std::map<std::string, Org> orgs;
  std::map<std::string, Identity> users;
  std::map<std::string, std::string> files;  // file store, by id
  // The server root's users beyond their signing identity: their records (without password
  // and keys) and their key collections, by user.
  std::map<std::string, Value> userDocs;
  std::map<std::string, std::map<std::string, Value>> userKeys;
  int nextInvite = 1;
};

struct ServerOptions {
  // HTTPS when both are set (PEM).
  std::string tlsCertPEM;
  std::string tlsKeyPEM;
  int port = 0;  // 0: any free port
  // The server's own time, for the timestamp check (the system clock when empty).
  std::function<std::chrono::system_clock::time_point()> clock;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class ZarnServer {
 public:
  static Result<std::unique_ptr<ZarnServer>> Start(ServerOptions opts = {});
  ~ZarnServer();
  ZarnServer(const ZarnServer&) = delete;
  ZarnServer& operator=(const ZarnServer&) = delete;

  void Stop();

  int Port() const { return port_; }
  // URL is the base, "http://127.0.0.1:PORT" (https with TLS).
  std::string URL() const;
  // ServerURL is the base with /organizations/<org>, the org escaped.
  std::string ServerURL(std::string_view org) const;
  // FileURL is where the file store serves id.
  std::string FileURL(std::string_view id) const;

  void AddOrg(const std::string& name, const std::string& fullName = "");
  void AddClient(const std::string& org, const std::string& name, const std::string& publicKeyPEM,
                 bool validator = false);
  void AddUser(const std::string& name, const std::string& publicKeyPEM);

  // Data bags live in org.objects["data"][bag], an object of items by id; search indexes
  // every bag under its own name. PutDataBagItem stores an item (it needs a string "id")
  // and makes the bag when it is new.
  void AddDataBag(const std::string& org, const std::string& bag);
  Status PutDataBagItem(const std::string& org, const std::string& bag, const Value& item);

  // Script queues faults for requests of method ("" for any) to path (as sent, escaped,
  // without query); each request takes the next one until the queue is empty.
  void Script(const std::string& method, const std::string& path, std::vector<Fault> faults);
  void ClearScripts();

  // SetLatency holds every request this long before handling it, standing in for the round
  // trip to a server across a network.
  void SetLatency(std::chrono::microseconds latency);

  // Count is how many requests of method to path arrived (faulted or not).
  int Count(std::string_view method, std::string_view path) const;
  std::vector<RecordedRequest> Requests() const;

  // Route adds an endpoint. Pattern segments "{name}" match one path segment; where two
  // patterns match, the one with the first fixed segment wins. Signed routes reject requests
  // that fail the signature check with 401.
  void Route(const std::string& method, const std::string& pattern, Handler h, bool signedOnly = true);

  // WithState runs f with the server's data locked.
  template <typename F>
  auto WithState(F f) {
    std::lock_guard<std::mutex> lock(mu_);
    return f(state_);
  }

  struct impl;

 private:
  ZarnServer() = default;
  std::unique_ptr<impl> impl_;
  int port_ = 0;
  bool tls_ = false;
  mutable std::mutex mu_;
  State state_;
};

}  // namespace zarn::testing
