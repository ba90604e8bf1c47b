// The vendry commands through the built program, against the local community site and the
// local Zarn Server.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/vendry/vendry.h"
#include "testing/e2e.h"
#include "testing/vendry-site/vendry_site.h"

namespace zarn::testing::e2e {
namespace {

using vendry_site::CookbookFixture;
using vendry_site::Fault;
using vendry_site::VendrySite;

// Splits on newlines and keeps blank lines inside the text, so indexes into the result count them.
// A final newline adds no empty last entry, so "a\n\nb\n" gives three entries.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Each test gets its own home, site and set of cookbooks, so request counts, uploads and files
// start fresh and no test depends on another.
class VendryE2E : public ::testing::Test {
 protected:
  // Fills the site with 180 cookbooks: nginx plus filler-000 to filler-178. The tests rely on
  // these exact numbers, for example 7 versions at 1000 downloads for the 7,000 that show prints.
  void SetUp() override {
    auto s = VendrySite::Start();
    ASSERT_TRUE(s) << s.error().message();
    site = std::move(*s);
    CookbookFixture nginx;
    nginx.name = "nginx";
    nginx.maintainer = "Web Team";
    nginx.description = "Installs and configures nginx";
    nginx.category = "Web Servers";
    nginx.updatedAt = "2025-05-20T14:30:00Z";
    // The order is deliberately mixed. 1.10.0 sorts below 1.9.0 as text and 0.9.0 is added last,
    // so only a comparison of the numeric parts makes 1.10.0 the latest.
    for (const char* v : {"1.0.0", "1.1.0", "1.2.0", "1.3.0", "1.9.0", "1.10.0", "0.9.0"}) {
      nginx.versions.push_back({.version = v, .downloads = 1000});
    }
    // Index 5 is 1.10.0 in the list above; reordering that list would move the dependency and the
    // files to another version.
    nginx.versions[5].dependencies = {{"apt", ">= 2.0"}};
    nginx.versions[5].files = {{"templates/default/site.conf.erb", "listen <%= @port %>;\n"},
                               {"attributes/default.rb", "default['nginx']['port'] = 80\n"}};
    ASSERT_TRUE(site->AddCookbook(nginx));
    for (int i = 0; i < 179; ++i) {
      CookbookFixture c;
      c.name = fmt::format("filler-{:03}", i);
      c.maintainer = "filler";
      // Only filler-000 is left out of the universe, which gives the verbose listings one cookbook
      // whose latest version is unknown.
      c.inUniverse = i != 0;
      c.versions.push_back({.version = "0.1.0"});
      ASSERT_TRUE(site->AddCookbook(c));
    }
    url = site->URL();
  }

  // Puts the command word in front and the site's URL at the end. A test that needs a global flag
  // such as --format before the command word calls h.run itself.
  Output vendry(std::vector<std::string> args) {
    args.insert(args.begin(), "vendry");
    args.push_back("--vendry-site");
    args.push_back(url);
    return h.run(args);
  }

  // mycb: a cookbook without metadata.json in the home's cookbooks folder.
  std::string cookbooks() {
    // Writes the cookbook and returns the folder that holds it, which is what --cookbook-path
    // takes. Only metadata.rb is written, so a metadata.json in a package must have been generated
    // from it.
    fs::create_directories(h.dir / "cookbooks" / "mycb" / "recipes");
    h.write("cookbooks/mycb/metadata.rb", "name 'mycb'\nversion '0.3.0'\nmaintainer 'Alice'\n");
    h.write("cookbooks/mycb/recipes/default.rb", "log 'hello'\n");
    return h.path("cookbooks");
  }

