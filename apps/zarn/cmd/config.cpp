// The config group (create, validate) and first-run setup: everything that writes or checks
// the credentials file from the command line.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "apps/zarn/cmd/cmd.h"
#include "apps/zarn/cmd/helpers.h"
#include "cli/client/client.h"
#include "cli/components/components.h"
#include "cli/config/config.h"
#include "cli/progname/progname.h"
#include "cli/setup/setup.h"
#include "cli/vendry/vendry.h"
#include "platform/errors/text.h"
#include "platform/fsutil/fsutil.h"
#include "platform/json/json.h"
#include "platform/net/net.h"
#include "platform/term/term.h"
#include "zarn-api/errors.h"
#include "zarn-api/url.h"
#include "zarn-vendry-api/client.h"

namespace zarn::cmd {

namespace config = cli::config;
namespace fsutil = platform::fsutil;
namespace io = platform::io;
using platform::errors::Errorf;
using platform::errors::Is;
using platform::errors::New;
using platform::errors::Quote;
using platform::json::F;

namespace {

// ---- prompts ----

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Takes each byte as unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII input.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Blank input returns early, since substr with a start of npos would throw. For "  ab " b is 2 and
// the last kept index is 3, so the length is 3 - 2 + 1 = 2.
std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::string publicSite() { return vendry_api::DefaultBaseURL; }

// Trailing slashes don't count, but the rest must match exactly, case included. An empty URL is
// not the public site, so callers can pass a value that was not set.
bool isPublicSite(const std::string& url) { return !url.empty() && trimSlashes(url) == trimSlashes(publicSite()); }

Error stdinExhausted() {
  return Errorf(
      "we ran out of input while waiting for an answer. `{} config create` needs an interactive terminal; to "
      "configure without prompts, pass --client-name, --client-key, and --server-url",
      cli::progname::Get());
}

// promptRequired asks a question without a default: the end of input is an error.
Result<std::string> promptRequired(io::Reader& in, io::Writer& out, std::string_view label) {
  (void)out.Write(fmt::format("{}: ", label));
  // A missing line means the input ended, while a bare Enter gives an empty string. Callers must
  // handle the empty answer themselves; here it is not an error.
  ZARN_TRY(line, io::ReadLine(in));
  if (!line) return Fail(stdinExhausted());
  return trimSpace(*line);
}

Result<std::string> prompt(io::Reader& in, io::Writer& out, std::string_view label, std::string_view def) {
  return cli::components::PromptWithDefault(in, out, label, def);
}

// readPromptAnswer reads one answer byte by byte up to its newline, so nothing typed for a
// later question is consumed; nothing when the input ended before a byte.
Result<std::optional<std::string>> readPromptAnswer(io::Reader& in) {
  ZARN_TRY(line, io::ReadLine(in));
  if (!line) return std::optional<std::string>();
  // Trimmed and lowered so that " NO " compares equal to "no". A bare Enter gives an empty string,
  // not an empty optional, and confirmFirstRun relies on that difference.
  return std::optional<std::string>(lower(trimSpace(*line)));
}

// confirmFirstRun: "n" and "no" decline, anything else accepts; the end of input declines.
Result<bool> confirmFirstRun(io::Reader& in, io::Writer& w) {
  ZARN_TRY(answer, readPromptAnswer(in));
  bool accepted = true;
  // No Enter was typed, so the cursor still stands behind the question; the newline keeps the next
  // message off that line.
  if (!answer) {
    (void)w.Write("\n");
    accepted = false;
  } else if (*answer == "n" || *answer == "no") {
    accepted = false;
  }
  if (!accepted) {
    (void)w.Write(fmt::format(
        "No problem \u2014 run `{} config create` whenever you're ready to set up a profile.\n\n",
        cli::progname::Get()));
  }
  return accepted;
}

// ---- interactive configure ----

struct configureAnswers {
  // May still start with a home shortcut when it comes from --config; writeAnswers expands it
  // before use.
  std::string credentialsPath;
  std::string profileName;
  std::string site;
  std::string clientName;
  std::string keyPath;
  // Either empty, for a profile without a server, or the full URL including /organizations/<org>.
  std::string serverURL;
  std::string sslVerifyMode;
  // True once the user has settled the name. promptConfigure then skips its name question, and
  // configCreateRunE doesn't swap the name for "vendry".
  bool profileChosen = false;
  // Makes writeAnswers put a file with just this one profile in place of the old one.
  bool replace = false;
};

// Loads a stored profile into the answers, where its values become the defaults of the questions
// that follow, so pressing Enter keeps them. Fields that are blank in the profile overwrite the
// earlier defaults too.
void takeProfile(configureAnswers& a, const std::string& name, const config::Profile& p) {
  a.profileName = name;
  a.site = p.VendrySite;
  a.clientName = p.ClientName;
  a.keyPath = p.KeyPath;
  a.sslVerifyMode = p.SSLVerifyMode;
  // The URL is rebuilt only when both halves are stored. With either one missing it is left empty,
  // so no half-formed server turns up as a default.
  a.serverURL = !p.ServerURL.empty() && !p.Org.empty() ? api::FormatServerURL(p.ServerURL, p.Org) : std::string();
  a.profileChosen = true;
}

// existingFileMenu lets the user add, update or replace when the file already has profiles.
Status existingFileMenu(io::Reader& in, io::Writer& out, const config::Config& cfg, configureAnswers& a) {
  // This copy fixes the order for both the printed list and the numeric pick below, so the number
  // shown and the profile taken agree.
  std::vector<std::string> names;
  for (const auto& [name, p] : cfg.Profiles) names.push_back(name);
  std::string text = fmt::format("\nYou already have credentials at {} with profiles:\n", a.credentialsPath);
  for (const auto& n : names) text += fmt::format("  - {}\n", n);
  text +=
      "\nWhat would you like to do?\n  1) Add a new profile\n  2) Update an existing profile\n  3) Replace the "
      "credentials file\n\n";
  (void)out.Write(text);
  for (;;) {
    ZARN_TRY(choice, prompt(in, out, "Choice", "1"));
    if (choice == "1") {
      // Refusing to update an existing name asks for another name; it does not go back to the
      // menu.
      for (;;) {
        ZARN_TRY(name, promptRequired(in, out, "New profile name"));
        if (name.empty()) {
          (void)out.Write("Profile name can't be empty.\n");
          continue;
        }
        auto it = cfg.Profiles.find(name);
        if (it == cfg.Profiles.end()) {
          a.profileName = name;
          a.profileChosen = true;
          return {};
        }
        (void)out.Write(fmt::format("\nA profile named {} already exists.\n", Quote(name)));
        ZARN_TRY(update, promptRequired(in, out, "Update it instead? [Y/n]"));
        update = lower(update);
        // Enter means yes here, because updating keeps the other profiles. The replace question
        // below takes Enter as no.
        if (update.empty() || update == "y" || update == "yes") {
          takeProfile(a, name, it->second);
          return {};
        }
      }
    }
    if (choice == "2") {
      std::string list = "\nWhich profile would you like to update?\n";
      for (size_t i = 0; i < names.size(); ++i) list += fmt::format("  {}) {}\n", i + 1, names[i]);
      (void)out.Write(list + "\n");
      for (;;) {
        ZARN_TRY(pick, prompt(in, out, "Choice", "1"));
        // Stays 0 for an answer that isn't a number, and 0 then fails the range test below, so
        // both kinds of bad input share one message.
        size_t n = 0;
        // At most nine digits get through, so std::stoul can neither throw on the text nor
        // overflow: the largest value, 999999999, fits in 32 bits.
        bool digits = !pick.empty() && pick.size() < 10 &&
                      std::all_of(pick.begin(), pick.end(), [](unsigned char c) { return std::isdigit(c); });
        if (digits) n = std::stoul(pick);
        if (n >= 1 && n <= names.size()) {
          // The list is numbered from 1, so the answer "2" takes names[1].
          takeProfile(a, names[n - 1], cfg.Profiles.at(names[n - 1]));
          return {};
        }
        (void)out.Write(fmt::format("Please choose a number between 1 and {}.\n", names.size()));
      }
    }
    if (choice == "3") {
      std::string joined;
      for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
      (void)out.Write(fmt::format("\nThis will delete profiles: {}.\n", joined));
      ZARN_TRY(sure, promptRequired(in, out, "Replace the file? [y/N]"));
      sure = lower(sure);
      if (sure == "y" || sure == "yes") {
        // profileChosen stays false on this path, so promptConfigure still asks what the new
        // file's profile is to be called.
        a.replace = true;
        return {};
      }
      (void)out.Write("\n");
      // Anything but a clear yes returns to the "Choice" question with nothing changed. The menu
      // text is not printed again.
      continue;
    }
    (void)out.Write("Please choose 1, 2, or 3.\n");
  }
}

// serverPath returns the organisation when path is exactly /organizations/<org>.
std::string orgOfPath(const std::string& path) {
  const std::string prefix = "/organizations/";
  // With a start position of 0, rfind tests only whether the path begins with the prefix.
  if (path.rfind(prefix, 0) != 0) return "";
  std::string org = path.substr(prefix.size());
  // Another slash disqualifies the path: both "/organizations/acme/nodes" and
  // "/organizations/acme/" give an empty result.
  if (org.empty() || org.find('/') != std::string::npos) return "";
  // The segment is percent-encoded in the URL, so "a%20b" is offered to the user as "a b". If it
  // can't be decoded, the raw text is used.
  auto unescaped = api::PathUnescape(org);
  return unescaped ? *unescaped : org;
}

// For the client "ann" this gives .zarn/ann.pem under the home directory. It doesn't check that
// the file exists, and it returns an empty string, meaning no default, without a client name or a
// home directory.
std::string keyDefault(const std::string& clientName) {
  if (clientName.empty()) return "";
  auto home = fsutil::HomeDir();
  if (!home) return "";
  return fsutil::TextOf(fsutil::PathOf(*home) / ".zarn" / fsutil::PathOf(clientName + ".pem"));
}

// Asks the questions and returns the answers; nothing is written here. The order matters: the
// credentials file comes first because its profiles can replace the later defaults, and the client
// name comes before the key because the key's default is built from it.
Result<configureAnswers> promptConfigure(io::Reader& in, io::Writer& out, configureAnswers defaults) {
  configureAnswers a = defaults;
  // Both flags must tell what happened in this dialogue, so values carried in by the defaults are
  // dropped.
  a.profileChosen = false;
  a.replace = false;
  (void)out.Write("\nLet's set up your Zarn credentials \u2014 press Enter on any prompt to accept the default.\n\n");

  ZARN_TRY(path, prompt(in, out, "Credentials file location", defaults.credentialsPath));
  ZARN_TRY(expanded, config::ExpandHome(path));
  a.credentialsPath = expanded;

  // A file that fails to load skips the menu just like one without profiles, so a path where
  // nothing exists yet goes straight to the questions.
  if (auto cfg = config::Load(a.credentialsPath); cfg && !cfg->Profiles.empty()) {
    ZARN_CHECK(existingFileMenu(in, out, *cfg, a));
  }
  // Choices 1 and 2 of the menu have already settled the name. This question is for a replaced
  // file, or for one that had no profiles to show.
  if (!a.profileChosen) {
    ZARN_TRY(name, prompt(in, out, "Profile name", a.profileName));
    a.profileName = name;
  }
  ZARN_TRY(site, prompt(in, out, "Vendry site", a.site));
  a.site = site;
  ZARN_TRY(client, prompt(in, out, "Client name", a.clientName));
  a.clientName = client;
  // A path from the chosen profile wins. Otherwise the default follows the client name just
  // entered, not the one the dialogue started with.
  std::string keyDef = a.keyPath.empty() ? keyDefault(a.clientName) : a.keyPath;
  ZARN_TRY(key, prompt(in, out, "Client key path", keyDef));
  a.keyPath = key;

  // Host and organization are asked separately, so the known URL is split into a default for each.
  // If it doesn't parse, both stay empty.
  std::string defHost, defOrg;
  if (!a.serverURL.empty()) {
    if (auto u = api::ParseURL(a.serverURL); u && !u->host.empty()) {
      // The https scheme is dropped because a bare host gets it back below. Any other scheme must
      // stay visible, or pressing Enter would turn an http server into an https one.
      defHost = u->scheme == "https" ? u->host : u->scheme + "://" + u->host;
      defOrg = orgOfPath(u->path);
    }
  }
  ZARN_TRY(host, prompt(in, out, "Hulo server host (optional, e.g. zarn.example.com)", defHost));
  // Cleared before the answers are looked at, so an empty host or an empty organization leaves the
  // profile without a server.
  a.serverURL.clear();
  if (!host.empty()) {
    std::string base, carried;
    // Three kinds of answer are accepted: a bare host, which gets https; a full URL, whose path
    // may also name the organization; and text with a scheme that doesn't parse, which is passed
    // on as typed apart from trailing slashes.
    if (host.find("://") == std::string::npos) {
      base = "https://" + trimSlashes(host);
    } else if (auto u = api::ParseURL(host); u && !u->host.empty()) {
      base = u->scheme + "://" + u->host;
      carried = orgOfPath(u->path);
    } else {
      base = trimSlashes(host);
    }
    // An organization in a newly typed URL beats the old default. With "acme" as the default, a
    // pasted URL ending in /organizations/ops makes "ops" the next default; a new host without a
    // path still offers "acme".
    if (host != defHost && !carried.empty()) defOrg = carried;
    ZARN_TRY(org, prompt(in, out, "Hulo server organization", defOrg));
    if (!org.empty()) a.serverURL = api::FormatServerURL(base, org);
  }
  ZARN_TRY(ssl, prompt(in, out, "SSL verify mode", a.sslVerifyMode.empty() ? ":verify_peer" : a.sslVerifyMode));
  a.sslVerifyMode = ssl;
  return a;
}

// writeAnswers stores the profile (into a new file of its own when replacing) and says so.
Status writeAnswers(io::Writer& out, const configureAnswers& a) {
  // Flag values arrive here unexpanded, and so does the key path from the prompts, so both paths
  // are expanded before anything is stored.
  ZARN_TRY(path, config::ExpandHome(a.credentialsPath));
  ZARN_TRY(keyPath, config::ExpandHome(a.keyPath));
  // Copies field by field instead of assigning the whole profile, so settings it doesn't name,
  // such as TrustedCertsDir, keep the value p came with. NewProfile runs first, so answers it
  // rejects leave p untouched.
  auto apply = [&](config::Profile& p) -> Status {
    ZARN_TRY(built, config::NewProfile(a.serverURL, a.clientName, keyPath, a.sslVerifyMode, a.site));
    p.ServerURL = built.ServerURL;
    p.Org = built.Org;
    p.RawServerURL = built.RawServerURL;
    p.VendrySite = built.VendrySite;
    p.ClientName = built.ClientName;
    p.KeyPath = built.KeyPath;
    p.SSLVerifyMode = built.SSLVerifyMode;
    return {};
  };
  if (a.replace) {
    // The new file is complete before it takes the old one's place: a failed write keeps
    // every old profile.
    config::Profile p;
    // Runs before the file is touched, so rejected answers end here with the old file still in
    // place.
    ZARN_CHECK(apply(p));
    if (auto st = config::ReplaceWithProfile(path, a.profileName, p); !st) {
      return Failf("zarn: replace old credentials: {}", st.error());
    }
  } else {
    ZARN_CHECK(config::UpdateProfile(path, a.profileName, apply));
  }
  return out.Write(fmt::format("\nWrote credentials profile {} to {}\n\nZarn CLI is now configured and you're ready to go!\n",
                               Quote(a.profileName), path));
}

// ---- first run ----

Status realRunFirstRunConfigure(Command& cmd, const std::string& path) {
  configureAnswers defaults;
  defaults.credentialsPath = path;
  defaults.profileName = "default";
  defaults.site = publicSite();
  // getenv returns null when USER isn't set, and assigning a null pointer to a std::string is
  // undefined.
  if (const char* user = std::getenv("USER")) defaults.clientName = user;
  ZARN_TRY(a, promptConfigure(cmd.In(), cmd.Out(), defaults));
  if (a.keyPath.empty()) a.keyPath = keyDefault(a.clientName);
  return writeAnswers(cmd.Out(), a);
}

// Offers to convert the older config and maps the result to an outcome: success sets configured, a
// refusal sets the second field, and a failed read or migration carries its error. A refusal ends
// first-run setup; the caller does not go on to the prompts.
FirstRunOutcome migrationPrompt(Command& cmd, const std::string& legacy, const std::string& target) {
  io::Writer& w = cmd.Err();
  (void)w.Write(fmt::format("We found an existing Hulo config at {}. Want us to migrate it to {} for you? [Y/n] ",
                            legacy, target));
  auto yes = confirmFirstRun(cmd.In(), w);
  if (!yes) return {false, false, yes.error()};
  if (!*yes) return {false, true, Error()};
  auto n = cli::setup::MigrateHulo(legacy, target);
  if (!n) return {false, false, n.error()};
  (void)w.Write(fmt::format("Done! Wrote {} profile(s) to {}.\n\n", *n, target));
  return {true, false, Error()};
}

// ---- validate ----

struct checkResult {
  std::string Name;
  bool Passed = false;
  // Goes together with Passed being true: a warning is shown but doesn't make the profile invalid.
  // In JSON it is left out when false.
  bool Warn = false;
  std::string Detail;
  ZARN_JSON_FIELDS(F("name", &checkResult::Name), F("passed", &checkResult::Passed),
                   F("warn", &checkResult::Warn, platform::json::kOmitEmpty),
                   F("detail", &checkResult::Detail, platform::json::kOmitEmpty))
};

struct profileResult {
  std::string Name;
  // True when none of the checks that ran for this profile failed.
  bool Valid = false;
  std::vector<checkResult> Checks;
  ZARN_JSON_FIELDS(F("name", &profileResult::Name), F("valid", &profileResult::Valid),
                   F("checks", &profileResult::Checks))
};

struct configValidationResult {
  std::string Path;
  bool Valid = false;
  std::vector<checkResult> TopLevel;
  // Stays empty when the file can't be loaded or defines no profiles; JSON then omits the key.
  std::vector<profileResult> Profiles;
  ZARN_JSON_FIELDS(F("path", &configValidationResult::Path), F("valid", &configValidationResult::Valid),
                   F("top_level_checks", &configValidationResult::TopLevel),
                   F("profiles", &configValidationResult::Profiles, platform::json::kOmitEmpty))
};

struct checkOutcome {
  // What a single check returns. runConfigChecks adds the check's name to make the checkResult
  // that is reported.
  bool passed = false;
  bool warn = false;
  std::string detail;
};

checkOutcome pass(std::string detail = "") { return {true, false, std::move(detail)}; }
checkOutcome fail(std::string detail) { return {false, false, std::move(detail)}; }
// Sets passed as well, so a caller that looks only at passed treats a warning as success.
checkOutcome warn(std::string detail) { return {true, true, std::move(detail)}; }

struct configCheck {
  std::string name;
  std::function<bool(const config::Profile&)> applies;  // empty: always
  std::function<checkOutcome(const config::Profile&, const api::Context&)> run;
  // True gives the check a fresh context limited by kNetworkTimeout; the others get the plain
  // background context.
  bool network = false;
};

// The limit applies to each check, not to the whole run. Three profiles with two network checks
// each may use up to 6 x 10 = 60 seconds of context time.
constexpr auto kNetworkTimeout = std::chrono::seconds(10);

std::string plural(size_t n, const char* one, const char* many) { return fmt::format("{} {}", n, n == 1 ? one : many); }

// Distinguishes three results: a directory that can't be resolved or loaded fails, skipped files
// give a warning that names them, and only a load with nothing skipped passes.
checkOutcome checkTrustedCerts(const config::Profile& p) {
  auto dir = p.ResolveTrustedCertsDir();
  if (!dir) return fail(dir.error().message());
  auto certs = cli::client::LoadTrustedCerts(dir->Dir);
  if (!certs) return fail(certs.error().message());
  // Comes before the success message, so one unreadable file is reported even when other
  // certificates were loaded.
  if (!certs->Skipped.empty()) {
    std::string names;
    for (const auto& s : certs->Skipped) names += (names.empty() ? "" : ", ") + s;
    return warn(fmt::format("we skipped {} in {} because {} no certificate we could read: {}",
                            plural(certs->Skipped.size(), "file", "files"), dir->Dir,
                            certs->Skipped.size() == 1 ? "it holds" : "they hold", names));
  }
  return pass(fmt::format("trusting {} from {}", plural(certs->Loaded.size(), "certificate file", "certificate files"),
                          dir->Dir));
}

// hostOnly strips the port and the brackets of an IPv6 literal from a URL's host part.
std::string hostOnly(const std::string& hostport) {
  // For "[::1]:8443" the closing bracket is at index 4, and substr(1, 3) gives "::1". Brackets
  // need their own branch because the address itself contains colons. Without a closing bracket
  // the text is returned unchanged.
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    return close == std::string::npos ? hostport : hostport.substr(1, close - 1);
  }
  // "localhost:8443" becomes "localhost"; a host without a port is returned as it is.
  auto colon = hostport.rfind(':');
  return colon == std::string::npos ? hostport : hostport.substr(0, colon);
}

// Looks the host name up first, so a name that doesn't resolve gets its own message, then makes a
// real request with the profile's client. Listing clients only serves as a probe; the list itself
// is ignored.
checkOutcome checkServerReachable(const config::Profile& p, const api::Context& ctx) {
  // A URL that doesn't parse, or that has another scheme, skips the lookup and leaves the verdict
  // to the client below.
  if (auto u = api::ParseURL(p.ServerURL); u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty()) {
    std::string host = hostOnly(u->host);
    if (auto looked = platform::net::LookupHost(host); !looked) {
      return fail(fmt::format("cannot resolve host {}: {}", Quote(host), looked.error().message()));
    }
  }
  auto client = cli::client::New(p);
  if (!client) return fail(client.error().message());
  auto listed = (*client)->Clients.List(ctx);
  if (listed.ok()) return pass();
  // A refusal for lack of permission still shows that the server was reached and answered this
  // client, so it counts as a pass with a note.
  if (Is(listed.err, api::ErrForbidden)) {
    return pass(fmt::format("the server accepted {}; it isn't allowed to list clients, which is fine for this check",
                            p.ClientName));
  }
  return fail(cli::client::Explain(listed.err).message());
}

// Uses an anonymous client, so this tests the site alone and neither the client name nor the key
// affects the result.
checkOutcome checkSiteReachable(const config::Profile& p, const api::Context& ctx) {
  auto site = cli::vendry::NewAnonymous(p.VendrySite);
  if (!site) return fail(site.error().message());
  auto health = site->Site->Health.Status(ctx);
  if (!health) return fail(health.error().message());
  return pass();
}

const std::vector<configCheck>& checkTable() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The order of entries is the order of the report, with the network checks last.
  static const std::vector<configCheck> table = {
      {"Client name is configured", {},
       [](const config::Profile& p, const api::Context&) {
         return p.ClientName.empty() ? fail("client_name is required") : pass();
       }},
      {"Client key is configured", {},
       [](const config::Profile& p, const api::Context&) {
         return p.KeyPath.empty() ? fail("client_key is required") : pass();
       }},
      {"An endpoint is configured", {},
       [](const config::Profile& p, const api::Context&) {
         // One endpoint of either kind is enough. The raw URL is tested, so a server URL that is
         // present but malformed passes here and fails in the next check instead.
         return p.RawServerURL.empty() && p.VendrySite.empty()
                    ? fail("configure zarn_server_url, hulo_server_url, or vendry_site")
                    : pass();
       }},
      {"Server URL is valid", [](const config::Profile& p) { return !p.RawServerURL.empty(); },
       [](const config::Profile& p, const api::Context&) {
         auto parsed = api::ParseServerURL(p.RawServerURL);
         return parsed ? pass() : fail(parsed.error().message());
       }},
      {"Vendry site URL is valid", {},
       [](const config::Profile& p, const api::Context&) {
         // An empty site is no error, because the default applies. The reachability check further
         // down skips such a profile, so the default site is not contacted.
         if (p.VendrySite.empty()) return pass(fmt::format("using the default {}", publicSite()));
         auto ok = config::ValidateSiteURL(p.VendrySite);
         return ok ? pass() : fail(ok.error().message());
       }},
      {"ssl_verify_mode is valid", [](const config::Profile& p) { return !p.SSLVerifyMode.empty(); },
       [](const config::Profile& p, const api::Context&) {
         if (p.SSLVerifyMode == ":verify_peer") return pass();
         if (p.SSLVerifyMode == ":verify_none") return warn("Insecure :verify_none mode configured");
         return fail("ssl_verify_mode must be :verify_peer or :verify_none");
       }},
      {"Trusted certificates load",
       [](const config::Profile& p) {
         // An explicit setting brings the check in even if the directory can't be resolved, so
         // that the error gets reported. Without one, the check runs only when a directory is
         // found anyway.
         if (!p.TrustedCertsDir.empty()) return true;
         auto dir = p.ResolveTrustedCertsDir();
         return dir && !dir->Dir.empty();
       },
       [](const config::Profile& p, const api::Context&) { return checkTrustedCerts(p); }},
      {"Client key file is readable", [](const config::Profile& p) { return !p.KeyPath.empty(); },
       [](const config::Profile& p, const api::Context&) {
         // The profile may hold a path relative to the home directory, so it is expanded before
         // the key is loaded.
         auto path = config::ExpandHome(p.KeyPath);
         if (!path) return fail(path.error().message());
         auto key = cli::client::LoadKeyFile(*path);
         return key ? pass() : fail(key.error().message());
       }},
      {"Server is reachable", [](const config::Profile& p) { return !p.ServerURL.empty() && !p.Org.empty(); },
       checkServerReachable, true},
      {"Vendry is reachable", [](const config::Profile& p) { return !p.VendrySite.empty(); }, checkSiteReachable,
       true},
  };
  return table;
}

