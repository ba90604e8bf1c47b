/*
 * Builds API clients from a profile and turns low-level connection errors into advice a user can
 * act on. New checks the profile, loads the key, adds the certificates of the trusted directory to
 * the system's and creates the client, warning when the connection is not protected. Explain works
 * apart from that, on an error a request returned later, and keeps the original error as the
 * cause. The one piece of shared state is the destination of the warnings, which SilenceTLSWarning
 * swaps and every warning looks up anew.
 */
#include "cli/client/client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <vector>

#include "platform/errors/text.h"
#include "platform/fsutil/fsutil.h"
#include "platform/io/io.h"
#include "zarn-api/key.h"
#include "zarn-api/neterr.h"
#include "zarn-api/url.h"

namespace zarn::cli::client {

namespace fsutil = platform::fsutil;
using platform::errors::As;
using platform::errors::ErrorBase;
using platform::errors::Errorf;
using platform::errors::Make;

namespace {

class discardWriter final : public platform::io::Writer {
 public:
  Status Write(std::string_view) override { return {}; }
};

// The TLS warning's destination; null means standard error. Read from background tasks,
// changed only by a command that runs alone.
std::atomic<platform::io::Writer*> warningWriter{nullptr};

platform::io::Writer& warnings() {
  // Loaded once, so the null test and the use see the same pointer even if another thread swaps it
  // in between.
  platform::io::Writer* w = warningWriter.load();
  return w ? *w : platform::io::Stderr();
}

// Shows the friendly text but unwraps to the original error, so callers can still search the chain
// for its type.
class explainedError final : public ErrorBase {
 public:
  explainedError(std::string msg, Error err) : msg_(std::move(msg)), err_(std::move(err)) {}
  std::string Message() const override { return msg_; }
  Error Unwrap() const override { return err_; }

 private:
  std::string msg_;
  Error err_;
};

// Only the part after the last dot counts, in any case: "CA.PEM" and "root.ca.crt" match,
// "ca.crt.bak" does not.
bool hasCertExtension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".crt" || ext == ".pem";
}

Error unreadableDir(const std::string& dir, const Error& cause) {
  return Errorf(
      "we couldn't read the trusted_certs_dir {}: {}. Check the directory's permissions, since zarn reads it to "
      "decide which servers to trust.",
      dir, cause);
}

// loopbackHost reports whether a URL's host (with an optional port) is this machine:
// localhost, 127.0.0.0/8 or ::1.
bool loopbackHost(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  // Brackets mark an IPv6 address, and what follows them is ignored: "[::1]:8080" leaves "::1".
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    std::string v6 = host.substr(1, close - 1);
    // ::1 in any spelling: every group zero but the last, which is 1
    std::vector<std::string> groups;
    // Leading zeros are stripped, so a zero group becomes empty, just like the gap "::" leaves.
    // "::1" splits into "", "" and "1"; "0:0:0:0:0:0:0:1" gives seven empty groups and "1".
    for (size_t from = 0; from <= v6.size();) {
      size_t colon = std::min(v6.find(':', from), v6.size());
      std::string g = v6.substr(from, colon - from);
      size_t nz = g.find_first_not_of('0');
      groups.push_back(nz == std::string::npos ? "" : g.substr(nz));
      from = colon + 1;
    }
    if (groups.size() != 8 && v6.find("::") == std::string::npos) return false;
    if (groups.back() != "1") return false;
    return std::all_of(groups.begin(), groups.end() - 1, [](const std::string& g) { return g.empty(); });
  }
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  if (host == "localhost" || host == "localhost.") return true;
  // dotted IPv4 with 127 first
  int parts = 0;
  size_t from = 0;
  std::string first;
  while (from <= host.size()) {
    size_t dot = std::min(host.find('.', from), host.size());
    std::string part = host.substr(from, dot - from);
    // The length and digit tests come before stoi, which would throw on an empty or non-numeric
    // part. Names such as "127.example.com" are turned away here.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(part) > 255)
      return false;
    if (parts++ == 0) first = part;
    from = dot + 1;
  }
  // All four parts are required, so the short form "127.1" does not count as loopback.
  return parts == 4 && std::stoi(first) == 127;
}

}  // namespace

// Silences everything sent through warnings(), the plain http warning included, until the returned
// function is called. That function puts back the writer found here, so nested calls have to be
// undone in reverse order. The discarding writer is static because the pointer to it outlives this
// call.
std::function<void()> SilenceTLSWarning() {
  static discardWriter discard;
  platform::io::Writer* previous = warningWriter.exchange(&discard);
  return [previous] { warningWriter.store(previous); };
}

Result<api::PrivateKey> LoadKeyFile(const std::string& path) {
  auto pem = fsutil::ReadFile(path);
  if (!pem) return Failf("zarn: read key file: {}", pem.error());
  return api::ParseKey(*pem);
}

