// Policies, their revisions and policy groups.
//
// org.objects["policies"][name] maps revision id -> the lock document as pushed;
// org.objects["policy_groups"][group] maps policy name -> the revision id assigned there.
// An assignment is refused while a cookbook artifact it names is missing, so a group never
// points at a revision whose cookbooks the server cannot serve.
#include "testing/zarn-server/access.h"
#include "testing/zarn-server/common.h"

namespace zarn::testing::routes {

namespace {

// inOrg runs f on the request's organisation when the signer may use its objects.
template <typename F>
void inOrg(ZarnServer& s, const Request& req, Reply& r, F f) {
  // The callback returns whether the organisation exists, not whether f ran. When orgAccess
  // refuses the signer it still returns true, so the 404 below is not written over the reply
  // orgAccess was given.
  bool found = s.WithState([&](State& st) {
    auto it = st.orgs.find(req.params.at("org"));
    if (it == st.orgs.end()) return false;
    if (orgAccess(st, req, r)) f(it->second);
    return true;
  });
  if (!found) r.Error(404, "organization '" + req.params.at("org") + "' does not exist");
}

// Keeps the keys and drops the lock documents: {"a1": {...}, "b2": {...}} becomes {"a1": {}, "b2":
// {}}. A client fetches the document itself through the revision route.
Value revisionIDs(const Value& revisions) {
  Value out = Value::object();
  for (auto it = revisions.begin(); it != revisions.end(); ++it) out[it.key()] = Value::object();
  return out;
}

// Wraps the stored form for the wire: assignments {"web": "a1"} become "policies": {"web":
// {"revision_id": "a1"}}.
Value groupRecord(const ZarnServer& s, const Org& org, const std::string& group, const Value& assignments) {
  Value policies = Value::object();
  for (auto it = assignments.begin(); it != assignments.end(); ++it) {
    policies[it.key()] = {{"revision_id", it.value()}};
  }
  return {{"uri", s.ServerURL(org.name) + "/policy_groups/" + group}, {"policies", policies}};
}

// A group without the policy yields "" from value(), which equals no stored id because the PUT
// route refuses an empty revision_id. Cost is one lookup per group, as no reverse index is kept.
bool inUse(Org& org, const std::string& policy, const std::string& id) {
  for (auto& [group, assignments] : org.objects["policy_groups"]) {
    if (assignments.value(policy, "") == id) return true;
  }
  return false;
}

void installPolicies(ZarnServer& s) {
  s.Route("GET", "/organizations/{org}/policies", [&s](const Request& req, Reply& r) {
    inOrg(s, req, r, [&](Org& org) {
      Value out = Value::object();
      for (auto& [name, revisions] : org.objects["policies"]) {
        out[name] = {{"uri", s.ServerURL(org.name) + "/policies/" + name}, {"revisions", revisionIDs(revisions)}};
      }
      r.SetJSON(200, out);
    });
  });
  // One factory builds both the GET and the DELETE handler, so the two share lookup, 404 and
  // reply, and differ only in the erase.
  auto policy = [&s](bool remove) {
    return [&s, remove](const Request& req, Reply& r) {
      inOrg(s, req, r, [&](Org& org) {
        auto& all = org.objects["policies"];
        std::string name = req.params.at("name");
        auto it = all.find(name);
        if (it == all.end()) return r.Error(404, "Cannot find a policy named " + name);
        // Built before the erase, since it->second is gone afterwards; a DELETE thus answers with
        // the revisions it removed.
        Value out = {{"revisions", revisionIDs(it->second)}};
        if (remove) {
          all.erase(it);
          // Drops the policy from each group in the same callback, so no group is left naming a
          // policy that is gone. Unlike the delete of a single revision, this is not refused when
          // a group uses the policy. A group that loses its last policy stays, with no
          // assignments.
          for (auto& [group, assignments] : org.objects["policy_groups"]) assignments.erase(name);
        }
        r.SetJSON(200, out);
      });
    };
  };
  s.Route("GET", "/organizations/{org}/policies/{name}", policy(false));
  s.Route("DELETE", "/organizations/{org}/policies/{name}", policy(true));

  auto revision = [&s](bool remove) {
    return [&s, remove](const Request& req, Reply& r) {
      inOrg(s, req, r, [&](Org& org) {
        auto& all = org.objects["policies"];
        std::string name = req.params.at("name"), id = req.params.at("id");
        auto it = all.find(name);
        if (it == all.end() || !it->second.contains(id)) {
          return r.Error(404, "Cannot find a revision " + id + " of policy " + name);
        }
        // A copy, because the entry may be erased before the reply is written.
        Value doc = it->second[id];
        if (remove) {
          // Tested before anything is erased, so a 409 leaves the revision and its assignments as
          // they were. The assignment must be removed or moved to another revision first.
          if (inUse(org, name, id)) return r.Error(409, "Revision " + id + " is in use by a policy group");
          it->second.erase(id);
          // A policy lives only as long as it has a revision: removing the last one removes the
          // name, so the policy list does not show it with none.
          if (it->second.empty()) all.erase(it);
        }
        r.SetJSON(200, doc);
      });
    };
  };
  s.Route("GET", "/organizations/{org}/policies/{name}/revisions/{id}", revision(false));
  s.Route("DELETE", "/organizations/{org}/policies/{name}/revisions/{id}", revision(true));
}

void installGroups(ZarnServer& s) {
  s.Route("GET", "/organizations/{org}/policy_groups", [&s](const Request& req, Reply& r) {
    inOrg(s, req, r, [&](Org& org) {
      Value out = Value::object();
      for (auto& [group, assignments] : org.objects["policy_groups"]) {
        out[group] = groupRecord(s, org, group, assignments);
      }
      r.SetJSON(200, out);
    });
  });
  auto group = [&s](bool remove) {
    return [&s, remove](const Request& req, Reply& r) {
      inOrg(s, req, r, [&](Org& org) {
        auto& all = org.objects["policy_groups"];
        std::string name = req.params.at("group");
        auto it = all.find(name);
        if (it == all.end()) return r.Error(404, "Cannot find a policy group named " + name);
        // Taken before the erase so that a DELETE can return the group as it was. Only the
        // assignments go; the policies and their revisions remain under "policies".
        Value out = groupRecord(s, org, name, it->second);
        if (remove) all.erase(it);
        r.SetJSON(200, out);
      });
    };
  };
  s.Route("GET", "/organizations/{org}/policy_groups/{group}", group(false));
  s.Route("DELETE", "/organizations/{org}/policy_groups/{group}", group(true));

  auto assignment = [&s](bool remove) {
    return [&s, remove](const Request& req, Reply& r) {
      inOrg(s, req, r, [&](Org& org) {
        std::string group = req.params.at("group"), name = req.params.at("name");
        auto& groups = org.objects["policy_groups"];
        auto g = groups.find(group);
        if (g == groups.end() || !g->second.contains(name)) {
          return r.Error(404, "Cannot find policy " + name + " in policy group " + group);
        }
        std::string id = g->second[name].get<std::string>();
        // The group holds only the id, so the document is read from "policies". It is there
        // because the PUT below stores the revision before assigning it, a policy delete clears
        // its assignments, and a revision delete is refused while a group uses it. A change to one
        // of the three must keep the others in step.
        Value doc = org.objects["policies"][name].value(id, Value::object());
        // Removes the assignment alone: the revision stays stored, and the group stays even when
        // this was its last policy.
        if (remove) g->second.erase(name);
        r.SetJSON(200, doc);
      });
    };
  };
  s.Route("GET", "/organizations/{org}/policy_groups/{group}/policies/{name}", assignment(false));
  s.Route("DELETE", "/organizations/{org}/policy_groups/{group}/policies/{name}", assignment(true));

  s.Route("PUT", "/organizations/{org}/policy_groups/{group}/policies/{name}", [&s](const Request& req, Reply& r) {
    Value doc = req.JSON();
    std::string group = req.params.at("group"), name = req.params.at("name");
    // These checks need only the body and the path, so a malformed push is turned away before the
    // organisation's state is looked at.
    if (!doc.is_object()) return r.Error(400, "The request body must be a policy revision object");
    if (str(doc, "name") != name) return r.Error(400, "Field 'name' does not match the policy name " + name);
    std::string id = str(doc, "revision_id");
    if (id.empty()) return r.Error(400, "Field 'revision_id' missing");
    if (doc.contains("cookbook_locks") && !doc["cookbook_locks"].is_object()) {
      return r.Error(400, "Field 'cookbook_locks' invalid");
    }
    inOrg(s, req, r, [&](Org& org) {
      auto& artifacts = org.objects["cookbook_artifacts"];
      const Value locks = doc.value("cookbook_locks", Value::object());
      // Each lock is checked before the first write, so a refusal leaves policies and groups
      // unchanged. A lock "web": {"identifier": "abc"} needs "abc" among the artifacts stored
      // under "web". A document without cookbook_locks gives an empty object and passes.
      for (auto it = locks.begin(); it != locks.end(); ++it) {
        std::string identifier = str(it.value(), "identifier");
        auto a = artifacts.find(it.key());
        if (identifier.empty() || a == artifacts.end() || !a->second.contains(identifier)) {
          return r.Error(400, "Cookbook artifact " + it.key() + " " + identifier + " has not been uploaded");
        }
      }
      auto& revisions = org.objects["policies"][name];
      // A policy pushed for the first time starts from a null value, which is turned into an empty
      // object here.
      if (!revisions.is_object()) revisions = Value::object();
      // Pushing a known id again replaces its document; the policy's other revisions are kept, so
      // other groups can go on using them.
      revisions[id] = doc;
      auto& assignments = org.objects["policy_groups"][group];
      if (!assignments.is_object()) assignments = Value::object();
      // Must be read before the assignment is written. 201 means the policy is new to this group;
      // moving it from "a1" to "b2", or pushing "a1" again, gives 200 even if the revision itself
      // was new.
      bool created = !assignments.contains(name);
      assignments[name] = id;
      r.SetJSON(created ? 201 : 200, doc);
    });
  });
}

}  // namespace

void policies(ZarnServer& s) {
  installPolicies(s);
  installGroups(s);
}

}  // namespace zarn::testing::routes