// Expects a config that has already loaded, which is why the first row is a fixed pass;
// configValidateRunE adds the failing form of that row itself.
void runConfigChecks(const config::Config& cfg, configValidationResult& result) {
  result.TopLevel.push_back({"Credentials file is valid TOML", true, false, ""});
  // This failing row is what makes an empty file invalid: std::all_of over an empty profile list
  // below returns true.
  if (cfg.Profiles.empty()) {
    result.TopLevel.push_back({"At least one profile is defined", false, false, "the credentials file defines no profiles"});
  } else {
    result.TopLevel.push_back({"At least one profile is defined", true, false, ""});
  }
  const api::Context parent = api::Context::Background();
  for (const auto& [name, profile] : cfg.Profiles) {
    // Starts valid, and a failed check clears it. The loop doesn't stop at a failure, so one run
    // shows the user each problem found.
    profileResult pr{name, true, {}};
    for (const auto& check : checkTable()) {
      // An empty applies function converts to false, which means the check runs for any profile. A
      // check that doesn't apply leaves no row, not even a pass.
      if (check.applies && !check.applies(profile)) continue;
      checkOutcome o;
      if (check.network) {
        // Made anew inside the loop, so a slow check can't use up the time of the next one. It is
        // cancelled as soon as the check returns.
        auto [ctx, cancel] = api::WithTimeout(parent, kNetworkTimeout);
        o = check.run(profile, ctx);
        cancel();
      } else {
        o = check.run(profile, parent);
      }
      if (!o.passed) pr.Valid = false;
      pr.Checks.push_back({check.name, o.passed, o.warn, o.detail});
    }
    result.Profiles.push_back(std::move(pr));
  }
  result.Valid = std::all_of(result.TopLevel.begin(), result.TopLevel.end(), [](const auto& c) { return c.Passed; }) &&
                 std::all_of(result.Profiles.begin(), result.Profiles.end(), [](const auto& p) { return p.Valid; });
}

