// The policy commands through the built program: a Policyfile evaluated by the real
// ruby.wasm release, its lock exported, pushed to the local server, compared and cleaned.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "cli/policyfile/policyfile.h"
#include "cli/policyfile/rubyeval/reactor/reactor.h"
#include "testing/e2e.h"
#include "testing/vendry-site/vendry_site.h"

namespace zarn::cmd {
namespace {

namespace fs = std::filesystem;
using testing::e2e::readFile;

// Missing parent folders are made and an existing file is replaced, so a test changes a fixture by
// calling this again with the same path.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // a later step runs the program on it. Binary mode keeps the bytes as given.
  std::ofstream(p, std::ios::binary) << text;
}

// A repository with a Policyfile and three path cookbooks; web's metadata.rb computes its version.
void writeRepo(const fs::path& repo, const std::string& port = "8080") {
  // The port is pasted in as Ruby source, so "8080" arrives as a number, not a string.
  put(repo / "Policyfile.rb",
      "name 'web'\nrun_list 'base', 'web::default'\n"
      "cookbook 'web', path: 'cookbooks/web'\ncookbook 'base', path: 'cookbooks/base'\n"
      "cookbook 'tools', path: 'cookbooks/tools'\n"
      "default['web']['port'] = " + port + "\n");
  // The version exists only once the Ruby has run: major 2, minor 4 and 0 join to "2.4.0". The
  // dependency '~> 1.0' accepts base 1.3.1.
  put(repo / "cookbooks/web/metadata.rb",
      "major, minor = 2, 4\nname 'web'\nversion [major, minor, 0].join('.')\ndepends 'base', '~> 1.0'\n");
  put(repo / "cookbooks/web/recipes/default.rb", "package 'nginx'\n");
  // base carries metadata.json where web and tools carry metadata.rb, so one install reads both
  // forms.
  put(repo / "cookbooks/base/metadata.json", R"({"name": "base", "version": "1.3.1"})");
  put(repo / "cookbooks/base/recipes/default.rb", "log 'base'\n");
  // tools is in no run list and nothing depends on it, yet the tests expect a lock for it: naming
  // it in the Policyfile is enough.
  put(repo / "cookbooks/tools/metadata.rb", "name 'tools'\nversion '0.2.0'\n");
}

// GoogleTest builds a new fixture object for each test, so a changed env entry or a file written
// under home.dir does not carry over to the next test.
class PolicyE2E : public ::testing::Test {
 protected:
  testing::e2e::ServerHome home;
  // Passed to each run made through zarn(). A test may replace an entry before a call, as
  // InstallFailures does to point the engine at a folder that isn't there.
  std::map<std::string, std::string> env{{"ZARN_RUBY_WASM_DIR", cli::policyfile::rubyeval::reactor::RubyWasmDir()}};

  // Runs the built program with the server's home. An empty dir leaves the working directory to
  // home.run, and tests then give paths relative to home.dir. Otherwise the command is prefixed
  // with `env -C dir`, which changes folder before starting it, so relative paths in arguments and
  // messages count from dir.
  platform::process::Output zarn(std::vector<std::string> args, const std::string& dir = "") {
    if (dir.empty()) return home.run(std::move(args), testing::e2e::RunOptions{"", env});
    std::vector<std::string> prefix{"env", "-C", dir};
    return home.run(std::move(args), testing::e2e::RunOptions{"", env, prefix});
  }
  fs::path repo() const { return home.dir / "repo"; }

