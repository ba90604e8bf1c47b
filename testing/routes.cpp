#include "testing/routes.h"

#include "testing/zarn_server.h"

namespace zarn::testing {

void InstallObjectRoutes(ZarnServer& s) {
  (void)s;  // each object family adds its installer call here
}

}  // namespace zarn::testing
