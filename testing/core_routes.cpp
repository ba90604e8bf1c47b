/*
 * Installs the API version route and an in-memory file store on the test server. A PUT keeps the
 * request body under its id, replacing any earlier one, and a GET returns those bytes or a 404.
 * The file handlers hold the server by reference, so it must outlive them.
 */
#include "testing/routes.h"
#include "testing/zarn_server.h"

namespace zarn::testing {

void InstallCoreRoutes(ZarnServer& s) {
  s.Route("GET", "/server_api_version", [](const Request&, Reply& r) {
    r.SetJSON(200, Value{{"min_api_version", 0}, {"max_api_version", 2}});
  });

  // The file store answers unsigned requests: the server hands out its URLs.
  s.Route(
      "PUT", "/filekeep/{id}",
      [&s](const Request& req, Reply& r) {
        s.WithState([&](State& st) { st.files[req.params.at("id")] = req.body; });
        r.status = 204;
        r.body.clear();
      },
      false);
  s.Route(
      "GET", "/filekeep/{id}",
      [&s](const Request& req, Reply& r) {
        // Returns a copy, so the reply needs nothing from the state after the callback; the
        // optional tells a missing file from an empty one.
        auto content = s.WithState([&](State& st) -> std::optional<std::string> {
          auto it = st.files.find(req.params.at("id"));
          if (it == st.files.end()) return std::nullopt;
          return it->second;
        });
        if (!content) {
          r.Error(404, "no file " + req.params.at("id"));
          return;
        }
        r.status = 200;
        r.body = *content;
        r.contentType = "application/octet-stream";
      },
      false);
}

}  // namespace zarn::testing
