/*
 * Runs HTTP exchanges over libcurl's multi interface, driving each transfer from the calling
 * thread. HTTPClient::Send builds an exchange, whose start sets the curl options and pumps the
 * transfer until the reply's head is complete; later Read calls pump again to bring in the body.
 * The curl callbacks fill the state that pump's conditions test: the head, the body buffer and the
 * error fields. Handles come from a pool shared by the client and its streams and go back there
 * when a stream is destroyed, which is how connections are reused. When a transfer ends badly,
 * failure turns curl's code, its text and the saved verify result into a typed error.
 */
#include "zarn-api/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/certstore/certstore.h"
#include "zarn-api/neterr.h"

namespace zarn::api {

using platform::errors::Make;
using platform::errors::New;

namespace {

// Names of different length never match, so the loop can index both. The casts matter because
// std::tolower is undefined for negative char values.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Narrows the range from both ends, so text made of blanks alone gives an empty string. The line
// ends that curl leaves on header lines are cut here too.
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

// ---- Header ----

void Header::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Header::Set(std::string name, std::string value) {
  // Del must run before name is moved into Add, or it would compare against a moved-from string.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return equalFold(f.first, name); }),
                fields_.end());
}

// A missing field and a field with an empty value both give ""; use Has to tell them apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalFold(f.first, name)) return f.second;
  }
  return "";
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalFold(f.first, name)) return true;
  }
  return false;
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (equalFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

// Reads in pieces of up to 64 KiB until an empty chunk marks the end. If a read fails, the error
// is returned and the text gathered so far is dropped.
Result<std::string> ReplyStream::ReadAll() {
  std::string out;
  for (;;) {
    auto chunk = Read(64 * 1024);
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) return out;
    out += *chunk;
  }
}

// ---- connections ----

namespace {

// The two handles travel as a pair because curl keeps open connections in the multi handle;
// reusing the pair reuses its connections.
struct handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// Guards curl_global_init, which must run once before other curl calls, whichever thread builds
// the first client.
std::once_flag curlInit;

// Trusted roots parsed once per client and added to each new TLS context.
struct roots {
  bool system = false;
  std::vector<X509*> certs;
  ~roots() {
    for (X509* c : certs) X509_free(c);
  }
};

// curl calls this for a new TLS context before the handshake; userdata is the pool's roots object.
// Any return other than CURLE_OK makes the transfer fail.
CURLcode sslContext(CURL*, void* sslctx, void* userdata) {
  auto* r = static_cast<roots*>(userdata);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // Without system roots, the context's store is replaced by an empty one, so that just the
  // certificates in r->certs are trusted. With them, the existing store is kept and extended.
  if (!r->system) {
    store = X509_STORE_new();
    if (!store) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_cert_store(ctx, store);  // the context owns it and frees the old one
  } else {
    platform::certstore::AddSystemRoots(store);
  }
  // The store takes its own reference to the certificate, so the roots object still frees the one
  // it holds.
  for (X509* c : r->certs) X509_STORE_add_cert(store, c);
  return CURLE_OK;
}

}  // namespace

// Idle handle pairs and the parsed roots of one client. Exchanges hold it through a shared_ptr, so
// it lives until the client and its last stream are gone. The mutex guards idle; trusted is set in
// the client's constructor and just read afterwards.
struct HTTPClient::pool {
  std::mutex mu;
  std::vector<handle> idle;
  std::shared_ptr<roots> trusted;

  // Takes the pair returned last, or makes a new one outside the lock. Creation can yield null
  // handles, which exchange::start checks for.
  handle take() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        handle h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return handle{curl_multi_init(), curl_easy_init()};
  }

  void give(handle h) {
    // The reset clears options that still point into the finished exchange, such as its callbacks'
    // data and error buffer. It leaves live connections alone. The easy handle must already be
    // detached from the multi handle.
    curl_easy_reset(h.easy);
    std::lock_guard<std::mutex> lock(mu);
    // At most 16 idle pairs are kept; a further one is destroyed, and its connections close with
    // it.
    if (idle.size() < 16) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h.easy);
    curl_multi_cleanup(h.multi);
  }

  ~pool() {
    for (auto& h : idle) {
      curl_easy_cleanup(h.easy);
      curl_multi_cleanup(h.multi);
    }
  }
};

