/*
 * Turns the host's NAME=value entries into the map of variables handed to Policyfile code, leaving
 * out the names that hidden matches. Names are compared in upper case but kept in the map as they
 * were written.
 */
#include <algorithm>
#include <cctype>

#include "cli/policyfile/rubyeval/rubyeval.h"
#include "platform/process/process.h"

namespace zarn::cli::policyfile::rubyeval {

namespace {

// Credentials and the program's own settings stay out of reach of Policyfile code.
bool hidden(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  for (const char* prefix : {"ZARN_", "HULO_", "AWS_"}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  // Unlike the prefixes, these match anywhere in the name, so some harmless variables are dropped
  // too.
  for (const char* part : {"SECRET", "TOKEN", "PASSWORD", "PRIVATE", "KEY"}) {
    if (name.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::map<std::string, std::string> PolicyfileEnvironment(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> env;
  for (const auto& entry : entries) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (hidden(name)) continue;
    // A repeated name keeps its last value.
    env[name] = entry.substr(eq + 1);
  }
  return env;
}

std::vector<std::string> HostEnvironment() { return platform::process::Environ(); }

}  // namespace zarn::cli::policyfile::rubyeval
