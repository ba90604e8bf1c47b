/*
 * Runs the vendry_api client against a live local site, so requests, signatures and archives pass
 * through real HTTP. The fixture publishes two cookbooks and registers one user before each test.
 * The tests then read through the client and compare the replies with the site's own view from
 * Tarball, Uploads and Count. Shares must be signed with a key registered under the sender's name,
 * so AddUser has to come before them.
 */
#include "testing/vendry-site/vendry_site.h"

#include <gtest/gtest.h>

#include "zarn-vendry-api/client.h"
#include "zarn-vendry-api/version.h"

namespace zarn::testing::vendry_site {
namespace {

using platform::errors::Is;
using vendry_api::Context;

class SiteTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the setup and GoogleTest skips the test body, so tests may use site
  // and client unchecked.
  void SetUp() override {
    auto s = VendrySite::Start();
    ASSERT_TRUE(s) << s.error().message();
    site = std::move(*s);
    CookbookFixture nginx;
    nginx.name = "nginx";
    nginx.maintainer = "ann";
    nginx.description = "Installs the web server";
    nginx.category = "Web";
    nginx.updatedAt = "2025-06-01T00:00:00Z";
    // The versions are deliberately out of order: by number 1.10.0 is newest, while a plain string
    // comparison would pick 1.9.1. Index 1 below is therefore the newest version.
    for (const char* v : {"1.2.0", "1.10.0", "1.9.1"}) nginx.versions.push_back({.version = v, .downloads = 5});
    nginx.versions[1].dependencies = {{"apt", ">= 2.0"}};
    nginx.versions[1].files = {{"templates/default/site.erb", "<%= x %>"}};
    ASSERT_TRUE(site->AddCookbook(nginx));
    CookbookFixture apt;
    apt.name = "apt";
    apt.maintainer = "bob";
    apt.description = "Package sources";
    apt.deprecated = true;
    apt.inUniverse = false;
    // 100 downloads outrank nginx's 3 x 5 = 15, which decides the most_downloaded order.
    apt.versions.push_back({.version = "2.0.0", .downloads = 100});
    ASSERT_TRUE(site->AddCookbook(apt));
    key = *api::signing::PrivateKey::Generate(2048);
    site->AddUser("ann", key.PublicKeyPEM());
    client = *vendry_api::NewClient(site->URL(), "ann", key);
  }

  // Members are destroyed in reverse order, so the fixture lets go of its client before the site
  // it talks to.
  std::unique_ptr<VendrySite> site;
  api::signing::PrivateKey key;
  std::shared_ptr<vendry_api::Client> client;
};

TEST_F(SiteTest, ListingsSearchAndUniverse) {
  Context ctx;
  // Skips one cookbook and asks for one. Total still counts both, and nginx comes second although
  // it was added first.
  auto all = client->Cookbooks.List(ctx, {1, 1, "", ""});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->Start, 1);
  EXPECT_EQ(all->Total, 2);
  ASSERT_EQ(all->Items.size(), 1u);
  EXPECT_EQ(all->Items[0].CookbookName, "nginx");
  EXPECT_EQ(all->Items[0].Cookbook, site->URL() + "/api/v1/cookbooks/nginx");

  auto popular = client->Cookbooks.List(ctx, {0, 0, "most_downloaded", ""});
  ASSERT_TRUE(popular);
  EXPECT_EQ(popular->Items[0].CookbookName, "apt");
  auto bobs = client->Cookbooks.List(ctx, {0, 0, "", "bob"});
  ASSERT_TRUE(bobs);
  EXPECT_EQ(bobs->Total, 1);

  // The capitals show that search ignores case: the text matches "web server" in nginx's
  // description.
  auto found = client->Search.Cookbooks(ctx, "WEB SERVER");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->Items.size(), 1u);
  EXPECT_EQ(found->Items[0].CookbookMaintainer, "ann");

  auto u = client->Universe.Get(ctx);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->count("apt")) << "left out of the universe on purpose";
  EXPECT_EQ(u->at("nginx").at("1.10.0").Dependencies.at("apt"), ">= 2.0");
}

