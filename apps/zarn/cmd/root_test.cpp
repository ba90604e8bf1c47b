/*
 * Tests the command helpers in-process, without starting the built program. Pure functions are
 * checked against tables and literal text, a small hand-built command tree stands in for the real
 * one, and a pseudo-terminal, a pipe and a memory writer exercise the styling rules.
 */
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include "apps/zarn/cmd/cmd.h"

namespace zarn::cmd {
namespace {

// The less obvious cases: a dot in a directory name plays no part, and ".exe" is empty once its
// ending is cut, so it falls back to zarn.
TEST(ProgramName, FromArgv) {
  struct Case {
    const char* argv0;
    const char* want;
  } cases[] = {
      {"/usr/bin/zarn", "zarn"},
      {"C:\\Tools\\ZARN.EXE", "ZARN"},
      {"zarn-dev.exe", "zarn-dev"},
      {"zarn-dev.Exe", "zarn-dev"},
      {"dir.v2/zarn.tar", "zarn.tar"},
      {"my.tool", "my.tool"},
      {"_zarn", "zarn"},
      {"my zarn", "zarn"},
      {".exe", "zarn"},
      {"", "zarn"},
      {"a\\b/c.d\\zarn2", "zarn2"},
  };
  for (const auto& c : cases) EXPECT_EQ(programNameFromArgv(c.argv0), c.want) << c.argv0;
}

TEST(ProgramName, RewriteReachesEveryCommandButOnlyTheExactForm) {
  Command root("zarn", "zarn does things for the Zarn Server");
  root.example = "zarn version\nzarnish\nZarn help";
  // AddCommand returns the command now owned by its parent, so the references stay usable for
  // checking after the rewrite.
  auto& child = root.AddCommand(std::make_unique<Command>("node", "List nodes"));
  child.longText = "Run `zarn node list` or zarn.";
  auto& grandchild = child.AddCommand(std::make_unique<Command>("list", ""));
  grandchild.example = "zarn node list";
  rewriteCommandText(root, "zarn-dev");
  EXPECT_EQ(root.shortText, "zarn-dev does things for the Zarn Server");
  EXPECT_EQ(root.example, "zarn-dev version\nzarnish\nZarn help");
  EXPECT_EQ(child.longText, "Run `zarn-dev node list` or zarn.");
  EXPECT_EQ(grandchild.example, "zarn-dev node list");
}

TEST(Output, BoldAndColourOnlyOnATerminalWithoutNoColor) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // The slave end of a pseudo-terminal counts as a real terminal, while the pipe below has a valid
  // descriptor that isn't one.
  platform::io::FdWriter tty(slave);
  platform::io::StringWriter mem;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  platform::io::FdWriter pipeW(fds[1]);
  // Cleared first because the caller's environment may set it. The later setenv takes effect on
  // the same writer, so the variable must be read again on each call.
  unsetenv("NO_COLOR");
  EXPECT_TRUE(boldEnabled(tty));
  EXPECT_TRUE(useColor(tty));
  EXPECT_EQ(bold(tty, "Name"), "\33[1mName\33[0m");
  EXPECT_FALSE(boldEnabled(mem));
  EXPECT_FALSE(boldEnabled(pipeW));
  EXPECT_FALSE(useColor(pipeW));
  setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(boldEnabled(tty));
  EXPECT_FALSE(useColor(tty));
  EXPECT_EQ(bold(tty, "Name"), "Name");
  unsetenv("NO_COLOR");
  for (int fd : {master, slave, fds[0], fds[1]}) close(fd);
}

// "  commit:    " is 13 characters long, so the value begins in column 14, and shorter labels are
// padded to match.
TEST(Version, ReportHasFiveLinesWithValuesInColumn14) {
  versionInfo v{"v1.2.3", "abc123", "2026-01-01", "12.2.0", "windows/amd64"};
  std::string s = v.String();
  EXPECT_EQ(s,
            "zarn v1.2.3\n"
            "  commit:    abc123\n"
            "  built:     2026-01-01\n"
            "  g++:       12.2.0\n"
            "  platform:  windows/amd64\n");
}

TEST(Banner, SixLinesOfBlockLetters) {
  platform::io::StringWriter w;
  ASSERT_TRUE(writeWelcomeBanner(w));
  std::string s = w.str();
  ASSERT_EQ(s.rfind("Welcome to\n\n", 0), 0u);
  // "Welcome to" and its two newlines take 12 characters, and the rest is the lettering.
  std::string art = s.substr(12);
  EXPECT_EQ(std::count(art.begin(), art.end(), '\n'), 6);
  EXPECT_NE(art.find("█"), std::string::npos);
  EXPECT_NE(art.find("╚"), std::string::npos);
}

}  // namespace
}  // namespace zarn::cmd
