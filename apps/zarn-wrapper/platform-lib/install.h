// The Workstation installation: where it is, what its manifests say, the per-user cache of
// facts about its Ruby, and the version and environment reports built from them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/io/io.h"
#include "platform/json/json.h"

namespace zarn::wrapper::platformlib {

// ReadInstallDir reads the installation's InstallDir value (HKEY_LOCAL_MACHINE,
// SOFTWARE\Zarn\Zarn Workstation). Off Windows the value comes from the environment
// variable ZARN_WORKSTATION_INSTALL_DIR, so every start-up path can run here.
Result<std::string> ReadInstallDir();

// Where start-up ends when it cannot go on: the status, and what was written.
struct Exit {
  int status = 0;
};

// Installation is the state start-up builds and the reports read.
class Installation {
 public:
  // Locate finds the root: "//" becomes "/", then the absolute form. nullopt-like failures
  // come back as an Exit with the message already written to err.
  static Result<Installation> Locate(platform::io::Writer& err, int& status);

  // ReadManifests loads both manifests; a file that can't be opened is status 4.
  bool ReadManifests(platform::io::Writer& err, int& status);
  // RefreshRubyEnv makes ~/.zarn/ruby-env.json current (running the installation's script
  // when it is missing or from another build) and loads it.
  bool RefreshRubyEnv(platform::io::Writer& out, platform::io::Writer& err, int& status);

  bool Installed() const;
  std::string ComponentVersion(const std::string& name) const;
  bool MatchVersions(platform::io::Writer& err, int& status) const;

  // The reports.
  std::string VersionReport() const;
  Result<std::string> EnvironmentReport() const;

  std::string Root;
  std::string Home;  // the user's home directory
  platform::json::Value VersionManifest = platform::json::Value::object();
  platform::json::Value GemManifest = platform::json::Value::object();
  platform::json::Value RubyEnv;  // null until loaded

 private:
  std::string cachePath() const;
};

// The display names of the version report and the components they stand for.
const std::vector<std::pair<std::string, std::string>>& Products();

// fatalLine is a log line: date and time, then the text.
std::string FatalLine(const std::string& text);

}  // namespace zarn::wrapper::platformlib
