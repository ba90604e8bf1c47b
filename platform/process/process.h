// Starting other programs: with captured output (tools we drive, tests) or with the
// caller's own streams (commands handed to the user).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace zarn::platform::process {

struct Options {
  std::optional<std::map<std::string, std::string>> env;  // unset: inherit ours
  std::map<std::string, std::string> extraEnv;             // added on top
  std::vector<std::string> unsetEnv;
  std::string dir;                                          // working directory
  std::optional<std::string> stdinText;                     // unset: empty input
};

struct Output {
  int exitCode = -1;  // 128+N when killed by signal N
  std::string out;
  std::string err;
};

// Run starts argv[0] (looked up on PATH when it has no slash), feeds it stdinText and
// collects both output streams.
Result<Output> Run(const std::vector<std::string>& argv, const Options& opts = {});

// RunInherited starts argv with our own standard streams and returns its exit status.
Result<int> RunInherited(const std::vector<std::string>& argv, const Options& opts = {});

// LookPath finds an executable on PATH.
Result<std::string> LookPath(const std::string& name);

// Environ lists this process's environment as "NAME=value" entries, in the system's order
// (Windows' "=C:=C:\dir" entries, which hold each drive's current folder, are left out).
std::vector<std::string> Environ();

// CurrentPID is this process's id; Alive reports whether a process with that id still runs.
int CurrentPID();
bool Alive(int pid);

}  // namespace zarn::platform::process