  // uploads counts the sandbox and file-store requests the server has seen.
  int uploads() const {
    // A sandbox POST may have "/sandboxes" at any place in its target, while a file PUT must begin
    // with "/cookbook_uploads/". Writing a policy to a group is neither, so a push that sends no
    // cookbook content leaves this number unchanged.
    int n = 0;
    for (const auto& r : home.server->Requests()) {
      if ((r.method == "POST" && r.target.find("/sandboxes") != std::string::npos) ||
          (r.method == "PUT" && r.target.rfind("/cookbook_uploads/", 0) == 0)) {
        n++;
      }
    }
    return n;
  }
};

TEST_F(PolicyE2E, InstallWritesTheSameLockTwiceAndExportsABundle) {
  writeRepo(repo());
  auto first = zarn({"policy", "install"}, repo().string());
  ASSERT_EQ(first.exitCode, 0) << first.err;
  std::string lock = readFile(repo() / "Policyfile.lock.json");
  auto rev = cli::policyfile::ParsePolicyfileLock(lock);
  ASSERT_TRUE(rev) << rev.error().message();
  // "2.4.0" appears nowhere in the fixture, so this holds only if metadata.rb was really
  // evaluated.
  EXPECT_EQ(rev->CookbookLocks.at("web").Version, "2.4.0");
  const auto& ids = rev->CookbookLocks;
  // The expected text takes its identifiers and revision from the parsed lock, so no hash is
  // written into the test. Rows come sorted by name (base, tools, web), not in Policyfile order,
  // and identifiers are cut to 12 characters.
  EXPECT_EQ(first.out,
            "Resolved Policyfile.rb (policy \"web\")\n\n  cookbook locks:\n"
            "    base                 1.3.1      " + ids.at("base").Identifier.substr(0, 12) + "\n"
            "    tools                0.2.0      " + ids.at("tools").Identifier.substr(0, 12) + "\n"
            "    web                  2.4.0      " + ids.at("web").Identifier.substr(0, 12) + "\n\n"
            "  revision id: " + rev->RevisionID + "\n\nWrote ./Policyfile.lock.json.\n"
            "Ready to deploy with `zarn policy push <group>`.\n");
  EXPECT_EQ(testing::e2e::mode(repo() / "Policyfile.lock.json"), 0644u);

  // Again, from elsewhere, as JSON and into another folder: the same bytes.
  fs::create_directories(home.dir / "out");
  // Both paths count from home.dir here, while the first run started inside repo. Equal bytes mean
  // that neither the working directory nor the output path leaks into the lock.
  auto again = zarn({"policy", "install", "repo/Policyfile.rb", "--output", "out/lock.json", "--format", "json"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(readFile(home.dir / "out/lock.json"), lock);
  auto summary = platform::json::Parse(again.out);
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["lock"], "out/lock.json");
  EXPECT_EQ((*summary)["revision_id"], rev->RevisionID);
  // Cookbooks are listed by name, so index 2 is web, after base and tools. The source stays as the
  // Policyfile wrote it, relative to the Policyfile and not to the working directory.
  EXPECT_EQ((*summary)["cookbooks"][2].dump(),
            R"({"identifier":")" + ids.at("web").Identifier + R"(","name":"web","source":"cookbooks/web","version":"2.4.0"})");

  // With no destination given, the bundle folder and the archive both take the policy's name,
  // inside the working directory.
  auto exported = zarn({"policy", "export", "--archive"}, repo().string());
  ASSERT_EQ(exported.exitCode, 0) << exported.err;
  EXPECT_EQ(exported.out, "Exported policy \"web\" to web\nWrote archive web.tar.gz\n");
  // The system's tar does the listing, so the archive has to be readable by an ordinary tool as
  // well as by the program's own reader below.
  auto listed = platform::process::Run({"tar", "-tzf", (repo() / "web.tar.gz").string()});
  ASSERT_TRUE(listed && listed->exitCode == 0);
  // Cookbook folders in a bundle end in the dotted decimal identifier, not the version, so web's
  // folder is not "web-2.4.0".
  std::string web = "web/cookbooks/web-" + ids.at("web").DottedDecimalIdentifier + "/";
  for (const std::string& name : {std::string("web/Policyfile.lock.json"), std::string("web/client.rb"),
                                  "web/policies/web-" + rev->RevisionID + ".json", web + "metadata.rb",
                                  web + "recipes/default.rb"}) {
    // The newline ties the match to the end of an entry; without it a longer name that starts the
    // same way would pass.
    EXPECT_NE(listed->out.find(name + "\n"), std::string::npos) << name << " in\n" << listed->out;
  }
  auto bundle = cli::policyfile::OpenBundle((repo() / "web.tar.gz").string());
  ASSERT_TRUE(bundle) << bundle.error().message();
  EXPECT_EQ(readFile(fs::path(bundle->Root()) / "Policyfile.lock.json"), lock);
  // The identifiers are worked out from the exported files and compared with the lock, which
  // catches content altered on its way through the archive.
  auto cookbooks = cli::policyfile::LoadBundleCookbooks(bundle->Root(), *rev);
  ASSERT_TRUE(cookbooks) << cookbooks.error().message();
  for (const auto& [name, cb] : *cookbooks) EXPECT_EQ(cb.Identifiers().first, ids.at(name).Identifier) << name;
}

TEST_F(PolicyE2E, InstallFailures) {
  // This Policyfile evaluates without trouble and fails later, when the path source is looked up;
  // the next one fails during evaluation. The two stages have different messages.
  put(home.dir / "bad/Policyfile.rb", "name 'x'\nrun_list 'y'\ncookbook 'y', path: 'missing'\n");
  put(home.dir / "broken/Policyfile.rb", "name 'x'\nraise 'no'\n");
  // Just the start of stderr is compared, because what follows, such as the text of a Ruby error,
  // is not pinned here.
  struct Case {
    std::vector<std::string> args;
    std::string errPrefix;
  } cases[] = {
      {{"policy", "install"},
       "Error: we couldn't find a Policyfile at Policyfile.rb. Pass its path, or run `zarn policy create <name>` to "
       "scaffold one\n"},
      {{"policy", "install", "bad/Policyfile.rb"},
       "Error: we couldn't resolve bad/Policyfile.rb:\nzarn: cookbook \"y\" path source \"missing\" is not a directory"},
      {{"policy", "install", "broken/Policyfile.rb"}, "Error: we couldn't evaluate broken/Policyfile.rb:\n"},
  };
  // The first case relies on home.dir having no Policyfile.rb of its own, which is why the
  // fixtures sit in subfolders.
  for (const auto& c : cases) {
    auto r = zarn(c.args);
    EXPECT_EQ(r.exitCode, 1);
    // substr stops at the end of a shorter message, so too little output shows up as a plain
    // mismatch.
    EXPECT_EQ(r.err.substr(0, c.errPrefix.size()), c.errPrefix);
    EXPECT_EQ(r.out, "");
  }
  // Without a usable engine, the user hears what is missing.
  env["ZARN_RUBY_WASM_DIR"] = (home.dir / "nowhere").string();
  // This Policyfile is valid, so the engine's folder is the one thing left that can make the
  // install fail.
  put(home.dir / "ok/Policyfile.rb", "name 'x'\n");
  auto r = zarn({"policy", "install", "ok/Policyfile.rb"});
  EXPECT_EQ(r.exitCode, 1);
  // rfind with position 0 can match only at the very start, so a result of 0 means that the
  // message begins with this text.
  EXPECT_EQ(r.err.rfind("Error: zarn needs the embedded Ruby engine (ruby.wasm) to evaluate a Policyfile, and the one "
                        "it was pointed at can't be used: ",
                        0),
            0u)
      << r.err;
}

// The steps build on each other and must keep their order: dev gets revision 1, prod gets revision
// 2, the two are compared, then dev is deleted so that cleaning has something to find.
TEST_F(PolicyE2E, PushShowDiffAndClean) {
  writeRepo(repo());
  ASSERT_EQ(zarn({"policy", "install"}, repo().string()).exitCode, 0);
  auto rev1 = cli::policyfile::ParsePolicyfileLock(readFile(repo() / "Policyfile.lock.json"));
  ASSERT_TRUE(rev1);

  auto pushed = zarn({"policy", "push", "dev"}, repo().string());
  ASSERT_EQ(pushed.exitCode, 0) << pushed.err;
  // No counts in brackets are expected on a first push; they appear once some of the cookbooks are
  // already on the server, as in the push to prod below.
  EXPECT_EQ(pushed.out, "Pushed policy \"web\" (revision " + rev1->RevisionID + ") to group \"dev\" with 3 cookbook(s)\n");
  int afterFirst = uploads();
  // The baseline must be above zero, or the equality check after the second push would prove
  // nothing.
  EXPECT_GT(afterFirst, 0);

  // The same lock again: nothing to upload.
  auto again = zarn({"policy", "push", "dev", "--format", "json"}, repo().string());
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(uploads(), afterFirst);
  // The text is compared whole, so key order and indentation are part of what is checked. Keys and
  // cookbook names are in alphabetical order.
  EXPECT_EQ(again.out, "{\n  \"already_present\": [\n    \"base\",\n    \"tools\",\n    \"web\"\n  ],\n"
                       "  \"cookbooks\": 3,\n  \"cookbooks_uploaded\": 0,\n  \"group\": \"dev\",\n  \"policy\": \"web\",\n"
                       "  \"revision_id\": \"" + rev1->RevisionID + "\",\n  \"uploaded\": []\n}\n");

  EXPECT_EQ(zarn({"policy", "list"}).out, "web\n");
  EXPECT_EQ(zarn({"policy", "show", "web"}).out, rev1->RevisionID + "\n");
  EXPECT_EQ(zarn({"policy-group", "list"}).out, "dev\n");
  EXPECT_NE(zarn({"policy-group", "show", "dev"}).out.find("\"revision_id\": \"" + rev1->RevisionID + "\""),
            std::string::npos);

  // A second revision: another attribute value and a changed recipe.
  put(repo() / "Policyfile.rb", readFile(repo() / "Policyfile.rb") + "default['web']['workers'] = 4\n");
  // The version stays 1.3.1 while the content changes, so base gets a new identifier under the
  // same version. web and tools keep theirs, hence "1 uploaded, 2 already on the server" below.
  put(repo() / "cookbooks/base/recipes/default.rb", "log 'base v2'\n");
  ASSERT_EQ(zarn({"policy", "install"}, repo().string()).exitCode, 0);
  auto rev2 = cli::policyfile::ParsePolicyfileLock(readFile(repo() / "Policyfile.lock.json"));
  ASSERT_TRUE(rev2);
  auto prod = zarn({"policy", "push", "prod"}, repo().string());
  ASSERT_EQ(prod.exitCode, 0) << prod.err;
  EXPECT_EQ(prod.out, "Pushed policy \"web\" (revision " + rev2->RevisionID +
                          ") to group \"prod\" with 3 cookbook(s) (1 uploaded, 2 already on the server)\n");

  std::string header = "web: dev (" + rev1->RevisionID + ") -> prod (" + rev2->RevisionID + ")\n";
  // The diff shows just what differs: base's identifier and the added attribute. The port, equal
  // in both revisions, is left out.
  EXPECT_EQ(zarn({"policy", "diff", "web", "dev", "prod"}).out,
            header + "\n  cookbook  base  " + rev1->CookbookLocks.at("base").Identifier + " -> " +
                rev2->CookbookLocks.at("base").Identifier + "\n  attr  default['web']['workers']  + 4\n");
  // With --revisions there is no group name to show, so the id stands in both places, as label and
  // as revision.
  EXPECT_EQ(zarn({"policy", "diff", "web", "--revisions", rev1->RevisionID, rev1->RevisionID}).out,
            "web: " + rev1->RevisionID + " (" + rev1->RevisionID + ") -> " + rev1->RevisionID + " (" +
                rev1->RevisionID + ")\n\nNo differences.\n");
  // Each row gives the arguments, the expected stdout, the expected stderr and, for a failing
  // command, its exit code.
  home.check({
      {{"policy", "diff", "web", "dev"},
       "",
       "Error: give two policy group names: zarn policy diff web GROUP1 GROUP2 (or use --revisions A B)\n",
       1},
      {{"policy", "diff", "web", "--revisions", "x"},
       "",
       "Error: --revisions takes exactly two revision ids: zarn policy diff web --revisions A B\n",
       1},
  });
  // An unknown group has to be named in the error, so that the user can tell which of the two was
  // wrong.
  EXPECT_NE(zarn({"policy", "diff", "web", "dev", "qa"}).err.find("qa"), std::string::npos);

  // Retire dev: revision 1 and the old base artifact become orphans.
  ASSERT_EQ(zarn({"policy-group", "delete", "dev"}).out, "Deleted policy group \"dev\"\n");
  // Deleting the group leaves its revision on the server. Revision 1 stays there, used by no
  // group, until clean removes it.
  std::string orphan = "[" + rev1->RevisionID + "]";
  // The rows depend on their order. The dry run must leave the revision for the third row to
  // delete, and the last row then finds nothing and prints nothing.
  home.check({
      {{"policy", "clean", "--dry-run"},
       "Would delete web (1 orphaned revision(s)): " + orphan + "\nKept 1 revision(s) still in use by a policy group\n", ""},
      {{"policy", "clean", "nosuch"}, "", ""},
      {{"policy", "clean"},
       "Deleted web (1 orphaned revision(s)): " + orphan + "\nKept 1 revision(s) still in use by a policy group\n", ""},
      {{"policy", "clean"}, "", ""},
  });
  EXPECT_EQ(zarn({"policy", "show", "web"}).out, rev2->RevisionID + "\n");
  std::string oldBase = "base@" + rev1->CookbookLocks.at("base").Identifier;
  // Just one artifact is expected, since web and tools have the same identifiers in both revisions
  // and prod still uses them. Here too the dry run must delete nothing, or the JSON row would come
  // back empty.
  home.check({
      {{"policy", "clean-cookbooks", "--dry-run"}, "Would delete 1 orphaned cookbook artifact(s):\n  " + oldBase + "\n", ""},
      {{"policy", "clean-cookbooks", "--format", "json"},
       "{\n  \"deleted\": [\n    {\n      \"name\": \"base\",\n      \"identifier\": \"" +
           rev1->CookbookLocks.at("base").Identifier + "\"\n    }\n  ],\n  \"dry_run\": false\n}\n", ""},
      {{"policy", "clean-cookbooks"}, "No orphaned cookbook artifacts to delete.\n", ""},
  });
  // What prod uses is all still there: pushing it again uploads nothing.
  int before = uploads();
  ASSERT_EQ(zarn({"policy", "push", "prod"}, repo().string()).exitCode, 0);
  EXPECT_EQ(uploads(), before);
}

TEST_F(PolicyE2E, PushRefusesMismatchedCookbooksBeforeUploading) {
  writeRepo(repo());
  ASSERT_EQ(zarn({"policy", "install"}, repo().string()).exitCode, 0);
  // Kept so that each case below can start from the good lock again.
  std::string lock = readFile(repo() / "Policyfile.lock.json");
  // The change is the file to overwrite, relative to the repository. It is empty for the case that
  // edits the lock itself.
  struct Case {
    std::string name, change, err;
  } cases[] = {
      {"renamed", "cookbooks/base/metadata.json", "zarn: the cookbook supplied for lock \"base\" is named \"apache2\"; a cookbook lock must be pushed with the cookbook it names"},
      {"other-version", "cookbooks/base/metadata.json",
       "zarn: load cookbook \"base\" from ./cookbooks/base: zarn: version \"1.3.1\" does not match metadata version "
       "\"1.3.2\" in ./cookbooks/base"},
      {"no-identifier", "", "zarn: cookbook lock \"base\" has no identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cookbooks and lock are both restored before each case. Otherwise the 1.3.2 metadata of
    // "other-version" would still be there for "no-identifier", and two faults would be present at
    // once.
    writeRepo(repo());
    put(repo() / "Policyfile.lock.json", lock);
    // One thing is wrong at a time: here the name changes and the version still fits the lock,
    // while the next case keeps the name and changes the version.
    if (c.name == "renamed") put(repo() / c.change, R"({"name": "apache2", "version": "1.3.1"})");
    if (c.name == "other-version") put(repo() / c.change, R"({"name": "base", "version": "1.3.2"})");
    if (c.name == "no-identifier") {
      auto doc = platform::json::Parse(lock);
      ASSERT_TRUE(doc);
      (*doc)["cookbook_locks"]["base"].erase("identifier");
      put(repo() / "Policyfile.lock.json", doc->dump());
    }
    auto r = zarn({"policy", "push", "dev"}, repo().string());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
    // The server is shared by the cases and its request list keeps growing, so zero here also
    // covers the cases before.
    EXPECT_EQ(uploads(), 0);
  }
  // The group must not have been written either, so a refused push leaves no policy pointing at
  // cookbooks that were not sent.
  EXPECT_EQ(home.count("PUT", "/organizations/acme/policy_groups/dev/policies/web"), 0);
}

TEST_F(PolicyE2E, PushArchiveFindsItsBundle) {
  writeRepo(repo());
  ASSERT_EQ(zarn({"policy", "install"}, repo().string()).exitCode, 0);
  // The destination counts from repo, so this leaves the folder bundles/web and the archive
  // bundles/web.tar.gz side by side, ready for the different ways of finding a bundle below.
  ASSERT_EQ(zarn({"policy", "export", "Policyfile.lock.json", "../bundles/web", "-a"}, repo().string()).exitCode, 0);
  fs::path bundles = home.dir / "bundles";
  auto rev = cli::policyfile::ParsePolicyfileLock(readFile(repo() / "Policyfile.lock.json"));
  ASSERT_TRUE(rev);
  std::string pushedLine = "Pushed policy \"web\" (revision " + rev->RevisionID + ") to group \"";

  // The first push sends the cookbooks. Those to groups b and c carry the same revision and so
  // report 0 uploaded and 3 already there.
  auto byName = zarn({"policy", "push-archive", "a", "web.tar.gz"}, bundles.string());
  EXPECT_EQ(byName.out, pushedLine + "a\" with 3 cookbook(s)\n") << byName.err;
  // No bundle is named; the working directory is itself an extracted bundle.
  auto byDir = zarn({"policy", "push-archive", "b"}, (bundles / "web").string());
  EXPECT_EQ(byDir.out, pushedLine + "b\" with 3 cookbook(s) (0 uploaded, 3 already on the server)\n") << byDir.err;
  // Here the working directory holds exactly one archive, which is taken. The web folder next to
  // it does not make the choice unclear.
  auto single = zarn({"policy", "push-archive", "c"}, bundles.string());
  EXPECT_EQ(single.out, pushedLine + "c\" with 3 cookbook(s) (0 uploaded, 3 already on the server)\n") << single.err;

  // A second archive makes the choice ambiguous. The message lists both in name order and uses the
  // first, a.tar.gz, in its example.
  fs::copy_file(bundles / "web.tar.gz", bundles / "a.tar.gz");
  auto several = zarn({"policy", "push-archive", "d"}, bundles.string());
  EXPECT_EQ(several.err,
            "Error: we found several .tar.gz archives here (a.tar.gz, web.tar.gz) and aren't sure which to push. Name "
            "the one you mean, e.g. `zarn policy push-archive GROUP a.tar.gz`\n");
  // This folder holds cookbook folders but neither an archive nor a lock, so there is nothing to
  // take for a bundle.
  auto none = zarn({"policy", "push-archive", "d"}, repo().string() + "/cookbooks");
  EXPECT_EQ(none.err,
            "Error: we couldn't find a bundle to push here. Pass the .tar.gz archive (or extracted bundle directory) "
            "to deploy, e.g. `zarn policy push-archive GROUP appserver.tar.gz`\n");
  // A bundle named but absent gets its own message, different from the one for finding nothing in
  // the folder.
  auto missing = zarn({"policy", "push-archive", "d", "gone.tar.gz"});
  EXPECT_EQ(missing.err,
            "Error: we couldn't find the bundle \"gone.tar.gz\" to push. Pass a .tar.gz archive or an extracted bundle "
            "directory, or run `zarn policy export --archive` to create one\n");
  // Nothing extracted is left behind.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    // npos means that the name does not begin with the prefix, so unrelated entries in the
    // temporary folder do not matter.
    EXPECT_EQ(e.path().filename().string().rfind("zarn-push-archive-", 0), std::string::npos) << e.path();
  }
}

TEST_F(PolicyE2E, CreateScaffold) {
  // The second row needs the file left by the first: creating a policy twice must be refused and
  // not overwrite silently.
  home.check({
      {{"policy", "create", "base"}, "Created Policyfile base.rb\n", ""},
      {{"policy", "create", "base"}, "", "Error: base.rb already exists (use --force to overwrite)\n", 1},
  });
  // 75 is the length of the expected text, up to and including the "#" that opens the second line.
  EXPECT_EQ(readFile(home.dir / "base.rb").substr(0, 75),
            "# base.rb - Describe how you want Zarn Infra Client to build your system.\n#");
  // The leading newline makes sure that the name stands on a line of its own and not inside one of
  // the scaffold's comments.
  EXPECT_NE(readFile(home.dir / "base.rb").find("\nname 'base'\n"), std::string::npos);
  EXPECT_EQ(zarn({"policy", "create", "base", "--force"}).out, "Created Policyfile base.rb\n");
  // The folder p does not exist and create does not make it, so the write fails. The cause after
  // the prefix is left unchecked.
  auto r = zarn({"policy", "create", "base", "--file", "p/x.rb"});
  EXPECT_EQ(r.err.rfind("Error: zarn: write p/x.rb: ", 0), 0u) << r.err;
}

// A lock whose cookbooks come from the server, a community site and git is exported through
// the cache; two exports at once leave one whole entry per cookbook.
TEST_F(PolicyE2E, ServerAndGitSourcesThroughTheCache) {
  put(home.dir / "cb/hello/metadata.json", R"({"name": "hello", "version": "0.1.0"})");
  put(home.dir / "cb/hello/recipes/default.rb", "log 'hello'\n");
  // The upload must come before the export, because the lock below takes hello from this server.
  ASSERT_EQ(zarn({"cookbook", "upload", "hello", "--cookbook-path", "cb"}).exitCode, 0);

  fs::path src = home.dir / "src";
  put(src / "tools/metadata.json", R"({"name": "tools", "version": "0.2.0"})");
  put(src / "tools/recipes/default.rb", "package 'jq'\n");
  // Name and email are passed on the command line, so the commit works without any git
  // configuration. A failed ASSERT leaves only the lambda, not the whole test.
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::process::Options o;
    o.dir = src.string();
    auto r = platform::process::Run(argv, o);
    ASSERT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().message());
  };
  git({"init", "--quiet"});
  git({"add", "."});
  git({"commit", "--quiet", "-m", "tools"});
  // The tag needs the commit to exist first; the lock refers to the repository by this tag.
  git({"tag", "v0.2.0"});

