#include "apps/zarn/cmd/objects.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/io/io.h"

namespace fs = std::filesystem;

namespace zarn::cmd {
namespace {

using platform::io::StringWriter;

struct TempDir {
  fs::path dir;
  TempDir() {
    char tmpl[] = "/tmp/zarn-objects-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(dir); }
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(PrivateKeyOutput, WhereTheKeyGoes) {
  TempDir t;
  struct Case {
    std::string key, file, out, err;
  } cases[] = {
      // The server made no key: the headline alone.
      {"", "", "Created client \"w\"\n", ""},
      // On standard output, ended with a newline when it lacks one; the warning elsewhere.
      {"PEM", "", "PEM\n", "Created client \"w\". Save this key now. The server won't show it to you again:\n"},
      {"PEM\n", "", "PEM\n", "Created client \"w\". Save this key now. The server won't show it to you again:\n"},
      {"PEM\n", (t.dir / "k.pem").string(), "Created client \"w\" (key written to " + (t.dir / "k.pem").string() + ")\n",
       ""},
  };
  for (const auto& c : cases) {
    Command cmd("probe", "");
    StringWriter out, err;
    cmd.SetOut(&out);
    cmd.SetErr(&err);
    ASSERT_TRUE(emitPrivateKey(cmd, "Created client \"w\"", "key", c.key, c.file));
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
  EXPECT_EQ(slurp(t.dir / "k.pem"), "PEM\n");
}

TEST(PrivateKeyOutput, KeyFileIsTheOwnersAlone) {
  TempDir t;
  fs::path p = t.dir / "old.pem";
  std::ofstream(p) << "a much longer previous content";
  fs::permissions(p, fs::perms(0644));
  ASSERT_TRUE(writeKeyFile(p.string(), "KEY"));
  EXPECT_EQ(slurp(p), "KEY");
  EXPECT_EQ(modeOf(p), 0600u);

  // A link at the key path is replaced by the key file; what it pointed at stays as it was.
  fs::path target = t.dir / "victim";
  std::ofstream(target) << "keep me";
  fs::permissions(target, fs::perms(0644));
  fs::path link = t.dir / "link.pem";
  fs::create_symlink(target, link);
  ASSERT_TRUE(writeKeyFile(link.string(), "KEY2"));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(slurp(link), "KEY2");
  EXPECT_EQ(modeOf(link), 0600u);
  EXPECT_EQ(slurp(target), "keep me");
  EXPECT_EQ(modeOf(target), 0644u);

  // A file that cannot be written: the error names it, and the key shows up nowhere.
  Command cmd("probe", "");
  StringWriter out, err;
  cmd.SetOut(&out);
  cmd.SetErr(&err);
  std::string bad = (t.dir / "missing" / "k.pem").string();
  auto st = emitPrivateKey(cmd, "Created client \"w\"", "key", "SECRET-PEM", bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "zarn: write key file: open " + bad + ": no such file or directory");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace zarn::cmd
