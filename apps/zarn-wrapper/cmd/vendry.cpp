// The community-site group: list, search, show, download and share cookbooks. Requests are
// unauthenticated; messages go to standard output. Every subcommand ends with status 0 on
// success and 1 on failure.
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "apps/zarn-wrapper/cmd/cmd.h"
#include "platform/fsutil/fsutil.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/process/process.h"
#include "platform/term/term.h"
#include "cli/internal/tarball/tarball.h"
#include "zarn-api/url.h"
#include "zarn-vendry-api/client.h"
#include "zarn-vendry-api/key.h"

namespace zarn::wrapper::cmd {

using platform::command::Command;
using platform::fsutil::PathOf;
using platform::fsutil::TextOf;
namespace json = platform::json;
namespace vendry = zarn::vendry_api;

namespace {

// Reads the community site's JSON API and turns the answers into printed documents, archives on
// disk or commits in a git repository. A handler first checks its arguments and then, for the
// reading commands, builds an unsigned client from the site flag and goes through getJSON. Both
// download and install get their archive from fetch, and install then works through git branches
// in installOne. Sharing is left to the plim program, while unshare sends a signed request with an
// identity read from config.rb. The flags that handlers read by name are declared in newVendryCmd,
// so the two have to change together.
bool colour() {
  const char* no = std::getenv("NO_COLOR");
  return platform::term::IsTerminal(1) && !(no && *no);
}

// The code is a terminal attribute list: "1;33" puts ESC[1;33m before the text and ESC[0m after
// it. When colour is off the text comes back unchanged, so piped output holds no escape sequences.
std::string paint(const std::string& code, const std::string& text) {
  return colour() ? "\x1b[" + code + "m" + text + "\x1b[0m" : text;
}

// WARNING gets bold yellow and every other kind bold red. Only the label is painted, and a failed
// write is ignored so that it can't hide the message's own cause.
void say(Command& cmd, const std::string& kind, const std::string& text) {
  std::string code = kind == "WARNING" ? "1;33" : "1;31";
  (void)cmd.Out().Write(paint(code, kind + ":") + " " + text + "\n");
}

// failWith prints an error line; the command then ends with status 1.
Status failWith(Command& cmd, const std::string& kind, const std::string& text) {
  say(cmd, kind, text);
  // The text is passed as an argument and not as the format, so braces in a site's message are not
  // read as placeholders.
  return Failf("{}", text);
}

// Walks the value recursively and writes into the caller's emitter, one nested map or sequence per
// level. Each Begin must be matched by its End, or the emitter is left in an unfinished state.
void yamlOf(YAML::Emitter& y, const json::Value& v) {
  if (v.is_object()) {
    y << YAML::BeginMap;
    for (auto it = v.begin(); it != v.end(); ++it) {
      y << YAML::Key << it.key() << YAML::Value;
      yamlOf(y, it.value());
    }
    y << YAML::EndMap;
  } else if (v.is_array()) {
    y << YAML::BeginSeq;
    for (const auto& e : v) yamlOf(y, e);
    y << YAML::EndSeq;
  } else if (v.is_string()) {
    y << v.get<std::string>();
  } else if (v.is_null()) {
    y << YAML::Null;
  } else {
    // What remains is numbers and booleans, written as their JSON text, such as 12 or true.
    y << v.dump();
  }
}

// Writes one value in the chosen format. The value text gives compact JSON on one line, yaml gives
// YAML, and any other word gives JSON indented by 4, so an unknown format is not an error.
Status print(Command& cmd, const json::Value& v) {
  // Looked up first so that a command without the flag falls back to yaml instead of asking for a
  // flag it never declared.
  std::string format = cmd.Flags().Lookup("format") ? cmd.GetString("format") : "yaml";
  if (format == "text") return cmd.Out().Write(v.dump() + "\n");
  if (format == "yaml") {
    YAML::Emitter y;
    y.SetIndent(4);
    yamlOf(y, v);
    return cmd.Out().Write(std::string(y.c_str()) + "\n");
  }
  return cmd.Out().Write(v.dump(4) + "\n");
}

std::string siteOf(Command& cmd) { return cmd.GetString("vendry-site"); }

// Passes an empty user and no key, which is enough for the reading commands; unshare builds its
// own client with an identity.
Result<std::shared_ptr<vendry::Client>> client(Command& cmd) {
  return vendry::NewClient(siteOf(cmd), "", {}, {vendry::WithUserAgent("zarn-wrapper")});
}

// pathOf turns a URL the site gave back into a path below its base; other hosts are refused.
Result<std::string> pathOf(const vendry::Client& c, const std::string& url) {
  const std::string& base = c.BaseURL();
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  if (url.rfind(base, 0) == 0) return url.substr(base.size());
  // A value that starts with a slash is already a path. An empty one fails below, and fetch
  // depends on that when a record lacks its URL field.
  if (!url.empty() && url[0] == '/') return url;
  return Failf("the site pointed to {}, which is not below {}", url, base);
}

// A failed request is returned as it is, while a body that isn't valid JSON gets a message of its
// own. Nothing is printed here; reporting is left to the caller.
Result<json::Value> getJSON(const vendry::Client& c, const std::string& path) {
  vendry::Client::Call call;
  call.path = path;
  ZARN_TRY(reply, c.doRaw(api::Context::Background(), call));
  auto v = json::Parse(reply.body);
  if (!v) return Failf("vendry: decode response: {}", v.error());
  return *v;
}

// cookbookType: the artifact type has to be "cookbook".
Status cookbookType(Command& cmd, const std::vector<std::string>& args) {
  // An empty list passes, because a search by the query flag alone needs no positional argument.
  // Callers that need the type present must check for it themselves.
  if (!args.empty() && args[0] != "cookbook") {
    (void)cmd.Out().Write("only cookbook  artifact type is supported as of now.\n");
    return Failf("artifact type");
  }
  return {};
}

// typeGiven is the check of list and share, which take no search term.
Status typeGiven(Command& cmd, const std::vector<std::string>& args) {
  if (args.empty()) return failWith(cmd, "FATAL", "please provide artifact type");
  return cookbookType(cmd, args);
}

// checkArgs is the argument check shared by download, search and show.
Status checkArgs(Command& cmd, const std::vector<std::string>& args) {
  // Of the commands that use this check, only search declares the query flag. For the others q
  // stays empty, so the two-argument rule below applies to them.
  std::string q = cmd.Flags().Lookup("query") ? cmd.GetString("query") : "";
  if (q.size() > 1 && args.empty()) {
    (void)cmd.Out().Write("please provide artifact type.! i.e (cookbook or profile\n");
    return Failf("no artifact type");
  }
  // This is what lets show, download, install and unshare read args[1] without a test of their
  // own. `show cookbook nginx` passes with two arguments, and `search cookbook -q web` passes with
  // one because q is set.
  if (q.empty() && args.size() < 2) {
    (void)cmd.Out().Write("please provide artifact type  and artifact term both.!\n");
    return Failf("no artifact");
  }
  return cookbookType(cmd, args);
}

// Collects every page into one object keyed by cookbook name before printing, so a name that turns
// up on two pages is listed once, with the later URL.
Status list(Command& cmd, const std::vector<std::string>& args) {
  ZARN_CHECK(typeGiven(cmd, args));
  ZARN_TRY(c, client(cmd));
  json::Value names = json::Value::object();
  std::string sortBy = cmd.GetString("sort-by"), owner = cmd.GetString("owned-by");
  for (int64_t start = 0;;) {
    std::string path = "/api/v1/cookbooks?items=1000&start=" + std::to_string(start);
    // Sort and owner values shorter than two characters are treated as not given.
    if (sortBy.size() >= 2) path += "&order=" + api::QueryEscape(sortBy);
    if (owner.size() >= 2) path += "&user=" + api::QueryEscape(owner);
    auto page = getJSON(*c, path);
    // A failure is fatal only while nothing has been collected. After that the error is shown, the
    // loop ends and the names gathered so far are still printed.
    if (!page) {
      if (names.empty()) return failWith(cmd, "FATAL", page.error().message());
      say(cmd, "ERROR", page.error().message());
      break;
    }
    auto items = page->value("items", json::Value::array());
    for (const auto& it : items) {
      if (it.is_object() && it.contains("cookbook_name")) {
        names[it["cookbook_name"].get<std::string>()] = it.value("cookbook", "");
      }
    }
    int64_t total = page->value("total", int64_t{0});
    // The next offset is the start the site reports plus the number of items it sent. With a total
    // of 2300 and full pages, the requests use 0, 1000 and 2000, and the third page brings next to
    // 2300, which ends the loop.
    int64_t next = page->value("start", start) + static_cast<int64_t>(items.size());
    // The last test guards against an endless loop. If the site kept answering with start 0, the
    // request for 1000 would give next as 1000 again, no progress is seen and the loop stops. An
    // absent total counts as 0 and ends after one page.
    if (items.empty() || next >= total || next <= start) break;
    start = next;
  }
  // With the flag the output maps each name to its URL; without it, it is a plain list of names.
  if (cmd.GetBool("with-uri")) return print(cmd, names);
  json::Value sorted = json::Value::array();
  for (auto it = names.begin(); it != names.end(); ++it) sorted.push_back(it.key());
  std::sort(sorted.begin(), sorted.end());
  return print(cmd, sorted);
}

// Unlike list, this prints each page as a document of its own as soon as it arrives, so a failure
// on a later page leaves the earlier ones already printed.
Status search(Command& cmd, const std::vector<std::string>& args) {
  ZARN_CHECK(checkArgs(cmd, args));
  // Reading args[1] is valid because checkArgs demands two arguments whenever the query is empty.
  std::string q = cmd.GetString("query").empty() ? args[1] : cmd.GetString("query");
  ZARN_TRY(c, client(cmd));
  for (int64_t start = 0;;) {
    ZARN_TRY(page, getJSON(*c, "/api/v1/search?q=" + api::QueryEscape(q) + "&rows=1000&start=" + std::to_string(start)));
    json::Value found = json::Value::object();
    auto items = page.value("items", json::Value::array());
    for (const auto& it : items) {
      if (it.is_object() && it.contains("cookbook_name")) found[it["cookbook_name"].get<std::string>()] = it;
    }
    ZARN_CHECK(print(cmd, found));
    int64_t total = page.value("total", int64_t{0});
    start += static_cast<int64_t>(items.size());
    // A short page or reaching the total ends the search. With 1500 hits the first page moves
    // start to 1000, and the second brings 500 items and stops.
    if (items.size() < 1000 || start >= total) return {};
  }
}

Status show(Command& cmd, const std::vector<std::string>& args) {
  ZARN_CHECK(checkArgs(cmd, args));
  ZARN_TRY(c, client(cmd));
  std::string path = "/api/v1/cookbooks/" + api::PathSegment(args[1]);
  // A third argument selects one version's record; otherwise the cookbook's general record is
  // shown.
  if (args.size() > 2) {
    std::string v = args[2];
    // The version is written with underscores in the request path, so 1.2.3 becomes 1_2_3.
    std::replace(v.begin(), v.end(), '.', '_');
    path += "/versions/" + api::PathSegment(v);
  }
  auto record = getJSON(*c, path);
  if (!record) return failWith(cmd, "ERROR", record.error().message());
  return print(cmd, *record);
}

// fetch runs the download steps: the record, the deprecation check, the version record and
// the archive written to target (a default name in dir when empty). The version on success.
Result<std::string> fetch(Command& cmd, const vendry::Client& c, const std::string& name, const std::string& version,
                          std::string target, const std::string& dir, bool force) {
  // Errors are returned without being printed, because both callers print them in their own way;
  // only the deprecation notes and progress lines are written here.
  auto record = getJSON(c, "/api/v1/cookbooks/" + api::PathSegment(name));
  if (!record) return Fail(record.error());
  if (record->value("deprecated", false)) {
    (void)cmd.Out().Write(paint("33", "DEPRECATION: This cookbook has been deprecated. ") + "\n");
    // The replacement may be absent or something other than a string, so its type is checked
    // before it is read as text.
    std::string repl = record->contains("replacement") && (*record)["replacement"].is_string()
                           ? (*record)["replacement"].get<std::string>()
                           : "";
    say(cmd, "WARNING", repl.empty() ? "No replacement has been defined." : fmt::format("It has been replaced by {}.", repl));
    // Stops before the version record or the archive is requested. The install command always
    // passes false here, so it cannot import a deprecated cookbook.
    if (!force) {
      say(cmd, "WARNING", "Use --force to force download deprecated cookbook.");
      return Failf("not able to download deprecated cookbook without force");
    }
  }
  std::string versionPath;
  if (!version.empty()) {
    std::string v = version;
    std::replace(v.begin(), v.end(), '.', '_');
    versionPath = "/api/v1/cookbooks/" + api::PathSegment(name) + "/versions/" + api::PathSegment(v);
  } else {
    // The general record gives its latest version as a URL, which is reduced to a path for
    // getJSON. A record without one yields an empty string, and pathOf turns that into an error.
    ZARN_TRY(p, pathOf(c, record->value("latest_version", "")));
    versionPath = p;
  }
  ZARN_TRY(rec, getJSON(c, versionPath));
  // From here on the version the site reports is used, not the one requested. It names the file
  // and is returned, which is how install learns what the latest version was.
  std::string ver = rec.value("version", "");
  // Reached when download is run without a file name; install passes a full path and skips this.
  if (target.empty()) {
    // The version comes from the site: it must stay one file name in this folder.
    if (ver.empty() || ver.find_first_of("/\\") != std::string::npos || ver == "." || ver == "..") {
      return Failf("the site gave an unusable version {}", ver);
    }
    target = TextOf(PathOf(dir) / PathOf(name + "-" + ver + ".tar.gz"));
    // With no folder the name is left relative, such as nginx-1.2.0.tar.gz, and the file lands in
    // the current directory.
    if (dir.empty()) target = name + "-" + ver + ".tar.gz";
  }
  (void)cmd.Out().Write(fmt::format("Downloading {} from Vendry at version {} to {}\n", name, ver, target));
  // A file URL on another host (a mirror, say) is reached through the site's own download
  // path, which sends the client there.
  auto filePath = pathOf(c, rec.value("file", ""));
  // The fallback is also taken when the record has no file field, since pathOf rejects an empty
  // URL.
  auto stream = filePath ? c.stream(api::Context::Background(), *filePath)
                         : c.Cookbooks.Download(api::Context::Background(), name, ver);
  ZARN_TRY(body, std::move(stream));
  // The whole archive is read into memory before anything is written, so a transfer that breaks
  // off leaves no partial file at target.
  ZARN_TRY(bytes, body->ReadAll());
  if (!platform::fsutil::WriteFileAtomic(target, bytes, 0644)) return Failf("write {}: could not write the file", target);
  // An absent size is taken as -1, which no byte count can equal, so it gives the warning too. A
  // mismatch only warns: the file is kept and the download counts as a success.
  if (static_cast<int64_t>(bytes.size()) != rec.value("tarball_file_size", int64_t{-1})) {
    say(cmd, "WARNING", "cookbook size does not match. re-download or verify");
  }
  (void)cmd.Out().Write("Cookbook saved: " + target + "\n");
  return ver;
}

Status download(Command& cmd, const std::vector<std::string>& args) {
  ZARN_CHECK(checkArgs(cmd, args));
  ZARN_TRY(c, client(cmd));
  // An empty version asks for the latest one, and an empty file name lets fetch choose its own.
  auto got = fetch(cmd, *c, args[1], args.size() > 2 ? args[2] : "", cmd.GetString("file"), "", cmd.GetBool("force"));
  if (!got) return failWith(cmd, "ERROR", got.error().message());
  return {};
}

// ---- install into a git cookbook repository ----

Result<platform::process::Output> git(const std::string& repo, std::vector<std::string> args) {
  // Uses -C so that git works in the repository while this process stays in its own directory. The
  // call {status} runs as git -C repo status. A missing result means git could not be run, which
  // callers treat separately from a non-zero exit code.
  args.insert(args.begin(), {"git", "-C", repo});
  return platform::process::Run(args);
}

bool looksLikeVersion(const std::string& s) {
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string p = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // An empty group, as in a trailing dot, is rejected here along with any character that isn't a
    // digit.
    if (p.empty() || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    parts++;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts >= 1 && parts <= 3;
}

// Returns the names of the cookbooks this one depends on, without their version constraints. An
// empty list can be a proper answer, so failures are told apart by err, which the caller passes in
// empty and checks afterwards.
std::vector<std::string> dependenciesOf(const std::string& dir, std::string& err) {
  std::vector<std::string> out;
  auto text = [](const std::string& p) -> std::optional<std::string> {
    auto read = platform::fsutil::ReadFile(p);
    if (!read) return std::nullopt;
    return std::move(*read);
  };
  // The JSON file has priority. When it can be read but not parsed the result is an error, and
  // metadata.rb is not tried.
  if (auto j = text(dir + "/metadata.json")) {
    auto v = json::Parse(*j);
    if (!v) {
      err = v.error().message();
      return out;
    }
    if (v->contains("dependencies") && (*v)["dependencies"].is_object()) {
      for (auto it = (*v)["dependencies"].begin(); it != (*v)["dependencies"].end(); ++it) out.push_back(it.key());
    }
    return out;
  }
  auto rb = text(dir + "/metadata.rb");
  if (!rb) {
    err = "no metadata.json or metadata.rb in " + dir;
    return out;
  }
  // `depends 'name'` lines, the only part of metadata.rb this needs.
  std::istringstream lines(*rb);
  for (std::string line; std::getline(lines, line);) {
    size_t a = line.find_first_not_of(" \t");
    // The 8 is the length of "depends " with its space, so the word must stand first on the line
    // after any indentation.
    if (a == std::string::npos || line.compare(a, 8, "depends ") != 0) continue;
    size_t q = line.find_first_of("'\"", a);
    if (q == std::string::npos) continue;
    // The closing quote has to be the same character as the opening one. From `depends "nginx",
    // "~> 2.0"` this takes nginx and ignores the constraint.
    size_t e = line.find(line[q], q + 1);
    if (e != std::string::npos) out.push_back(line.substr(q + 1, e - q - 1));
  }
  return out;
}

// Returns the exit status for the command: 0 for success, 1 for a failure and 3 for a merge
// conflict. The order matters: the checks come before any branch switch, the import is committed
// on its own branch, and only then is it merged into the working branch.
int installOne(Command& cmd, const vendry::Client& c, const std::string& repo, const std::string& name,
               const std::string& version, std::string branch) {
  auto fatal = [&](const std::string& text) {
    say(cmd, "FATAL", text);
    return 1;
  };
  auto error = [&](const std::string& text) {
    say(cmd, "ERROR", text);
    return 1;
  };
  (void)cmd.Out().Write(fmt::format("Installing {} to {}\n", name, repo));
  auto inside = git(repo, {"rev-parse", "--is-inside-work-tree"});
  if (!inside || inside->exitCode != 0) {
    say(cmd, "ERROR", fmt::format("The cookbook repo {} is not a git repository.", repo));
    return error("Use `git init` to initialize a git repo");
  }
  // Replaces the branch from the flag with the one now checked out, cutting git's output at the
  // newline. If git can't tell, the flag's value stays in use.
  if (cmd.GetBool("use-current-branch")) {
    auto cur = git(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (cur && cur->exitCode == 0) {
      branch = cur->out.substr(0, cur->out.find('\n'));
      (void)cmd.Out().Write(fmt::format("Checking out the {} branch.\n", branch));
    }
  }
  // In a new repository the branch has no ref until its first commit, which is why the hint below
  // asks for one.
  auto has = git(repo, {"show-ref", "--verify", "--quiet", "refs/heads/" + branch});
  if (!has || has->exitCode != 0) {
    say(cmd, "ERROR", fmt::format("The default branch '{}' does not exist", branch));
    return error("If this is a new git repo, make sure you have at least one commit before installing cookbooks");
  }
  // The porcelain form prints nothing for a clean tree, so any output counts as a change,
  // untracked files included. The steps below switch branches and delete the cookbook's folder,
  // which could otherwise mix with or lose the user's work.
  auto dirty = git(repo, {"status", "--porcelain"});
  if (!dirty || !dirty->out.empty()) {
    say(cmd, "ERROR", fmt::format("You have uncommitted changes to your cookbook repo ({}):", repo));
    (void)cmd.Out().Write(dirty ? dirty->out : "");
    return error("Commit or stash your changes before importing cookbooks");
  }
  if (auto co = git(repo, {"checkout", "-q", branch}); !co || co->exitCode != 0) {
    return error(co ? co->err : co.error().message());
  }
  // This branch receives only what the site delivers for this cookbook. Local edits live on the
  // working branch, so a later merge brings in what changed between two imports and git can
  // combine it with those edits.
  std::string pristine = "hulo-vendor-" + name;
  auto exists = git(repo, {"show-ref", "--verify", "--quiet", "refs/heads/" + pristine});
  if (exists && exists->exitCode == 0) {
    (void)cmd.Out().Write(fmt::format("Pristine copy branch ({}) exists, switching to it.\n", pristine));
    git(repo, {"checkout", "-q", pristine});
  } else {
    (void)cmd.Out().Write(fmt::format("Creating pristine copy branch {}\n", pristine));
    // The new branch starts from the working branch that was checked out just above.
    git(repo, {"checkout", "-q", "-b", pristine});
  }
  std::string archive = TextOf(PathOf(repo) / PathOf(name + ".tar.gz"));
  auto ver = fetch(cmd, c, name, version, archive, repo, false);
  if (!ver) {
    // Each early return after the switch goes back to the working branch, so the user isn't left
    // on the pristine one.
    git(repo, {"checkout", "-q", branch});
    return error(ver.error().message());
  }
  (void)cmd.Out().Write("Removing pre-existing version.\n");
  std::error_code ec;
  // The old folder is deleted before unpacking, so files that the new version no longer has show
  // up as deletions instead of staying behind.
  std::filesystem::remove_all(PathOf(repo) / PathOf(name), ec);
  (void)cmd.Out().Write(fmt::format("Uncompressing {} version {}.\n", name, *ver));
  {
    auto data = platform::fsutil::ReadFile(archive);
    platform::io::StringReader r(data ? std::move(*data) : std::string());
    // The guarded extractor: nothing lands outside the repository.
    if (auto st = cli::tarball::Extract(r, repo, false); !st) {
      std::filesystem::remove(PathOf(archive), ec);
      git(repo, {"checkout", "-q", branch});
      return fatal(st.error().message());
    }
  }
  (void)cmd.Out().Write("Removing downloaded tarball\n");
  // The archive was written inside the repository. Left there, it would show as an untracked file
  // and fail the clean-tree check when the first dependency is installed.
  std::filesystem::remove(PathOf(archive), ec);
  // Limited to the cookbook's own folder. The output has one line for each changed path, so
  // counting newlines gives the number of entries.
  auto changed = git(repo, {"status", "--porcelain", "--", name});
  int files = 0;
  if (changed) {
    for (char ch : changed->out) files += ch == '\n';
  }
  // The pristine branch already holds this content, so there is nothing to commit or merge, and
  // dependencies are not visited. This also ends the recursion when two cookbooks depend on each
  // other, since the second visit finds no change.
  if (files == 0) {
    (void)cmd.Out().Write(fmt::format("No changes made to {}\n", name));
    git(repo, {"checkout", "-q", branch});
    return 0;
  }
  (void)cmd.Out().Write(fmt::format("{} files updated, committing changes\n", files));
  git(repo, {"add", "--", name});
  git(repo, {"commit", "-q", "-m", fmt::format("\"Import {} version {} -- {}\"", name, *ver, name)});
  std::string tag = fmt::format("cookbook-site-imported-{}-{}", name, *ver);
  (void)cmd.Out().Write("Creating tag " + tag + "\n");
  // Forced, so importing a version that was tagged before moves the tag instead of failing.
  git(repo, {"tag", "-f", tag});
  git(repo, {"checkout", "-q", branch});
  // The merge runs on the working branch, and --no-edit keeps git from opening an editor for the
  // message.
  auto merged = git(repo, {"merge", "--no-edit", pristine});
  if (!merged || merged->exitCode != 0) {
    (void)cmd.Out().Write("You have merge conflicts - please resolve manually\n");
    (void)cmd.Out().Write(fmt::format("Merge status (cd {}; git status):\n", repo));
    auto st = git(repo, {"status"});
    (void)cmd.Out().Write(st ? st->out : "");
    // The repository is left in the middle of the merge for the user to finish. The value 3
    // becomes the wrapper's exit status, which sets a conflict apart from other failures.
    return 3;
  }
  (void)cmd.Out().Write(fmt::format("Cookbook {} version {} successfully installed\n", name, *ver));
  if (cmd.GetBool("skip-dependencies")) return 0;
  std::string err;
  // Read after the merge, from the working branch, so local changes to the metadata count.
  auto deps = dependenciesOf(TextOf(PathOf(repo) / PathOf(name)), err);
  if (!err.empty()) return fatal("unable to read meta file: " + err);
  for (const auto& d : deps) {
    // Goes depth first and asks for the latest version of each dependency. The first failure ends
    // the whole run with its status, and cookbooks installed before it stay committed.
    if (int code = installOne(cmd, c, repo, d, "", branch); code != 0) return code;
  }
  return 0;
}

Status install(Command& cmd, const std::vector<std::string>& args) {
  ZARN_CHECK(checkArgs(cmd, args));
  // `install cookbook nginx 1.2.0` is accepted, while `install cookbook nginx apache` is taken as
  // a request for two cookbooks and refused.
  if (args.size() > 2 && !looksLikeVersion(args[2])) {
    return failWith(cmd, "FATAL", "Installing multiple cookbooks at once is not supported.");
  }
  std::string repo = cmd.GetString("cookbook-path");
  // A path shorter than two characters counts as not given. The default is a cookbooks folder
  // below the current directory, or below HOME when the current directory can't be determined.
  if (repo.size() < 2) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    repo = TextOf((ec ? PathOf(std::getenv("HOME") ? std::getenv("HOME") : "") : cwd) / "cookbooks");
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(PathOf(repo), ec)) {
    return failWith(cmd, "FATAL", "The cookbook repo path  " + repo + " does not exist or is not a directory");
  }
  ZARN_TRY(c, client(cmd));
  int status = installOne(cmd, *c, repo, args[1], args.size() > 2 ? args[2] : "", cmd.GetString("branch"));
  if (status == 0) return {};
  // Both this and the failed Status are needed to end with the status from installOne. The user
  // has already seen the reason, so no further message is printed.
  ExitWith(status);
  return Failf("install ended with status {}", status);
  return {};
}

Status share(Command& cmd, const std::vector<std::string>& args) {
  ZARN_CHECK(typeGiven(cmd, args));
  std::vector<std::string> argv = {"plim", "vendry", "share"};
  // The artifact type is dropped and the rest is passed on: {cookbook, nginx} becomes plim vendry
  // share nginx. Skipping one element is valid because typeGiven has refused an empty list.
  argv.insert(argv.end(), args.begin() + 1, args.end());
  auto path = platform::process::LookPath("plim");
  if (!path) return failWith(cmd, "ERROR", path.error().message());
  argv[0] = *path;
  // The output is captured rather than shown as it comes, because the code below decides whether
  // to print it or replace it.
  auto r = platform::process::Run(argv);
  if (!r) return failWith(cmd, "ERROR", r.error().message());
  if (r->exitCode != 0) {
    (void)cmd.Out().Write(r->out);
    return failWith(cmd, "ERROR", fmt::format("plim exited with status {}", r->exitCode));
  }
  // Output that mentions plim anywhere is replaced by this group's own hint, and the command still
  // succeeds.
  if (r->out.find("plim") != std::string::npos) {
    return cmd.Out().Write("Use following command to share cookbook, hulo vendry share cookbook COOKBOOKNAME \n");
  }
  return cmd.Out().Write(r->out);
}


// ---- unshare, with the legacy config.rb identity ----

// rbValue is the quoted value of a `key 'value'` line of config.rb.
std::string rbValue(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t a = line.find_first_not_of(" \t");
    // The key must come first on the line after any indentation, so a commented-out line is passed
    // over. The first line with a complete quoted value wins, and an empty string means none was
    // found.
    if (a == std::string::npos || line.compare(a, key.size(), key) != 0) continue;
    size_t q = line.find_first_of("'\"", a + key.size());
    if (q == std::string::npos) continue;
    size_t e = line.find(line[q], q + 1);
    if (e != std::string::npos) return line.substr(q + 1, e - q - 1);
  }
  return "";
}

// The order is deliberate: confirmation first, then the identity from config.rb, and the signed
// request last, so a refusal or a bad configuration ends the command before anything is sent.
Status unshare(Command& cmd, const std::vector<std::string>& args) {
  ZARN_CHECK(checkArgs(cmd, args));
  const std::string& name = args[1];
  (void)cmd.Out().Write(fmt::format("Do you really want to unshare all versions of the cookbook {}? (Y/N): ", name));
  auto answer = platform::io::ReadLine(cmd.In());
  // End of input and a read error both leave the word empty, which counts as a refusal.
  std::string word = answer && *answer ? **answer : "";
  while (!word.empty() && (word.back() == '\r' || word.back() == ' ')) word.pop_back();
  // Only a single y or Y confirms; the word yes is treated as a no.
  if (word != "y" && word != "Y") {
    (void)cmd.Out().Write("You said no, so I'm done here.\n");
    return Failf("declined");
  }
  namespace fs = std::filesystem;
  std::string folder = cmd.GetString("config");
  std::error_code ec;
  // The config flag names the folder that holds config.rb. Without it, .hulo in the current
  // directory is used, and parent directories are not searched.
  if (!folder.empty()) {
    if (!fs::exists(PathOf(folder), ec)) {
      (void)cmd.Out().Write(fmt::format("WARNING: No hulo configuration file found at {} \n", folder));
      return Failf("no configuration");
    }
  } else {
    folder = TextOf(fs::current_path(ec) / ".hulo");
  }
  auto config = platform::fsutil::ReadFile(TextOf(PathOf(folder) / "config.rb"));
  if (!config) {
    say(cmd, "WARNING", "No hulo configuration file found at " + TextOf(PathOf(folder) / "config.rb"));
    return failWith(cmd, "ERROR", "unable to load the private key without a configuration file");
  }
  std::string text = std::move(*config);
  // Adds one for a last line without a newline: "a\nb" has one newline and counts as 2, and an
  // empty text counts as 0.
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + (text.empty() || text.back() == '\n' ? 0 : 1);
  std::string user = rbValue(text, "node_name");
  // The key is read from the configuration's own folder, by its file name only.
  std::string keyName = TextOf(PathOf(rbValue(text, "client_key")).filename());
  // An empty name is turned into an error here, because joining it to the folder would give the
  // folder itself as the key file. A client_key value of keys/me.pem is looked up as me.pem beside
  // config.rb.
  auto key = keyName.empty() ? Result<vendry::PrivateKey>(Failf("no client_key"))
                             : vendry::LoadKeyFile(TextOf(PathOf(folder) / PathOf(keyName)));
  // A file of fewer than three lines, no user name and an unreadable key all end in the same
  // message.
  if (lines < 3 || user.empty() || !key) {
    return failWith(cmd, "FATAL",
                    "no config.rb configuration file was found; see https://docs.zarn.io for how to write one");
  }
  auto c = vendry::NewClient(siteOf(cmd), user, *key, {vendry::WithUserAgent("zarn-wrapper")});
  if (!c) return failWith(cmd, "ERROR", c.error().message());
  vendry::Client::Call call;
  call.method = "DELETE";
  call.path = "/api/v1/cookbooks/" + api::PathSegment(name);
  // The reading calls leave this unset; here the request has to carry the signature made with the
  // user's key.
  call.sign = true;
  auto reply = (*c)->doRaw(api::Context::Background(), call);
  if (!reply) {
    say(cmd, "ERROR", fmt::format("Forbidden: You must be the maintainer of {} to unshare it & {} must allow "
                                  "maintainers to unshare cookbooks.",
                                  name, siteOf(cmd)));
    say(cmd, "WARNING", "The public community site does not let maintainers unshare cookbooks.");
    return Fail(reply.error());
  }
  return cmd.Out().Write("Unshared all versions of the cookbook " + name + "\n");
}

}  // namespace

// Builds the group and connects each handler to the flags it reads. The site and config flags are
// persistent, so subcommands can read them with GetString like their own.
std::unique_ptr<Command> newVendryCmd() {
  auto g = std::make_unique<Command>(
      "vendry COMMAND ARTIFACT_TYPE ARTIFACT_NAME",
      "hulo vendry subcommand is used to interact with cookbooks that are located in on the public Vendry");
  g->PersistentFlags().String("vendry-site", 'm', "https://vendry.hulo.io", "will be use as cookbook locator");
  g->PersistentFlags().String("config", 'c', "", "The configuration file to use");
  g->args = platform::command::ArbitraryArgs();
  // Runs when no subcommand was matched. Without arguments it shows the help, and with an unknown
  // word it prints a message and ends with status 1.
  g->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    if (args.empty()) return cmd.PrintHelp();
    (void)cmd.Out().Write("hulo vendry needs an artifact (cookbook or profiles) to run\n");
    return Failf("no artifact");
  };
  // Hands the command over to the group and returns a reference to it, so flags can still be added
  // after the move.
  auto sub = [&](const std::string& use, const std::string& shortText,
                 std::function<Status(Command&, const std::vector<std::string>&)> run) -> Command& {
    auto c = std::make_unique<Command>(use, shortText);
    c->args = platform::command::ArbitraryArgs();
    c->run = std::move(run);
    return g->AddCommand(std::move(c));
  };
  auto& dl = sub("download <artifact-type> <artifact-name>",
                 "Use the download argument to download a cookbook from Hulo Vendry", download);
  dl.Flags().String("file", 'f', "", "The filename to write to.");
  dl.Flags().Bool("force", 0, false, "Force download deprecated version.");
  auto& in = sub("install <artifact-type> <artifact-name>",
                 "install command will install cookbook that has been downloaded from Hulo Vendry to a local git "
                 "repository",
                 install);
  in.Flags().String("cookbook-path", 'o', "", "A colon-separated path to look for cookbooks in.");
  in.Flags().String("branch", 'B', "master", "Default branch to work with.");
  in.Flags().Bool("skip-dependencies", 'D', false, "Skips automatic dependency installation.");
  in.Flags().Bool("use-current-branch", 'b', false, "Use the current branch.");
  auto& ls = sub("list <artifact-type> <artifact-name>",
                 "Use the list argument to view a list of cookbooks that are currently available at Hulo Vendry.",
                 list);
  ls.Flags().String("format", 'f', "yaml", "Use to display result in format");
  ls.Flags().Bool("with-uri", 'w', false, "Show corresponding URIs.");
  ls.Flags().String("sort-by", 0, "", "Use to sort the records");
  ls.Flags().String("owned-by", 'o', "", "Show cookbooks that are owned by the USER");
  auto& se = sub("search <artifact-type> <keyword>",
                 "Search indexes allow queries to be made for any type of data that is indexed by the Hulo Infra "
                 "Server, including data bags (and data bag items), environments, nodes, and roles",
                 search);
  se.Flags().String("query", 'q', "", "will be use to search cookbook");
  se.Flags().String("format", 'f', "yaml", "Use to display result in format");
  auto& sh = sub("share <artifact-type> <artifact-name>", "Use the share argument to add a cookbook to Hulo Vendry.",
                 share);
  // With parsing off, options such as -o stay in the argument list, and share passes them on to
  // plim. This is also why share uses typeGiven and not the two-argument check.
  sh.disableFlagParsing = true;
  auto& sw = sub("show <artifact-type> <artifact-name>",
                 "Use the show argument to view information about a cookbook located at Hulo Vendry.\n\n", show);
  sw.Flags().String("format", 'f', "yaml", "Use to display result in format");
  sub("unshare <artifact-type> <artifact-name>",
      "Use the unshare argument to stop the sharing of a cookbook located at Hulo Vendry.", unshare);
  return g;
}

}  // namespace zarn::wrapper::cmd