  auto site = testing::vendry_site::VendrySite::Start();
  ASSERT_TRUE(site) << site.error().message();
  testing::vendry_site::CookbookFixture apt;
  apt.name = "apt";
  apt.maintainer = "ops";
  testing::vendry_site::VersionFixture v;
  v.version = "2.0.0";
  v.files["recipes/default.rb"] = "apt_update\n";
  apt.versions.push_back(v);
  ASSERT_TRUE((*site)->AddCookbook(apt));
  // The address carries a path; only scheme, host and port are used.
  std::string aptURL = (*site)->URL() + "/api/v1/cookbooks/apt/versions/2.0.0/download";

  // The lock is written by hand with short made-up identifiers, which export uses as they stand.
  // The bundle folder takes the dotted decimal identifier where there is one (tools-1.2.3) and the
  // plain identifier otherwise (hello-h1, apt-a1). "rel" picks the cookbook's folder inside the
  // git repository.
  put(home.dir / "Policyfile.lock.json", R"({
  "revision_id": "r1",
  "name": "mixed",
  "cookbook_locks": {
    "apt": {"version": "2.0.0", "identifier": "a1", "cache_key": "apt-2.0.0-site",
            "source_options": {"artifactserver": ")" + aptURL + R"(", "version": "2.0.0"}},
    "hello": {"version": "0.1.0", "identifier": "h1", "cache_key": "hello-0.1.0-server",
              "source_options": {"hulo_server": ")" + home.server->ServerURL("acme") + R"(", "version": "0.1.0"}},
    "tools": {"version": "0.2.0", "identifier": "t1", "dotted_decimal_identifier": "1.2.3", "cache_key": "tools-git",
              "source_options": {"git": ")" + src.string() + R"(", "tag": "v0.2.0", "rel": "tools"}}
  }
})");
  platform::process::Options o;
  o.extraEnv = env;
  // The cache is placed under HOME, so this sends both runs to the one .zarn folder that is read
  // at the end.
  o.extraEnv["HOME"] = home.dir.string();
  o.dir = home.dir.string();
  // Sized before the threads start: each thread writes its own element, so no lock is needed as
  // long as the vector is not resized meanwhile.
  std::vector<platform::process::Output> outs(2);
  std::vector<std::thread> runs;
  for (int i = 0; i < 2; i++) {
    // i is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    runs.emplace_back([&, i] {
      // The output folders differ (b0 and b1), so the cache is what the two exports compete for.
      auto r = platform::process::Run({ZARN_BIN, "policy", "export", "Policyfile.lock.json", "b" + std::to_string(i)}, o);
      if (r) outs[i] = *r;
    });
  }
  for (auto& t : runs) t.join();
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(outs[i].exitCode, 0) << outs[i].err;
    fs::path b = home.dir / ("b" + std::to_string(i));
    EXPECT_EQ(readFile(b / "cookbooks/hello-h1/recipes/default.rb"), "log 'hello'\n");
    EXPECT_EQ(readFile(b / "cookbooks/tools-1.2.3/recipes/default.rb"), "package 'jq'\n");
    EXPECT_EQ(readFile(b / "cookbooks/apt-a1/recipes/default.rb"), "apt_update\n");
  }
  std::vector<std::string> cache;
  for (const auto& e : fs::directory_iterator(home.dir / ".zarn/cache/cookbooks")) {
    cache.push_back(e.path().filename().string());
  }
  // A directory is listed in no fixed order, so the names are sorted before comparing.
  std::sort(cache.begin(), cache.end());
  // Entries are named by cache key. Exactly three means that neither run left a second copy or a
  // half-written folder behind.
  EXPECT_EQ(cache, (std::vector<std::string>{"apt-2.0.0-site", "hello-0.1.0-server", "tools-git"}));
  (*site)->Stop();
}

