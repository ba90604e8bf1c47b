// The few operating-system specifics of the Ruby runtime.
#pragma once

#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace zarn::cli::policyfile::rubyeval::os {

// MakeTempDir creates a fresh directory in parent named prefix plus a random suffix.
Result<std::string> MakeTempDir(const std::string& parent, const std::string& prefix);

// TempRoot is the system's temporary directory.
std::string TempRoot();

// Environ lists the process environment as "NAME=value" entries.
std::vector<std::string> Environ();

// StderrIsTerminal reports whether standard error is a terminal.
bool StderrIsTerminal();

}  // namespace zarn::cli::policyfile::rubyeval::os
