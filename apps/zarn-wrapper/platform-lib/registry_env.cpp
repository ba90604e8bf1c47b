// Off Windows there is no registry: the installation names itself through the environment.
#include <cstdlib>

#include "apps/zarn-wrapper/platform-lib/install.h"

namespace zarn::wrapper::platformlib {

Result<std::string> ReadInstallDir() {
  const char* v = std::getenv("ZARN_WORKSTATION_INSTALL_DIR");
  if (!v) {
    return Failf(
        "registry key SOFTWARE\\Zarn\\Zarn Workstation value InstallDir not found (set ZARN_WORKSTATION_INSTALL_DIR)");
  }
  return std::string(v);
}

}  // namespace zarn::wrapper::platformlib
