// The one-time download of the release archive.
#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/term/term.h"
#include "cli/policyfile/rubyeval/release.h"

namespace zarn::cli::policyfile::rubyeval {

namespace {

// Caps the whole transfer, from connecting through redirects to the last byte, so a slow but
// steady download also fails once 300 seconds have passed.
constexpr long kDownloadTimeoutSeconds = 300;

// State the curl callbacks share, reached through their user pointer. It borrows ctx, so both must
// outlive curl_easy_perform.
struct Transfer {
  const api::Context* ctx = nullptr;
  std::string body;
  std::string statusLine;  // of the last response (after redirects)
  bool progress = false;
  std::chrono::steady_clock::time_point lastShown{};
  bool shown = false;
};

// Curl takes a return other than the full byte count as a write error and ends the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * n);
  return size * n;
}

// Curl hands over one header line per call, for each response of a redirect chain, so a later
// status line replaces an earlier one. "HTTP/1.1 404 Not Found" is stored as "404 Not Found", the
// form the error message uses.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    auto sp = line.find(' ');
    static_cast<Transfer*>(user)->statusLine = sp == std::string::npos ? line : line.substr(sp + 1);
  }
  return size * n;
}

std::string megabytes(curl_off_t n) { return fmt::format("{:.1f} MB", static_cast<double>(n) / 1e6); }

// Curl calls this even while no data arrives, which lets a cancelled context stop a stalled
// download. A nonzero return makes curl_easy_perform fail with CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Done()) return 1;  // abort: the caller gave up
  if (!t->progress || now == 0) return 0;
  auto at = std::chrono::steady_clock::now();
  bool done = total > 0 && now >= total;
  // The first line, and the last when the total is known, are shown at once; updates between them
  // are at least 200 ms apart.
  if (!done && t->shown && at - t->lastShown < std::chrono::milliseconds(200)) return 0;
  t->lastShown = at;
  t->shown = true;
  std::string line = total > 0 ? fmt::format("\rDownloading ruby.wasm {}: {} of {}", kReleaseVersion, megabytes(now),
                                             megabytes(total))
                               : fmt::format("\rDownloading ruby.wasm {}: {}", kReleaseVersion, megabytes(now));
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return 0;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<std::string> HTTPDownload(const api::Context& ctx, const std::string& url) {
  globalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Failf("{}: curl: cannot start a transfer", errRuntimeUnavailable);
  Transfer t;
  t.ctx = &ctx;
  t.progress = platform::term::IsTerminal(2);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kDownloadTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // Curl skips the progress callback by default. It must be on even without a terminal, since
  // cancellation depends on it.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  if (t.shown) std::fputs("\n", stderr);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) {
      return Failf("{}: GET {}: {}", errRuntimeUnavailable, url, ctx.Err().message());
    }
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Failf("{}: GET {}: {}", errRuntimeUnavailable, url, why);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error still counts as a completed transfer for curl, so the status is checked
  // separately and an error page is not returned as the archive.
  if (status != 200) {
    std::string line = t.statusLine.empty() ? std::to_string(status) : t.statusLine;
    return Failf("{}: GET {}: {}", errRuntimeUnavailable, url, line);
  }
  return std::move(t.body);
}

}  // namespace zarn::cli::policyfile::rubyeval
