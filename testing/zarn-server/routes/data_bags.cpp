// Data bags and their items: org.objects["data"][bag] holds the bag's items by id.
#include "testing/zarn-server/common.h"

namespace zarn::testing::routes {

namespace {

// The key within org.objects. The "/data" in the addresses is written separately, so changing one
// does not change the other.
constexpr const char* kKind = "data";

// Callers append "/" and the bag name, then "/" and the item id.
std::string baseURL(const ZarnServer& s, const std::string& org) { return s.ServerURL(org) + "/data"; }

}  // namespace

// Bags are looked up with find and not with [], so asking for an unknown bag gives 404 and does
// not create it. Only the POST on the collection adds a bag.
void data_bags(ZarnServer& s) {
  s.Route("GET", "/organizations/{org}/data", [&s](const Request& req, Reply& r) {
    WithOrg(s, req, r, [&](Org& org) {
      Value out = Value::object();
      for (auto& [name, items] : org.objects[kKind]) out[name] = baseURL(s, org.name) + "/" + name;
      r.SetJSON(200, out);
    });
  });
  s.Route("POST", "/organizations/{org}/data", [&s](const Request& req, Reply& r) {
    Value body = req.JSON();
    // The order of the tests matters: the string is read only once the body is known to be an
    // object with a string name.
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
        body["name"].get<std::string>().empty()) {
      r.Error(400, "Field 'name' missing");
      return;
    }
    std::string name = body["name"];
    WithOrg(s, req, r, [&](Org& org) {
      auto& bags = org.objects[kKind];
      // Refusing a known name keeps the assignment below from wiping a bag that already has items.
      if (bags.count(name)) {
        r.Error(409, "Data bag already exists");
        return;
      }
      // An explicit empty object, so that a new bag reads back as {} and not as null.
      bags[name] = Value::object();
      r.SetJSON(201, Value{{"uri", baseURL(s, org.name) + "/" + name}});
    });
  });
  s.Route("DELETE", "/organizations/{org}/data/{bag}", [&s](const Request& req, Reply& r) {
    WithOrg(s, req, r, [&](Org& org) {
      auto& bags = org.objects[kKind];
      auto it = bags.find(req.params.at("bag"));
      if (it == bags.end()) {
        r.Error(404, "Cannot load data bag " + req.params.at("bag"));
        return;
      }
      bags.erase(it);
      // The name comes from the path because the erase has invalidated the iterator. The bag's
      // items went with it.
      r.SetJSON(200, Value{{"name", req.params.at("bag")}, {"json_class", "Hulo::DataBag"}});
    });
  });
  s.Route("GET", "/organizations/{org}/data/{bag}", [&s](const Request& req, Reply& r) {
    WithOrg(s, req, r, [&](Org& org) {
      auto& bags = org.objects[kKind];
      auto it = bags.find(req.params.at("bag"));
      if (it == bags.end()) {
        r.Error(404, "Cannot load data bag " + req.params.at("bag"));
        return;
      }
      Value out = Value::object();
      // Lists an address for each item id; the contents are served by the item route.
      for (auto i = it->second.begin(); i != it->second.end(); ++i)
        out[i.key()] = baseURL(s, org.name) + "/" + it->first + "/" + i.key();
      r.SetJSON(200, out);
    });
  });
  // Shared by POST and PUT, with create telling them apart. The body is checked before the bag is
  // looked up, so a malformed item gets 400 even when the bag does not exist.
  auto writeItem = [&s](const Request& req, Reply& r, bool create) {
    Value item = req.JSON();
    if (!item.is_object()) {
      r.Error(400, "Data bag item must be a JSON object");
      return;
    }
    // the server accepts both the bare item and the wrapped {"raw_data": {...}} form
    if (item.contains("raw_data") && item["raw_data"].is_object()) item = item["raw_data"];
    // Tested after unwrapping, so in the wrapped form the id has to be inside raw_data; one beside
    // it does not count.
    if (!item.contains("id") || !item["id"].is_string()) {
      r.Error(400, "Field 'id' missing");
      return;
    }
    std::string id = item["id"];
    // An update cannot rename an item. create is tested first because the POST path has no id
    // parameter to compare with.
    if (!create && id != req.params.at("id")) {
      r.Error(400, "DataBagItem name mismatch.");
      return;
    }
    WithOrg(s, req, r, [&](Org& org) {
      auto& bags = org.objects[kKind];
      auto bag = bags.find(req.params.at("bag"));
      if (bag == bags.end()) {
        r.Error(404, "No data bag '" + req.params.at("bag") + "' could be found. Please create this data bag before adding items to it.");
        return;
      }
      // Neither method does the other's work: POST on a known id gives 409 and PUT on an unknown
      // one gives 404, so a write never silently replaces or creates an item.
      bool exists = bag->second.contains(id);
      if (create && exists) {
        r.Error(409, "Data Bag Item already exists");
        return;
      }
      if (!create && !exists) {
        r.Error(404, "Cannot load data bag item " + id + " for data bag " + bag->first);
        return;
      }
      // hulo_type and data_bag belong to the reply of a write, not to the item. Stripping them
      // lets a client send such a reply back without the two fields piling up in the store.
      Value stored = item;
      stored.erase("hulo_type");
      stored.erase("data_bag");
      bag->second[id] = stored;
      // A second copy takes the two extra fields, so a later GET still returns the bare item.
      Value reply = stored;
      reply["hulo_type"] = "data_bag_item";
      reply["data_bag"] = bag->first;
      r.SetJSON(create ? 201 : 200, reply);
    });
  };
  s.Route("POST", "/organizations/{org}/data/{bag}",
          [writeItem](const Request& req, Reply& r) { writeItem(req, r, true); });
  s.Route("PUT", "/organizations/{org}/data/{bag}/{id}",
          [writeItem](const Request& req, Reply& r) { writeItem(req, r, false); });
  s.Route("GET", "/organizations/{org}/data/{bag}/{id}", [&s](const Request& req, Reply& r) {
    WithOrg(s, req, r, [&](Org& org) {
      auto& bags = org.objects[kKind];
      auto bag = bags.find(req.params.at("bag"));
      // The bag is tested first, since the end iterator must not be dereferenced.
      if (bag == bags.end() || !bag->second.contains(req.params.at("id"))) {
        r.Error(404, "Cannot load data bag item " + req.params.at("id") + " for data bag " + req.params.at("bag"));
        return;
      }
      r.SetJSON(200, bag->second[req.params.at("id")]);
    });
  });
  s.Route("DELETE", "/organizations/{org}/data/{bag}/{id}", [&s](const Request& req, Reply& r) {
    WithOrg(s, req, r, [&](Org& org) {
      auto& bags = org.objects[kKind];
      auto bag = bags.find(req.params.at("bag"));
      if (bag == bags.end() || !bag->second.contains(req.params.at("id"))) {
        r.Error(404, "Cannot load data bag item " + req.params.at("id") + " for data bag " + req.params.at("bag"));
        return;
      }
      // Copied before the erase so that the reply can show the deleted item.
      Value gone = bag->second[req.params.at("id")];
      bag->second.erase(req.params.at("id"));
      r.SetJSON(200, gone);
    });
  });
}

}  // namespace zarn::testing::routes
