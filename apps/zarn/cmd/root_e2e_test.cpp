// Runs the built program the way a user does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/process/process.h"

namespace fs = std::filesystem;
using zarn::platform::process::Options;
using zarn::platform::process::Output;

namespace {

// Gives a test its own temporary directory, which doubles as HOME for the programs it starts and
// is deleted with the object.
struct Sandbox {
  fs::path dir;
  Sandbox() {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/zarn-e2e-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Sandbox() { fs::remove_all(dir); }
  // A copy of the program under another name.
  std::string copyAs(const std::string& name) {
    fs::path p = dir / name;
    fs::copy_file(ZARN_BIN, p, fs::copy_options::overwrite_existing);
    return p.string();
  }
  Output run(const std::vector<std::string>& argv, Options o = {}) {
    // Set after the caller's options were copied in, so a test can't accidentally run against the
    // real home directory and its credentials file.
    o.extraEnv["HOME"] = dir.string();
    // An inherited NO_COLOR would turn styling off everywhere, and the check that piped help has
    // no escape codes would then prove nothing.
    o.unsetEnv.push_back("NO_COLOR");
    auto r = zarn::platform::process::Run(argv, o);
    EXPECT_TRUE(r) << r.error().message();
    // A run that couldn't start is recorded as a failure above, and the empty Output lets the test
    // carry on to its other checks.
    return r ? *r : Output{};
  }
};

// Collects only text that ends in a newline: "a\nb" yields just "a". A report whose last line
// lacked its newline would therefore come out one line short.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t p; (p = s.find('\n', start)) != std::string::npos; start = p + 1) out.push_back(s.substr(start, p - start));
  return out;
}

// The platform the build targets, from the build's own description of it, in the report's
// os/arch notation.
std::string buildPlatform() {
  std::string os = ZARN_TARGET_SYSTEM, arch = ZARN_TARGET_PROCESSOR;
  for (auto& ch : os) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::map<std::string, std::string> arches = {
      {"x86_64", "amd64"}, {"AMD64", "amd64"}, {"aarch64", "arm64"}, {"arm64", "arm64"},
      {"ARM64", "arm64"},  {"i386", "386"},    {"i686", "386"},      {"x86", "386"}};
  auto it = arches.find(arch);
  // For example, Linux with x86_64 becomes "linux/amd64". A processor that isn't in the table is
  // used as it is.
  return os + "/" + (it == arches.end() ? arch : it->second);
}

TEST(Zarn, VersionReport) {
  Sandbox sb;
  auto r = sb.run({ZARN_BIN, "version"});
  EXPECT_EQ(r.exitCode, 0);
  auto l = lines(r.out);
  // Has to stop the test on a mismatch, because the checks below index into the lines.
  ASSERT_EQ(l.size(), 5u) << r.out;
  EXPECT_EQ(l[0].rfind("zarn v", 0), 0u);
  EXPECT_EQ(l[1].rfind("  commit:    ", 0), 0u);
  EXPECT_EQ(l[2].rfind("  built:     ", 0), 0u);
  // The fourth line, l[3], varies with the compiler and isn't compared here.
  EXPECT_EQ(l[4], "  platform:  " + buildPlatform());
  EXPECT_EQ(r.err, "");
  // --format is still checked, but version ignores a valid one
  EXPECT_EQ(sb.run({ZARN_BIN, "--format", "json", "version"}).out, r.out);
}

// Runs copies of the program under other names to see argv[0] reach the version line and the help
// text.
TEST(Zarn, NameFollowsTheExecutable) {
  Sandbox sb;
  auto upper = sb.copyAs("ZARN.EXE");
  auto r = sb.run({upper, "version"});
  EXPECT_EQ(r.out.rfind("ZARN v", 0), 0u) << r.out;
  // The newlines on both sides demand a whole line, so the example text itself must have been
  // rewritten.
  EXPECT_NE(sb.run({upper, "version", "--help"}).out.find("\nZARN version\n"), std::string::npos);

  auto dev = sb.copyAs("zarn-dev");
  r = sb.run({dev, "--help"});
  EXPECT_NE(r.out.find("  zarn-dev [command]"), std::string::npos) << r.out;
  EXPECT_NE(sb.run({dev, "version", "-h"}).out.find("Print the zarn-dev version, commit, and build date.\nzarn-dev version"),
            std::string::npos);

  // A leading underscore isn't accepted as a program name, so the output goes back to zarn.
  auto odd = sb.copyAs("_zarn");
  EXPECT_EQ(sb.run({odd, "version"}).out.rfind("zarn v", 0), 0u);
}

// Each case must leave stdout empty and match stderr exactly, so a stray usage text or second line
// would fail it. In the last case raw escape and bell bytes go in and must come out as the visible
// text \x1b and \x07.
TEST(Zarn, ErrorsPrintOneLineAndExitOne) {
  Sandbox sb;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--format", "xml", "version"}, "Error: we don't know the output format \"xml\". Use --format human or --format json.\n"},
      {{"--format", "JSON", "version"}, "Error: we don't know the output format \"JSON\". Use --format human or --format json.\n"},
      {{"frobnicate"}, "Error: unknown command \"frobnicate\" for \"zarn\"\n"},
      {{"version", "--bogus"}, "Error: unknown flag: --bogus\n"},
      {{"version", "extra"}, "Error: unknown command \"extra\" for \"zarn version\"\n"},
      {{"version", "--x\x1b[2J\x1b]0;title\a"}, "Error: unknown flag: --x\\x1b[2J\\x1b]0;title\\x07\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {ZARN_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = sb.run(argv);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// HOME is an empty sandbox, so the default credentials file is absent and the first-run path is
// taken. Without a terminal that path must still end in help and exit code 0.
TEST(Zarn, BareRootWithoutCredentialsOrTerminalPrintsHelp) {
  Sandbox sb;
  auto r = sb.run({ZARN_BIN});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.rfind("Zarn is a unified command-line tool for Zarn/Hulo Infra\n\nUsage:\n", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("\33["), std::string::npos);
}

TEST(Zarn, BashCompletionCompletesCommands) {
  Sandbox sb;
  fs::create_directories(sb.dir / "bin");
  // The copy must be called zarn, the name that the probe completes and that bash looks up through
  // PATH.
  fs::copy_file(ZARN_BIN, sb.dir / "bin" / "zarn");
  std::string script = sb.run({ZARN_BIN, "completion", "bash"}).out;
  // The temporary stream closes at the end of this statement, so the script is completely on disk
  // before bash sources it.
  std::ofstream(sb.dir / "zarn.bash") << script;
  // Drive the completion function inside a real bash, as readline would on TAB.
  std::string probe =
      "source \"$1\"\n"
      "complete -p zarn >/dev/null || exit 9\n"
      "COMP_WORDS=(zarn ver); COMP_CWORD=1; COMP_LINE='zarn ver'; COMP_POINT=8\n"
      "__zarn_complete; echo \"1:${COMPREPLY[*]}\"\n"
      "COMP_WORDS=(zarn completion ''); COMP_CWORD=2\n"
      "__zarn_complete; echo \"2:${COMPREPLY[*]}\"\n"
      "COMP_WORDS=(zarn version --h); COMP_CWORD=2\n"
      "__zarn_complete; echo \"3:${COMPREPLY[*]}\"\n";
  Options o;
  // The sandbox's bin comes first, so that zarn means the program under test and not an installed
  // one.
  o.extraEnv["PATH"] = (sb.dir / "bin").string() + ":/usr/bin:/bin";
  // After -c and the probe, the next argument becomes $0 and the script's path becomes $1, which
  // the probe sources.
  auto r = sb.run({"bash", "--norc", "-c", probe, "bash", (sb.dir / "zarn.bash").string()}, o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // COMP_CWORD is the index of the word being completed. The prefix "ver" has one match, an empty
  // word after completion lists the four shells, and "--h" finds the flag.
  EXPECT_EQ(r.out, "1:version\n2:bash fish powershell zsh\n3:--help\n");
  // These scripts aren't executed. The test just checks that they refer to the __complete entry
  // point.
  for (const char* shell : {"zsh", "fish", "powershell"}) {
    auto s = sb.run({ZARN_BIN, "completion", shell});
    EXPECT_EQ(s.exitCode, 0);
    EXPECT_NE(s.out.find("__complete"), std::string::npos) << shell;
  }
}

}  // namespace
