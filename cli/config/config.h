// The credentials file: named TOML profiles holding every connection setting of the
// program. Read whole on every use, never cached; written one profile at a time with the
// other profiles and unknown keys left as they were.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace zarn::cli::config {

using platform::errors::Error;

// Profiles need a server URL for every server command; callers turn this into advice.
extern const Error ErrMissingServerURL;

struct TrustedCertsDir {
  std::string Dir;  // empty: no extra certificates
  bool Explicit = false;
};

// Profile is one resolved profile. Paths keep their "~": it is expanded where a file is opened.
struct Profile {
  std::string ServerURL;  // scheme://host
  std::string Org;
  std::string VendrySite;
  std::string ClientName;
  std::string KeyPath;
  std::string SSLVerifyMode;
  std::string VendryClientName;
  std::string VendryKey;
  std::string SecretFile;
  std::string TrustedCertsDir;
  std::string RawServerURL;  // as written, even when it does not parse

  // Validate: fit for server requests.
  Status Validate() const;
  // ValidateIdentity: has client_name and client_key.
  Status ValidateIdentity() const;
  // ValidateVendryIdentity: has an identity for the community site.
  Status ValidateVendryIdentity() const;
  // ResolveTrustedCertsDir: the explicit directory, else the first default one that exists.
  Result<config::TrustedCertsDir> ResolveTrustedCertsDir() const;
};

struct Config {
  std::map<std::string, config::Profile> Profiles;

  // Profile selects by name; an empty name means EnvProfile(), then "default".
  Result<config::Profile> Profile(std::string_view name) const;
};

// DefaultPath is ~/.zarn/credentials.
Result<std::string> DefaultPath();
// Load reads and resolves every profile of the file.
Result<Config> Load(const std::string& path);
// EnvProfile is $ZARN_PROFILE, else $HULO_PROFILE (possibly empty).
std::string EnvProfile();
// ExpandHome expands a lone "~" and a leading "~/"; every other path is returned as it is.
Result<std::string> ExpandHome(const std::string& path);
// ValidateSiteURL accepts a URL with a scheme and a host.
Status ValidateSiteURL(std::string_view url);

// NewProfile builds a profile from set-up answers. A serverURL that is not a server URL but
// is a site URL makes a community-site-only profile.
Result<config::Profile> NewProfile(std::string_view serverURL, std::string_view clientName,
                                   std::string_view keyPath, std::string_view sslVerifyMode,
                                   std::string_view site);

// WriteProfile writes one profile; the other profiles and unknown keys stay.
Status WriteProfile(const std::string& path, const std::string& name, const config::Profile& profile);

// ReplaceWithProfile replaces the whole file with one holding just this profile. The old
// file stays whole until the new one is complete.
Status ReplaceWithProfile(const std::string& path, const std::string& name, const config::Profile& profile);

// UpdateProfile reads the named profile (or an empty one), lets change edit it, and writes it.
using ProfileChange = std::function<Status(config::Profile&)>;
Status UpdateProfile(const std::string& path, const std::string& name, const ProfileChange& change);

}  // namespace zarn::cli::config
