/*
 * Turns a failed reply from the site into an error that can be both printed and matched.
 * newErrorResponse decodes the JSON body, falls back to the raw text when that yields no messages,
 * and builds an ErrorResponse; Message formats it, and Unwrap maps it to one of the sentinels
 * defined here.
 */
#include "zarn-vendry-api/errors.h"

#include "platform/json/json.h"

namespace zarn::vendry_api {

using platform::errors::Make;
using platform::errors::New;

const Error ErrNotFound = New("vendry: not found");
const Error ErrUnauthorized = New("vendry: unauthorized");
const Error ErrForbidden = New("vendry: forbidden");
const Error ErrInvalidData = New("vendry: invalid data");
const Error ErrInvalidArgument = New("vendry: invalid argument");
const Error ErrWriteNeedsAuth = New("vendry: write requires Username and Key");

std::string ErrorResponse::Message() const {
  std::string msg;
  for (size_t i = 0; i < Messages.size(); ++i) {
    if (i) msg += "; ";
    msg += Messages[i];
  }
  // A blank reply body leaves the list empty, so this keeps the text from ending in a bare colon.
  if (Messages.empty()) msg = "(no message)";
  if (!Code.empty()) return fmt::format("vendry: {} {}: {} {}: {}", Method, Path, StatusCode, Code, msg);
  return fmt::format("vendry: {} {}: {}: {}", Method, Path, StatusCode, msg);
}

Error ErrorResponse::Unwrap() const {
  // The code is tried before the status, so a 400 carrying NOT_FOUND unwraps to ErrNotFound; an
  // unknown code falls through to the status.
  if (Code == "FORBIDDEN") return ErrForbidden;
  if (Code == "NOT_FOUND") return ErrNotFound;
  if (Code == "INVALID_DATA") return ErrInvalidData;
  if (Code == "UNAUTHORIZED") return ErrUnauthorized;
  switch (StatusCode) {
    case 401: return ErrUnauthorized;
    case 403: return ErrForbidden;
    case 404: return ErrNotFound;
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

struct errorBody {
  std::vector<std::string> messages;
  std::string code;
  ZARN_JSON_FIELDS(platform::json::F("error_messages", &errorBody::messages),
                   platform::json::F("error_code", &errorBody::code))
};

}  // namespace

Error newErrorResponse(std::string method, std::string path, int status, std::string_view body) {
  errorBody eb;
  if (auto decoded = platform::json::Decode<errorBody>(body)) eb = std::move(*decoded);
  std::vector<std::string> messages = std::move(eb.messages);
  std::string code = std::move(eb.code);
  // A failed decode leaves eb empty, so the trimmed body stands in; a decoded body with a code but
  // no messages keeps its code and gets the same fallback.
  if (messages.empty()) {
    std::string text = trimSpace(body);
    if (!text.empty()) messages.push_back(std::move(text));
  }
  return Make<ErrorResponse>(std::move(method), std::move(path), status, std::move(code), std::move(messages));
}

}  // namespace zarn::vendry_api
