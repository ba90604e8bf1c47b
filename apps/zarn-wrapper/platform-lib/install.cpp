/*
 * Builds an installation's state from disk and turns it into the version and environment reports.
 * Locate fixes Root and Home, ReadManifests fills both manifests from Root, and RefreshRubyEnv
 * uses their build version to decide whether the per-user cache must be rewritten before it is
 * loaded, so the three must run in that order. The reports work from that state, and the
 * environment report also consults environment variables. A fatal failure has its message written
 * to err and its exit code placed in status, so the caller need only return it.
 */
#include "apps/zarn-wrapper/platform-lib/install.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "apps/zarn-wrapper/lib/dig.h"
#include "platform/fsutil/fsutil.h"
#include "platform/process/process.h"

namespace zarn::wrapper::platformlib {

namespace fs = std::filesystem;
using platform::fsutil::PathOf;
using platform::fsutil::TextOf;
namespace json = platform::json;

// Each pair is a display name and the key given to ComponentVersion; the order here is the order
// of the report's lines.
const std::vector<std::pair<std::string, std::string>>& Products() {
  static const std::vector<std::pair<std::string, std::string>> p = {
      {"Zarn Client", "hulo"}, {"Zarn Auditor", "zarn-auditor-bin"}, {"Zarn CLI", "hulo-cli"},
      {"Marrow", "marrow"},    {"Test Pomvi", "test-pomvi"},         {"Lintary", "lintary"},
  };
  return p;
}

// Uses local time and ends the line itself, so callers write the result unchanged.
std::string FatalLine(const std::string& text) {
  auto now = std::chrono::system_clock::now();
  return fmt::format("{:%Y/%m/%d %H:%M:%S} {}\n", fmt::localtime(std::chrono::system_clock::to_time_t(now)), text);
}

namespace {

const char* kNotInstalled =
    "ERROR: Zarn Workstation has not been installed via the platform-specific package provided by Zarn Project "
    "Version information is not available.";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Empty parts are kept: "a;;b" gives "a", "" and "b", and an empty input gives one empty string.
// Callers therefore test for empty text first when they want an empty list.
std::vector<std::string> splitSemicolons(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(';', start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) return out;
    start = c + 1;
  }
}

// Text that fails to parse and valid JSON that isn't an object both become an empty object, so
// later lookups just miss.
json::Value decodeObject(const std::string& text) {
  auto v = json::Parse(text);
  return v && v->is_object() ? *v : json::Value::object();
}

// str reads a string member of nested objects, "" when absent or of another type.
std::string str(const json::Value& v, std::initializer_list<const char*> path) {
  const json::Value* at = &v;
  for (const char* k : path) {
    if (!at->is_object() || !at->contains(k)) return "";
    at = &(*at)[k];
  }
  return at->is_string() ? at->get<std::string>() : "";
}

}  // namespace

Result<Installation> Installation::Locate(platform::io::Writer& err, int& status) {
  auto value = ReadInstallDir();
  if (!value) {
    (void)err.Write(FatalLine(value.error().message()));
    status = 1;
    return Fail(value.error());
  }
  std::string dir = *value;
  // The search restarts from the beginning after each replacement, so longer runs collapse too:
  // "a///b" becomes "a//b", then "a/b".
  for (size_t at; (at = dir.find("//")) != std::string::npos;) dir.replace(at, 2, "/");
  std::error_code ec;
  fs::path abs = fs::absolute(PathOf(dir), ec);
  // An empty value is tested separately because standard libraries differ in how absolute treats
  // an empty path.
  if (ec || dir.empty()) {
    (void)err.Write(std::string(kNotInstalled) + "\n");
    status = 4;
    return Failf("{}", kNotInstalled);
  }
  auto home = platform::fsutil::HomeDir();
  if (!home) {
    (void)err.Write(FatalLine(home.error().message()));
    status = 1;
    return Fail(home.error());
  }
  Installation in;
  in.Root = TextOf(abs);
  in.Home = *home;
  return in;
}

// Stops at the first file that can't be read, so GemManifest may already be filled when this
// returns false.
bool Installation::ReadManifests(platform::io::Writer& err, int& status) {
  for (auto [file, into] : {std::pair{"gem-version-manifest.json", &GemManifest},
                            std::pair{"version-manifest.json", &VersionManifest}}) {
    auto text = platform::fsutil::ReadFile(TextOf(PathOf(Root) / file));
    if (!text) {
      (void)err.Write("ERROR: " + text.error().message() + "\n");
      status = 4;
      return false;
    }
    *into = decodeObject(*text);  // a document that doesn't decode reads as empty
  }
  return true;
}