HTTPClient::HTTPClient() : HTTPClient(Config{}) {}

HTTPClient::HTTPClient(Config cfg) : cfg_(std::move(cfg)), pool_(std::make_shared<pool>()) {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (cfg_.tls.rootCAs) {
    auto r = std::make_shared<roots>();
    r->system = cfg_.tls.rootCAs->IncludesSystemRoots();
    for (const auto& der : cfg_.tls.rootCAs->Certificates()) {
      // d2i_X509 advances the pointer it is given, so it gets a local copy. A certificate that
      // does not parse is left out of the list.
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      if (X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) r->certs.push_back(c);
    }
    pool_->trusted = std::move(r);
  } else if (platform::certstore::RootsNeedCopy()) {
    // the system's roots, where OpenSSL does not read them itself
    auto r = std::make_shared<roots>();
    r->system = true;
    pool_->trusted = std::move(r);
  }
}

namespace {

// Host and port of a URL, as the request addresses them.
struct target {
  std::string host;
  std::string port;
};

// Uses curl's own URL parser, so the names in error texts agree with what curl contacted. If the
// URL does not parse, both fields stay empty.
target targetOf(const std::string& url) {
  target t;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &s, 0) == CURLUE_OK) {
      t.host = s;
      curl_free(s);
    }
    if (curl_url_get(u, CURLUPART_PORT, &s, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      t.port = s;
      curl_free(s);
    }
  }
  curl_url_cleanup(u);
  return t;
}

// Turns a method into the operation name that URLError carries: "GET" becomes "Get".
std::string opName(std::string_view method) {
  std::string s;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    s.push_back(static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(c))
                                         : std::tolower(static_cast<unsigned char>(c))));
  }
  return s;
}

// Lets a system message follow a prefix: "Connection refused" becomes "connection refused". A
// second capital marks an abbreviation, so "TLS error" stays as it is.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// One transfer and its reply. curl holds raw pointers to this object and to its members, so it
// must not move while the transfer is attached; Send keeps it behind a unique_ptr.
class exchange final : public ReplyStream {
 public:
  exchange(std::shared_ptr<HTTPClient::pool> p, const HTTPClient::Config& cfg, Context ctx)
      : pool_(std::move(p)), ctx_(std::move(ctx)) {
    // Copy what the transfer needs: the stream may outlive the client.
    cfg_.timeout = cfg.timeout;
    cfg_.headerTimeout = cfg.headerTimeout;
    cfg_.followRedirects = cfg.followRedirects;
    cfg_.tls.insecureSkipVerify = cfg.tls.insecureSkipVerify;
    h_ = pool_->take();
    errbuf_[0] = '\0';
  }

  // Detaching comes first, since a pair in the pool must be free for the next exchange. The header
  // list is freed here and no sooner because curl does not copy it.
  ~exchange() override {
    if (h_.easy) {
      if (added_) curl_multi_remove_handle(h_.multi, h_.easy);
      curl_slist_free_all(headers_);
      pool_->give(h_);
    }
  }

  const HTTPResponse& Head() const override { return resp_; }

  // start configures the transfer and waits for the reply's head.
  Status start(HTTPRequest req) {
    if (!h_.multi || !h_.easy) return Fail(New("curl: out of memory"));
    // The request is kept as a member because curl reads the in-memory body, and onUpload the
    // reader, long after start has returned.
    req_ = std::move(req);
    CURL* e = h_.easy;
    curl_easy_setopt(e, CURLOPT_URL, req_.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &exchange::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &exchange::onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    if (cfg_.followRedirects) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    }

    // The shorter of the configured timeout and the time left in the context wins: 30000 ms with a
    // deadline 5 s away gives 5000. A configured 0 means no limit, so then the deadline alone
    // counts.
    auto timeout = cfg_.timeout;
    if (auto d = ctx_.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
      // A deadline already past is raised to 1 ms, because 0 would tell curl to wait without
      // limit.
      if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
      if (timeout.count() == 0 || left < timeout) timeout = left;
    }
    if (timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));

