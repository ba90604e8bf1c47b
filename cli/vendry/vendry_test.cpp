/*
 * Runs the vendry client against a test site that SetUp fills with two cookbooks: nginx with seven
 * versions, and nginx-extras, which is kept out of the universe. The tests list, search, show,
 * download and share through the client, then compare results, text layouts and error messages.
 * Script queues replies such as a 500 or a dropped connection, while Requests, Count and Uploads
 * tell what reached the site. Those records build up within a test, so a later count includes the
 * earlier calls.
 */
#include "cli/vendry/vendry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/vendry-site/vendry_site.h"
#include "zarn-api/internal/signing/key.h"

namespace zarn::cli::vendry {
namespace {

namespace fs = std::filesystem;
using platform::errors::Is;
using testing::vendry_site::CookbookFixture;
using testing::vendry_site::Fault;
using testing::vendry_site::VendrySite;

// Binary mode keeps tarball bytes exact for comparison. A file that cannot be opened reads as an
// empty string.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Each test gets its own site, client and temporary folder, so scripted replies and request counts
// do not carry over to the next one.
class VendryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = VendrySite::Start();
    ASSERT_TRUE(s) << s.error().message();
    site = std::move(*s);
    CookbookFixture nginx;
    nginx.name = "nginx";
    nginx.maintainer = "Web Team";
    nginx.description = "Installs nginx";
    nginx.category = "Web Servers";
    nginx.externalURL = "https://git.example.com/nginx";
    // Late evening at -04:00 is already 2025-05-21 in UTC; ShowLayouts expects 2025-05-20, the
    // date as written in the stamp.
    nginx.updatedAt = "2025-05-20T23:30:00-04:00";
    // Neither insertion order nor text order gives the right newest version: 0.9.0 comes last
    // here, and "1.9.0" sorts after "1.10.0" as text. Only a numeric comparison picks 1.10.0.
    for (const char* v : {"1.0.0", "1.1.0", "1.2.0", "1.9.0", "1.10.0", "1.3.0", "0.9.0"}) {
      nginx.versions.push_back({.version = v, .downloads = 176329});
    }
    // Index 4 is 1.10.0, the version that ShowLayouts prints in detail; keep the index in step
    // with the list above.
    nginx.versions[4].dependencies = {{"apt", ">= 2.0"}, {"build-essential", "~> 8.0"}};
    nginx.versions[4].supports = {{"ubuntu", ">= 20.04"}};
    nginx.versions[4].files = {{"templates/default/site.erb", std::string(2000, 'x')}};
    ASSERT_TRUE(site->AddCookbook(nginx));
    CookbookFixture hidden;
    hidden.name = "nginx-extras";
    hidden.maintainer = "Ann";
    hidden.inUniverse = false;
    hidden.versions.push_back({.version = "0.1.0"});
    ASSERT_TRUE(site->AddCookbook(hidden));
    // The trailing slash checks that the base URL is normalized: the list test expects targets
    // starting with a single "/api".
    auto c = NewAnonymous(site->URL() + "/");
    ASSERT_TRUE(c) << c.error().message();
    client = std::make_unique<Client>(*c);
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zarn-vendry-test-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Adds n cookbooks, filler-000 onwards, to push listings past one page. It returns void because
  // ASSERT macros return from the function they stand in.
  void filler(int n) {
    for (int i = 0; i < n; ++i) {
      CookbookFixture c;
      c.name = fmt::format("filler-{:03}", i);
      c.maintainer = "filler";
      c.versions.push_back({.version = "0.1.0"});
      ASSERT_TRUE(site->AddCookbook(c));
    }
  }

