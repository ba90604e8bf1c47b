/*
 * Picks the system name at compile time, with "unknown" for other systems.
 */
#include <string>

namespace zarn::platform::buildinfo {

std::string OS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

}  // namespace zarn::platform::buildinfo