TEST_F(SiteTest, RecordsPointBackAtTheSite) {
  Context ctx;
  auto cb = client->Cookbooks.Get(ctx, "nginx");
  ASSERT_TRUE(cb) << cb.error().message();
  // Version URLs carry underscores for dots, so 1.10.0 becomes 1_10_0; VersionFromURL turns it
  // back.
  EXPECT_EQ(cb->Versions.front(), site->URL() + "/api/v1/cookbooks/nginx/versions/1_10_0") << "newest first";
  EXPECT_EQ(vendry_api::VersionFromURL(cb->LatestVersion), "1.10.0");
  EXPECT_EQ(cb->Metrics.Downloads.Total, 15);

  auto latest = client->Cookbooks.GetVersion(ctx, "nginx", "latest");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Version, "1.10.0");
  EXPECT_EQ(latest->File, site->URL() + "/api/v1/cookbooks/nginx/versions/1_10_0/download");
  EXPECT_EQ(latest->TarballFileSize, static_cast<int64_t>(site->Tarball("nginx", "1.10.0")->size()));

  auto dl = client->Cookbooks.Download(ctx, "nginx", "1.10.0");
  ASSERT_TRUE(dl);
  auto bytes = (*dl)->ReadAll();
  ASSERT_TRUE(bytes);
  auto contents = ReadTarball(*bytes);
  ASSERT_TRUE(contents) << contents.error().message();
  // The fixture supplied only the template. The site adds metadata.json and a default recipe, and
  // the files follow the directory entry in path order.
  EXPECT_EQ(contents->entries, (std::vector<std::string>{"nginx/", "nginx/metadata.json", "nginx/recipes/default.rb",
                                                        "nginx/templates/default/site.erb"}));

  auto gone = client->Cookbooks.Get(ctx, "nope");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "vendry: GET /api/v1/cookbooks/nope: 404 NOT_FOUND: Resource does not exist.");
  EXPECT_TRUE(client->Cookbooks.Get(ctx, "apt")->Deprecated);
}

TEST_F(SiteTest, ShareChecksTheSignatureAndStoresTheVersion) {
  auto tgz = BuildTarball("newcb", {{"metadata.json", R"({"name":"newcb","version":"0.2.0","license":"MIT"})"},
                                    {"recipes/default.rb", ""}});
  ASSERT_TRUE(tgz);
  Context ctx;
  platform::io::StringReader in(*tgz);
  // The site doesn't know newcb yet, so this share creates the cookbook as well as its first
  // version.
  auto shared = client->Cookbooks.Share(ctx, "newcb", "Utilities", in);
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(shared->statusCode, 201);
  EXPECT_EQ(shared->cookbook.Category, "Utilities");
  auto uploads = site->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].user, "ann");
  EXPECT_EQ(uploads[0].version, "0.2.0");
  EXPECT_EQ(client->Cookbooks.GetVersion(ctx, "newcb", "0.2.0")->License, "MIT");

  // Another key under ann's name, and a stranger, are turned away; so is a second upload
  // of the same version and a share into someone else's cookbook.
  auto impostor = *vendry_api::NewClient(site->URL(), "ann", *api::signing::PrivateKey::Generate(2048));
  // Here the key is registered, but under ann and not eve; the impostor has the opposite mismatch,
  // a known name with the wrong key.
  auto stranger = *vendry_api::NewClient(site->URL(), "eve", key);
  for (auto* c : {impostor.get(), stranger.get()}) {
    platform::io::StringReader again(*tgz);
    auto r = c->Cookbooks.Share(ctx, "newcb", "", again);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), vendry_api::ErrUnauthorized)) << r.error().message();
  }
  platform::io::StringReader twice(*tgz);
  EXPECT_FALSE(client->Cookbooks.Share(ctx, "newcb", "", twice));
  auto aptTgz = BuildTarball("apt", {{"metadata.json", R"({"name":"apt","version":"9.0.0"})"}});
  platform::io::StringReader apt(*aptTgz);
  // The signature is valid this time, so the refusal is Forbidden and not Unauthorized: apt names
  // no owner, which leaves its maintainer bob in charge.
  auto notYours = client->Cookbooks.Share(ctx, "apt", "", apt);
  ASSERT_FALSE(notYours);
  EXPECT_TRUE(Is(notYours.error(), vendry_api::ErrForbidden));
  // Only the first share is kept; the refused ones leave no upload behind.
  EXPECT_EQ(site->Uploads().size(), 1u);
}

TEST_F(SiteTest, ScriptedFaults) {
  // One fault is used per request: the first try gets 503, the second a dropped connection, and
  // the third finds the queue empty. Count includes the failed tries.
  site->Script("GET", "/universe", {{.status = 503}, {.drop = true}});
  site->Script("", "/api/v1/cookbooks/nginx", {{.status = 302, .location = "http://127.0.0.2:1/x"}});
  Context ctx;
  EXPECT_TRUE(client->Universe.Get(ctx)) << "the third try is answered";
  EXPECT_EQ(site->Count("GET", "/universe"), 3);
  // Retries are off because the single redirect is used up by the first request; another try would
  // get the real cookbook.
  auto none = vendry_api::NewClient(site->URL(), "", {}, {vendry_api::WithMaxRetries(0)});
  auto moved = (*none)->Cookbooks.Get(ctx, "nginx");
  ASSERT_FALSE(moved);
}

}  // namespace
}  // namespace zarn::testing::vendry_site