  // Declared before client, so the site is destroyed after the client that talks to it.
  std::unique_ptr<VendrySite> site;
  std::unique_ptr<Client> client;
  fs::path dir;
  Context ctx;
};

TEST_F(VendryTest, ListPagesUntilTheLimitOrTheEnd) {
  filler(178);  // 180 cookbooks in all
  auto r = client->List(ctx, "", "", 150, false);
  ASSERT_TRUE(r) << r.error().message();
  // The second page holds the remaining 80 cookbooks, but only 50 of them fit under the limit of
  // 150. Total still reports what the site has, not what was returned.
  EXPECT_EQ(r->Entries.size(), 150u);
  EXPECT_EQ(r->Total, 180);
  std::vector<std::string> targets;
  for (const auto& req : site->Requests()) targets.push_back(req.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/v1/cookbooks?items=100", "/api/v1/cookbooks?items=100&start=100"}));
  EXPECT_EQ(site->Requests()[0].Header("User-Agent"), "zarn-cli");

  // A limit of 0 means no limit. The 180 cookbooks again take two requests, because reaching the
  // total ends the listing without asking for a third page.
  auto all = client->List(ctx, "most_downloaded", "", 0, false);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Entries.size(), 180u);
  EXPECT_EQ(all->Entries[0].Name, "nginx");

  // The site claims 500 cookbooks but sends none. A loop that went by the total alone would keep
  // asking for the same page.
  site->Script("GET", "/api/v1/cookbooks", {{.status = 200, .body = R"({"start":0,"total":500,"items":[]})"}});
  auto empty = client->List(ctx, "", "", 0, false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Entries.empty());
  EXPECT_EQ(empty->Total, 500);
  // Two requests for the limited listing, two for the full one and one for the empty page make 5.
  EXPECT_EQ(site->Count("GET", "/api/v1/cookbooks"), 5) << "an empty page ends the listing";
}

// With versions asked for, the latest version comes from the universe, fetched once for the whole
// result and not per row. A cookbook that is not in it keeps its row with an empty version instead
// of failing the search.
TEST_F(VendryTest, SearchWithVersionsLeavesUniverseMissesEmpty) {
  auto r = client->Search(ctx, "nginx", 0, true);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Entries.size(), 2u);
  EXPECT_EQ(r->Entries[0].LatestVersion, "1.10.0");
  EXPECT_EQ(r->Entries[1].LatestVersion, "");
  EXPECT_EQ(site->Count("GET", "/universe"), 1);
  auto json = platform::json::ToJSON(*r);
  // Empty fields are left out of the JSON altogether, so a script can tell them by the missing
  // key.
  EXPECT_FALSE(json["entries"][1].contains("latest_version"));
  EXPECT_FALSE(json["entries"][1].contains("description"));
  EXPECT_EQ(ListText(*r, true),
            "NAME          MAINTAINER  LATEST\n"
            "nginx         Web Team    1.10.0\n"
            "nginx-extras  Ann         \n");

  auto none = client->Search(ctx, "", 0, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "vendry: search query is required");
  // Enough failures are queued that the universe fetch fails outright. The listing then reports
  // the error instead of returning rows without versions.
  site->Script("GET", "/universe", {{.status = 500}, {.status = 500}, {.status = 500}});
  auto broken = client->List(ctx, "", "", 0, true);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "vendry: fetch universe: vendry: GET /universe: 500: (no message)");
}

TEST_F(VendryTest, ShowLayouts) {
  auto cb = client->Show(ctx, "nginx", "");
  ASSERT_TRUE(cb) << cb.error().message();
  // Downloads is the sum over the seven versions, 7 * 176329 = 1,234,303. The version list is
  // newest first and stops after five, leaving 1.0.0 and 0.9.0 as the "2 more". Values start two
  // columns after the widest label, "Latest version:".
  EXPECT_EQ(ShowText(*cb),
            "Name:            nginx\n"
            "Maintainer:      Web Team\n"
            "Description:     Installs nginx\n"
            "Category:        Web Servers\n"
            "Latest version:  1.10.0\n"
            "Updated:         2025-05-20\n"
            "Downloads:       1,234,303\n"
            "Source URL:      https://git.example.com/nginx\n"
            "Versions:        1.10.0, 1.9.0, 1.3.0, 1.2.0, 1.1.0\n"
            "                 ... (2 more)\n");

  auto v = client->Show(ctx, "nginx", "1.10.0");
  ASSERT_TRUE(v) << v.error().message();
  // Indented names count towards the column width too: "  build-essential" is 17 characters wide,
  // so every value starts after 19.
  EXPECT_EQ(ShowText(*v), "Version:           1.10.0\n"
                          "License:           Apache-2.0\n"
                          "Tarball size:      " + FormatSize(static_cast<int64_t>(site->Tarball("nginx", "1.10.0")->size())) + "\n"
                          "Dependencies:      \n"
                          "  apt              >= 2.0\n"
                          "  build-essential  ~> 8.0\n"
                          "Platforms:         \n"
                          "  ubuntu           >= 20.04\n");
  auto json = platform::json::ToJSON(*v);
  EXPECT_FALSE(json.contains("cookbook"));

  // The path spells the version with underscores, 1.0.0 as 1_0_0, while the message keeps the
  // caller's form in its first part.
  auto missing = client->Show(ctx, "nope", "1.0.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "vendry: show nope 1.0.0: vendry: GET /api/v1/cookbooks/nope/versions/1_0_0: 404 NOT_FOUND: Resource does not exist.");
}

// Whatever the site sends, nothing in it reaches the terminal as an escape sequence or
// breaks the one-line-per-row layout scripts read.
TEST_F(VendryTest, SiteTextIsShownOnOneLineWithoutEscapes) {
  CookbookFixture evil;
  evil.name = "evil";
  evil.maintainer = "Eve\x1b]52;c;cm0gLXJm\x07";
  evil.description = "line one\nline two\tend\x1b[2J";
  evil.versions.push_back({.version = "1.0.0"});
  ASSERT_TRUE(site->AddCookbook(evil));
  auto cb = client->Show(ctx, "evil", "");
  ASSERT_TRUE(cb) << cb.error().message();
  std::string shown = ShowText(*cb);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\x07'), std::string::npos) << shown;
  // Control characters are spelled out as visible text, not dropped, so the reader still sees what
  // the site sent. The doubled backslashes here stand for one printed backslash.
  EXPECT_NE(shown.find("Maintainer:      Eve\\x1b]52;c;cm0gLXJm\\x07\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Description:     line one\\nline two\\tend\\x1b[2J\n"), std::string::npos) << shown;

  auto list = client->Search(ctx, "evil", 0, true);
  ASSERT_TRUE(list) << list.error().message();
  std::string table = ListText(*list, true);
  EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;
  // One newline ends the header and one ends the single row; a raw newline from the site would
  // raise the count.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 2) << table;
}

// Units step by 1024 and are chosen before rounding: 1048575 is one byte short of a megabyte, so
// it stays in KB and its 1023.999 rounds to 1024.0. INT64_MAX, just under 2^63, checks the top of
// the range.
TEST(FormatSize, Units) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048575, "1024.0 KB"},
               {1048576, "1.0 MB"}, {5LL << 30, "5.0 GB"}, {INT64_MAX, "8.0 EB"}};
  for (const auto& c : cases) EXPECT_EQ(FormatSize(c.n), c.want) << c.n;
  EXPECT_EQ(FormatCount(999), "999");
  EXPECT_EQ(FormatCount(1000), "1,000");
}

