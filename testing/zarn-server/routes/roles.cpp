// Roles: org.objects["roles"] holds each role's JSON by name, as the client sent it.
#include "testing/zarn-server/common.h"

namespace zarn::testing::routes {

void roles(ZarnServer& s) { InstallCollection(s, "roles", "Role"); }

}  // namespace zarn::testing::routes
