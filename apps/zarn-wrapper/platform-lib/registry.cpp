// The installation's folder, from the registry value the installer writes; where there is no
// registry, the installation names itself through the environment.
#include <cstdlib>

#include "apps/zarn-wrapper/platform-lib/install.h"
#include "platform/registry/registry.h"

namespace zarn::wrapper::platformlib {

Result<std::string> ReadInstallDir() {
  auto dir = platform::registry::MachineString("SOFTWARE\\Zarn\\Zarn Workstation", "InstallDir");
  if (dir || !platform::errors::Is(dir.error(), platform::registry::ErrNotSupported)) return dir;
  const char* v = std::getenv("ZARN_WORKSTATION_INSTALL_DIR");
  if (!v) {
    return Failf(
        "registry key SOFTWARE\\Zarn\\Zarn Workstation value InstallDir not found (set ZARN_WORKSTATION_INSTALL_DIR)");
  }
  return std::string(v);
}

}  // namespace zarn::wrapper::platformlib