TEST_F(VendryTest, DownloadTargetsForceAndPrivateTemporaryFiles) {
  std::string want = *site->Tarball("nginx", "1.10.0");
  fs::create_directories(dir / "out");
  // An existing folder as the target gets a file named after the cookbook and version; an empty
  // version means the newest, here 1.10.0.
  auto intoDir = client->Download(ctx, "nginx", "", (dir / "out").string(), false);
  ASSERT_TRUE(intoDir) << intoDir.error().message();
  EXPECT_EQ(intoDir->File, (dir / "out" / "nginx-1.10.0.tar.gz").string());
  EXPECT_EQ(intoDir->Version, "1.10.0");
  EXPECT_EQ(intoDir->Bytes, static_cast<int64_t>(want.size()));
  EXPECT_EQ(readFile(intoDir->File), want);

  // A target that is not a folder is taken as the file name itself.
  auto toFile = client->Download(ctx, "nginx", "1.0.0", (dir / "out.tgz").string(), false);
  ASSERT_TRUE(toFile);
  EXPECT_EQ(readFile(dir / "out.tgz"), *site->Tarball("nginx", "1.0.0"));

  // "latest" resolves to 1.10.0 as the empty version did, so it meets the file already written and
  // must refuse without force.
  auto again = client->Download(ctx, "nginx", "latest", (dir / "out").string(), false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), (dir / "out" / "nginx-1.10.0.tar.gz").string() +
                                          " already exists. Pass --force to overwrite.");

  // Another run's temporary file for the same path is neither used nor removed.
  std::ofstream(dir / "out" / "nginx-1.10.0.tar.gz.partial") << "someone else's bytes";
  // The old content makes the forced download provable: without it, the file from the first
  // download would already equal want.
  std::ofstream(dir / "out" / "nginx-1.10.0.tar.gz") << "old";
  auto forced = client->Download(ctx, "nginx", "", (dir / "out").string(), true);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(readFile(forced->File), want);
  EXPECT_EQ(readFile(dir / "out" / "nginx-1.10.0.tar.gz.partial"), "someone else's bytes");

  // Two drops: the HTTP layer quietly tries again once when a kept-alive connection was gone.
  site->Script("GET", "/api/v1/cookbooks/nginx/versions/1_1_0/download", {{.drop = true}, {.drop = true}});
  auto dropped = client->Download(ctx, "nginx", "1.1.0", dir.string(), false);
  ASSERT_FALSE(dropped);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before comparing. The .partial
  // file written above lies inside out and does not show up here.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"out", "out.tgz"})) << "nothing left behind";
}

