/*
 * Exercises both prompts against in-memory readers, a reader that fails, and a pseudo-terminal.
 * The in-memory cases check the trimmed answer together with the exact prompt text. The terminal
 * case runs the prompt on a second thread while the test plays the user on the master side, so the
 * order of waiting, typing and joining matters.
 */
#include "cli/components/components.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

using namespace zarn::cli::components;
using zarn::platform::io::FdReader;
using zarn::platform::io::StringReader;
using zarn::platform::io::StringWriter;

namespace {

// A reader that fails after its text, the way a broken pipe or device does.
class FailingReader final : public zarn::platform::io::Reader {
 public:
  zarn::Result<std::string> Read(size_t) override { return zarn::Fail(zarn::platform::errors::New("read: boom")); }
};

TEST(PromptWithDefault, AnswersAndDefaults) {
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {"  staging \n", "staging"}, {"\n", "default"}, {"   \r\n", "default"}, {"", "default"}, {"no newline", "no newline"},
  };
  for (const auto& c : cases) {
    StringReader in(c.input);
    StringWriter out;
    auto r = PromptWithDefault(in, out, "Profile name", "default");
    ASSERT_TRUE(r) << c.input;
    EXPECT_EQ(*r, c.want) << c.input;
    EXPECT_EQ(out.str(), "Profile name [default]: ");
  }
  FailingReader bad;
  StringWriter out;
  auto r = PromptWithDefault(bad, out, "x", "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read: boom");
}

// One reader serves three prompts, so a prompt that read past its newline would starve the next
// one. The password comes through the plain line path here: the output ends without the newline
// that the console path adds.
TEST(Prompts, LeaveLaterAnswersInTheInput) {
  StringReader in("https://z.example.com/organizations/acme\nalice\n s3cret \n");
  StringWriter out;
  EXPECT_EQ(*PromptWithDefault(in, out, "Server URL", ""), "https://z.example.com/organizations/acme");
  EXPECT_EQ(*PromptWithDefault(in, out, "Client name", "bob"), "alice");
  EXPECT_EQ(*PromptPassword(in, out, "Password"), "s3cret");
  EXPECT_EQ(out.str(), "Server URL []: Client name [bob]: Password: ");
}

TEST(PromptPassword, DoesNotEchoOnATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct termios t {};
  tcgetattr(slave, &t);
  // Echo and line mode are forced on first, so a cleared ECHO flag later on is the prompt's doing.
  t.c_lflag |= ECHO | ICANON;
  tcsetattr(slave, TCSANOW, &t);

  FdReader in(slave);
  StringWriter out;
  zarn::Result<std::string> r;
  std::thread prompt([&] { r = PromptPassword(in, out, "Password"); });
  // Type only once the prompt has turned echo off, as a person would.
  for (int i = 0; i < 500; ++i) {
    // 500 tries of 2 ms give the prompt about one second. Typing earlier could let the terminal
    // echo the password and fail the last check.
    tcgetattr(slave, &t);
    if (!(t.c_lflag & ECHO)) break;
    usleep(2000);
  }
  ASSERT_FALSE(t.c_lflag & ECHO);
  ASSERT_EQ(write(master, " hunter2 \n", 10), 10);
  prompt.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "hunter2");
  EXPECT_EQ(out.str(), "Password: \n");
  tcgetattr(slave, &t);
  EXPECT_TRUE(t.c_lflag & ECHO);  // restored

  // Whatever the terminal echoed back would be readable on the master side.
  std::string echoed;
  struct pollfd p {master, POLLIN, 0};
  while (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
    char buf[256];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    echoed.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(echoed.find("hunter2"), std::string::npos) << echoed;
  close(master);
  close(slave);
}

}  // namespace
