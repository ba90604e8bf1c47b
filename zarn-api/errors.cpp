/*
 * Turns failed replies and failed connections into typed errors and decides which are worth
 * another attempt. A reply becomes an ErrorResponse, which unwraps to a sentinel chosen by its
 * status, so callers can test for it with Is. A failure in talking to the server is wrapped in a
 * TransportError, and isRetriable looks for that wrapper first.
 */
#include "zarn-api/errors.h"

#include "platform/json/json.h"
#include "zarn-api/context.h"
#include "zarn-api/neterr.h"

namespace zarn::api {

using platform::errors::As;
using platform::errors::Is;
using platform::errors::Make;
using platform::errors::New;

const Error ErrBadRequest = New("zarn: bad request");
const Error ErrUnauthorized = New("zarn: unauthorized");
const Error ErrForbidden = New("zarn: forbidden");
const Error ErrNotFound = New("zarn: not found");
const Error ErrConflict = New("zarn: conflict");
const Error ErrNoServerAPIVersion = New("zarn: the server did not report its API versions");

std::string ErrorResponse::ServerMessage() const {
  std::string out;
  for (size_t i = 0; i < Messages.size(); ++i) {
    if (i) out += "; ";
    out += Messages[i];
  }
  return out;
}

// For example, a GET of /data/x answered 404 with the message "gone" reads "zarn: GET /data/x:
// 404: gone".
std::string ErrorResponse::Message() const {
  std::string msg = Messages.empty() ? "(no message)" : ServerMessage();
  if (StatusCode == 401) msg += " (check the client key and that the local clock is in sync)";
  return fmt::format("zarn: {} {}: {}: {}", Method, Path, StatusCode, msg);
}

Error ErrorResponse::Unwrap() const {
  switch (StatusCode) {
    case 400: return ErrBadRequest;
    case 401: return ErrUnauthorized;
    case 403: return ErrForbidden;
    case 404: return ErrNotFound;
    case 409: return ErrConflict;
    // Other statuses, such as 500, yield an empty error and so match no sentinel.
    default: return Error();
  }
}

namespace {

std::string trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

Error newErrorResponse(std::string method, std::string path, int status, std::string_view body) {
  std::vector<std::string> messages;
  auto parsed = platform::json::Parse(body);
  // A body that is not JSON becomes a null value, which skips the lookup and leaves the raw text
  // to be used below.
  platform::json::Value doc = parsed ? std::move(*parsed) : platform::json::Value();
  if (doc.is_object()) {
    auto it = doc.find("error");
    if (it != doc.end()) {
      if (it->is_string()) {
        messages.push_back(it->get<std::string>());
      } else if (it->is_array()) {
        // One entry that is not a string disqualifies the whole array. No message is taken then,
        // nor from an empty array, and the trimmed body stands in for it.
        bool allStrings = true;
        for (const auto& e : *it) allStrings = allStrings && e.is_string();
        if (allStrings) {
          for (const auto& e : *it) messages.push_back(e.get<std::string>());
        }
      }
    }
  }
  if (messages.empty()) {
    // A body of blanks says nothing either.
    std::string text = trimSpace(body);
    if (!text.empty()) messages.push_back(std::move(text));
  }
  return Make<ErrorResponse>(std::move(method), std::move(path), status, std::move(messages));
}

Error transportErr(Error err) { return Make<TransportError>(std::move(err)); }

bool isPermanentTLSError(const Error& err) {
  // This case is recognised by its text, the others below by their type.
  if (err.message().find("server gave HTTP response to HTTPS client") != std::string::npos) return true;
  return As<CertificateVerificationError>(err) || As<HostnameError>(err) || As<SystemRootsError>(err) ||
         As<RecordHeaderError>(err);
}

bool isRetriable(const Error& err) {
  if (!As<TransportError>(err)) return false;
  // A cancelled or timed-out call can also arrive wrapped as a transport failure, so the wrapper
  // alone does not permit a retry.
  if (Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded)) return false;
  return !isPermanentTLSError(err);
}

}  // namespace zarn::api