    const auto& tls = cfg_.tls;
    if (tls.insecureSkipVerify) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (pool_->trusted) {
      // Turns off curl's cached certificate store, which is shared between contexts, because
      // sslContext changes the store of the context it is given.
      curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &sslContext);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, pool_->trusted.get());
    }

    bool hasBody = req_.body.has_value() || req_.bodyReader != nullptr;
    if (hasBody) {
      // Any request with a body uses curl's POST machinery; for PUT and others, the method name is
      // replaced further down.
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      if (req_.body) {
        // curl keeps this pointer without copying the data. The explicit size lets the body
        // contain zero bytes.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req_.body->data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body->size()));
      } else {
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &exchange::onUpload);
        curl_easy_setopt(e, CURLOPT_READDATA, this);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.contentLength));
        if (req_.contentLength < 0) headers_ = curl_slist_append(headers_, "Transfer-Encoding: chunked");
      }
      if (req_.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
      // A name with nothing after the colon removes a header curl would add by itself, here the
      // form content type it gives to POST data.
      if (!req_.header.Has("Content-Type")) headers_ = curl_slist_append(headers_, "Content-Type:");
    } else if (req_.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req_.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
    }
    // Suppresses "Expect: 100-continue", so that curl does not hold back a large body while
    // waiting for an interim reply.
    headers_ = curl_slist_append(headers_, "Expect:");
    if (!req_.header.Has("Accept")) headers_ = curl_slist_append(headers_, "Accept:");
    for (const auto& [k, v] : req_.header.Fields()) {
      // "Name;" sends a header with an empty value; "Name:" would remove it.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);

    if (curl_multi_add_handle(h_.multi, e) != CURLM_OK) return Fail(New("curl: could not start the request"));
    added_ = true;
    if (cfg_.headerTimeout.count() > 0) {
      auto until = Context::Clock::now() + cfg_.headerTimeout;
      // The time limit is part of the condition, so pump can return with neither a head nor a
      // result. The check below turns that case into a TimeoutError.
      pump([this, until] { return headDone_ || Context::Clock::now() >= until; });
      if (!headDone_ && !done_) {
        abortErr_ = Make<TimeoutError>("timeout awaiting response headers");
        finish(CURLE_ABORTED_BY_CALLBACK);
      }
    } else {
      pump([this] { return headDone_; });
    }
    if (!headDone_) {
      if (done_ && result_ == CURLE_OK && resp_.statusCode > 0) {
        headDone_ = true;  // a reply whose redirect was not followed, read whole
      } else {
        return Fail(Make<URLError>(opName(req_.method), req_.url, failure()));
      }
    }
    char* url = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) resp_.url = url;
    return {};
  }

  // Serves buffered bytes first and pumps when they are used up. With n = 4 and 10 bytes buffered,
  // three calls give 4, 4 and 2 bytes. An empty string means the body has ended. If a transfer
  // fails after some data arrived, that data is handed out before the error.
  Result<std::string> Read(size_t n) override {
    if (pos_ >= buf_.size()) {
      buf_.clear();
      pos_ = 0;
      pump([this] { return !buf_.empty(); });
      if (buf_.empty()) {
        if (!done_) return Fail(failure());
        if (result_ != CURLE_OK || abortErr_) return Fail(failure());
        return std::string();
      }
    }
    size_t take = std::min(n, buf_.size() - pos_);
    std::string out = buf_.substr(pos_, take);
    pos_ += take;
    return out;
  }

 private:
  template <typename Pred>
  void pump(Pred ready) {
    // Testing the condition before any work means that data already buffered, or a transfer
    // already finished, costs no network call.
    while (!ready() && !done_) {
      if (Error err = ctx_.Err()) {
        abortErr_ = err;
        finish(CURLE_ABORTED_BY_CALLBACK);
        return;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(h_.multi, &running);
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(h_.multi, &queued)) {
        // The result is passed by value, because the message is no longer valid once finish has
        // removed the handle.
        if (m->msg == CURLMSG_DONE && m->easy_handle == h_.easy) finish(m->data.result);
      }
      if (mc != CURLM_OK && !done_) {
        abortErr_ = New(std::string("curl: ") + curl_multi_strerror(mc));
        finish(CURLE_ABORTED_BY_CALLBACK);
      }
      if (ready() || done_) return;
      // Waits for socket activity, but 20 ms at most, so a cancelled context or an expired header
      // limit is noticed even when the server is silent.
      curl_multi_poll(h_.multi, nullptr, 0, 20, nullptr);
    }
  }

  // Records the outcome and detaches the handle. Clearing added_ keeps the destructor from
  // removing it a second time.
  void finish(CURLcode code) {
    done_ = true;
    result_ = code;
    if (added_) {
      // Keep what the failure needs before the handle is detached.
      long verify = 0;
      curl_easy_getinfo(h_.easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      verifyResult_ = verify;
      long oserr = 0;
      curl_easy_getinfo(h_.easy, CURLINFO_OS_ERRNO, &oserr);
      osErrno_ = static_cast<int>(oserr);
      curl_multi_remove_handle(h_.multi, h_.easy);
      added_ = false;
    }
  }

  std::string curlText() const {
    // The error buffer holds the detailed text; when curl left it empty, the general text for the
    // result code is used.
    std::string t = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
  }

  std::string addr() const {
    target t = targetOf(req_.url);
    // An IPv6 host needs brackets to set it apart from the port: "::1" with port 443 becomes
    // "[::1]:443". A host already in brackets is left alone.
    if (t.host.find(':') != std::string::npos && t.host.front() != '[') return "[" + t.host + "]:" + t.port;
    return t.host + ":" + t.port;
  }

  // failure turns the transfer's outcome into a typed error.
  Error failure() const {
    // Errors recorded on this side come first, since curl would report them just as an abort by a
    // callback.
    if (uploadErr_) return uploadErr_;
    if (abortErr_) return abortErr_;
    std::string text = curlText();
    switch (result_) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return Make<DNSError>(targetOf(req_.url).host, "no such host");
      case CURLE_COULDNT_CONNECT: {
        std::string reason = osErrno_ ? lowerFirst(std::strerror(osErrno_)) : text;
        return Make<OpError>("dial", addr(), New("connect: " + reason));
      }
      case CURLE_OPERATION_TIMEDOUT:
        // The context's deadline may have set curl's timeout, so its own error, if there is one,
        // takes precedence over a plain TimeoutError.
        if (Error err = ctx_.Err()) return err;
        return Make<TimeoutError>(text);
      case CURLE_PEER_FAILED_VERIFICATION: {
        long v = verifyResult_;
        // curl checks the name itself after the chain verified, and reports that failure
        // with a generic verify result.
        bool nameCheck = v == X509_V_OK || (v == X509_V_ERR_UNSPECIFIED && (contains(text, "target host name") ||
                                                                          contains(text, "common name")));
        if (nameCheck || v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH) {
          return Make<HostnameError>(targetOf(req_.url).host, text);
        }
        using K = CertificateVerificationError::Kind;
        K kind = K::Invalid;
        switch (v) {
          case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
          case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
          case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
          case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
          case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            kind = K::UnknownAuthority;
            break;
          case X509_V_ERR_CERT_HAS_EXPIRED:
          case X509_V_ERR_CERT_NOT_YET_VALID:
            kind = K::Expired;
            break;
          default:
            break;
        }
        std::string reason = X509_verify_cert_error_string(v);
        if (kind == K::UnknownAuthority) reason = "certificate signed by unknown authority (" + reason + ")";
        return Make<CertificateVerificationError>(kind, reason);
      }
      case CURLE_SSL_CACERT_BADFILE:
        return Make<SystemRootsError>(text);
      case CURLE_SSL_CONNECT_ERROR:
        // curl reports these cases with the same code as other handshake failures, so the message
        // text has to tell them apart.
        if (contains(text, "wrong version number") || contains(text, "packet length too long") ||
            contains(text, "record layer failure") || contains(text, "http request")) {
          return Make<RecordHeaderError>(text);
        }
        return New("tls: handshake failed: " + text);
      case CURLE_SEND_ERROR:
        return Make<OpError>("write", addr(), New(text));
      case CURLE_RECV_ERROR:
        return Make<OpError>("read", addr(), New(text));
      case CURLE_GOT_NOTHING:
        return New("EOF (the server closed the connection without replying)");
      case CURLE_PARTIAL_FILE:
        return New("unexpected EOF (" + text + ")");
      default:
        return New(text);
    }
  }

  // curl passes one complete header line per call. Returning the full size tells it to go on; any
  // other count would abort the transfer.
  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* x = static_cast<exchange*>(self);
    std::string_view line(data, size * n);
    // A status line begins a new head, which happens again after an interim 1xx reply or a
    // followed redirect. What the earlier head left behind is dropped, so resp_ describes the last
    // reply.
    if (line.rfind("HTTP/", 0) == 0) {
      x->resp_.header = Header();
      x->resp_.statusCode = 0;
      std::string l = trim(line);
      auto sp = l.find(' ');
      if (sp != std::string::npos) {
        // "HTTP/1.1 404 Not Found" is cut after the first space, giving "404 Not Found"; atoi
        // stops at the next space and gives 404.
        x->resp_.status = l.substr(sp + 1);
        x->resp_.statusCode = std::atoi(x->resp_.status.c_str());
      }
      x->headDone_ = false;
    } else if (line == "\r\n" || line == "\n") {
      int s = x->resp_.statusCode;
      bool followed = x->cfg_.followRedirects && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) &&
                      x->resp_.header.Has("Location");
      // The blank line ends this head, but interim replies below 200 and redirects that curl will
      // follow are passed over. A 302 without Location counts as the final reply.
      if (s >= 200 && !followed) x->headDone_ = true;
    } else {
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        x->resp_.header.Add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
      }
    }
    return size * n;
  }

  static size_t onData(char* data, size_t size, size_t n, void* self) {
    auto* x = static_cast<exchange*>(self);
    // Body bytes show that the head is over, even if onHeader took the reply for a redirect to be
    // followed.
    x->headDone_ = true;
    x->buf_.append(data, size * n);
    return size * n;
  }

  // Feeds curl from the request's reader. An empty chunk returns 0, which ends the upload. The
  // reader must return no more than the size * n bytes asked for, as that is the room in dest.
  static size_t onUpload(char* dest, size_t size, size_t n, void* self) {
    auto* x = static_cast<exchange*>(self);
    auto chunk = x->req_.bodyReader->Read(size * n);
    if (!chunk) {
      // curl reports just that the callback aborted, so the reader's own error is kept for failure
      // to return.
      x->uploadErr_ = chunk.error();
      return CURL_READFUNC_ABORT;
    }
    std::memcpy(dest, chunk->data(), chunk->size());
    return chunk->size();
  }

  std::shared_ptr<HTTPClient::pool> pool_;
  HTTPClient::Config cfg_;  // without the roots, which the pool holds
  Context ctx_;
  handle h_;
  bool added_ = false;
  HTTPRequest req_;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];

  HTTPResponse resp_;
  bool headDone_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  long verifyResult_ = 0;
  int osErrno_ = 0;
  Error abortErr_;
  Error uploadErr_;
  // Body bytes received but not yet handed out start at pos_; Read clears the buffer once pos_
  // reaches its end.
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace

// On failure the exchange is destroyed here, which returns its handles to the pool. On success the
// caller owns the stream and, through it, the handles until it is destroyed.
Result<std::unique_ptr<ReplyStream>> HTTPClient::Send(const Context& ctx, HTTPRequest req) const {
  auto x = std::make_unique<exchange>(pool_, cfg_, ctx);
  auto st = x->start(std::move(req));
  if (!st) return Fail(st.error());
  return std::unique_ptr<ReplyStream>(std::move(x));
}

}  // namespace zarn::api
