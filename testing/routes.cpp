#include "testing/routes.h"

#include "testing/zarn_server.h"

namespace zarn::testing {

void InstallObjectRoutes(ZarnServer& s) {
  // each object family adds its installer call here
  InstallCookbookRoutes(s);
  InstallIdentityRoutes(s);
  InstallRoleRoutes(s);
  InstallNodeRoutes(s);
  InstallSearchRoutes(s);
  InstallACLRoutes(s);
}

}  // namespace zarn::testing