// An empty Root must be ruled out first, or the manifest would be looked up relative to the
// current directory. The ec overload makes a file system error read as not installed instead of
// throwing.
bool Installation::Installed() const {
  std::error_code ec;
  return !Root.empty() && fs::is_regular_file(PathOf(Root) / "version-manifest.json", ec);
}

std::string Installation::cachePath() const { return TextOf(PathOf(Home) / ".zarn" / "ruby-env.json"); }

// Tries three places in turn: the first element of the gem manifest's array, a top-level string in
// the version manifest, then software, name, locked_version. A gem entry {"hulo-cli": ["5.1.0"]}
// thus gives "5.1.0" even if the version manifest also lists it. An entry of the wrong type falls
// through to the next place.
std::string Installation::ComponentVersion(const std::string& name) const {
  if (auto g = GemManifest.find(name); g != GemManifest.end() && g->is_array() && !g->empty() && (*g)[0].is_string()) {
    return (*g)[0].get<std::string>();
  }
  if (auto v = VersionManifest.find(name); v != VersionManifest.end() && v->is_string()) return v->get<std::string>();
  auto locked = lib::Dig(VersionManifest, {"software", name, "locked_version"});
  if (locked && locked->is_string()) return locked->get<std::string>();
  return "unknown";
}

// False has two meanings, told apart by status. An unreadable cache or one from another build
// leaves status alone, and the caller rewrites the cache; one that doesn't parse sets status to 1,
// which ends start-up.
bool Installation::MatchVersions(platform::io::Writer& err, int& status) const {
  std::string build = ComponentVersion("build_version");
  auto text = platform::fsutil::ReadFile(cachePath());
  if (!text) {
    (void)err.Write("ERROR: " + text.error().message() + "\n");
    return false;
  }
  auto v = json::Parse(*text);
  if (!v) {
    (void)err.Write(FatalLine(v.error().message()));
    status = 1;
    return false;
  }
  return v->is_object() && v->contains("build_version") && (*v)["build_version"].is_string() &&
         (*v)["build_version"].get<std::string>() == build;
}

// Returns false only with a nonzero status. Failure to run the script or to read the cache
// afterwards is reported but returns true, leaving RubyEnv as it was, so commands still run with
// less to show.
bool Installation::RefreshRubyEnv(platform::io::Writer& out, platform::io::Writer& err, int& status) {
  std::string cache = cachePath();
  std::error_code ec;
  bool exists = fs::exists(PathOf(cache), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    (void)err.Write(FatalLine(ec.message()));
    status = 1;
    return false;
  }
  if (Installed()) {
    // MatchVersions is skipped for a missing cache, which would otherwise print a read error on a
    // normal first run. The test of status below relies on it being 0 on entry.
    bool stale = !exists || !MatchVersions(err, status);
    if (status) return false;
    if (stale) {
      // The installation's own Ruby writes the cache. It is the installation found above,
      // not a fixed folder that another user could have made.
      fs::path ruby = PathOf(Root) / "embedded" / "bin" / "ruby";
      fs::path script = PathOf(Root) / "bin" / "ruby-env-script.rb";
      // The cache path is the script's argument, telling it where to write; its standard output is
      // passed on to the user ahead of any report.
      auto r = platform::process::Run({TextOf(ruby), TextOf(script), cache});
      // Returning here means an outdated cache is not loaded either.
      if (!r || r->exitCode != 0) {
        std::string why = !r ? r.error().message() : fmt::format("exit status {}", r->exitCode);
        (void)out.Write(why + "\n");
        return true;
      }
      (void)out.Write(r->out);
    }
  }
  auto text = platform::fsutil::ReadFile(cache);
  if (!text) {
    (void)err.Write("ERROR: " + text.error().message() + "\n");
    return true;
  }
  auto v = json::Parse(*text);
  if (v && v->is_object()) RubyEnv = *v;
  return true;
}

std::string Installation::VersionReport() const {
  std::string out = fmt::format("Zarn Workstation version: {}", ComponentVersion("build_version"));
  for (const auto& [display, component] : Products()) {
    out += fmt::format("\n{} version: {}", display, ComponentVersion(component));
  }
  return out + "\n";
}

