/*
 * Tests Open with a PATH that holds nothing but a temporary folder. Without a script there, the
 * handler is missing; opener adds an xdg-open that records what it received and exits as told.
 */
#include "platform/browser/browser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zarn::platform::browser {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A folder that stands in for PATH while the test runs.
class FakePath : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zarn-browser-XXXXXX";
    dir = mkdtemp(tmpl);
    const char* old = getenv("PATH");
    saved = old ? old : "";
    // The real xdg-open is out of reach from here on, so no test can open a browser. TearDown puts
    // the saved value back.
    setenv("PATH", dir.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved.c_str(), 1);
    fs::remove_all(dir);
  }
  // opener writes a stand-in xdg-open that records its arguments and whether it got a
  // terminal, then exits with status.
  void opener(int status) {
    fs::path p = dir / "xdg-open";
    // Writes the argument count and the first argument on separate lines, so a split address would
    // show as a count above 1.
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << (dir / "args").string() << "'\n"
                     << "if [ -t 0 ] || [ -t 1 ]; then echo tty; else echo notty; fi > '"
                     << (dir / "tty").string() << "'\nexit " << status << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  fs::path dir;
  std::string saved;
};

TEST_F(FakePath, HandsTheURLOverAsOneArgumentWithoutATerminal) {
  opener(0);
  // The address is full of characters a shell would act on; it must arrive unchanged, and no
  // command in it may run.
  const std::string url = "https://site.test/cookbooks/x?a=1&b=$(touch pwned);'q' `id`";
  ASSERT_TRUE(Open(url));
  EXPECT_EQ(slurp(dir / "args"), "1\n" + url + "\n");
  EXPECT_EQ(slurp(dir / "tty"), "notty\n");
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST_F(FakePath, FailingOrMissingHandlerIsAnError) {
  // No opener has been written yet, so the lookup itself fails.
  auto none = Open("https://site.test/");
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrNoHandler));

  opener(3);
  auto failed = Open("https://site.test/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "browser: xdg-open exited with status 3");
}

}  // namespace
}  // namespace zarn::platform::browser
