// zarn cookbook against the local server, run as the built program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/e2e.h"
#include "platform/process/process.h"
#include "testing/zarn-server/server.h"

namespace zarn::testing::e2e {
namespace {

namespace fs = std::filesystem;
using Value = platform::json::Value;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Every regular file below root, by its relative path.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).generic_string()] = slurp(e.path());
  }
  return out;
}

// The shared server home, plus running the program with a terminal on standard error.
struct Home : ServerHome {
  // onTerminal runs zarn with standard error on a pseudo-terminal and standard output on a
  // pipe; err holds what the terminal showed.
  platform::process::Output onTerminal(const std::vector<std::string>& args) const {
    platform::process::Output r;
    int master = -1, slave = -1;
    int out[2];
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || pipe(out) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return r;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      if (key != "HOME" && key != "ZARN_PROFILE" && key != "HULO_PROFILE" && key != "NO_COLOR") env.push_back(kv);
    }
    env.push_back("HOME=" + dir.string());
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), ZARN_BIN);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      dup2(out[1], 1);
      dup2(slave, 2);
      close(master);
      close(slave);
      close(out[0]);
      close(out[1]);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    close(slave);
    close(out[1]);
    // the output fits in the pipe, so the terminal can be drained first
    char buf[4096];
    for (;;) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) {
        r.err.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // EIO once the program has closed its end
      }
    }
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
    close(master);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  int fileStoreRequests() const {
    int n = 0;
    for (const auto& r : server->Requests()) {
      if (r.target.rfind("/filekeep/", 0) == 0 || r.target.rfind("/cookbook_uploads/", 0) == 0) n++;
    }
    return n;
  }

  // seed stores a manifest as if it had been uploaded, and the file store's contents.
  void seed(const std::string& name, const std::string& version, const Value& files,
            const std::map<std::string, std::string>& store) const {
    server->WithState([&](testing::State& st) {
      for (const auto& [k, v] : store) st.files[k] = v;
      st.orgs["acme"].objects["cookbooks"][name] =
          Value{{version, {{"cookbook_name", name}, {"name", name + "-" + version}, {"version", version},
                           {"all_files", files}}}};
    });
  }
};

TEST(CookbookE2E, UploadThenDownloadGivesBackTheSameBytes) {
  Home h;
  ASSERT_TRUE(h.server);
  fs::path src = h.dir / "cookbooks" / "web";
  std::map<std::string, std::string> files = {
      {"metadata.rb", "name 'web'\nversion '1.2'\n"},
      {"recipes/default.rb", "package 'nginx'\n"},
      {"templates/default/conf/deep/site.erb", "server { listen 80; }\n"},
      {"files/empty.txt", ""},
      {"files/my file \xc3\xbc.txt", "spaces and non-ASCII\n"},
      {"files/copy.txt", "package 'nginx'\n"},  // same bytes as the recipe: one transfer
      {"huloignore", "*.swp\n"},
  };
  for (const auto& [rel, content] : files) put(src / rel, content);
  put(src / "recipes" / ".default.rb.swp", "editor junk");
  put(src / "recipes" / "default.rb.swp", "editor junk");

  auto up = h.run({"cookbook", "upload", "web", "--cookbook-path", (h.dir / "cookbooks").string()});
  ASSERT_EQ(up.exitCode, 0) << up.err;
  EXPECT_EQ(up.out, "Uploaded cookbook \"web\" version 1.2.0\n");
  EXPECT_EQ(up.err, "");  // no progress when standard error is not a terminal
  // six distinct contents, the swap files ignored
  EXPECT_EQ(h.fileStoreRequests(), 6);

  auto again = h.run({"--format", "json", "cookbook", "upload", "web", "--cookbook-path", (h.dir / "cookbooks").string()});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, "[\n  {\n    \"cookbook\": \"web\",\n    \"version\": \"1.2.0\",\n    \"uploaded\": true\n  }\n]\n");
  EXPECT_EQ(h.fileStoreRequests(), 6);  // the server had every file already

  EXPECT_EQ(h.run({"cookbook", "list"}).out, "web\n");
  auto show = h.run({"cookbook", "show", "web"});
  ASSERT_EQ(show.exitCode, 0) << show.err;
  auto manifest = platform::json::Parse(show.out);
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["name"], "web-1.2.0");
  EXPECT_EQ((*manifest)["all_files"].size(), files.size());

  fs::path out = h.dir / "out";
  fs::create_directories(out);
  auto down = h.run({"cookbook", "download", "web", "-d", out.string()});
  ASSERT_EQ(down.exitCode, 0) << down.err;
  EXPECT_EQ(down.out, "Downloaded cookbook \"web\" version 1.2.0 to " + out.string() + "/web-1.2.0\n");
  EXPECT_EQ(down.err, "");
  EXPECT_EQ(tree(out / "web-1.2.0"), files);

  auto del = h.run({"cookbook", "delete", "web", "1.2.0"});
  EXPECT_EQ(del.out, "Deleted cookbook \"web\" version 1.2.0\n");
  EXPECT_EQ(h.run({"cookbook", "list"}).out, "");
}

