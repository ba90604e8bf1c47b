/*
 * Supplies the version command, the text it prints and a separate welcome banner. Build values
 * enter as macros, currentVersion gathers them with the compiler and platform details, and String
 * lays them out for the command to write.
 */
#include <fmt/format.h>

#include "apps/zarn/cmd/cmd.h"
#include "cli/progname/progname.h"
#include "platform/buildinfo/buildinfo.h"

#ifndef ZARN_VERSION
// The guard lets a value defined by the build win over this fallback.
#define ZARN_VERSION "v0.26.1"
#endif
#ifndef ZARN_COMMIT
#define ZARN_COMMIT "none"
#endif
#ifndef ZARN_BUILD_DATE
#define ZARN_BUILD_DATE "unknown"
#endif

namespace zarn::cmd {

// The values are positional, so their order must match the fields of versionInfo.
versionInfo currentVersion() {
  return {ZARN_VERSION, ZARN_COMMIT, ZARN_BUILD_DATE, platform::buildinfo::CompilerVersion(), platform::buildinfo::Platform()};
}

std::string versionInfo::String() const {
  std::string label = "  " + platform::buildinfo::CompilerLabel();
  // Pads to 13 columns, the width of "  commit:    ", so the values line up; a label already that
  // long gets one space.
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
