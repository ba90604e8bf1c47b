#include <fmt/format.h>

#include "apps/zarn/cmd/cmd.h"
#include "cli/progname/progname.h"

#ifndef ZARN_VERSION
#define ZARN_VERSION "v0.26.1"
#endif
#ifndef ZARN_COMMIT
#define ZARN_COMMIT "none"
#endif
#ifndef ZARN_BUILD_DATE
#define ZARN_BUILD_DATE "unknown"
#endif

namespace zarn::cmd {

namespace {

std::string toolchainLabel() {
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

std::string toolchainVersion() {
#if defined(__clang__)
  return fmt::format("{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

std::string platformName() {
#if defined(_WIN32)
  std::string os = "windows";
#elif defined(__APPLE__)
  std::string os = "darwin";
#elif defined(__linux__)
  std::string os = "linux";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  std::string arch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  std::string arch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  std::string arch = "386";
#else
  std::string arch = "unknown";
#endif
  return os + "/" + arch;
}

}  // namespace

versionInfo currentVersion() {
  return {ZARN_VERSION, ZARN_COMMIT, ZARN_BUILD_DATE, toolchainVersion(), platformName()};
}

std::string versionInfo::String() const {
  std::string label = "  " + toolchainLabel();
  if (label.size() < 13) label += std::string(13 - label.size(), ' ');
  else label += " ";
  return fmt::format("{} {}\n  commit:    {}\n  built:     {}\n{}{}\n  platform:  {}\n", cli::progname::Get(), version,
                     commit, buildDate, label, toolchain, platform);
}

Status writeWelcomeBanner(platform::io::Writer& w) {
  return w.Write(
      "Welcome to\n"
      "\n"
      "███████╗ █████╗ ██████╗ ███╗   ██╗\n"
      "╚══███╔╝██╔══██╗██╔══██╗████╗  ██║\n"
      "  ███╔╝ ███████║██████╔╝██╔██╗ ██║\n"
      " ███╔╝  ██╔══██║██╔══██╗██║╚██╗██║\n"
      "███████╗██║  ██║██║  ██║██║ ╚████║\n"
      "╚══════╝╚═╝  ╚═╝╚═╝  ╚═╝╚═╝  ╚═══╝\n");
}

std::unique_ptr<Command> newVersionCmd() {
  auto c = std::make_unique<Command>("version", "Print version information");
  c->example = "Print the zarn version, commit, and build date.\nzarn version";
  c->args = platform::command::NoArgs();
  c->run = [](Command& cmd, const std::vector<std::string>&) -> Status {
    return cmd.Out().Write(currentVersion().String());
  };
  return c;
}

}  // namespace zarn::cmd
