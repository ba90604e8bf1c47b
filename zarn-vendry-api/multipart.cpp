/*
 * Assembles a multipart/form-data body in memory. New picks a random boundary, WriteField and
 * WriteFile append parts through part, and Close adds the final delimiter, so it must come last;
 * ContentType carries the same boundary for the receiver to split on.
 */
#include "zarn-vendry-api/multipart.h"

#include <openssl/rand.h>

#include "platform/digest/digest.h"

namespace zarn::vendry_api {

namespace {

// Quotes and backslashes in a parameter value are escaped so the name cannot end early.
std::string escapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

Result<MultipartWriter> MultipartWriter::New() {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) return Failf("multipart: no random boundary");
  return MultipartWriter(platform::digest::Hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw)));
}

// The headers must end with their own CRLF; the one added after them makes the blank line before
// the data. The CRLF ahead of a delimiter belongs to the delimiter, not to the data before it, and
// the first part needs none.
void MultipartWriter::part(std::string_view headers) {
  if (!body_.empty()) body_ += "\r\n";
  body_ += "--" + boundary_ + "\r\n";
  body_ += headers;
  body_ += "\r\n";
}

void MultipartWriter::WriteField(std::string_view name, std::string_view value) {
  part("Content-Disposition: form-data; name=\"" + escapeQuotes(name) + "\"\r\n");
  body_ += value;
}

void MultipartWriter::WriteFile(std::string_view field, std::string_view fileName, std::string_view data) {
  part("Content-Disposition: form-data; name=\"" + escapeQuotes(field) + "\"; filename=\"" +
       escapeQuotes(fileName) + "\"\r\nContent-Type: application/octet-stream\r\n");
  body_ += data;
}

void MultipartWriter::Close() {
  if (!body_.empty()) body_ += "\r\n";
  body_ += "--" + boundary_ + "--\r\n";
}

std::string MultipartWriter::ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

}  // namespace zarn::vendry_api
