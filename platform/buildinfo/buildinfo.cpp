/*
 * Works out the architecture and compiler from predefined macros, so the answers are fixed at
 * build time. Platform joins the architecture to OS, which is defined per system.
 */
#include "platform/buildinfo/buildinfo.h"

#include <fmt/format.h>

namespace zarn::platform::buildinfo {

namespace {

std::string arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace

std::string Platform() { return OS() + "/" + arch(); }

// Clang also defines __GNUC__, so it has to be tested first here and in CompilerVersion.
std::string CompilerLabel() {
#if defined(__clang__)
  return "clang:";
#elif defined(__GNUC__)
  return "g++:";
#elif defined(_MSC_VER)
  return "msvc:";
#else
  return "c++:";
#endif
}

std::string CompilerVersion() {
#if defined(__clang__)
  return fmt::format("{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

}  // namespace zarn::platform::buildinfo
