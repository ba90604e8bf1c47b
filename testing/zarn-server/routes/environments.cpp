// Environments: org.objects["environments"] holds each environment's JSON by name, as the
// client sent it.
#include "testing/zarn-server/common.h"

namespace zarn::testing::routes {

void environments(ZarnServer& s) { InstallCollection(s, "environments", "Environment"); }

}  // namespace zarn::testing::routes
