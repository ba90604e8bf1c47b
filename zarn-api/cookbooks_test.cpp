/*
 * Runs the client's cookbook and artifact calls against a ZarnServer started anew for each test,
 * checking both the results and the requests the server recorded. The fixture registers an
 * organization and a client key, and makes a temporary directory where cookbook() writes the files
 * it describes. Within a test the steps build on each other, since uploads, deletes and recorded
 * requests stay on that server; between tests only the key is shared.
 */
#include "zarn-api/cookbooks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/zarn-server/server.h"
#include "zarn-api/client.h"

namespace zarn::api {
namespace {

namespace fs = std::filesystem;
using platform::errors::Is;
using zarn::testing::ZarnServer;

// Generated on first use and then reused, because making a 2048-bit key for each test would be
// slow.
const PrivateKey& key() {
  static PrivateKey k = *PrivateKey::Generate(2048);
  return k;
}

class CookbookTransfers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ZarnServer::Start();
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    // The server learns the organization and the public key before the client is built with the
    // private half, so both sides hold one pair by the first request.
    server->AddOrg("acme");
    server->AddClient("acme", "alice", key().PublicKeyPEM());
    auto c = NewClient(server->URL(), "acme", "alice", key());
    ASSERT_TRUE(c) << c.error().message();
    client = *c;
    // mkdtemp overwrites the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/zarn-cookbooks-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  // cookbook writes files (relative path -> content) and describes them.
  LocalCookbook cookbook(const std::string& name, const std::string& version,
                         const std::map<std::string, std::string>& files) {
    std::vector<LocalCookbookFile> out;
    for (const auto& [rel, content] : files) {
      fs::path p = dir / name / rel;
      fs::create_directories(p.parent_path());
      // The stream is a temporary, closed and flushed at the end of this statement, so FileMD5 on
      // the next line reads the complete file.
      std::ofstream(p, std::ios::binary) << content;
      out.push_back({rel, p.string(), *FileMD5(p.string())});
    }
    return MakeLocalCookbook(name, version, std::move(out));
  }

  // The requests that reached the server, as "METHOD target".
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& r : server->Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  std::unique_ptr<ZarnServer> server;
  std::shared_ptr<Client> client;
  fs::path dir;
  Context ctx;
};

// Three files hold two distinct contents, so two transfers are expected: 1 sandbox + 2 files + 1
// commit + 1 manifest = 5 requests.
TEST_F(CookbookTransfers, UploadSendsMissingContentOnceThenCommitsAndStoresTheManifest) {
  auto cb = cookbook("web", "1.0.0", {{"recipes/a.rb", "same"}, {"recipes/b.rb", "same"}, {"metadata.json", "{}"}});
  ASSERT_TRUE(client->Cookbooks.Upload(ctx, cb));
  auto reqs = seen();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0], "POST /organizations/acme/sandboxes");
  EXPECT_EQ(reqs[1].rfind("PUT /cookbook_uploads/", 0), 0u);
  EXPECT_EQ(reqs[2].rfind("PUT /cookbook_uploads/", 0), 0u);
  EXPECT_EQ(reqs[3].rfind("PUT /organizations/acme/sandboxes/", 0), 0u);
  EXPECT_EQ(reqs[4], "PUT /organizations/acme/cookbooks/web/1.0.0");

  // everything is on the server now: no transfer, but still a commit and a manifest
  ASSERT_TRUE(client->Cookbooks.Upload(ctx, cb));
  // The recorded requests accumulate: the first 5 plus a sandbox, a commit and a manifest make 8,
  // with the new sandbox at index 5.
  reqs = seen();
  ASSERT_EQ(reqs.size(), 8u);
  EXPECT_EQ(reqs[6].rfind("PUT /organizations/acme/sandboxes/", 0), 0u);
  EXPECT_EQ(reqs[7], "PUT /organizations/acme/cookbooks/web/1.0.0");

  auto got = client->Cookbooks.Get(ctx, "web", "_latest");
  ASSERT_TRUE(got.ok()) << got.err.message();
  // The manifest's Name joins name and version, and it lists all 3 files although two share their
  // content.
  EXPECT_EQ(got.value.Name, "web-1.0.0");
  EXPECT_EQ(got.value.AllFiles().size(), 3u);
}

// The file is described first and rewritten afterwards, so the checksum sent belongs to "before"
// while the body is "after".
TEST_F(CookbookTransfers, FileStoreRefusesBytesThatDoNotMatchTheirChecksum) {
  auto cb = cookbook("web", "1.0.0", {{"recipes/a.rb", "before"}});
  std::ofstream(cb.Files()[0].DiskPath) << "after";  // changed since it was read
  auto st = client->Cookbooks.Upload(ctx, cb);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrBadRequest)) << st.error().message();
  EXPECT_EQ(st.error().message().rfind("zarn: upload recipes/a.rb: ", 0), 0u) << st.error().message();
  // No PUT on the cookbook path proves that the upload stopped before the manifest.
  EXPECT_EQ(server->Count("PUT", "/organizations/acme/cookbooks/web/1.0.0"), 0);
}

