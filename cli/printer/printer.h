// Output format chosen by --format and the printer commands write names and values through.
#pragma once

#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/io/io.h"
#include "platform/json/json.h"

namespace zarn::cli::printer {

enum class Format { Human, JSON };

// ParseFormat accepts exactly "human" or "json".
Result<Format> ParseFormat(const std::string& s);
std::string FormatName(Format f);

class Printer {
 public:
  Printer(platform::io::Writer& out, Format format) : out_(&out), format_(format) {}
  Format format() const { return format_; }
  platform::io::Writer& out() const { return *out_; }

  // List writes names: one JSON array in json format, one name per line otherwise.
  Status List(const std::vector<std::string>& names) const;
  // Value writes v as indented JSON whatever the format.
  Status Value(const platform::json::Value& v) const;

 private:
  platform::io::Writer* out_;
  Format format_;
};

inline Printer New(platform::io::Writer& out, Format format) { return Printer(out, format); }

}  // namespace zarn::cli::printer
