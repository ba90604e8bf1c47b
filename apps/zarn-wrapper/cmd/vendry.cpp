// The community-site group: list, search, show, download and share cookbooks. Requests are
// unauthenticated; messages go to standard output. Every subcommand ends with status 0 on
// success and 1 on failure.
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "apps/zarn-wrapper/cmd/cmd.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/process/process.h"
#include "platform/term/term.h"
#include "zarn-vendry-api/client.h"

namespace zarn::wrapper::cmd {

using platform::command::Command;
namespace json = platform::json;
namespace vendry = zarn::vendry_api;

namespace {

bool colour() {
  const char* no = std::getenv("NO_COLOR");
  return platform::term::IsTerminal(1) && !(no && *no);
}

std::string paint(const std::string& code, const std::string& text) {
  return colour() ? "\x1b[" + code + "m" + text + "\x1b[0m" : text;
}

void say(Command& cmd, const std::string& kind, const std::string& text) {
  std::string code = kind == "WARNING" ? "1;33" : "1;31";
  (void)cmd.Out().Write(paint(code, kind + ":") + " " + text + "\n");
}

// failWith prints an error line; the command then ends with status 1.
Status failWith(Command& cmd, const std::string& kind, const std::string& text) {
  say(cmd, kind, text);
  return Failf("{}", text);
}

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
    y << v.dump();
  }
}

Status print(Command& cmd, const json::Value& v) {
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

Result<std::shared_ptr<vendry::Client>> client(Command& cmd) {
  return vendry::NewClient(siteOf(cmd), "", {}, {vendry::WithUserAgent("zarn-wrapper")});
}

// pathOf turns a URL the site gave back into a path below its base; other hosts are refused.
Result<std::string> pathOf(const vendry::Client& c, const std::string& url) {
  const std::string& base = c.BaseURL();
  if (url.rfind(base, 0) == 0) return url.substr(base.size());
  if (!url.empty() && url[0] == '/') return url;
  return Failf("the site pointed to {}, which is not below {}", url, base);
}

Result<json::Value> getJSON(const vendry::Client& c, const std::string& path) {
  vendry::Client::Call call;
  call.path = path;
  ZARN_TRY(reply, c.doRaw(api::Context::Background(), call));
  auto v = json::Parse(reply.body);
  if (!v) return Failf("vendry: decode response: {}", v.error());
  return *v;
}

std::string query(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') out += static_cast<char>(ch);
    else out += fmt::format("%{:02X}", ch);
  }
  return out;
}

// checkArgs is the argument check shared by download, search and show.
Status checkArgs(Command& cmd, const std::vector<std::string>& args) {
  std::string q = cmd.Flags().Lookup("query") ? cmd.GetString("query") : "";
  if (q.size() > 1 && args.empty()) {
    (void)cmd.Out().Write("please provide artifact type.! i.e (cookbook or profile\n");
    return Failf("no artifact type");
  }
  if (q.empty() && args.size() < 2) {
    (void)cmd.Out().Write("please provide artifact type  and artifact term both.!\n");
    return Failf("no artifact");
  }
  if (!args.empty() && args[0] != "cookbook") {
    (void)cmd.Out().Write("only cookbook  artifact type is supported as of now.\n");
    return Failf("artifact type");
  }
  return {};
}

Status list(Command& cmd, const std::vector<std::string>& args) {
  if (args.empty()) return failWith(cmd, "FATAL", "please provide artifact type");
  if (args[0] != "cookbook") {
    (void)cmd.Out().Write("only cookbook  artifact type is supported as of now.\n");
    return Failf("artifact type");
  }
  ZARN_TRY(c, client(cmd));
  json::Value names = json::Value::object();
  std::string sortBy = cmd.GetString("sort-by"), owner = cmd.GetString("owned-by");
  for (int64_t start = 0;;) {
    std::string path = "/api/v1/cookbooks?items=1000&start=" + std::to_string(start);
    if (sortBy.size() >= 2) path += "&order=" + query(sortBy);
    if (owner.size() >= 2) path += "&user=" + query(owner);
    auto page = getJSON(*c, path);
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
    int64_t next = page->value("start", start) + static_cast<int64_t>(items.size());
    if (items.empty() || next >= total || next <= start) break;
    start = next;
  }
  if (cmd.GetBool("with-uri")) return print(cmd, names);
  json::Value sorted = json::Value::array();
  for (auto it = names.begin(); it != names.end(); ++it) sorted.push_back(it.key());
  std::sort(sorted.begin(), sorted.end());
  return print(cmd, sorted);
}

Status search(Command& cmd, const std::vector<std::string>& args) {
  ZARN_CHECK(checkArgs(cmd, args));
  std::string q = cmd.GetString("query").empty() ? args[1] : cmd.GetString("query");
  ZARN_TRY(c, client(cmd));
  for (int64_t start = 0;;) {
    ZARN_TRY(page, getJSON(*c, "/api/v1/search?q=" + query(q) + "&rows=1000&start=" + std::to_string(start)));
    json::Value found = json::Value::object();
    auto items = page.value("items", json::Value::array());
    for (const auto& it : items) {
      if (it.is_object() && it.contains("cookbook_name")) found[it["cookbook_name"].get<std::string>()] = it;
    }
    ZARN_CHECK(print(cmd, found));
    int64_t total = page.value("total", int64_t{0});
    start += static_cast<int64_t>(items.size());
    if (items.size() < 1000 || start >= total) return {};
  }
}

