/*
 * Turns the --format text into a Format and writes name lists and JSON values to the printer's
 * writer. In json format List builds an array and hands it to Value, so both share one indentation
 * and one closing newline.
 */
#include "cli/printer/printer.h"

#include "platform/errors/text.h"

namespace zarn::cli::printer {

Result<Format> ParseFormat(const std::string& s) {
  if (s == "human") return Format::Human;
  if (s == "json") return Format::JSON;
  return Failf("printer: unknown output format {} (want human or json)", platform::errors::Quote(s));
}

std::string FormatName(Format f) { return f == Format::JSON ? "json" : "human"; }

Status Printer::List(const std::vector<std::string>& names) const {
  if (format_ == Format::JSON) {
    // An empty list still writes [] here, while human format writes nothing.
    platform::json::Value arr = platform::json::Value::array();
    for (const auto& n : names) arr.push_back(n);
    return Value(arr);
  }
  for (const auto& n : names) {
    ZARN_CHECK(out_->Write(n + "\n"));
  }
  return {};
}

Status Printer::Value(const platform::json::Value& v) const {
  return out_->Write(platform::json::MarshalIndent(v) + "\n");
}

}  // namespace zarn::cli::printer
