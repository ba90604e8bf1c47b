/*
 * Supplies the fixed system name that Platform uses on Windows.
 */
#include <string>

namespace zarn::platform::buildinfo {

std::string OS() { return "windows"; }

}  // namespace zarn::platform::buildinfo
