// zarn-test-vendry: the local community site as a program, for the demo and for trying the
// vendry commands by hand. It listens on 127.0.0.1 only and runs until it gets SIGINT or
// SIGTERM.
//
//   zarn-test-vendry [--port N] [--port-file FILE] [--fixtures DIR] [--filler N]
//                    [--user NAME=PUBLIC_KEY_FILE]...
#include <cstdio>
#include <string>
#include <vector>

#include "testing/server_program.h"
#include "testing/vendry-site/vendry_site.h"

namespace {

namespace program = zarn::testing::program;

// Returns the exit code 2, so main can print and leave in one statement. Failures of the site
// itself exit with 1.
int usage(const std::string& why) {
  std::fprintf(stderr,
               "zarn-test-vendry: %s\n"
               "usage: zarn-test-vendry [--port N] [--port-file FILE] [--fixtures DIR] [--filler N]\n"
               "       [--user NAME=PUBLIC_KEY_FILE]...\n",
               why.c_str());
  return 2;
}

}  // namespace

// The order matters: signals are blocked before the site starts its threads, and the port is
// announced only after fixtures, filler and users are in place. A watcher that waits for the port
// file therefore finds the site filled.
int main(int argc, char** argv) {
  using namespace zarn::testing::vendry_site;
  SiteOptions opts;
  std::string portFile;
  std::vector<std::string> fixtureDirs;
  std::vector<std::pair<std::string, std::string>> users;
  int filler = 0;

  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument and moves i past it. At the end of the list it returns false, so a
    // trailing "--port" falls through to the final branch and is reported as incomplete.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--port" && value(v)) {
      // 0 is allowed and lets Start pick a free port.
      if (!program::ParseCount(v, 65535, opts.port)) return usage("--port wants a number from 0 to 65535");
    } else if (a == "--port-file" && value(portFile)) {
    } else if (a == "--fixtures" && value(v)) {
      fixtureDirs.push_back(v);
    } else if (a == "--filler" && value(v)) {
      if (!program::ParseCount(v, 999, filler)) return usage("--filler wants a number from 0 to 999");
    } else if (a == "--user" && value(v)) {
      // Splits at the first '=', so the file name may hold more of them: "ann=keys/a=b.pem" gives
      // "ann" and "keys/a=b.pem".
      auto eq = v.find('=');
      if (eq == std::string::npos) return usage("--user wants NAME=PUBLIC_KEY_FILE");
      users.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else {
      return usage("unknown or incomplete argument " + a);
    }
  }

  const sigset_t stop = program::StopSignals();  // before any thread starts

  auto site = VendrySite::Start(opts);
  if (!site) {
    std::fprintf(stderr, "zarn-test-vendry: %s\n", site.error().message().c_str());
    return 1;
  }
  // Folders load in the order given; a cookbook of the same name in a later folder replaces the
  // earlier one.
  for (const auto& dir : fixtureDirs) {
    if (auto st = (*site)->LoadFixtures(dir); !st) {
      std::fprintf(stderr, "zarn-test-vendry: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  // Filler cookbooks make listings long enough to page through.
  for (int i = 1; i <= filler; ++i) {
    char name[32];
    // Three digits are enough for the limit of 999 and keep name order equal to number order:
    // filler-009 sorts before filler-010.
    std::snprintf(name, sizeof name, "filler-%03d", i);
    CookbookFixture c;
    c.name = name;
    c.maintainer = "filler";
    c.description = "Filler cookbook number " + std::to_string(i);
    // No files are given, so AddCookbook makes up the metadata and a recipe.
    c.versions.push_back(VersionFixture{.version = "0.1.0"});
    if (auto st = (*site)->AddCookbook(c); !st) {
      std::fprintf(stderr, "zarn-test-vendry: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  for (const auto& [name, file] : users) {
    std::string pem;
    // Only reading is checked here. Text that is no public key shows up later, when that user's
    // signature is refused.
    if (!program::ReadText(file, pem)) return usage("could not read " + file);
    (*site)->AddUser(name, pem);
  }

  if (!program::Announce("zarn-test-vendry", portFile, (*site)->Port(), (*site)->URL())) return 1;

  program::WaitForStop(stop);
  (*site)->Stop();
  return 0;
}
