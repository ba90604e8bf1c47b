#include "testing/routes.h"

#include "testing/zarn_server.h"

namespace zarn::testing {

void InstallObjectRoutes(ZarnServer& s) {
  // each object family adds its installer call here
  InstallCookbookRoutes(s);
  InstallDataBagRoutes(s);
  InstallIdentityRoutes(s);
  InstallNodeRoutes(s);
  InstallRoleRoutes(s);
  InstallSearchRoutes(s);
  InstallACLRoutes(s);
}

}  // namespace zarn::testing