TEST(CookbookE2E, ProgressShowsOnATerminalOnly) {
  Home h;
  ASSERT_TRUE(h.server);
  fs::path src = h.dir / "cookbooks" / "many";
  put(src / "metadata.json", R"({"name":"many","version":"2.0.0"})");
  for (int i = 0; i < 39; i++) {
    put(src / "files" / fmt::format("f{:02}.txt", i), std::string(1000, static_cast<char>('a' + i % 26)) + std::to_string(i));
  }

  auto up = h.onTerminal({"cookbook", "upload", "many", "--cookbook-path", (h.dir / "cookbooks").string()});
  ASSERT_EQ(up.exitCode, 0) << up.err;
  EXPECT_EQ(up.out, "Uploaded cookbook \"many\" version 2.0.0\n");
  EXPECT_NE(up.err.find("Uploading many: 40/40 files, "), std::string::npos) << up.err;
  EXPECT_NE(up.err.find(" KiB of "), std::string::npos) << up.err;

  fs::path out = h.dir / "out";
  auto down = h.onTerminal({"cookbook", "download", "many", "-d", out.string()});
  ASSERT_EQ(down.exitCode, 0) << down.err;
  EXPECT_EQ(down.out, "Downloaded cookbook \"many\" version 2.0.0 to " + out.string() + "/many-2.0.0\n");
  EXPECT_NE(down.err.find("Downloading many: 40/40 files, "), std::string::npos) << down.err;
  EXPECT_EQ(tree(out / "many-2.0.0"), tree(src));

  // a failure part way through starts its own line after the progress
  h.server->WithState([](testing::State& st) { st.files.begin()->second = "corrupt"; });
  auto bad = h.onTerminal({"cookbook", "download", "many", "-d", (h.dir / "again").string()});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.out, "");
  size_t at = bad.err.find("Error: zarn: download ");
  ASSERT_NE(at, std::string::npos) << bad.err;
  EXPECT_TRUE(at == 0 || bad.err[at - 1] == '\n') << bad.err;
}

TEST(CookbookE2E, DownloadRefusesUnsafePathsAndBadChecksums) {
  Home h;
  ASSERT_TRUE(h.server);
  const std::string helloMD5 = "5d41402abc4b2a76b9719d911017c592";  // "hello"
  fs::path out = h.dir / "out";
  fs::create_directories(out);

  h.seed("escape", "1.0.0",
         Value::array({{{"name", "recipes/a.rb"}, {"path", "recipes/a.rb"}, {"checksum", helloMD5}},
                       {{"name", "root_files/x"}, {"path", "../x"}, {"checksum", helloMD5}}}),
         {{helloMD5, "hello"}});
  auto r = h.run({"cookbook", "download", "escape", "1.0.0", "-d", out.string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Error: zarn: unsafe file path in cookbook manifest: \"../x\"\n");
  EXPECT_EQ(h.fileStoreRequests(), 0);
  EXPECT_FALSE(fs::exists(out / "escape-1.0.0"));
  EXPECT_FALSE(fs::exists(out / "x"));

  // the store holds other bytes than the manifest promises
  h.seed("corrupt", "1.0.0",
         Value::array({{{"name", "recipes/a.rb"}, {"path", "recipes/a.rb"}, {"checksum", helloMD5}}}),
         {{helloMD5, "jello"}});
  r = h.run({"cookbook", "download", "corrupt", "-d", out.string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("zarn: download recipes/a.rb: zarn: checksum mismatch: got md5 "), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out / "corrupt-1.0.0" / "recipes" / "a.rb"));
  EXPECT_TRUE(fs::is_empty(out / "corrupt-1.0.0" / "recipes"));  // no temporary file left behind
}

// Versions the server reports become folder names, so one that isn't a plain name is refused
// before anything is fetched or written.
TEST(CookbookE2E, DownloadRefusesAVersionThatIsNoFolderName) {
  Home h;
  ASSERT_TRUE(h.server);
  fs::path out = h.dir / "out";
  fs::create_directories(out);
  for (const std::string version : {"..", "."}) {
    SCOPED_TRACE(version);
    h.seed("odd", version, Value::array(), {});
    auto r = h.run({"cookbook", "download", "odd", "-d", out.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: the server reported the version \"" + version + "\", which we can't use as a folder name\n");
    EXPECT_TRUE(fs::is_empty(out));
  }
}

// Several names upload in order. The first that has no folder on the cookbook path, or that
// fails to load, stops the command with its error and nothing printed; the names before it
// stay uploaded, the names after it are not tried.
TEST(CookbookE2E, UploadOfSeveralNamesStopsAtTheFirstFailure) {
  Home h;
  ASSERT_TRUE(h.server);
  fs::path path = h.dir / "cookbooks";
  put(path / "web" / "metadata.json", R"({"name":"web","version":"1.0.0"})");
  put(path / "db" / "metadata.json", R"({"name":"db","version":"2.0.0"})");
  put(path / "broken" / "metadata.json", R"({"name":"broken","version":)");

  auto missing = h.run({"cookbook", "upload", "web", "nope", "db", "--cookbook-path", path.string()});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: cookbook \"nope\" not found in cookbook path \"" + path.string() + "\"\n");
  EXPECT_EQ(h.run({"cookbook", "list"}).out, "web\n");

  auto broken = h.run({"cookbook", "upload", "db", "broken", "web", "--cookbook-path", path.string()});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err.rfind("Error: zarn: parse " + (path / "broken" / "metadata.json").string() + ": json: ", 0), 0u)
      << broken.err;
  EXPECT_EQ(h.run({"cookbook", "list"}).out, "db\nweb\n");
  EXPECT_EQ(h.count("PUT", "/organizations/acme/cookbooks/web/1.0.0"), 1);  // web was not tried again
}

}  // namespace
}  // namespace zarn::testing::e2e
