/*
 * Turns the command's flags, the environment and the credentials file into a profile, and the
 * profile into an API client. Control runs from loadCredentials through resolveProfile to
 * clientForProfile, and the first error ends the chain; the last step rewords the failures a user
 * can mend in the credentials file. Vendry commands share the loading step but pick their profile
 * by another order. The editor is reached through a replaceable function, the one piece of state
 * kept here.
 */
#include "apps/zarn/cmd/helpers.h"

#include "cli/client/client.h"
#include "cli/jsoneditor/jsoneditor.h"
#include "cli/progname/progname.h"
#include "platform/errors/text.h"

namespace zarn::cmd {

namespace config = cli::config;
namespace fsutil = platform::fsutil;
using platform::errors::Errorf;
using platform::errors::Is;
using platform::errors::Quote;
using platform::errors::Wrap;

// The flag beats the environment, and an empty result means that no profile was named.
std::string explicitProfile(Command& cmd) {
  std::string name = cmd.GetString("profile");
  if (!name.empty()) return name;
  return config::EnvProfile();
}

// Returns a string and not a Result, so error messages can use it freely: a flag that can't be
// expanded comes back as typed, and an unknown default path as "".
std::string resolveConfigPath(Command& cmd) {
  std::string flag = cmd.GetString("config");
  if (!flag.empty()) {
    auto expanded = config::ExpandHome(flag);
    return expanded ? *expanded : flag;
  }
  auto def = config::DefaultPath();
  return def ? *def : std::string();
}

Result<config::Config> loadCredentials(Command& cmd) {
  std::string flag = cmd.GetString("config");
  std::string path;
  if (!flag.empty()) {
    ZARN_TRY(expanded, config::ExpandHome(flag));
    path = expanded;
  } else {
    ZARN_TRY(def, config::DefaultPath());
    path = def;
    // Setup is offered just for a missing file at the default path. A missing file named with
    // --config, or another kind of Stat error, goes on to Load.
    if (auto st = fsutil::Stat(path); !st && Is(st.error(), fsutil::ErrNotExist)) {
      if (Error err = maybeFirstRun(cmd, path)) return Fail(err);
      // Setup has just written a profile; the command ends here rather than run with it.
      return Fail(errFirstRunSetup);
    }
  }
  return config::Load(path);
}

Result<config::Profile> resolveProfile(Command& cmd) {
  ZARN_TRY(cfg, loadCredentials(cmd));
  return cfg.Profile(cmd.GetString("profile"));
}

Result<std::shared_ptr<api::Client>> resolveClient(Command& cmd) {
  ZARN_TRY(profile, resolveProfile(cmd));
  return clientForProfile(cmd, profile);
}

namespace {

// The cause is wrapped and not replaced, so callers can still test for it with Is.
Error missingServerURLError(const std::string& profile, const std::string& path, const std::string& program,
                            const Error& cause) {
  return Wrap(fmt::format("your {} profile in {} doesn't say which server to use yet. Run `{} config create` to add "
                          "one, or set zarn_server_url to your server's URL, like "
                          "https://zarn.example.com/organizations/<org>.",
                          Quote(profile), path, program),
              cause);
}

}  // namespace

Result<std::shared_ptr<api::Client>> clientForProfile(Command& cmd, const config::Profile& profile) {
  auto c = cli::client::New(profile);
  if (c) return c;
  const Error& err = c.error();
  if (Is(err, config::ErrMissingServerURL)) {
    std::string name = explicitProfile(cmd);
    return Fail(missingServerURLError(name.empty() ? "default" : name, resolveConfigPath(cmd), cli::progname::Get(),
                                      err));
  }
  // Only a failure to read the key file itself gets the key advice; the same kinds from the
  // trusted-certificates directory keep their own message.
  auto expanded = config::ExpandHome(profile.KeyPath);
  // Expanded so that a client_key written with ~ can be compared with the full path in the file
  // error.
  const std::string key = expanded ? *expanded : profile.KeyPath;
  const auto* fileErr = platform::errors::As<fsutil::PathError>(err);
  if (fileErr && fileErr->Path == key) {
    const std::string path = resolveConfigPath(cmd);
    if (Is(err, fsutil::ErrNotExist)) {
      return Fail(Wrap(fmt::format("can't find your client key at {} \u2014 it's set as client_key in {}. Create the "
                                   "key file, or update client_key to point at the right path.",
                                   key, path),
                       err));
    }
    if (Is(err, fsutil::ErrPermission)) {
      return Fail(Wrap(fmt::format("can't read your client key at {} \u2014 it's set as client_key in {}. Check the "
                                   "file's permissions; zarn needs to read it to sign requests.",
                                   key, path),
                       err));
    }
  }
  return Fail(err);
}

// A named profile is final: if it can't be found, there is no fallback to vendry or default.
Result<config::Profile> selectVendryProfile(Command& cmd, const config::Config& cfg) {
  std::string name = explicitProfile(cmd);
  if (!name.empty()) return cfg.Profile(name);
  if (auto it = cfg.Profiles.find("vendry"); it != cfg.Profiles.end()) return it->second;
  return cfg.Profile("default");
}

Result<config::Profile> resolveVendryProfile(Command& cmd) {
  ZARN_TRY(cfg, loadCredentials(cmd));
  return selectVendryProfile(cmd, cfg);
}

// A best-effort lookup where each failure gives "". It finds the path itself and doesn't call
// loadCredentials, so a missing file can't start first-run setup.
std::string resolveVendrySite(Command& cmd, const std::string& flagValue) {
  if (!flagValue.empty()) return flagValue;
  std::string path = resolveConfigPath(cmd);
  if (path.empty()) return "";
  if (!fsutil::Stat(path)) return "";
  auto cfg = config::Load(path);
  if (!cfg) return "";
  auto profile = selectVendryProfile(cmd, *cfg);
  return profile ? profile->VendrySite : std::string();
}

// Returns a reference to a static, so assigning through it swaps the editor for the rest of the
// process.
JSONEditorFunc& jsonEditor() {
  static JSONEditorFunc editor = [](std::string_view initial, EditValidator validate) {
    return cli::jsoneditor::Run(initial, std::move(validate));
  };
  return editor;
}

}  // namespace zarn::cmd