  // Members are destroyed in reverse order, so the site goes away before the home.
  ServerHome h;
  std::unique_ptr<VendrySite> site;
  std::string url;
};

TEST_F(VendryE2E, ListPagesAndVerboseAsksTheUniverseOnce) {
  // Without --order the names come back alphabetically, so the 150 results are all fillers and
  // nginx, which sorts after them, is absent.
  auto r = vendry({"list", "--limit", "150"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto names = lines(r.out);
  ASSERT_EQ(names.size(), 150u);
  EXPECT_EQ(names[0], "filler-000");
  EXPECT_EQ(names[149], "filler-149");
  // One listing of 150 names took two requests, so the limit is filled across pages.
  EXPECT_EQ(site->Count("GET", "/api/v1/cookbooks"), 2);

  // nginx leads with its downloads and the fillers follow by name. filler-000 is missing from the
  // universe, so its LATEST cell is blank while the row stays.
  r = vendry({"list", "--limit", "3", "-v", "--order", "most_downloaded"});
  EXPECT_EQ(r.out,
            "NAME        MAINTAINER  LATEST\n"
            "nginx       Web Team    1.10.0\n"
            "filler-000  filler      \n"
            "filler-001  filler      0.1.0\n");
  // A single universe request supplies the latest versions for the whole table, rather than one
  // request per row.
  EXPECT_EQ(site->Count("GET", "/universe"), 1);

  r = vendry({"search", "NGINX"});
  EXPECT_EQ(r.out, "nginx\n");
  // The query matches filler-000 to filler-009, so total is 10 although the limit cuts entries to
  // 2. An unknown latest version is left out of the JSON instead of being written as an empty
  // string.
  r = h.run({"--format", "json", "vendry", "search", "filler-00", "--limit", "2", "-v", "--vendry-site", url});
  EXPECT_EQ(r.out,
            "{\n  \"entries\": [\n"
            "    {\n      \"name\": \"filler-000\",\n      \"maintainer\": \"filler\"\n    },\n"
            "    {\n      \"name\": \"filler-001\",\n      \"maintainer\": \"filler\",\n      \"latest_version\": \"0.1.0\"\n    }\n"
            "  ],\n  \"total\": 10\n}\n");
}

TEST_F(VendryE2E, ShowCookbookAndVersion) {
  // Versions are shown newest first and cut after five; the two counted as more are 1.0.0 and
  // 0.9.0.
  h.check({
      {{"vendry", "show", "nginx", "--vendry-site", url},
       "Name:            nginx\n"
       "Maintainer:      Web Team\n"
       "Description:     Installs and configures nginx\n"
       "Category:        Web Servers\n"
       "Latest version:  1.10.0\n"
       "Updated:         2025-05-20\n"
       "Downloads:       7,000\n"
       "Versions:        1.10.0, 1.9.0, 1.3.0, 1.2.0, 1.1.0\n"
       "                 ... (2 more)\n",
       "", 0},
  });
  auto v = vendry({"show", "nginx", "1.10.0"});
  EXPECT_EQ(v.exitCode, 0) << v.err;
  // The size comes from the tarball the site serves, so the expected text follows the fixture's
  // contents instead of a fixed number.
  auto size = static_cast<int64_t>(site->Tarball("nginx", "1.10.0")->size());
  auto want = "Version:       1.10.0\nLicense:       Apache-2.0\nTarball size:  " + cli::vendry::FormatSize(size) +
              "\nDependencies:  \n  apt          >= 2.0\n";
  EXPECT_EQ(v.out, want);
}

TEST_F(VendryE2E, DownloadTargetsAndForce) {
  std::string tarball = *site->Tarball("nginx", "1.10.0");
  // The folder must exist beforehand: --file naming a directory puts the default file name inside
  // it, while out.tgz, which does not exist, is taken as the file name itself.
  fs::create_directories(h.dir / "out");
  // The order of the cases matters. The third writes nginx-1.10.0.tar.gz into the working folder,
  // and the fourth is refused because that file is now there.
  h.check({
      {{"vendry", "download", "nginx", "--file", "out", "--vendry-site", url},
       "Downloaded nginx 1.10.0 to out/nginx-1.10.0.tar.gz\n", "", 0},
      {{"vendry", "download", "nginx", "1.0.0", "--file", "out.tgz", "--vendry-site", url},
       "Downloaded nginx 1.0.0 to out.tgz\n", "", 0},
      {{"vendry", "download", "nginx", "--vendry-site", url}, "Downloaded nginx 1.10.0 to nginx-1.10.0.tar.gz\n", "", 0},
      {{"vendry", "download", "nginx", "--vendry-site", url},
       "", "Error: nginx-1.10.0.tar.gz already exists. Pass --force to overwrite.\n", 1},
  });
  EXPECT_EQ(readFile(h.dir / "out" / "nginx-1.10.0.tar.gz"), tarball);
  EXPECT_EQ(readFile(h.dir / "out.tgz"), *site->Tarball("nginx", "1.0.0"));
  // Different content under the same name makes the later comparison prove that --force replaced
  // the file.
  h.write("nginx-1.10.0.tar.gz", "stale");
  auto forced = h.run({"--format", "json", "vendry", "download", "nginx", "--force", "--vendry-site", url});
  EXPECT_EQ(forced.out, fmt::format("{{\n  \"cookbook\": \"nginx\",\n  \"version\": \"1.10.0\",\n  \"file\": "
                                    "\"nginx-1.10.0.tar.gz\",\n  \"bytes\": {}\n}}\n",
                                    tarball.size()));
  EXPECT_EQ(readFile(h.dir / "nginx-1.10.0.tar.gz"), tarball);
  // The system's tar reads the file, which checks that it is a real gzipped archive with
  // everything under a single nginx/ folder.
  auto tar = platform::process::Run({"tar", "-tzf", h.path("nginx-1.10.0.tar.gz")});
  ASSERT_TRUE(tar);
  EXPECT_EQ(tar->out, "nginx/\nnginx/attributes/default.rb\nnginx/metadata.json\nnginx/recipes/default.rb\n"
                      "nginx/templates/default/site.conf.erb\n");
}

TEST_F(VendryE2E, InstallPutsTheCookbookOnTheServer) {
  fs::create_directories(h.dir / "tmp");
  // Points temporary files at an empty folder of the test's own, so anything the installs leave
  // behind shows up in the emptiness check below.
  RunOptions inHome{.env = {{"TMPDIR", h.path("tmp")}}};
  auto latest = h.run({"vendry", "install", "nginx", "--vendry-site", url}, inHome);
  EXPECT_EQ(latest.out, "Installed cookbook \"nginx\" version 1.10.0 into the server\n") << latest.err;
  auto pinned = h.run({"--format", "json", "vendry", "install", "nginx", "1.0.0", "--vendry-site", url}, inHome);
  EXPECT_EQ(pinned.out, "{\n  \"cookbook\": \"nginx\",\n  \"version\": \"1.0.0\",\n  \"installed\": true\n}\n");
  EXPECT_TRUE(fs::is_empty(h.dir / "tmp")) << "the unpacked cookbook is removed";
  // Two versions are installed by now, yet the list names the cookbook once.
  h.check({{{"cookbook", "list"}, "nginx\n", "", 0}});
  auto show = h.run({"cookbook", "show", "nginx", "1.10.0"});
  EXPECT_EQ(show.exitCode, 0) << show.err;
  auto doc = platform::json::Parse(show.out);
  ASSERT_TRUE(doc) << show.out;
  EXPECT_EQ((*doc)["version"], "1.10.0");
  std::vector<std::string> paths;
  for (const auto& f : (*doc)["all_files"]) paths.push_back(f["path"]);
  // Sorted first because the check is about which files arrived, not the order the server reports
  // them in.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"attributes/default.rb", "metadata.json", "recipes/default.rb",
                                             "templates/default/site.conf.erb"}));
}

TEST_F(VendryE2E, ShareIsSignedAndShipsWhatTheDryRunLists) {
  std::string path = cookbooks();
  auto dry = h.run({"vendry", "share", "mycb", "--dry-run", "--cookbook-path", path});
  EXPECT_EQ(dry.exitCode, 0) << dry.err;
  auto dryLines = lines(dry.out);
  // Contents and its three files fill the last four of the eight lines, and the Built line sits at
  // index 2, where the checks below read it.
  ASSERT_EQ(dryLines.size(), 8u) << dry.out;
  EXPECT_EQ(dryLines[0], "Packaging cookbook mycb 0.3.0 (dry run \u2014 not uploading)");
  // Only the start is compared, since the archive size follows the bracket.
  EXPECT_EQ(dryLines[2].rfind("  \u2713 Built mycb.tgz (", 0), 0u) << dryLines[2];
  EXPECT_EQ(dry.out.substr(dry.out.find("Contents:")),
            "Contents:\n  mycb/metadata.json\n  mycb/metadata.rb\n  mycb/recipes/default.rb\n");
  EXPECT_TRUE(site->Requests().empty()) << "a dry run uses no network";

  // The site checks signatures against the keys it knows, so alice has to be registered before the
  // share.
  site->AddUser("alice", h.publicKeys["alice"]);
  auto shared = h.run({"vendry", "share", "mycb", "--cookbook-path", path, "--vendry-site", url});
  EXPECT_EQ(shared.exitCode, 0) << shared.err;
  // Reusing the dry run's Built line requires the real share to report the same archive size as
  // the dry run.
  EXPECT_EQ(shared.out, "Releasing cookbook mycb 0.3.0\n\n" + dryLines[2] + "\n  \u2713 Uploaded to " + url +
                            "\n\nmycb 0.3.0 is now live: " + url + "/cookbooks/mycb/versions/0.3.0\n");
  auto uploads = site->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].user, "alice");
  EXPECT_EQ(uploads[0].category, "Other") << "new to the site";
  EXPECT_EQ(uploads[0].entries,
            (std::vector<std::string>{"mycb/metadata.json", "mycb/metadata.rb", "mycb/recipes/default.rb"}));
  auto md = platform::json::Parse(vendry_site::ReadTarball(uploads[0].tarball)->files.at("mycb/metadata.json"));
  ASSERT_TRUE(md);
  EXPECT_EQ((*md)["version"], "0.3.0");

  // A second identity for the site alone, chosen through the vendry profile and its site.
  auto other = api::signing::PrivateKey::Generate(2048);
  ASSERT_TRUE(other);
  h.write(".zarn/ann.pem", other->PrivateKeyPEM());
  site->AddUser("ann", other->PublicKeyPEM());
  // The server identity stays alice, while the vendry_ settings replace name, key and site for the
  // community site. The share below passes no --vendry-site, so the URL has to come from here.
  h.addProfile("vendry", "alice", "~/.zarn/alice.pem",
               "vendry_client_name = \"ann\"\nvendry_key = \"~/.zarn/ann.pem\"\nvendry_site = \"" + url + "\"\n");
  // A new version number keeps the upload from being a repeat of 0.3.0, leaving ownership as the
  // reason for the 403.
  h.write("cookbooks/mycb/metadata.rb", "name 'mycb'\nversion '0.4.0'\n");
  auto json = h.run({"--format", "json", "vendry", "share", "mycb", "Utilities", "--cookbook-path", path});
  EXPECT_EQ(json.exitCode, 1) << "mycb belongs to alice on the site";
  EXPECT_EQ(json.err, "Error: vendry: upload mycb: vendry: POST /api/v1/cookbooks: 403 FORBIDDEN: You are not "
                      "allowed to share mycb\n");
}

