/*
 * Decides whether a request's signer may go on, and writes the 404 or 403 itself, so a caller only
 * has to return on false. orgAccess checks that the org exists, then tries superuser, client and
 * member in that order.
 */
#include "testing/zarn-server/access.h"

namespace zarn::testing {

bool isSuperuser(const State& st, const std::string& who) { return who == "pivotal" && st.users.count(who); }

bool orgAccess(const State& st, const Request& req, Reply& r, bool validatorAllowed) {
  const std::string& orgName = req.params.at("org");
  auto org = st.orgs.find(orgName);
  if (org == st.orgs.end()) {
    r.Error(404, "organization '" + orgName + "' does not exist");
    return false;
  }
  const std::string& who = req.userID;
  if (isSuperuser(st, who)) return true;
  // Clients come before members, so a validator client is refused here even if the member list
  // holds the same name.
  if (auto c = org->second.clients.find(who); c != org->second.clients.end()) {
    if (!c->second.validator || validatorAllowed) return true;
    r.Error(403, "'" + who + "' is a validator and may only create clients");
    return false;
  }
  auto members = org->second.objects.find(kOrgMembers);
  if (members != org->second.objects.end() && members->second.count(who)) return true;
  r.Error(403, "'" + who + "' is not a member of organization '" + orgName + "'");
  return false;
}

bool superuserOnly(const State& st, const Request& req, Reply& r) {
  if (isSuperuser(st, req.userID)) return true;
  r.Error(403, "only a superuser may do that; '" + req.userID + "' is not one");
  return false;
}

}  // namespace zarn::testing