// A Policyfile whose cookbooks come from the local community site (a three-level chain) and
// from a git repository: newest fitting versions, each fetched once, then pushed.
TEST_F(PolicyE2E, CommunitySiteAndGitCookbooks) {
  auto site = testing::vendry_site::VendrySite::Start();
  ASSERT_TRUE(site) << site.error().message();
  // Each version gets a recipe that contains its own name and number, so no two versions have the
  // same content.
  auto add = [&](const std::string& name, std::vector<std::pair<std::string, std::map<std::string, std::string>>> versions) {
    testing::vendry_site::CookbookFixture c;
    c.name = name;
    c.maintainer = "ops";
    for (const auto& [v, deps] : versions) {
      testing::vendry_site::VersionFixture f;
      f.version = v;
      f.dependencies = deps;
      f.files["recipes/default.rb"] = "log '" + name + " " + v + "'\n";
      c.versions.push_back(f);
    }
    ASSERT_TRUE((*site)->AddCookbook(c));
  };
  // app needs mid, and mid needs leaf; the Policyfile names app alone of these three.
  add("app", {{"1.0.0", {{"mid", "~> 1.0"}}}});
  // 2.0.0 is the newest mid, but app's '~> 1.0' means at least 1.0 and below 2.0, so 1.1.0 is the
  // one to be chosen.
  add("mid", {{"1.0.0", {{"leaf", ">= 0.1.0"}}}, {"1.1.0", {{"leaf", ">= 0.1.0"}}}, {"2.0.0", {}}});
  add("leaf", {{"0.1.0", {}}, {"0.2.0", {}}});

  fs::path src = home.dir / "tools-src";
  put(src / "metadata.json", R"({"name": "tools", "version": "0.3.0"})");
  put(src / "recipes/default.rb", "package 'jq'\n");
  // The order matters: add needs the repository, commit needs the added files and tag needs the
  // commit.
  for (std::vector<std::string> args : {std::vector<std::string>{"init", "--quiet"}, {"add", "."},
                                        {"commit", "--quiet", "-m", "tools"}, {"tag", "v0.3.0"}}) {
    std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::process::Options o;
    o.dir = src.string();
    auto r = platform::process::Run(argv, o);
    ASSERT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().message());
  }

  // Rewrites the whole Policyfile each time, with extra as its last lines, so a constraint from an
  // earlier call does not linger.
  auto policyfile = [&](const std::string& extra) {
    put(repo() / "Policyfile.rb", "name 'site'\ndefault_source :vendry, '" + (*site)->URL() +
                                      "'\nrun_list 'app', 'tools'\ncookbook 'tools', git: '" + src.string() +
                                      "', tag: 'v0.3.0'\n" + extra);
  };
  policyfile("");
  auto first = zarn({"policy", "install"}, repo().string());
  ASSERT_EQ(first.exitCode, 0) << first.err;
  std::string lock = readFile(repo() / "Policyfile.lock.json");
  auto rev = cli::policyfile::ParsePolicyfileLock(lock);
  ASSERT_TRUE(rev) << rev.error().message();
  std::map<std::string, std::string> versions;
  for (const auto& [name, l] : rev->CookbookLocks) versions[name] = l.Version;
  // mid and leaf are locked although the Policyfile does not mention them; they come in through
  // app's dependencies.
  EXPECT_EQ(versions, (std::map<std::string, std::string>{
                          {"app", "1.0.0"}, {"leaf", "0.2.0"}, {"mid", "1.1.0"}, {"tools", "0.3.0"}}));
  // The site's download address writes the version with underscores, so 1.1.0 becomes 1_1_0.
  EXPECT_EQ(rev->CookbookLocks.at("mid").SourceOptions["artifactserver"],
            (*site)->URL() + "/api/v1/cookbooks/mid/versions/1_1_0/download");
  EXPECT_EQ(rev->CookbookLocks.at("tools").SourceOptions["tag"], "v0.3.0");
  EXPECT_FALSE(rev->CookbookLocks.at("tools").CacheKey.empty());
  // One request serves the whole chain, instead of one for each cookbook or dependency level.
  EXPECT_EQ((*site)->Count("GET", "/universe"), 1);
  for (std::string d : {"app/versions/1_0_0", "mid/versions/1_1_0", "leaf/versions/0_2_0"}) {
    EXPECT_EQ((*site)->Count("GET", "/api/v1/cookbooks/" + d + "/download"), 1) << d;
  }

  // Nothing changed: the same bytes, and nothing downloaded again.
  auto again = zarn({"policy", "install"}, repo().string());
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(readFile(repo() / "Policyfile.lock.json"), lock);
  // Still 1 after the second install, so mid came from the cache.
  EXPECT_EQ((*site)->Count("GET", "/api/v1/cookbooks/mid/versions/1_1_0/download"), 1);

  auto pushed = zarn({"policy", "push", "dev"}, repo().string());
  EXPECT_EQ(pushed.out, "Pushed policy \"site\" (revision " + rev->RevisionID + ") to group \"dev\" with 4 cookbook(s)\n")
      << pushed.err;

  // Only an older version fits (and a version new on the site is seen); then nothing does.
  add("leaf", {{"0.1.0", {}}, {"0.2.0", {}}, {"0.3.0", {}}});
  // Together with app's '~> 1.0' this leaves mid 1.0.0 alone, as 1.1.0 is not below 1.1. Its leaf
  // dependency is '>= 0.1.0', so leaf moves up to the newly added 0.3.0.
  policyfile("cookbook 'mid', '< 1.1'\n");
  ASSERT_EQ(zarn({"policy", "install"}, repo().string()).exitCode, 0);
  auto older = cli::policyfile::ParsePolicyfileLock(readFile(repo() / "Policyfile.lock.json"));
  ASSERT_TRUE(older);
  EXPECT_EQ(older->CookbookLocks.at("mid").Version, "1.0.0");
  EXPECT_EQ(older->CookbookLocks.at("leaf").Version, "0.3.0");

  // The universe is kept on disk with its entity tag, so later resolutions only ask whether it
  // changed; a damaged copy is not used.
  auto universeTags = [&] {
    std::vector<std::string> tags;
    for (const auto& r : (*site)->Requests()) {
      // A request sent without the header is recorded as an empty string, so the list also shows
      // which requests asked for the full universe.
      if (r.method == "GET" && r.target == "/universe") tags.push_back(r.Header("If-None-Match"));
    }
    return tags;
  };
  auto tags = universeTags();
  // With fewer than two requests the loop below would check nothing. The first has no tag to send,
  // as nothing is stored yet.
  ASSERT_GE(tags.size(), 2u);
  EXPECT_EQ(tags.front(), "");
  for (size_t i = 1; i < tags.size(); i++) EXPECT_NE(tags[i], "") << i;
  std::vector<fs::path> held;
  for (const auto& e : fs::directory_iterator(home.dir / ".zarn/cache/universe")) held.push_back(e.path());
  // One site has been used, so one stored copy is expected, and that is the one to damage.
  ASSERT_EQ(held.size(), 1u);
  auto copy = platform::json::Parse(readFile(held[0]));
  ASSERT_TRUE(copy);
  (*copy)["body"] = "{not json";  // the tag still matches: the site says 304
  // Just the body is spoiled. The stored tag stays valid, so a 304 answer would send the program
  // back to content it cannot parse.
  put(held[0], copy->dump());

  // The highest mid on the site is 2.0.0, so no version can satisfy '> 5.0'.
  policyfile("cookbook 'mid', '> 5.0'\n");
  auto none = zarn({"policy", "install"}, repo().string());
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.err.find("no version of cookbook \"mid\" satisfies all constraints"), std::string::npos) << none.err;
  // The last request carries no tag, so the universe was asked for in full and the damaged copy
  // was not relied on. The resolver's error above also shows that it got as far as reading
  // versions.
  EXPECT_EQ(universeTags().back(), "");

  // A site that cannot be reached is named with the cookbook that needed it.
  (*site)->Stop();
  // With the cache gone, neither the universe nor a downloaded cookbook on disk can stand in for
  // the stopped site.
  fs::remove_all(home.dir / ".zarn/cache");
  policyfile("");
  auto down = zarn({"policy", "install"}, repo().string());
  EXPECT_EQ(down.exitCode, 1);
  EXPECT_NE(down.err.find("the community site " + (*site)->URL()), std::string::npos) << down.err;
}