TEST_F(VendryE2E, SiteErrorsRetriesAndRedirects) {
  site->Script("GET", "/api/v1/cookbooks/html", {{.status = 404, .body = "\n<html><body>Not here</body></html>\n",
                                                  .contentType = "text/html"}});
  // One 502 for each expected try: a GET is attempted three times before the error is reported,
  // and an empty body reads as (no message).
  site->Script("GET", "/api/v1/cookbooks/flaky", {{.status = 502}, {.status = 502}, {.status = 502}});
  h.check({
      {{"vendry", "show", "nope", "--vendry-site", url},
       "", "Error: vendry: show nope: vendry: GET /api/v1/cookbooks/nope: 404 NOT_FOUND: Resource does not exist.\n", 1},
      {{"vendry", "show", "html", "--vendry-site", url},
       "", "Error: vendry: show html: vendry: GET /api/v1/cookbooks/html: 404: <html><body>Not here</body></html>\n", 1},
      {{"vendry", "show", "flaky", "--vendry-site", url},
       "", "Error: vendry: show flaky: vendry: GET /api/v1/cookbooks/flaky: 502: (no message)\n", 1},
  });
  EXPECT_EQ(site->Count("GET", "/api/v1/cookbooks/flaky"), 3);

  std::string path = cookbooks();
  site->AddUser("alice", h.publicKeys["alice"]);
  // Two failures are queued but one is used, because a POST is not repeated after a 502; a retry
  // would raise the count below to 2.
  site->Script("POST", "/api/v1/cookbooks", {{.status = 502}, {.status = 502}});
  auto post = h.run({"vendry", "share", "mycb", "Web", "--cookbook-path", path, "--vendry-site", url});
  EXPECT_EQ(post.err, "Error: vendry: upload mycb: vendry: POST /api/v1/cookbooks: 502: (no message)\n");
  EXPECT_EQ(site->Count("POST", "/api/v1/cookbooks"), 1);
  // Drops the unused second 502 so it cannot answer the next share in place of the redirect.
  site->ClearScripts();

  // The share is sent on to another host: it arrives there without its signature.
  auto elsewhere = VendrySite::Start();
  // The second site knows alice too, so its 401 can only come from the missing signature headers
  // and not from an unknown user.
  ASSERT_TRUE(elsewhere);
  (*elsewhere)->AddUser("alice", h.publicKeys["alice"]);
  // A 307 keeps the method and body, so the upload is sent again as a POST to the other host.
  site->Script("POST", "/api/v1/cookbooks", {{.status = 307, .location = (*elsewhere)->URL() + "/api/v1/cookbooks"}});
  auto moved = h.run({"vendry", "share", "mycb", "Web", "--cookbook-path", path, "--vendry-site", url});
  EXPECT_EQ(moved.exitCode, 1);
  EXPECT_EQ(moved.err, "Error: vendry: upload mycb: vendry: POST /api/v1/cookbooks: 401 UNAUTHORIZED: missing or "
                       "unsupported X-Ops-Sign header\n");
  auto arrived = (*elsewhere)->Requests();
  ASSERT_EQ(arrived.size(), 1u);
  for (const auto& [k, v] : arrived[0].headers) EXPECT_NE(k.rfind("X-Ops-", 0), 0u) << k;
  EXPECT_TRUE((*elsewhere)->Uploads().empty());

  // Earlier commands already reached the site, so the check compares counts from before and after:
  // a bad URL is refused before any request is sent.
  int before = static_cast<int>(site->Requests().size());
  h.check({{{"vendry", "list", "--vendry-site", url + "/?page=2"},
            "", "Error: vendry: BaseURL \"" + url + "/?page=2\" must not carry a query or fragment\n", 1}});
  EXPECT_EQ(static_cast<int>(site->Requests().size()), before);
}

}  // namespace
}  // namespace zarn::testing::e2e
