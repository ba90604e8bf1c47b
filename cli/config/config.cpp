/*
 * Turns the TOML credentials file into profiles and puts a changed profile back. Loading parses
 * the text, insists on one table per profile and resolves each table into plain string fields,
 * which selection and validation then use. The write functions all end in one routine that checks
 * the identity, rereads the file unless it is being replaced, merges the managed keys over the
 * stored table and renames a complete new file into place. An empty field stands for an unset key,
 * so a missing key and an empty string look the same after loading.
 */
#include "cli/config/config.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "cli/config/extras.h"
#include "platform/errors/text.h"
#include "platform/fsutil/fsutil.h"
#include "zarn-api/client.h"
#include "zarn-api/url.h"

namespace zarn::cli::config {

namespace fs = std::filesystem;
namespace fsutil = platform::fsutil;
using platform::errors::Errorf;
using platform::errors::Is;
using platform::errors::New;
using platform::errors::Quote;

// A shared value rather than a fresh error at each failure, so that callers can recognise it with
// Is instead of comparing text.
const Error ErrMissingServerURL = New("config: profile is missing zarn_server_url (or hulo_server_url)");

namespace {

// The keys the program owns, in the order a write applies them.
constexpr std::array<const char*, 10> kManagedKeys = {
    "zarn_server_url", "hulo_server_url",    "vendry_site", "client_name",  "client_key",
    "vendry_client_name", "vendry_key", "ssl_verify_mode", "secret_file", "trusted_certs_dir",
};

bool isManaged(std::string_view key) {
  for (const char* k : kManagedKeys) {
    if (key == k) return true;
  }
  return false;
}

// Joins and normalises by text alone, without looking at the disk. An empty rest leaves a trailing
// slash, as "/home/u" and "" give "/home/u/", so the loop strips it; the size test keeps a bare
// "/" from becoming empty.
std::string joinPath(const std::string& base, const std::string& rest) {
  std::string out = fsutil::TextOf((fsutil::PathOf(base) / fsutil::PathOf(rest)).lexically_normal());
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Unset and empty both come back as "", which also keeps a null pointer out of the std::string
// constructor.
std::string getenvString(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Carries only position and description; the callers put the file's path in front where they want
// it.
Error tomlError(const toml::parse_error& e) {
  const auto& where = e.source().begin;
  return Errorf("toml: line {}, column {}: {}", where.line, where.column, e.description());
}

// parseDocument reads TOML text whose top-level keys must all be tables.
Result<toml::table> parseDocument(const std::string& text, const std::string& path) {
  toml::table doc;
  try {
    doc = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return Fail(tomlError(e));
  }
  // Load and encodeDocument dereference as_table() on each top-level node without a null check,
  // and this loop is what makes that valid for parsed text.
  for (const auto& [name, node] : doc) {
    if (!node.is_table()) return Failf("toml: {} is not a table of profile settings", Quote(name.str()));
  }
  return doc;
}

// Reads only the managed keys; unknown ones are ignored here and survive a write because
// writeProfile starts again from the stored table. A managed key of another type is an error, so
// client_name = 5 fails the load instead of being converted.
Result<Profile> resolve(const std::string& name, const toml::table& t) {
  std::map<std::string, std::string> raw;
  for (const char* key : kManagedKeys) {
    const toml::node* n = t.get(key);
    if (!n) continue;
    auto s = n->value<std::string>();
    if (!n->is_string() || !s) {
      return Failf("toml: {} in profile {} must be a string", key, Quote(name));
    }
    raw[key] = *s;
  }
  Profile p;
  // operator[] yields "" for a key the table lacks, so the lines below need no presence checks.
  // The older URL key counts only when the newer one is missing or empty.
  p.RawServerURL = raw["zarn_server_url"];
  if (p.RawServerURL.empty()) p.RawServerURL = raw["hulo_server_url"];
  if (!p.RawServerURL.empty()) {
    // A URL that does not parse is kept raw; Validate reports it when it matters.
    if (auto parsed = api::ParseServerURL(p.RawServerURL)) {
      p.ServerURL = parsed->first;
      p.Org = parsed->second;
    }
  }
  p.VendrySite = raw["vendry_site"];
  p.ClientName = raw["client_name"];
  p.KeyPath = raw["client_key"];
  p.SSLVerifyMode = raw["ssl_verify_mode"];
  p.VendryClientName = raw["vendry_client_name"];
  p.VendryKey = raw["vendry_key"];
  p.SecretFile = raw["secret_file"];
  p.TrustedCertsDir = raw["trusted_certs_dir"];
  return p;
}

// ---- writing ----

bool isBareKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Literal and multi-line strings are left out of the flags, which makes the formatter emit
// double-quoted strings with escapes. The integer flags let a number written in hexadecimal, octal
// or binary keep its base.
constexpr toml::format_flags kValueFlags = toml::format_flags::allow_unicode_strings |
                                           toml::format_flags::allow_binary_integers |
                                           toml::format_flags::allow_octal_integers |
                                           toml::format_flags::allow_hexadecimal_integers;

// A key with other characters, or an empty one, has to be quoted. Written bare, a profile named
// "a.b" would read back as table b inside table a.
std::string formatKey(std::string_view k) {
  if (isBareKey(k)) return std::string(k);
  std::ostringstream os;
  os << toml::toml_formatter(toml::value<std::string>(std::string(k)), kValueFlags);
  return os.str();
}

std::string formatValue(const toml::node& n) {
  std::ostringstream os;
  n.visit([&](const auto& v) { os << toml::toml_formatter(v, kValueFlags); });
  return os.str();
}

// Plain values go out in a first pass and sub-tables in a second. In TOML a key belongs to the
// latest header above it, so a value written after a sub-table would move into that sub-table.
void writeBody(std::string& out, const toml::table& t, const std::string& header, size_t indent) {
  const std::string pad(indent, ' ');
  for (const auto& [k, v] : t) {
    if (v.is_table() || v.is_array_of_tables()) continue;
    out += pad + formatKey(k.str()) + " = " + formatValue(v) + "\n";
  }
  for (const auto& [k, v] : t) {
    // Headers carry the full dotted path, because indentation means nothing to TOML. Table colours
    // inside default becomes "[default.colours]", indented by two, with its keys indented by four.
    std::string sub = header + "." + formatKey(k.str());
    if (const auto* tbl = v.as_table()) {
      out += "\n" + pad + "[" + sub + "]\n";
      writeBody(out, *tbl, sub, indent + 2);
    } else if (v.is_array_of_tables()) {
      for (const auto& elem : *v.as_array()) {
        out += "\n" + pad + "[[" + sub + "]]\n";
        writeBody(out, *elem.as_table(), sub, indent + 2);
      }
    }
  }
}

// encodeDocument writes profiles in name order, each key indented by two blanks under its
// table header, strings as double-quoted basic strings.
std::string encodeDocument(const toml::table& doc) {
  std::string out;
  bool first = true;
  // toml::table iterates in key order, so the output order does not depend on the order in the old
  // file.
  for (const auto& [name, node] : doc) {
    if (!first) out += "\n";
    first = false;
    std::string header = formatKey(name.str());
    out += "[" + header + "]\n";
    writeBody(out, *node.as_table(), header, 2);
  }
  return out;
}

// writeTarget is where the new file is renamed to: the file a symbolic link points at, so a
// linked credentials file stays linked.
std::string writeTarget(const std::string& path) {
  std::error_code ec;
  if (fs::is_symlink(fsutil::PathOf(path), ec)) {
    // A rename onto the link itself would replace the link with a plain file. weakly_canonical
    // also copes with a target that does not exist yet.
    auto target = fs::weakly_canonical(fsutil::PathOf(path), ec);
    if (!ec) return fsutil::TextOf(target);
  }
  return path;
}

}  // namespace

Result<std::string> DefaultPath() {
  auto home = fsutil::HomeDir();
  if (!home) return Failf("config: locate home directory: {}", home.error());
  return fsutil::TextOf(fsutil::PathOf(*home) / ".zarn" / "credentials");
}

std::string EnvProfile() {
  std::string v = getenvString("ZARN_PROFILE");
  if (!v.empty()) return v;
  return getenvString("HULO_PROFILE");
}

Result<std::string> ExpandHome(const std::string& path) {
  // rfind from position 0 is a prefix test. Paths such as "/etc/zarn" or "~alice/x" return before
  // the home lookup, so they work even when no home directory can be found.
  if (path != "~" && path.rfind("~/", 0) != 0) return path;
  auto home = fsutil::HomeDir();
  if (!home) return Failf("config: we couldn't find your home directory to expand {}: {}", path, home.error());
  if (path == "~") return *home;
  return joinPath(*home, path.substr(2));
}

Status ValidateSiteURL(std::string_view url) {
  auto u = api::ParseURL(url);
  if (!u || u->scheme.empty() || u->host.empty()) return Failf("invalid site URL {}", Quote(url));
  return {};
}

Result<Config> Load(const std::string& path) {
  auto text = fsutil::ReadFile(path);
  // The cause passed to Failf stays visible to Is, and UpdateProfile depends on that to tell a
  // missing file from other failures.
  if (!text) return Failf("config: {}", text.error());
  auto doc = parseDocument(*text, path);
  if (!doc) return Failf("config: we couldn't read {}: {}", path, doc.error());
  Config cfg;
  for (const auto& [name, node] : *doc) {
    auto p = resolve(std::string(name.str()), *node.as_table());
    // One bad profile fails the whole load, even if the caller wants a different one.
    if (!p) return Failf("config: we couldn't read {}: {}", path, p.error());
    cfg.Profiles.emplace(std::string(name.str()), std::move(*p));
  }
  return cfg;
}

// Hands back a copy, so editing the result leaves the loaded Config alone. A name taken from the
// environment must exist as well: there is no fall back to "default" when it is unknown.
Result<Profile> Config::Profile(std::string_view name) const {
  std::string n(name);
  if (n.empty()) n = EnvProfile();
  if (n.empty()) n = "default";
  auto it = Profiles.find(n);
  if (it == Profiles.end()) return Failf("config: unknown profile {}", Quote(n));
  return it->second;
}

Status Profile::ValidateIdentity() const {
  if (ClientName.empty()) return Fail(New("config: profile is missing client_name"));
  if (KeyPath.empty()) return Fail(New("config: profile is missing client_key"));
  return {};
}

Status Profile::Validate() const {
  ZARN_CHECK(ValidateIdentity());
  if (ServerURL.empty()) {
    if (!RawServerURL.empty()) {
      // resolve dropped the parser's error to let the file load, so the raw text is parsed again
      // here to recover the reason.
      auto parsed = api::ParseServerURL(RawServerURL);
      if (!parsed) return Failf("config: {}", parsed.error());
    }
    return Fail(ErrMissingServerURL);
  }
  if (Org.empty()) return Fail(New("config: profile is missing the /organizations/<org> segment in its server URL"));
  return {};
}

Status Profile::ValidateVendryIdentity() const {
  // Name and key fall back separately. With client_key "k" and vendry_client_name "v" the pair is
  // v and k, which passes.
  const std::string& name = VendryClientName.empty() ? ClientName : VendryClientName;
  const std::string& key = VendryKey.empty() ? KeyPath : VendryKey;
  if (name.empty() || key.empty()) {
    return Fail(New("config: we need a Vendry identity to share \u2014 set client_name/client_key, or "
                    "vendry_client_name/vendry_key, in your profile"));
  }
  return {};
}

Result<TrustedCertsDir> Profile::ResolveTrustedCertsDir() const {
  if (!TrustedCertsDir.empty()) {
    ZARN_TRY(dir, ExpandHome(TrustedCertsDir));
    // The namespace is spelled out because inside Profile the bare name means the string member,
    // not the struct.
    return config::TrustedCertsDir{dir, true};
  }
  auto home = fsutil::HomeDir();
  // Having no home directory is not an error here; an empty Dir means no extra certificates.
  if (!home) return config::TrustedCertsDir{};
  for (const char* rel : {".zarn/trusted_certs", ".hulo/trusted_certs"}) {
    std::string dir = joinPath(*home, rel);
    std::error_code ec;
    // The error_code overload does not throw. A missing path, or a plain file somewhere along it,
    // counts as no directory and the next candidate is tried.
    if (fs::is_directory(fsutil::PathOf(dir), ec)) return config::TrustedCertsDir{dir, false};
  }
  return config::TrustedCertsDir{};
}

// An empty serverURL is accepted and skips the URL work. Otherwise it must parse as a server URL,
// or, when no site was given, at least as a site URL. RawServerURL stays empty, since a write can
// rebuild the text from ServerURL and Org.
Result<Profile> NewProfile(std::string_view serverURL, std::string_view clientName, std::string_view keyPath,
                           std::string_view sslVerifyMode, std::string_view site) {
  config::Profile p;
  p.VendrySite = std::string(site);
  if (!serverURL.empty()) {
    auto parsed = api::ParseServerURL(serverURL);
    if (parsed) {
      p.ServerURL = parsed->first;
      p.Org = parsed->second;
    } else if (!site.empty()) {
      // With a site already given, serverURL can only have been meant as a server, so the server
      // parser's own error is the useful one.
      return Fail(parsed.error());
    } else {
      // Not a server URL, but a site URL: a profile for the community site alone.
      ZARN_CHECK(ValidateSiteURL(serverURL));
      p.VendrySite = std::string(serverURL);
    }
  }
  p.ClientName = std::string(clientName);
  p.KeyPath = std::string(keyPath);
  p.SSLVerifyMode = std::string(sslVerifyMode);
  ZARN_CHECK(p.ValidateIdentity());
  return p;
}

Status UpdateProfile(const std::string& path, const std::string& name, const ProfileChange& change) {
  if (name.empty()) return Fail(New("config: profile name is required"));
  config::Profile p;
  auto cfg = Load(path);
  if (!cfg) {
    // A file that does not exist yet leaves p empty, so the first update creates it. Any other
    // load failure stops before change runs.
    if (!Is(cfg.error(), fsutil::ErrNotExist)) return Fail(cfg.error());
  } else if (auto it = cfg->Profiles.find(name); it != cfg->Profiles.end()) {
    p = it->second;
  }
  // An error from change is returned as it is, and nothing has been written by then.
  ZARN_CHECK(change(p));
  return WriteProfileWithExtras(path, name, toml::table{}, p);
}

Status WriteProfile(const std::string& path, const std::string& name, const config::Profile& profile) {
  return WriteProfileWithExtras(path, name, toml::table{}, profile);
}

namespace {

// writeProfile puts one profile into the file; fresh starts from an empty document, so the
// profile is all the new file holds.
Status writeProfile(const std::string& path, const std::string& name, const toml::table& extras,
                    const config::Profile& profile, bool fresh) {
  // Both checks come before any disk access. Only the identity is required, not a server URL, so a
  // profile for the community site alone can be stored.
  if (name.empty()) return Fail(New("config: profile name is required"));
  ZARN_CHECK(profile.ValidateIdentity());

  toml::table doc;
  if (!fresh) {
    if (auto st = fsutil::Stat(path); st) {
      auto text = fsutil::ReadFile(path);
      if (!text) return Failf("config: {}", text.error());
      auto parsed = parseDocument(*text, path);
      if (!parsed) return Failf("config: {}", parsed.error());
      doc = std::move(*parsed);
    } else if (!Is(st.error(), fsutil::ErrNotExist)) {
      // Only a missing file may count as an empty document. Going on after another error would
      // write a file without the profiles that could not be read.
      return Failf("config: stat {}: {}", path, st.error());
    }
  }

  toml::table tbl;
  // Starting from the stored table is what keeps unknown keys. Extras may replace those, but
  // managed keys among them are skipped because their values come from profile.
  if (const auto* existing = doc.get_as<toml::table>(name)) tbl = *existing;
  for (const auto& [k, v] : extras) {
    if (!isManaged(k.str())) tbl.insert_or_assign(k, v);
  }

  std::map<std::string, std::string> managed;
  // ServerURL and Org win when both are set, and RawServerURL is written only otherwise. To move a
  // loaded profile to another server, change those two fields, not the raw text. The organization
  // is escaped: "a/b c" ends the URL as "a%2Fb%20c".
  managed["zarn_server_url"] = !profile.ServerURL.empty() && !profile.Org.empty()
                                   ? api::FormatServerURL(profile.ServerURL, profile.Org)
                                   : profile.RawServerURL;
  managed["vendry_site"] = profile.VendrySite;
  managed["client_name"] = profile.ClientName;
  managed["client_key"] = profile.KeyPath;
  managed["vendry_client_name"] = profile.VendryClientName;
  managed["vendry_key"] = profile.VendryKey;
  managed["ssl_verify_mode"] = profile.SSLVerifyMode;
  managed["secret_file"] = profile.SecretFile;
  managed["trusted_certs_dir"] = profile.TrustedCertsDir;

  // Taken before the loop edits the table, so it tells what the file or the extras-merged table
  // held.
  const bool hadHulo = tbl.contains("hulo_server_url");
  for (const char* key : kManagedKeys) {
    std::string_view k = key;
    if (k == "hulo_server_url" && hadHulo) {
      // An older file keeps its old key, now in step with the new one.
      const std::string& url = managed["zarn_server_url"];
      if (!url.empty()) tbl.insert_or_assign(k, url);
      continue;
    }
    // For hulo_server_url without an old entry this lookup yields "", and the erase below does
    // nothing, so new profiles do not gain the older key.
    const std::string& value = managed[key];
    if (value.empty()) {
      tbl.erase(k);
    } else {
      tbl.insert_or_assign(k, value);
    }
  }
  doc.insert_or_assign(name, std::move(tbl));

  // A bare file name has no parent path, and then there is no directory to create.
  std::string dir = fsutil::TextOf(fsutil::PathOf(path).parent_path());
  if (!dir.empty()) {
    if (auto made = fsutil::MkdirAll(dir, 0700); !made) {
      return Failf("config: create credentials directory: {}", made.error());
    }
  }
  // A new file under a temporary name, renamed into place: a failed write never costs the
  // other profiles.
  if (auto wrote = fsutil::WriteFileAtomic(writeTarget(path), encodeDocument(doc), 0600); !wrote) {
    return Failf("config: write {}: {}", path, wrote.error());
  }
  return {};
}

}  // namespace

Status WriteProfileWithExtras(const std::string& path, const std::string& name, const toml::table& extras,
                              const config::Profile& profile) {
  return writeProfile(path, name, extras, profile, false);
}

// Because the old content is not parsed, this works even when the existing file is not valid TOML.
Status ReplaceWithProfile(const std::string& path, const std::string& name, const config::Profile& profile) {
  return writeProfile(path, name, toml::table{}, profile, true);
}

}  // namespace zarn::cli::config