Status show(Command& cmd, const std::vector<std::string>& args) {
  ZARN_CHECK(checkArgs(cmd, args));
  ZARN_TRY(c, client(cmd));
  std::string path = "/api/v1/cookbooks/" + query(args[1]);
  if (args.size() > 2) {
    std::string v = args[2];
    std::replace(v.begin(), v.end(), '.', '_');
    path += "/versions/" + query(v);
  }
  auto record = getJSON(*c, path);
  if (!record) return failWith(cmd, "ERROR", record.error().message());
  return print(cmd, *record);
}

Status download(Command& cmd, const std::vector<std::string>& args) {
  ZARN_CHECK(checkArgs(cmd, args));
  const std::string& name = args[1];
  ZARN_TRY(c, client(cmd));
  auto record = getJSON(*c, "/api/v1/cookbooks/" + query(name));
  if (!record) return failWith(cmd, "ERROR", record.error().message());
  if (record->value("deprecated", false)) {
    (void)cmd.Out().Write(paint("33", "DEPRECATION: This cookbook has been deprecated. ") + "\n");
    std::string repl = record->contains("replacement") && (*record)["replacement"].is_string()
                           ? (*record)["replacement"].get<std::string>()
                           : "";
    say(cmd, "WARNING", repl.empty() ? "No replacement has been defined." : fmt::format("It has been replaced by {}.", repl));
    if (!cmd.GetBool("force")) {
      say(cmd, "WARNING", "Use --force to force download deprecated cookbook.");
      return failWith(cmd, "ERROR", "not able to download deprecated cookbook without force");
    }
  }
  std::string versionPath;
  if (args.size() > 2) {
    std::string v = args[2];
    std::replace(v.begin(), v.end(), '.', '_');
    versionPath = "/api/v1/cookbooks/" + query(name) + "/versions/" + query(v);
  } else {
    auto p = pathOf(*c, record->value("latest_version", ""));
    if (!p) return failWith(cmd, "ERROR", p.error().message());
    versionPath = *p;
  }
  auto version = getJSON(*c, versionPath);
  if (!version) return failWith(cmd, "ERROR", version.error().message());
  std::string ver = version->value("version", "");
  std::string target = cmd.GetString("file");
  if (target.empty()) {
    // The version comes from the site: it must stay one file name in this folder.
    if (ver.empty() || ver.find_first_of("/\\") != std::string::npos || ver == "." || ver == "..") {
      return failWith(cmd, "ERROR", fmt::format("the site gave an unusable version {}", ver));
    }
    target = name + "-" + ver + ".tar.gz";
  }
  (void)cmd.Out().Write(fmt::format("Downloading {} from Vendry at version {} to {}\n", name, ver, target));
  auto filePath = pathOf(*c, version->value("file", ""));
  if (!filePath) return failWith(cmd, "ERROR", filePath.error().message());
  auto body = c->stream(api::Context::Background(), *filePath);
  if (!body) return failWith(cmd, "ERROR", body.error().message());
  auto bytes = (*body)->ReadAll();
  if (!bytes) return failWith(cmd, "ERROR", bytes.error().message());
  {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    if (!out) return failWith(cmd, "ERROR", fmt::format("write {}: could not write the file", target));
  }
  if (static_cast<int64_t>(bytes->size()) != version->value("tarball_file_size", int64_t{-1})) {
    say(cmd, "WARNING", "cookbook size does not match. re-download or verify");
  }
  return cmd.Out().Write("Cookbook saved: " + target + "\n");
}

Status share(Command& cmd, const std::vector<std::string>& args) {
  if (args.empty()) return failWith(cmd, "FATAL", "please provide artifact type");
  if (args[0] != "cookbook") {
    (void)cmd.Out().Write("only cookbook  artifact type is supported as of now.\n");
    return Failf("artifact type");
  }
  std::vector<std::string> argv = {"plim", "vendry", "share"};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  auto path = platform::process::LookPath("plim");
  if (!path) return failWith(cmd, "ERROR", path.error().message());
  argv[0] = *path;
  auto r = platform::process::Run(argv);
  if (!r) return failWith(cmd, "ERROR", r.error().message());
  if (r->exitCode != 0) {
    (void)cmd.Out().Write(r->out);
    return failWith(cmd, "ERROR", fmt::format("plim exited with status {}", r->exitCode));
  }
  if (r->out.find("plim") != std::string::npos) {
    return cmd.Out().Write("Use following command to share cookbook, hulo vendry share cookbook COOKBOOKNAME \n");
  }
  return cmd.Out().Write(r->out);
}

}  // namespace

std::unique_ptr<Command> newVendryCmd() {
  auto g = std::make_unique<Command>(
      "vendry COMMAND ARTIFACT_TYPE ARTIFACT_NAME",
      "hulo vendry subcommand is used to interact with cookbooks that are located in on the public Vendry");
  g->PersistentFlags().String("vendry-site", 'm', "https://vendry.hulo.io", "will be use as cookbook locator");
  g->PersistentFlags().String("config", 'c', "", "The configuration file to use");
  g->args = platform::command::ArbitraryArgs();
  g->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    if (args.empty()) return cmd.PrintHelp();
    (void)cmd.Out().Write("hulo vendry needs an artifact (cookbook or profiles) to run\n");
    return Failf("no artifact");
  };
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
  sh.disableFlagParsing = true;
  auto& sw = sub("show <artifact-type> <artifact-name>",
                 "Use the show argument to view information about a cookbook located at Hulo Vendry.\n\n", show);
  sw.Flags().String("format", 'f', "yaml", "Use to display result in format");
  return g;
}

}  // namespace zarn::wrapper::cmd