// Cookbooks on the Zarn Server as a default source and as a cookbook's own source.
TEST_F(PolicyE2E, ZarnServerCookbooks) {
  // The same folder is rewritten and uploaded once per version. The recipe names its version, so
  // the cache check below can tell which one was fetched.
  for (const std::string v : {"1.0.0", "1.2.0"}) {
    put(home.dir / "cb/base/metadata.json", R"({"name": "base", "version": ")" + v + R"("})");
    put(home.dir / "cb/base/recipes/default.rb", "log 'base " + v + "'\n");
    ASSERT_EQ(zarn({"cookbook", "upload", "base", "--cookbook-path", "cb"}).exitCode, 0);
  }
  put(home.dir / "cb/web/metadata.json", R"({"name": "web", "version": "0.5.0", "dependencies": {"base": "~> 1.0"}})");
  ASSERT_EQ(zarn({"cookbook", "upload", "web", "--cookbook-path", "cb"}).exitCode, 0);

  std::string url = home.server->ServerURL("acme");
  // In the first case web brings in base with '~> 1.0', and the newest fitting version is 1.2.0.
  // In the second, '< 1.2' on the cookbook's own source rules that out and leaves 1.0.0.
  struct Case {
    std::string policyfile;
    std::map<std::string, std::string> versions;
  } cases[] = {
      {"default_source :hulo_server, '" + url + "'\nrun_list 'web'\n", {{"base", "1.2.0"}, {"web", "0.5.0"}}},
      {"run_list 'base'\ncookbook 'base', '< 1.2', hulo_server: '" + url + "'\n", {{"base", "1.0.0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policyfile);
    put(repo() / "Policyfile.rb", "name 'srv'\n" + c.policyfile);
    auto r = zarn({"policy", "install"}, repo().string());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto rev = cli::policyfile::ParsePolicyfileLock(readFile(repo() / "Policyfile.lock.json"));
    ASSERT_TRUE(rev);
    std::map<std::string, std::string> versions;
    for (const auto& [name, l] : rev->CookbookLocks) {
      versions[name] = l.Version;
      // Each lock records the server it came from, whether through the default source or the
      // cookbook's own.
      EXPECT_EQ(l.SourceOptions["hulo_server"], url);
    }
    EXPECT_EQ(versions, c.versions);
    // The cache outlives the first case, so base 1.0.0 must not be served from an entry that holds
    // 1.2.0.
    EXPECT_EQ(readFile(home.dir / ".zarn/cache/cookbooks" / rev->CookbookLocks.at("base").CacheKey / "recipes/default.rb"),
              "log 'base " + c.versions.at("base") + "'\n");
    auto pushed = zarn({"policy", "push", "dev"}, repo().string());
    EXPECT_EQ(pushed.exitCode, 0) << pushed.err;
  }

  // Another server's address: the profile's key is not taken there.
  std::string other = "https://zarn.example.invalid/organizations/acme";
  put(repo() / "Policyfile.rb", "name 'srv'\nrun_list 'base'\ncookbook 'base', hulo_server: '" + other + "'\n");
  // Counted before the install and compared after it: the refusal must come without a single
  // request to the profile's own server.
  int before = static_cast<int>(home.server->Requests().size());
  auto elsewhere = zarn({"policy", "install"}, repo().string());
  EXPECT_EQ(elsewhere.exitCode, 1);
  EXPECT_NE(elsewhere.err.find("zarn: cookbook \"base\": the Policyfile takes it from the Zarn Server " + other +
                               ", but this profile talks to " + url + "."),
            std::string::npos)
      << elsewhere.err;
  EXPECT_EQ(static_cast<int>(home.server->Requests().size()), before);
}

}  // namespace
}  // namespace zarn::cmd