Result<std::string> Installation::EnvironmentReport() const {
  bool installed = Installed();
  // One branch is a member and the other a temporary, so the conditional yields a new value;
  // binding it to a const reference keeps it alive until the function returns.
  const json::Value& c = RubyEnv.is_object() ? RubyEnv : json::Value::object();
  // LOCALAPPDATA is Windows' per-user application folder; elsewhere the user's cache folder
  // stands in for it.
  std::string appData = env("LOCALAPPDATA");
  if (appData.empty()) {
    if (auto c = platform::fsutil::CacheDir()) appData = *c;
  }
  std::string defaultPackage = TextOf(PathOf(appData) / "zarn-workstation");
  // The override changes only the reported Home; the cache and storage paths below are built from
  // defaultPackage.
  std::string packageHome = env("HULO_WORKSTATION_HOME").empty() ? defaultPackage : env("HULO_WORKSTATION_HOME");

  std::vector<std::string> gemPath, path;
  std::string gemRoot, gemHome;
  // An installation reports the gem settings and path recorded in the cache; otherwise those of
  // the current process are used.
  if (installed) {
    gemRoot = str(c, {"stowa path", "GEM_ROOT"});
    gemHome = str(c, {"stowa path", "GEM_HOME"});
    if (auto p = str(c, {"stowa path", "GEM_PATH"}); !p.empty()) gemPath = splitSemicolons(p);
    if (auto p = str(c, {"stowa path", "PATH"}); !p.empty()) path = splitSemicolons(p);
  } else {
    gemRoot = env("GEM_ROOT");
    gemHome = env("GEM_HOME");
    if (auto p = env("GEM_PATH"); !p.empty()) gemPath = splitSemicolons(p);
    if (auto p = env("PATH"); !p.empty()) path = splitSemicolons(p);
  }

  // The emitter records misuse in its own state, checked with good() at the end, while other
  // failures may throw; both come back as an error Result. Each BeginMap and BeginSeq needs its
  // matching end, in nesting order.
  try {
    YAML::Emitter y;
    y.SetIndent(4);
    y << YAML::BeginMap;
    y << YAML::Key << "Zarn Workstation" << YAML::Value << YAML::BeginMap;
    y << YAML::Key << "Version" << YAML::Value
      << (installed ? str(c, {"hulo-cli"}) : std::string("Not running from within Workstation"));
    y << YAML::Key << "Home" << YAML::Value << (installed ? packageHome : "");
    y << YAML::Key << "Install Directory" << YAML::Value << (installed ? Root : "");
    y << YAML::Key << "Policyfile Config" << YAML::Value << YAML::BeginMap;
    y << YAML::Key << "Cache Path" << YAML::Value << (installed ? TextOf(PathOf(defaultPackage) / "cache") : "");
    y << YAML::Key << "Storage Path" << YAML::Value
      << (installed ? TextOf(PathOf(defaultPackage) / "cookbooks") : "");
    y << YAML::EndMap << YAML::EndMap;

    y << YAML::Key << "Ruby" << YAML::Value << YAML::BeginMap;
    y << YAML::Key << "Executable" << YAML::Value << str(c, {"ruby info", "Executable"});
    y << YAML::Key << "Version" << YAML::Value << str(c, {"ruby info", "Version"});
    y << YAML::Key << "RubyGems" << YAML::Value << YAML::BeginMap;
    y << YAML::Key << "RubyGems Version" << YAML::Value << str(c, {"ruby info", "RubyGems", "RubyGems Version"});
    // Dig is used because str would turn a list into "". A missing key, a non-array and an empty
    // array all print as an empty list.
    auto platforms = lib::Dig(c, {"ruby info", "RubyGems", "RubyGems Platforms"});
    bool anyPlatform = platforms && platforms->is_array() && !platforms->empty();
    y << YAML::Key << "RubyGems Platforms" << YAML::Value;
    if (!anyPlatform) y << YAML::Flow;  // an empty list reads "[]" on its key's line
    y << YAML::BeginSeq;
    if (anyPlatform) {
      // Entries that aren't strings are shown as their JSON text.
      for (const auto& p : *platforms) y << (p.is_string() ? p.get<std::string>() : p.dump());
    }
    y << YAML::EndSeq;
    y << YAML::Key << "Gem Environment" << YAML::Value << YAML::BeginMap;
    y << YAML::Key << "Gem Root" << YAML::Value << gemRoot;
    y << YAML::Key << "Gem Home" << YAML::Value << gemHome;
    y << YAML::Key << "Gem Path" << YAML::Value;
    if (gemPath.empty()) y << YAML::Flow;
    y << YAML::BeginSeq;
    for (const auto& p : gemPath) y << p;
    // After the list, the three maps closed are Gem Environment, RubyGems and Ruby, so Path lands
    // at the top level.
    y << YAML::EndSeq << YAML::EndMap << YAML::EndMap << YAML::EndMap;

    y << YAML::Key << "Path" << YAML::Value;
    if (path.empty()) y << YAML::Flow;
    y << YAML::BeginSeq;
    for (const auto& p : path) y << p;
    y << YAML::EndSeq << YAML::EndMap;
    if (!y.good()) return Failf("error: {}", y.GetLastError());
    return fmt::format("----:\n{}\n\n", y.c_str());
  } catch (const std::exception& e) {
    return Failf("error: {}", e.what());
  }
}

}  // namespace zarn::wrapper::platformlib
