// The endpoints of the local Zarn Server. Each feature writes an installer in its own file
// of this folder and adds one call to InstallObjectRoutes.
#pragma once

namespace zarn::testing {

class ZarnServer;

// /server_api_version and the file store.
void InstallCoreRoutes(ZarnServer& s);

// The object endpoints (nodes, roles, cookbooks, ...).
void InstallObjectRoutes(ZarnServer& s);

void InstallCookbookRoutes(ZarnServer& s);

void InstallDataBagRoutes(ZarnServer& s);
void InstallNodeRoutes(ZarnServer& s);
// Roles and environments; clients, users, keys, groups and organisations.
void InstallRoleRoutes(ZarnServer& s);
void InstallIdentityRoutes(ZarnServer& s);
void InstallSearchRoutes(ZarnServer& s);
// Access-control lists of objects, of the organisation and of users.
void InstallACLRoutes(ZarnServer& s);

}  // namespace zarn::testing