std::string renderConfigChecks(const configValidationResult& r, bool color) {
  // Adds the reset code after the text so a color can't run on into what follows. Without color
  // the text comes back unchanged.
  auto paint = [&](const char* sgr, const std::string& text) {
    return color ? std::string(sgr) + text + "\33[0m" : text;
  };
  auto line = [&](const std::string& indent, const checkResult& c) {
    std::string mark;
    std::string detail = c.Detail;
    if (!c.Passed) {
      mark = paint("\33[1;31m", "\u2717");
    } else if (c.Warn) {
      mark = paint("\33[1;38;5;214m", "\u2713");
      // An empty detail is not painted, as it would turn into bare escape codes.
      if (!detail.empty()) detail = paint("\33[38;5;214m", detail);
    } else {
      mark = paint("\33[1;32m", "\u2713");
    }
    std::string out = indent + mark + " " + c.Name;
    if (!c.Detail.empty()) out += ": " + detail;
    return out + "\n";
  };
  std::string out = r.Valid ? fmt::format("Config {} is valid\n", r.Path)
                            : paint("\33[1;31m", fmt::format("Config {} is invalid!", r.Path)) + "\n";
  for (const auto& c : r.TopLevel) out += line("", c);
  for (const auto& p : r.Profiles) {
    out += fmt::format("\n{} profile {}\n", p.Name,
                       p.Valid ? paint("\33[1;32m", "[VALID]") : paint("\33[1;31m", "[INVALID]"));
    for (const auto& c : p.Checks) out += line("  ", c);
  }
  return out;
}

