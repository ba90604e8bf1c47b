// Access rules shared by the route families of the local server.
//
//   - "pivotal" (a user) is the superuser: everything is allowed.
//   - The server root (/organizations, /users) is the superuser's; a user may also read and
//     change its own record, keys and organisation list.
//   - Inside an organisation: its clients may use every object, except validator clients,
//     which may only create clients; users may when they are members of it.
// Denied requests get 403 with a JSON reason.
#pragma once

#include <string>

#include "testing/zarn-server/server.h"

namespace zarn::testing {

bool isSuperuser(const State& st, const std::string& who);
// orgAccess replies 403 and returns false when req's signer may not use the objects of
// org (req.params "org"); validatorAllowed opens the route to validator clients.
bool orgAccess(const State& st, const Request& req, Reply& r, bool validatorAllowed = false);
// superuserOnly replies 403 and returns false when req's signer is not the superuser.
bool superuserOnly(const State& st, const Request& req, Reply& r);
// WithOrg runs f on the organisation named by req's "org" parameter, or replies 404.
template <typename F>
void WithOrg(ZarnServer& s, const Request& req, Reply& r, F f) {
  bool found = s.WithState([&](State& st) {
    auto it = st.orgs.find(req.params.at("org"));
    if (it == st.orgs.end()) return false;
    f(it->second);
    return true;
  });
  if (!found) r.Error(404, "organization '" + req.params.at("org") + "' does not exist");
}

// Org members are kept among the org's objects under this kind.
inline constexpr const char* kOrgMembers = "_members";

}  // namespace zarn::testing
