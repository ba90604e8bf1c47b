// A multipart/form-data body built in memory.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace zarn::vendry_api {

class MultipartWriter {
 public:
  // A writer with a random boundary.
  static Result<MultipartWriter> New();
  explicit MultipartWriter(std::string boundary) : boundary_(std::move(boundary)) {}

  void WriteField(std::string_view name, std::string_view value);
  void WriteFile(std::string_view field, std::string_view fileName, std::string_view data);
  // Close ends the body; nothing may be written after it.
  void Close();

  // ContentType names the boundary: multipart/form-data; boundary=...
  std::string ContentType() const;
  const std::string& Body() const { return body_; }

 private:
  void part(std::string_view headers);
  std::string boundary_;
  std::string body_;
};

}  // namespace zarn::vendry_api