// The path comes from the argument, then --config, then the default. A file that fails to load is
// still reported in the chosen format; an unknown --profile returns an error without a report.
Status configValidateRunE(Command& cmd, const std::vector<std::string>& args) {
  std::string path = !args.empty() ? args[0] : cmd.GetString("config");
  if (path.empty()) {
    ZARN_TRY(def, config::DefaultPath());
    path = def;
  }
  ZARN_TRY(expanded, config::ExpandHome(path));
  path = expanded;
  // Resolved before the checks, so a bad format is refused without waiting for the network.
  ZARN_TRY(format, resolveFormat(cmd));

  configValidationResult result;
  result.Path = path;
  auto cfg = config::Load(path);
  if (!cfg) {
    result.TopLevel.push_back({"Credentials file is valid TOML", false, false, cfg.error().message()});
  } else {
    std::string only = cmd.GetString("profile");
    if (!only.empty()) {
      auto it = cfg->Profiles.find(only);
      if (it == cfg->Profiles.end()) {
        return Failf("there's no profile {} in {}. Run `{} config validate` without --profile to check every "
                     "profile it has",
                     Quote(only), path, cli::progname::Get());
      }
      // Copied before clear(), which destroys the element that the iterator points to.
      config::Profile kept = it->second;
      cfg->Profiles.clear();
      cfg->Profiles.emplace(only, std::move(kept));
    }
    // Silenced only while the checks run. There is no return between this call and restore(), and
    // an early one added here would leave the warning off.
    auto restore = cli::client::SilenceTLSWarning();
    runConfigChecks(*cfg, result);
    restore();
  }

  if (format == cli::printer::Format::JSON) {
    ZARN_CHECK(cmd.Out().Write(platform::json::MarshalIndent(platform::json::ToJSON(result)) + "\n"));
  } else {
    ZARN_CHECK(cmd.Out().Write(renderConfigChecks(result, useColor(cmd.Out()))));
  }
  // The report is already printed by now. The error makes the command fail and carries
  // errAlreadyReported as its mark.
  if (!result.Valid) return Fail(Errorf("config validation failed: {}", errAlreadyReported));
  return {};
}

