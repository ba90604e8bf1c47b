#include "cli/components/components.h"

#include <fmt/format.h>

#include "platform/term/term.h"

namespace zarn::cli::components {

namespace {

std::string trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// readAnswer reads up to the next newline and no further, so answers typed ahead for later
// prompts stay in the input. The end of input ends the line.
Result<std::string> readAnswer(platform::io::Reader& in) {
  auto line = platform::io::ReadLine(in);
  if (!line) return Fail(line.error());
  return trim(line->value_or(""));
}

}  // namespace

Result<std::string> PromptPassword(platform::io::Reader& in, platform::io::Writer& out, std::string_view label) {
  (void)out.Write(fmt::format("{}: ", label));
  if (in.Fd() >= 0 && platform::term::IsConsole(in.Fd())) {
    auto line = platform::term::ReadPassword(in.Fd());
    // The user's Enter was not echoed; end the prompt's line ourselves.
    (void)out.Write("\n");
    if (!line) return Fail(line.error());
    return trim(*line);
  }
  return readAnswer(in);
}

Result<std::string> PromptWithDefault(platform::io::Reader& in, platform::io::Writer& out, std::string_view label,
                                      std::string_view def) {
  (void)out.Write(fmt::format("{} [{}]: ", label, def));
  ZARN_TRY(answer, readAnswer(in));
  if (answer.empty()) return std::string(def);
  return answer;
}

}  // namespace zarn::cli::components
