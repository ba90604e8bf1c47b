// Independent checks through the openssl command-line tool, for tests.
#pragma once

#include <string>
#include <vector>

namespace zarn::testing {

// TempDir is a fresh directory removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Write puts bytes into a file of this directory and returns its path.
  std::string Write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

struct CommandResult {
  int status = -1;  // exit status, or -1 when the program could not be run
  std::string output;  // standard output and standard error
};

// RunProgram starts argv[0] found on the search path with the arguments, waits, and returns its
// exit status and combined output. No shell is involved.
CommandResult RunProgram(const std::vector<std::string>& argv);

}  // namespace zarn::testing