// ---- create ----

Status configCreateRunE(Command& cmd, const std::vector<std::string>&) {
  // Three names for one setting. The first non-empty one is taken, and further ones are accepted
  // only if the text is identical; even an extra trailing slash counts as a different server.
  static const char* const kServerFlags[] = {"server-url", "hulo-server-url", "zarn-server-url"};
  std::string serverURL, serverFlag;
  for (const char* f : kServerFlags) {
    std::string v = cmd.GetString(f);
    if (v.empty()) continue;
    if (serverURL.empty()) {
      serverURL = v;
      serverFlag = f;
    } else if (v != serverURL) {
      return Failf("--{} and --{} name different servers ({} and {}). They set the same thing, so pass just one",
                   serverFlag, f, serverURL, v);
    }
  }
  std::string path = cmd.GetString("config");
  if (path.empty()) {
    ZARN_TRY(def, config::DefaultPath());
    path = def;
  }
  const std::string explicitName = explicitProfile(cmd);

  configureAnswers a;
  a.credentialsPath = path;
  a.site = cmd.GetString("vendry-site");
  a.clientName = cmd.GetString("client-name");
  a.keyPath = cmd.GetString("client-key");
  a.serverURL = serverURL;
  a.sslVerifyMode = cmd.GetString("ssl-verify-mode");

  // Goes by whether a flag was given, not by its value, so an empty --vendry-site also turns the
  // prompts off. --config and --profile aren't in the list: given alone, they only set defaults
  // for the dialogue.
  bool flagDriven = false;
  for (const char* f : {"server-url", "hulo-server-url", "zarn-server-url", "vendry-site", "client-name",
                        "client-key", "ssl-verify-mode"}) {
    if (cmd.Changed(f)) flagDriven = true;
  }
  if (flagDriven) {
    // With neither a server nor a site given, the profile still needs an endpoint, so the public
    // site is filled in.
    if (a.serverURL.empty() && a.site.empty()) a.site = publicSite();
    a.profileName = explicitName.empty() ? "default" : explicitName;
  } else {
    configureAnswers defaults = a;
    defaults.profileName = explicitName.empty() ? "default" : explicitName;
    defaults.site = publicSite();
    const char* user = std::getenv("USER");
    defaults.clientName = user ? user : "";
    ZARN_TRY(answers, promptConfigure(cmd.In(), cmd.Out(), defaults));
    a = std::move(answers);
    // A name that differs from the offered default was typed on purpose, so it is marked as chosen
    // and the "vendry" rule below leaves it alone.
    if (a.profileName != defaults.profileName) a.profileChosen = true;
  }

  const bool validServer = !a.serverURL.empty() && api::ParseServerURL(a.serverURL).has_value();
  // The public site's own address is let through without an organization; any other server URL
  // must name one.
  if (!a.serverURL.empty() && !validServer && !isPublicSite(a.serverURL)) {
    return Failf("the server URL {} doesn't include /organizations/<org>. Add your organization (for example "
                 "{}/organizations/acme), or pass a Vendry with --vendry-site instead",
                 a.serverURL, trimSlashes(a.serverURL));
  }
  // Renames only a profile whose name nobody picked and which has no valid server. With just
  // --client-name and --client-key, the site becomes the public one and the profile is stored as
  // "vendry"; adding a valid --server-url keeps it as "default".
  if (explicitName.empty() && !a.profileChosen && !a.replace && !validServer &&
      (isPublicSite(a.serverURL) || isPublicSite(a.site))) {
    a.profileName = "vendry";
  }
  // Checked after both ways of collecting answers, so a blank reply at a prompt is caught too,
  // before anything is written.
  if (a.clientName.empty()) return Fail(New("zarn: --client-name is required"));
  if (a.keyPath.empty()) return Fail(New("zarn: --client-key is required"));
  return writeAnswers(cmd.Out(), a);
}

}  // namespace

