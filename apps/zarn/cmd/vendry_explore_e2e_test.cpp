// zarn vendry explore in a real terminal (tmux) against the local community site and the
// local Zarn Server: the keys a person types, what the screen shows, what the site is asked
// and what lands on the server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testing/e2e.h"
#include "testing/e2e_terminal.h"
#include "testing/tmux.h"
#include "testing/vendry-site/vendry_site.h"

namespace zarn::testing::e2e {
namespace {

using vendry_site::CookbookFixture;
using vendry_site::VendrySite;

class VendryExploreTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = VendrySite::Start();
    ASSERT_TRUE(s) << s.error().message();
    site = std::move(*s);
    bin = h.dir / "bin";
    fs::create_directories(bin);
  }

  // add publishes a cookbook with one downloadable version.
  void add(const std::string& name, int64_t downloads, const std::string& updatedAt = "2024-01-01T00:00:00Z") {
    CookbookFixture c;
    c.name = name;
    c.maintainer = "team-" + name;
    c.description = "Sets up " + name;
    c.updatedAt = updatedAt;
    c.versions.push_back({.version = "1.0.0", .downloads = downloads});
    ASSERT_TRUE(site->AddCookbook(c));
  }

  // The pane's PATH holds the home's bin folder and the system's, where nothing opens links.
  std::string pane(const Tmux& t) const {
    return "cd " + ShellQuote(h.dir.string()) + " && env -u ZARN_PROFILE -u HULO_PROFILE HOME=" +
           ShellQuote(h.dir.string()) + " PATH=" + ShellQuote(bin.string() + ":/usr/bin:/bin") + " " + ZARN_BIN +
           " vendry explore --vendry-site " + site->URL() + afterExit(t);
  }

