#include "platform/term/term.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>

#include <thread>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

namespace zarn::platform::term {
namespace {

TEST(Term, DetectsTerminalsAndReadsWithoutEcho) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_TRUE(IsTerminal(slave));
  EXPECT_TRUE(IsConsole(slave));
  EXPECT_FALSE(IsTerminal(fds[0]));
  EXPECT_FALSE(GetSize(fds[0]));

  Result<std::string> pw;
  std::thread reader([&] { pw = ReadPassword(slave); });
  // type only once echo is off, as a person at the prompt would
  for (int i = 0; i < 5000; i++) {
    termios t{};
    tcgetattr(slave, &t);
    if (!(t.c_lflag & ECHO)) break;
    usleep(1000);
  }
  ASSERT_EQ(write(master, "s3cret\n", 7), 7);
  reader.join();
  ASSERT_TRUE(pw) << pw.error().message();
  EXPECT_EQ(*pw, "s3cret");
  termios after{};
  tcgetattr(slave, &after);
  EXPECT_TRUE(after.c_lflag & ECHO);  // echo restored
  // nothing was echoed back to the terminal's other side
  char buf[64];
  fcntl(master, F_SETFL, O_NONBLOCK);
  EXPECT_LT(read(master, buf, sizeof buf), 1);
  for (int fd : {master, slave, fds[0], fds[1]}) close(fd);
}

TEST(Term, NoColor) {
  setenv("NO_COLOR", "", 1);
  EXPECT_FALSE(NoColor());
  setenv("NO_COLOR", "1", 1);
  EXPECT_TRUE(NoColor());
  unsetenv("NO_COLOR");
  EXPECT_FALSE(NoColor());
}

}  // namespace
}  // namespace zarn::platform::term
