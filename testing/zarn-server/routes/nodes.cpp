// Nodes: org.objects["nodes"] holds each node's JSON by name, as the client sent it.
#include "testing/zarn-server/common.h"

namespace zarn::testing::routes {

namespace {

constexpr const char* kNodes = "nodes";

std::string nodesURL(const ZarnServer& s, const std::string& org) { return s.ServerURL(org) + "/nodes"; }

// The tests run from outside in, so the string is read only from an object with a string name.
// POST and PUT rely on this before they use body["name"].
bool validNode(const Value& body) {
  return body.is_object() && body.contains("name") && body["name"].is_string() &&
         !body["name"].get<std::string>().empty();
}

// withNode runs f on the stored node named by the path, or answers 404.
template <typename F>
void withNode(ZarnServer& s, const Request& req, Reply& r, F f) {
  // Refers into req, which outlives the call, so no copy is needed.
  const std::string& name = req.params.at("name");
  WithOrg(s, req, r, [&](Org& org) {
    auto& nodes = org.objects[kNodes];
    auto it = nodes.find(name);
    if (it == nodes.end()) {
      r.Error(404, "node '" + name + "' not found");
      return;
    }
    // f gets the map as well as the iterator, so that DELETE can erase the entry; GET and PUT
    // ignore the map.
    f(nodes, it);
  });
}

}  // namespace

void nodes(ZarnServer& s) {
  s.Route("GET", "/organizations/{org}/nodes", [&s](const Request& req, Reply& r) {
    WithOrg(s, req, r, [&](Org& org) {
      Value out = Value::object();
      for (auto& [name, node] : org.objects[kNodes]) out[name] = nodesURL(s, org.name) + "/" + name;
      r.SetJSON(200, out);
    });
  });
  s.Route("POST", "/organizations/{org}/nodes", [&s](const Request& req, Reply& r) {
    Value body = req.JSON();
    if (!validNode(body)) {
      r.Error(400, "Field 'name' missing");
      return;
    }
    std::string name = body["name"];
    WithOrg(s, req, r, [&](Org& org) {
      auto& nodes = org.objects[kNodes];
      // An existing node keeps its stored JSON; only PUT may replace it.
      if (nodes.count(name)) {
        r.Error(409, "Node already exists");
        return;
      }
      nodes[name] = body;
      r.SetJSON(201, Value{{"uri", nodesURL(s, org.name) + "/" + name}});
    });
  });
  s.Route("GET", "/organizations/{org}/nodes/{name}", [&s](const Request& req, Reply& r) {
    withNode(s, req, r, [&](auto&, auto it) { r.SetJSON(200, it->second); });
  });
  s.Route("PUT", "/organizations/{org}/nodes/{name}", [&s](const Request& req, Reply& r) {
    const std::string& name = req.params.at("name");
    // The body is checked before the node is looked up, so a bad body gets 400 even for an unknown
    // node.
    Value body = req.JSON();
    if (!validNode(body)) {
      r.Error(400, "Field 'name' missing");
      return;
    }
    // Keeps the map key and the name inside the stored JSON equal.
    if (body["name"] != name) {
      r.Error(400, "Node name mismatch.");
      return;
    }
    // An update never creates a node: an unknown name gets the 404 from withNode. The new body
    // replaces the old one whole, with no merging of fields.
    withNode(s, req, r, [&](auto&, auto it) {
      it->second = body;
      r.SetJSON(200, body);
    });
  });
  s.Route("DELETE", "/organizations/{org}/nodes/{name}", [&s](const Request& req, Reply& r) {
    withNode(s, req, r, [&](auto& nodes, auto it) {
      // Copied first, because the erase destroys the JSON that the reply returns.
      Value gone = it->second;
      nodes.erase(it);
      r.SetJSON(200, gone);
    });
  });
}

}  // namespace zarn::testing::routes
