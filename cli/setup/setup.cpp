/*
 * Moves profiles from a legacy TOML file into another credentials file. decode reads and
 * type-checks the source for both entry points; CheckHulo stops there, while MigrateHulo goes on
 * to build a config::Profile from each table and then writes them. Each write also gets the
 * original table, which is how keys unknown here reach the target.
 */
#include "cli/setup/setup.h"

#include <map>
#include <vector>

#include "cli/config/extras.h"
#include "platform/errors/text.h"
#include "platform/fsutil/fsutil.h"
#include "zarn-api/client.h"

namespace zarn::cli::setup {

namespace fsutil = platform::fsutil;
using platform::errors::New;
using platform::errors::Quote;

namespace {

// The legacy record's keys; every one holds a string.
constexpr const char* kLegacyKeys[] = {
    "zarn_server_url", "hulo_server_url", "vendry_site",        "client_name", "client_key",
    "ssl_verify_mode", "secret_file",     "vendry_client_name", "vendry_key",  "trusted_certs_dir",
};

using RawProfile = std::map<std::string, std::string>;

struct Legacy {
  toml::table doc;                         // every key of every profile
  std::map<std::string, RawProfile> profiles;  // the known keys, by profile name
};

// decode reads the file as named profiles whose known keys are strings.
Result<Legacy> decode(const std::string& path) {
  ZARN_TRY(text, fsutil::ReadFile(path));
  Legacy out;
  try {
    out.doc = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return Failf("toml: line {}, column {}: {}", e.source().begin.line, e.source().begin.column, e.description());
  }
  for (const auto& [name, node] : out.doc) {
    const auto* tbl = node.as_table();
    // A setting outside a table, such as a top-level `client_name = "x"`, fails the whole file.
    if (!tbl) return Failf("toml: {} is not a table of profile settings", Quote(name.str()));
    RawProfile raw;
    for (const char* key : kLegacyKeys) {
      const toml::node* n = tbl->get(key);
      if (!n) continue;
      // An absent key is fine; a present one of another type is not. The check also guarantees
      // that the optional below holds a value.
      if (!n->is_string()) return Failf("toml: {} in profile {} must be a string", key, Quote(name.str()));
      raw[key] = *n->value<std::string>();
    }
    out.profiles.emplace(std::string(name.str()), std::move(raw));
  }
  return out;
}

const Error errNoProfiles = New("it has no profiles");

}  // namespace

// Stat comes first so that a missing path or a directory gets its own message. Missing settings
// aren't looked for here; config::NewProfile judges those during the migration.
Status CheckHulo(const std::string& path) {
  ZARN_TRY(info, fsutil::Stat(path));
  if (info.isDir) return Fail(New("it's a directory, not a file"));
  auto legacy = decode(path);
  if (!legacy) return Failf("we couldn't read it ({})", legacy.error());
  if (legacy->profiles.empty()) return Fail(errNoProfiles);
  return {};
}

Result<int> MigrateHulo(const std::string& source, const std::string& target) {
  auto legacy = decode(source);
  if (!legacy) return Failf("setup: parse {}: {}", source, legacy.error());
  if (legacy->profiles.empty()) return Failf("setup: {}: {}", source, errNoProfiles);

  // Every profile is built before the first write, so a rejected one leaves the target alone.
  std::vector<std::pair<std::string, config::Profile>> built;
  for (auto& [name, raw] : legacy->profiles) {
    // operator[] adds an empty string for an absent key, so absent and empty count alike.
    // zarn_server_url wins when both are set.
    std::string url = !raw["zarn_server_url"].empty() ? raw["zarn_server_url"] : raw["hulo_server_url"];
    const bool parses = !url.empty() && api::ParseServerURL(url).has_value();
    // An unparsable URL goes in as "", so that it isn't what gets the profile rejected.
    auto p = config::NewProfile(parses ? url : "", raw["client_name"], raw["client_key"], raw["ssl_verify_mode"],
                                raw["vendry_site"]);
    if (!p) return Failf("setup: profile {}: {}", Quote(name), p.error());
    // A URL that does not parse is written back as it was.
    if (!parses) p->RawServerURL = url;
    // NewProfile isn't given these four, so its verdict doesn't cover them.
    p->SecretFile = raw["secret_file"];
    p->VendryClientName = raw["vendry_client_name"];
    p->VendryKey = raw["vendry_key"];
    p->TrustedCertsDir = raw["trusted_certs_dir"];
    built.emplace_back(name, std::move(*p));
  }
  int written = 0;
  for (const auto& [name, profile] : built) {
    // The lookup finds a table for each name, since the names came from this doc and decode
    // refused other entries.
    ZARN_CHECK(config::WriteProfileWithExtras(target, name, *legacy->doc.get_as<toml::table>(name), profile));
    ++written;
  }
  return written;
}

}  // namespace zarn::cli::setup