TEST_F(VendryTest, ShareDryRunAndUpload) {
  fs::create_directories(dir / "mycb" / "recipes");
  // mycb has only metadata.rb, so its metadata.json has to be generated. withjson brings its own,
  // which must be packed byte for byte.
  std::ofstream(dir / "mycb" / "metadata.rb") << "name 'mycb'\nversion '0.3.0'\nmaintainer 'Ann'\n";
  std::ofstream(dir / "mycb" / "recipes" / "default.rb") << "# hi\n";
  fs::create_directories(dir / "withjson");
  std::string ownJSON = R"({"name":"withjson","version":"1.0.0"})";
  std::ofstream(dir / "withjson" / "metadata.json") << ownJSON;

  // The folder passed is the parent, and the cookbook is found in it by name. An empty category
  // becomes "Other".
  auto dry = Package("mycb", "", dir.string(), false, true);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ(dry->Result.Files,
            (std::vector<std::string>{"mycb/metadata.json", "mycb/metadata.rb", "mycb/recipes/default.rb"}));
  EXPECT_EQ(dry->Result.Category, "Other");
  EXPECT_EQ(dry->Result.Tarball, "mycb.tgz");
  auto contents = testing::vendry_site::ReadTarball(dry->Bytes);
  ASSERT_TRUE(contents);
  auto compiled = platform::json::Parse(contents->files.at("mycb/metadata.json"));
  ASSERT_TRUE(compiled);
  EXPECT_EQ((*compiled)["version"], "0.3.0");
  EXPECT_EQ((*compiled)["maintainer"], "Ann");

  auto own = Package("withjson", "Web", dir.string(), false, true);
  ASSERT_TRUE(own);
  EXPECT_EQ(testing::vendry_site::ReadTarball(own->Bytes)->files.at("withjson/metadata.json"), ownJSON);
  // The folder given holds mycb, so asking for a cookbook called other must fail.
  auto wrong = Package("other", "", (dir / "mycb").string(), false, false);
  ASSERT_FALSE(wrong);

  auto key = *api::signing::PrivateKey::Generate(2048);
  std::ofstream(dir / "ann.pem") << key.PrivateKeyPEM();
  site->AddUser("ann", key.PublicKeyPEM());
  config::Profile p;
  // The general name and key path are unusable on purpose: New succeeds only if the Vendry
  // settings win over them. The empty site argument likewise falls back to the profile's
  // VendrySite.
  p.ClientName = "server-name";
  p.KeyPath = "/nonexistent.pem";
  p.VendryClientName = "ann";
  p.VendryKey = (dir / "ann.pem").string();
  p.VendrySite = site->URL();
  auto signer = New("", p);
  ASSERT_TRUE(signer) << signer.error().message();

  // When the lookup of the existing cookbook fails, Share must stop before uploading anything; the
  // empty upload list proves it.
  site->Script("GET", "/api/v1/cookbooks/mycb", {{.status = 500}, {.status = 500}, {.status = 500}});
  auto failedLookup = signer->Share(ctx, "mycb", "", dir.string(), false, false);
  ASSERT_FALSE(failedLookup);
  EXPECT_TRUE(site->Uploads().empty());

  auto shared = signer->Share(ctx, "mycb", "", dir.string(), false, false);
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_TRUE(shared->Uploaded);
  EXPECT_EQ(shared->Status, 201);
  EXPECT_EQ(shared->Category, "Other");
  EXPECT_EQ(shared->URL, site->URL() + "/cookbooks/mycb/versions/0.3.0");
  ASSERT_EQ(site->Uploads().size(), 1u);
  // The upload carries the same entries that the dry run listed.
  EXPECT_EQ(site->Uploads()[0].entries, dry->Result.Files);
  EXPECT_EQ(site->Uploads()[0].category, "Other");

  // With no Vendry key set, New falls back to KeyPath, which does not exist. Only the start of the
  // message is compared, since the rest depends on the path and the system.
  p.VendryKey = "";
  auto noKey = New("", p);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message().rfind("vendry: load key: vendry: read key file: ", 0), 0u) << noKey.error().message();
}

// An empty URL selects the default site, while a malformed one or one with a query is refused when
// the client is made, before any request. New also needs an identity, so an empty profile fails
// even with a good URL.
TEST(Clients, SiteURLs) {
  EXPECT_EQ(NewAnonymous("")->BaseURL, vendry_api::DefaultBaseURL);
  EXPECT_EQ(NewAnonymous("not a url").error().message(), "vendry: invalid site URL \"not a url\"");
  EXPECT_EQ(NewAnonymous("https://site.example.com/?a=b").error().message(),
            "vendry: BaseURL \"https://site.example.com/?a=b\" must not carry a query or fragment");
  config::Profile anonymous;
  EXPECT_FALSE(New("https://site.example.com", anonymous));
}

}  // namespace
}  // namespace zarn::cli::vendry
