// Prompts shared by the interactive commands.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace zarn::cli::components {

// PromptPassword writes "label: " and reads one line, without echo when in is a console.
// The answer is trimmed of surrounding white space.
Result<std::string> PromptPassword(platform::io::Reader& in, platform::io::Writer& out, std::string_view label);

// PromptWithDefault writes "label [default]: " and reads one line; an empty answer is the
// default.
Result<std::string> PromptWithDefault(platform::io::Reader& in, platform::io::Writer& out, std::string_view label,
                                      std::string_view def);

}  // namespace zarn::cli::components