// A directory that is missing, unreadable or really a file is an error, while a single bad file
// inside it only lands in Skipped.
Result<TrustedCerts> LoadTrustedCerts(const std::string& dir) {
  auto info = fsutil::Stat(dir);
  if (!info) {
    if (platform::errors::Is(info.error(), fsutil::ErrNotExist)) {
      return Failf(
          "we couldn't find the trusted_certs_dir {} set in your profile. Create it and put your CA certificates "
          "(*.crt or *.pem) in it, or remove trusted_certs_dir to trust only the system certificates.",
          dir);
    }
    return Fail(unreadableDir(dir, info.error()));
  }
  if (!info->isDir) {
    return Failf(
        "trusted_certs_dir {} is a file, not a directory. Point it at the directory that holds your CA certificates "
        "(*.crt or *.pem).",
        dir);
  }
  auto entries = fsutil::ReadDir(dir);
  if (!entries) return Fail(unreadableDir(dir, entries.error()));

  TrustedCerts tc;
  tc.Dir = dir;
  auto system = api::CertPool::SystemCertPool();
  // If the system's certificates can't be loaded, the pool starts empty and holds only what the
  // directory provides.
  tc.Pool = system ? *system : api::CertPool();
  for (const auto& entry : *entries) {
    if (entry.isDir || !hasCertExtension(entry.name)) continue;
    auto pem = fsutil::ReadFile(dir + "/" + entry.name);
    // One usable certificate is enough for a file to count as loaded.
    if (pem && tc.Pool.AppendCertsFromPEM(*pem) > 0) {
      tc.Loaded.push_back(entry.name);
    } else {
      tc.Skipped.push_back(entry.name);
    }
  }
  // Sorted so that the lists do not depend on the order in which the directory was read.
  std::sort(tc.Loaded.begin(), tc.Loaded.end());
  std::sort(tc.Skipped.begin(), tc.Skipped.end());
  return tc;
}

// An empty optional means no directory is configured, which differs from a configured one where
// Loaded is empty.
Result<std::optional<TrustedCerts>> TrustedCertsFor(const config::Profile& profile) {
  ZARN_TRY(dir, profile.ResolveTrustedCertsDir());
  if (dir.Dir.empty()) return std::optional<TrustedCerts>();
  ZARN_TRY(tc, LoadTrustedCerts(dir.Dir));
  return std::optional<TrustedCerts>(std::move(tc));
}

Result<std::shared_ptr<api::Client>> New(const config::Profile& profile) {
  ZARN_CHECK(profile.Validate());
  auto keyPath = config::ExpandHome(profile.KeyPath);
  if (!keyPath) return Failf("client: {}", keyPath.error());
  auto key = LoadKeyFile(*keyPath);
  if (!key) return Failf("client: {}", key.error());

  std::vector<api::Option> opts;
  ZARN_TRY(trusted, TrustedCertsFor(profile));
  // A directory that gave no certificate leaves the system roots alone.
  if (trusted && !trusted->Loaded.empty()) opts.push_back(api::WithRootCAs(trusted->Pool));
  // The warning goes out before the client is created, and a failure to write it is ignored so
  // that it can't stop the command.
  if (profile.SSLVerifyMode == ":verify_none") {
    opts.push_back(api::WithSkipTLSVerify(true));
    (void)warnings().Write(fmt::format(
        "Warning: TLS certificate verification is disabled (ssl_verify_mode = :verify_none); the connection to {} "
        "is not authenticated and is vulnerable to interception.\n",
        profile.ServerURL));
  }
  auto c = api::NewClient(profile.ServerURL, profile.Org, profile.ClientName, std::move(*key), opts);
  if (!c) return Failf("client: {}", c.error());
  // Without TLS anyone on the way sees and can replay what we sign; loopback stays quiet.
  if (auto u = api::ParseURL(profile.ServerURL); u && u->scheme == "http" && !loopbackHost(u->host)) {
    (void)warnings().Write(fmt::format(
        "Warning: the server URL {} uses plain http; requests and replies, including private keys the server makes, "
        "travel unencrypted, and anyone who sees a signed request can replay it for up to 15 minutes. Use an https "
        "URL.\n",
        profile.ServerURL));
  }
  return *c;
}

// A null error, or one without a URLError in its chain, comes back unchanged.
Error Explain(const Error& err) {
  if (!err) return err;
  const auto* urlErr = As<api::URLError>(err);
  if (!urlErr) return err;

  // The full URL stands in when it can't be parsed or has no host.
  std::string subject = urlErr->URL;
  bool vendry = false;
  if (auto u = api::ParseURL(urlErr->URL)) {
    if (!u->host.empty()) subject = u->host;
    // Decided by the path alone: "/api/v1/x" matches, "/api/v1" does not. It picks the certificate
    // advice that leaves out trusted_certs_dir.
    vendry = u->path.rfind("/api/v1/", 0) == 0;
  }

  std::string msg;
  // Tested before the general certificate error, so the more specific advice wins if the chain
  // holds both.
  if (const auto* h = As<api::HostnameError>(err)) {
    msg = fmt::format(
        "we couldn't verify the TLS certificate of {}: {}. Check that the server URL in your profile uses the name "
        "the certificate was issued for",
        subject, h->Message());
  } else if (const auto* v = As<api::CertificateVerificationError>(err)) {
    if (vendry) {
      msg = fmt::format(
          "we couldn't verify the TLS certificate of {} ({}). A Vendry's certificate has to be signed by a CA your "
          "system trusts",
          subject, v->Message());
    } else {
      msg = fmt::format(
          "we couldn't verify the TLS certificate of {} ({}). If the server uses an internal or self-signed CA, put "
          "that CA's certificate in ~/.zarn/trusted_certs, or point trusted_certs_dir in your profile at a directory "
          "that has it",
          subject, v->Message());
    }
  } else if (const auto* d = As<api::DNSError>(err)) {
    // Names the host that was looked up rather than the subject, which may carry a port.
    msg = fmt::format("we couldn't look up {} ({}). Check the server URL in your profile", d->Name, d->Reason);
  } else if (const auto* op = As<api::OpError>(err); op && op->Op == "dial") {
    // Only a failure to connect gets this text; an OpError from another operation falls through
    // and is returned as it is.
    msg = fmt::format(
        "we couldn't connect to {} ({}). Check that the server is running and that the server URL in your profile "
        "is right",
        subject, op->Err);
  } else {
    return err;
  }
  return Make<explainedError>(std::move(msg), err);
}

}  // namespace zarn::cli::client
