// Helpers every command family is written against: credentials and profile lookup, a
// server client with plain-language errors, the community-site profile, JSON input files,
// change detection, and the edit cycle through the full-screen JSON editor.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "apps/zarn/cmd/cmd.h"
#include "cli/config/config.h"
#include "platform/fsutil/fsutil.h"
#include "platform/json/json.h"
#include "zarn-api/client.h"

namespace zarn::cmd {

// ---- listing ----

// listNames calls an endpoint's list operation (a map from name to URL or entry) and
// returns the names in byte order.
template <typename ListFn>
Result<std::vector<std::string>> listNames(const api::Context& ctx, ListFn&& list) {
  auto listed = list(ctx);
  auto names = [](const auto& m) {
    std::vector<std::string> out;
    out.reserve(m.size());
    for (const auto& entry : m) out.push_back(entry.first);
    std::sort(out.begin(), out.end());
    return out;
  };
  if constexpr (requires { listed.err; listed.value; }) {  // an api::Outcome
    if (listed.err) return Fail(listed.err);
    return names(listed.value);
  } else {  // a Result
    if (!listed) return Fail(listed.error());
    return names(*listed);
  }
}

// ---- profiles and clients ----

// explicitProfile is --profile, else $ZARN_PROFILE, else $HULO_PROFILE, else empty.
std::string explicitProfile(Command& cmd);
// resolveConfigPath is the credentials path to name in messages ("" when unknown).
std::string resolveConfigPath(Command& cmd);
// loadCredentials loads the credentials file, offering first-run setup when the default
// file is missing.
Result<cli::config::Config> loadCredentials(Command& cmd);
// maybeFirstRun offers first-run setup for a missing default credentials file: nothing when
// a profile was just written, else the error to end the command with.
Error maybeFirstRun(Command& cmd, const std::string& path);
Result<cli::config::Profile> resolveProfile(Command& cmd);
Result<std::shared_ptr<api::Client>> resolveClient(Command& cmd);
// clientForProfile builds the client and says in plain words what is wrong with the profile
// or its key.
Result<std::shared_ptr<api::Client>> clientForProfile(Command& cmd, const cli::config::Profile& profile);

// The community-site profile: the explicit one, else "vendry", else "default".
Result<cli::config::Profile> resolveVendryProfile(Command& cmd);
Result<cli::config::Profile> selectVendryProfile(Command& cmd, const cli::config::Config& cfg);
// resolveVendrySite: the flag, else the community-site profile's site; "" when neither says
// (no error, no first-run offer).
std::string resolveVendrySite(Command& cmd, const std::string& flagValue);

// ---- input ----

// readJSONFile reads a whole file as JSON into a fresh T (lenient: names match without
// regard to case, unknown members are ignored).
template <typename T>
Result<T> readJSONFile(const std::string& path) {
  auto text = platform::fsutil::ReadFile(path);
  if (!text) return Failf("we couldn't read {}: {}", path, text.error());
  auto v = platform::json::Decode<T>(*text);
  if (!v) return Failf("{} isn't valid JSON: {}", path, v.error());
  return std::move(*v);
}

// unchanged: the JSON encodings of a and b are the same bytes.
template <typename T>
bool unchanged(const T& a, const T& b) {
  try {
    return platform::json::Marshal(platform::json::ToJSON(a)) == platform::json::Marshal(platform::json::ToJSON(b));
  } catch (...) {
    return false;
  }
}

// ---- editing ----

// An editor validator: nothing when the text is acceptable, else an error shown in the editor.
using EditValidator = std::function<Status(std::string_view)>;
// The full-screen JSON editor: the accepted text, or an error (no terminal, aborted).
using JSONEditorFunc = std::function<Result<std::string>(std::string_view initial, EditValidator validate)>;

// jsonEditor is the editor the edit cycle runs; tests put their own in its place.
JSONEditorFunc& jsonEditor();

// strictJSON refuses text that does not decode into T with no unknown members, so a
// misspelt key is caught inside the editor.
template <typename T>
EditValidator strictJSON() {
  return [](std::string_view text) -> Status {
    auto v = platform::json::Decode<T>(text, platform::json::Mode::Strict);
    if (!v) return Fail(v.error());
    return {};
  };
}

// openObjectJSONEditor edits current as indented JSON and decodes the accepted text.
template <typename T>
Result<T> openObjectJSONEditor(const T& current) {
  std::string initial;
  try {
    initial = platform::json::MarshalIndent(platform::json::ToJSON(current));
  } catch (const std::exception& e) {
    return Failf("we couldn't encode the object for the editor: {}", e.what());
  }
  ZARN_TRY(text, jsonEditor()(initial, strictJSON<T>()));
  return platform::json::Decode<T>(text);
}

// EditSteps are what an edit verb adds to the shared cycle.
template <typename T>
struct EditSteps {
  std::string file;                                         // --file: the new object, no comparison
  std::function<Result<T>(api::Client&)> fetch;             // the current object
  std::function<Status(api::Client&, T&)> save;             // set the name or id, send the update
  std::string unchangedLine;                                // for example "Role \"web\" unchanged\n"
  std::string updatedLine;                                  // for example "Updated role \"web\"\n"
};

// editObject runs the edit cycle: the file or the editor, no request when nothing changed.
template <typename T>
Status editObject(Command& cmd, const EditSteps<T>& steps) {
  ZARN_TRY(client, resolveClient(cmd));
  T updated;
  if (!steps.file.empty()) {
    ZARN_TRY(fromFile, readJSONFile<T>(steps.file));
    updated = std::move(fromFile);
  } else {
    ZARN_TRY(current, steps.fetch(*client));
    ZARN_TRY(edited, openObjectJSONEditor(current));
    if (unchanged(current, edited)) return cmd.Out().Write(steps.unchangedLine);
    updated = std::move(edited);
  }
  ZARN_CHECK(steps.save(*client, updated));
  return cmd.Out().Write(steps.updatedLine);
}

}  // namespace zarn::cmd