TEST_F(CookbookTransfers, VersionListsKeepTheNewest) {
  // These versions tell numeric order from text order: as text, 1.9.3 would sort above 1.10.0.
  for (const char* v : {"1.2.0", "1.10.0", "1.9.3"}) ASSERT_TRUE(client->Cookbooks.Upload(ctx, cookbook("web", v, {{"a", v}})));
  ASSERT_TRUE(client->Cookbooks.Upload(ctx, cookbook("db", "0.1.0", {{"a", "db"}})));

  auto newest = client->Cookbooks.List(ctx);
  ASSERT_TRUE(newest.ok()) << newest.err.message();
  ASSERT_EQ(newest.value.size(), 2u);
  ASSERT_EQ(newest.value["web"].Versions.size(), 1u);
  EXPECT_EQ(newest.value["web"].Versions[0].Version, "1.10.0");

  auto all = client->Cookbooks.GetVersions(ctx, "web", "");
  ASSERT_TRUE(all.ok());
  std::vector<std::string> order;
  for (const auto& v : all.value.Versions) order.push_back(v.Version);
  EXPECT_EQ(order, (std::vector<std::string>{"1.10.0", "1.9.3", "1.2.0"}));
  EXPECT_EQ(client->Cookbooks.GetVersions(ctx, "web", "2").value.Versions.size(), 2u);

  EXPECT_EQ(client->Cookbooks.ListVersions(ctx, "-1").err.message(),
            "zarn: invalid num_versions \"-1\": want \"all\" or a non-negative integer");
  EXPECT_TRUE(Is(client->Cookbooks.GetVersions(ctx, "nope", "").err, ErrNotFound));
  EXPECT_TRUE(client->Cookbooks.Delete(ctx, "web", "1.10.0").ok());
  // With 1.10.0 deleted just above, "_latest" has to move on to 1.9.3.
  EXPECT_EQ(client->Cookbooks.Get(ctx, "web", "_latest").value.Version, "1.9.3");
}

TEST_F(CookbookTransfers, ArtifactsAreStoredUnderTheirIdentifier) {
  auto cb = cookbook("web", "1.0.0", {{"recipes/default.rb", "x"}});
  auto [id, dotted] = cb.Identifiers();
  ASSERT_TRUE(client->CookbookArtifacts.Upload(ctx, cb, id));
  EXPECT_EQ(server->Count("PUT", "/organizations/acme/cookbook_artifacts/web/" + id), 1);
  auto listed = client->CookbookArtifacts.List(ctx);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed.value["web"].Has(id));
  EXPECT_TRUE(client->CookbookArtifacts.Delete(ctx, "web", id).ok());
  // The second delete of the same identifier must fail, which shows that the first one removed it.
  EXPECT_TRUE(Is(client->CookbookArtifacts.Delete(ctx, "web", id).err, ErrNotFound));
}

TEST_F(CookbookTransfers, DownloadFetchesOnlyWhatDiffersAndReportsProgress) {
  auto cb = cookbook("web", "1.0.0", {{"recipes/a.rb", "aaa"}, {"files/b.txt", "bb"}});
  ASSERT_TRUE(client->Cookbooks.Upload(ctx, cb));
  fs::path out = dir / "out";
  fs::create_directories(out / "recipes");
  // Same bytes as the uploaded file, so its checksum matches and no request should be made for it.
  std::ofstream(out / "recipes" / "a.rb") << "aaa";  // already right

  std::vector<TransferCounts> heard;
  auto st = client->Cookbooks.Download(ctx, "web", "1.0.0", out.string(),
                                       [&](const TransferCounts& c) { heard.push_back(c); });
  ASSERT_TRUE(st) << st.error().message();
  int fetched = 0;
  // Adds 1 for each target that begins with "/filekeep/", leaving out the API calls; only
  // files/b.txt should be fetched.
  for (const auto& r : server->Requests()) fetched += r.target.rfind("/filekeep/", 0) == 0;
  EXPECT_EQ(fetched, 1);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard.back().Files, 2u);
  EXPECT_EQ(heard.back().FilesTotal, 2u);
  // The 3 bytes of a.rb found on disk and the 2 fetched for b.txt make 5. The last call heard
  // carries the final counts.
  EXPECT_EQ(heard.back().Bytes, 5u);

  EXPECT_EQ(client->Cookbooks.Download(ctx, "web", "9.9.9", out.string()).error().message().rfind(
                "zarn: get cookbook manifest: ", 0),
            0u);
  EXPECT_EQ(client->Cookbooks.DownloadFiles(ctx, nullptr, out.string()).error().message(),
            "zarn: DownloadFiles: nil cookbook manifest");
}

}  // namespace
}  // namespace zarn::api