  // Requests that reached the site with this exact target (path and query).
  int asked(const std::string& target) const {
    int n = 0;
    for (const auto& r : site->Requests()) n += r.method == "GET" && r.target == target;
    return n;
  }
  bool waitAsked(const std::string& target) const {
    for (int i = 0; i < 100 && asked(target) == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return asked(target) > 0;
  }

  ServerHome h;
  std::unique_ptr<VendrySite> site;
  fs::path bin;
};

TEST_F(VendryExploreTerminal, ScrollsSortsSearchesAndQuits) {
  // Most downloaded first: cb-119 down to cb-000. Most recently updated: cb-042.
  for (int i = 0; i < 120; i++) {
    add(fmt::format("cb-{:03}", i), i + 1, i == 42 ? "2026-12-01T00:00:00Z" : "2024-01-01T00:00:00Z");
  }
  Tmux t;
  t.Start(pane(t), 120, 32);
  ASSERT_TRUE(t.WaitForText("120 results")) << t.Screen();
  EXPECT_NE(t.Screen().find("[d] Downloads*"), std::string::npos) << t.Screen();
  ASSERT_TRUE(t.WaitForText("> cb-119")) << t.Screen();
  // The preview of the row the cursor rests on.
  ASSERT_TRUE(t.WaitForText("Maintainer team-cb-119")) << t.Screen();

  const std::string page2 = "/api/v1/cookbooks?items=50&order=most_downloaded&start=50";
  std::string downs;
  for (int i = 0; i < 45; i++) downs += " Down";
  t.Keys(downs);
  ASSERT_TRUE(waitAsked(page2));
  ASSERT_TRUE(t.WaitForText("> cb-074")) << t.Screen();
  // End reaches row 99 once the second page is there; before that, row 49.
  for (int i = 0; i < 25 && t.Screen().find("> cb-020") == std::string::npos; i++) {
    t.Keys("End");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(t.WaitForText("> cb-020")) << t.Screen();
  ASSERT_TRUE(waitAsked("/api/v1/cookbooks?items=50&order=most_downloaded&start=100"));
  EXPECT_EQ(asked(page2), 1);

  t.Keys("u");
  ASSERT_TRUE(t.WaitForText("> cb-042")) << t.Screen();
  EXPECT_NE(t.Screen().find("[u] Updated*"), std::string::npos) << t.Screen();
  EXPECT_EQ(asked("/api/v1/cookbooks?items=50&order=recently_updated"), 1);
  t.Keys("a");
  ASSERT_TRUE(t.WaitForText("> cb-000")) << t.Screen();
  EXPECT_EQ(asked("/api/v1/cookbooks?items=50"), 1);

  // Typing sends one search, for the whole text, once typing stops.
  t.Keys("/");
  ASSERT_TRUE(t.WaitForText("type to search…")) << t.Screen();
  t.Type("cb-11");
  ASSERT_TRUE(t.WaitForText("10 results")) << t.Screen();
  ASSERT_TRUE(t.WaitForText("> cb-110")) << t.Screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(site->Count("GET", "/api/v1/search"), 1);
  EXPECT_EQ(asked("/api/v1/search?items=50&q=cb-11"), 1);
  EXPECT_NE(t.Screen().find("[d] Downloads  [u] Updated  [a] Alphabetical"), std::string::npos) << t.Screen();

  esc(t);  // leaves the input, keeps the search
  esc(t);  // clears it
  ASSERT_TRUE(t.WaitForText("120 results")) << t.Screen();
  ASSERT_TRUE(t.WaitForText("[a] Alphabetical*")) << t.Screen();
  t.Keys("q");
  expectRestored(t, "vendry explore");
}

TEST_F(VendryExploreTerminal, OpensDetailsAndLinksAndInstallsOntoTheServer) {
  CookbookFixture nginx;
  nginx.name = "nginx";
  nginx.maintainer = "Web Team";
  nginx.description = "Installs and configures nginx";
  nginx.category = "Web Servers";
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0"}) nginx.versions.push_back({.version = v, .downloads = 1500});
  nginx.versions[2].files = {{"recipes/default.rb", "package 'nginx'\n"}};
  ASSERT_TRUE(site->AddCookbook(nginx));
  add("apt", 10);

  Tmux t;
  t.Start(pane(t), 120, 32);
  ASSERT_TRUE(t.WaitForText("> nginx")) << t.Screen();
  ASSERT_TRUE(t.WaitForText("Downloads  4,500")) << t.Screen();

  // Nothing on PATH opens links: the footer says where the page is.
  const std::string page = site->URL() + "/cookbooks/nginx";
  t.Keys("o");
  ASSERT_TRUE(t.WaitForText("we couldn't open a browser — visit " + page + " yourself")) << t.Screen();
  // A stand-in opener that writes down what it was given.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (h.dir / "opened").string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);

  t.Keys("Enter");
  ASSERT_TRUE(t.WaitForText("Versions (3)")) << t.Screen();
  EXPECT_NE(t.Screen().find("• 1.2.0 (1,500)"), std::string::npos) << t.Screen();
  EXPECT_NE(t.Screen().find("Category    Web Servers"), std::string::npos) << t.Screen();
  t.Keys("o");
  ASSERT_TRUE(t.WaitForFile((h.dir / "opened").string()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(readFile(h.dir / "opened"), page + "\n");
  esc(t);
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return s.find("couldn't open a browser") == std::string::npos; })) << t.Screen();

  t.Keys("i");
  ASSERT_TRUE(t.WaitForText("Install nginx onto the server? (y/n)")) << t.Screen();
  t.Keys("y");
  ASSERT_TRUE(t.WaitForText("✓ Installed nginx onto the server.")) << t.Screen();
  auto shown = h.run({"cookbook", "show", "nginx", "1.2.0"});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_NE(shown.out.find("recipes/default.rb"), std::string::npos) << shown.out;

  // A cookbook the site no longer knows: the preview says so and the browser carries on.
  site->Script("GET", "/api/v1/cookbooks/apt", {{.status = 404, .body = R"({"error_code":"NOT_FOUND","error_messages":["gone"]})"}});
  t.Keys("Down");
  ASSERT_TRUE(t.WaitForText("⚠ explore: cookbook not found")) << t.Screen();

  t.Keys("C-c");
  expectRestored(t, "vendry explore");
}

TEST_F(VendryExploreTerminal, NeedsATerminal) {
  auto r = h.run({"vendry", "explore", "--vendry-site", site->URL()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Error: zarn vendry explore needs an interactive terminal — run it from a normal shell session\n");
  EXPECT_EQ(site->Requests().size(), 0u);
}

}  // namespace
}  // namespace zarn::testing::e2e
