/*
 * Runs the check and the migration on real files in a scratch directory. The tests pin the wording
 * of the errors, the exact bytes of the migrated file, and that a rejected profile leaves no
 * target behind.
 */
#include "cli/setup/setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/scratch_dir.h"

namespace zarn::cli::setup {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as they are on disk, so the comparison is byte for byte.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(CheckHulo, SaysWhyAFileCannotBeMigrated) {
  zarn::testing::ScratchDir dir;
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(dir.str("good")) << "[default]\nclient_name = \"alice\"\nclient_key = \"~/a.pem\"\n";
  std::ofstream(dir.str("empty")) << "# nothing yet\n";
  std::ofstream(dir.str("broken")) << "[default\nclient_name = \"alice\"\n";
  std::ofstream(dir.str("wrongtype")) << "[default]\nclient_name = 3\n";
  fs::create_directory(dir.str("adir"));
  struct Case {
    // An empty wantPrefix means the check should pass. Only a prefix is compared because the rest
    // of some messages is the TOML parser's or the system's own text.
    std::string file, wantPrefix;
  } cases[] = {
      {"good", ""},
      {"empty", "it has no profiles"},
      {"broken", "we couldn't read it (toml: line 1"},
      {"wrongtype", "we couldn't read it (toml: client_name in profile \"default\" must be a string)"},
      {"adir", "it's a directory, not a file"},
      {"missing", "stat " + dir.str("missing") + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto st = CheckHulo(dir.str(c.file));
    if (c.wantPrefix.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message().substr(0, c.wantPrefix.size()), c.wantPrefix) << st.error().message();
    }
  }
}

TEST(MigrateHulo, EveryProfileWithItsUnknownKeys) {
  zarn::testing::ScratchDir dir;
  // prod has only the older hulo_server_url, which comes out as zarn_server_url. Its integer
  // retries and nested proxy table test that unknown keys keep their types, and the URL in odd
  // tests that unparsable text survives.
  std::ofstream(dir.str("legacy")) << R"([prod]
hulo_server_url = "https://zarn.example.com/organizations/acme"
client_name = "alice"
client_key = "~/.hulo/alice.pem"
secret_file = "~/.hulo/secret"
knife_colour = "blue"
retries = 3

[prod.proxy]
host = "proxy.local"

[odd]
zarn_server_url = "not a url at all"
client_name = "bob"
client_key = "/keys/bob.pem"
vendry_key = "/keys/bob-site.pem"
)";
  // The test doesn't create new/.zarn, so the migration has to.
  const std::string target = dir.str("new/.zarn/credentials");
  auto n = MigrateHulo(dir.str("legacy"), target);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  // odd comes before prod, although the source has them the other way round, and the keys are
  // sorted too.
  EXPECT_EQ(slurp(target),
            "[odd]\n"
            "  client_key = \"/keys/bob.pem\"\n"
            "  client_name = \"bob\"\n"
            "  vendry_key = \"/keys/bob-site.pem\"\n"
            "  zarn_server_url = \"not a url at all\"\n"
            "\n"
            "[prod]\n"
            "  client_key = \"~/.hulo/alice.pem\"\n"
            "  client_name = \"alice\"\n"
            "  knife_colour = \"blue\"\n"
            "  retries = 3\n"
            "  secret_file = \"~/.hulo/secret\"\n"
            "  zarn_server_url = \"https://zarn.example.com/organizations/acme\"\n"
            "\n"
            "  [prod.proxy]\n"
            "    host = \"proxy.local\"\n");
}

TEST(MigrateHulo, ARejectedProfileWritesNothing) {
  zarn::testing::ScratchDir dir;
  // Profile a is valid and sorts before b, which lacks client_key. Were each profile written as
  // soon as it was built, a would already be in the target when b failed.
  std::ofstream(dir.str("legacy")) << "[a]\nclient_name = \"alice\"\nclient_key = \"/k.pem\"\n"
                                      "[b]\nclient_name = \"bob\"\n";
  const std::string target = dir.str("credentials");
  auto n = MigrateHulo(dir.str("legacy"), target);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "setup: profile \"b\": config: profile is missing client_key");
  EXPECT_FALSE(fs::exists(target));

  // An empty file is valid TOML, so the error is about missing profiles and not about parsing.
  std::ofstream(dir.str("none")) << "";
  n = MigrateHulo(dir.str("none"), target);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "setup: " + dir.str("none") + ": it has no profiles");
}

}  // namespace
}  // namespace zarn::cli::setup