FirstRunOutcome offerFirstRun(Command& cmd, const std::string& path) {
  // Without a terminal on standard input nothing is asked, so a script doesn't block on the
  // question. The blank outcome is neither configured nor an error.
  if (cmd.In().Fd() < 0 || !platform::term::IsTerminal(cmd.In().Fd())) return {};
  auto home = fsutil::HomeDir();
  if (!home) return {};
  io::Writer& w = cmd.Err();
  (void)writeWelcomeBanner(w);
  (void)w.Write("\nIt looks like this is your first time using Zarn.\nWould you like to run the interactive setup? (Y/n) ");
  auto yes = confirmFirstRun(cmd.In(), w);
  if (!yes) return {false, false, yes.error()};
  if (!*yes) return {false, true, Error()};

  const std::string legacy = fsutil::TextOf(fsutil::PathOf(*home) / ".hulo" / "credentials");
  if (fsutil::Stat(legacy)) {
    // Only a usable older config leads to the migration offer. An unusable one is explained to the
    // user, and setup goes on with the normal prompts.
    if (auto usable = cli::setup::CheckHulo(legacy); usable) return migrationPrompt(cmd, legacy, path);
    else {
      (void)w.Write(fmt::format(
          "We found a Hulo config at {}, but we can't migrate it: {}. Let's set up a new profile instead.\n", legacy,
          usable.error().message()));
    }
  }
  if (auto st = realRunFirstRunConfigure(cmd, path); !st) return {false, false, st.error()};
  (void)cmd.Out().Write("\n");
  return {true, false, Error()};
}

// Returns an empty error only when setup finished. A refusal, a missing terminal and a missing
// home directory all end in the same hint to run config create.
Error maybeFirstRun(Command& cmd, const std::string& path) {
  FirstRunOutcome o = offerFirstRun(cmd, path);
  if (o.err) return o.err;
  if (o.configured) return Error();
  return Errorf("no credentials yet at {} \u2014 run `{} config create` to set one up", path, cli::progname::Get());
}

std::unique_ptr<Command> newConfigCmd() {
  auto group = std::make_unique<Command>("config", "Manage local Zarn configuration");

  auto create = std::make_unique<Command>("create", "Create or update a local credentials profile");
  create->example = "Create or update the default credentials profile interactively.\nzarn config create";
  create->args = platform::command::NoArgs();
  create->run = configCreateRunE;
  auto& f = create->Flags();
  // The flags default to empty strings, which configCreateRunE reads as not given. The three
  // server flags share one help text because they set the same value.
  f.String("server-url", 0, "", "Zarn Server URL including /organizations/<org>");
  f.String("hulo-server-url", 0, "", "Zarn Server URL including /organizations/<org>");
  f.String("zarn-server-url", 0, "", "Zarn Server URL including /organizations/<org>");
  f.String("vendry-site", 0, "", "Hulo Vendry URL for cookbook uploads");
  f.String("client-name", 0, "", "client name used to sign API requests");
  f.String("client-key", 0, "", "path to the PEM private key for the client");
  f.String("ssl-verify-mode", 0, "", "optional SSL verify mode such as :verify_peer or :verify_none");
  group->AddCommand(std::move(create));

  auto validate = std::make_unique<Command>("validate [path]",
                                            "Validate local Zarn TOML configuration and endpoint reachability");
  validate->example =
      "Run the pre-flight checks for every profile in your credentials file.\nzarn config validate\n\nCheck just "
      "one profile.\nzarn config validate --profile staging";
  // The single optional argument is the file to check, and it takes precedence over --config.
  validate->args = platform::command::MaximumNArgs(1);
  validate->run = configValidateRunE;
  group->AddCommand(std::move(validate));
  return group;
}

}  // namespace zarn::cmd
