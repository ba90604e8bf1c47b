/*
 * Supplies temporary folders, the environment and the terminal test through POSIX calls.
 */
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "cli/policyfile/rubyeval/os.h"
#include "platform/fsutil/fsutil.h"
#include "platform/term/term.h"

extern char** environ;

namespace zarn::cli::policyfile::rubyeval::os {

Result<std::string> MakeTempDir(const std::string& parent, const std::string& prefix) {
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the six X's in place, so pattern holds the real directory name afterwards and
  // is what gets returned.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(platform::fsutil::ErrnoError("mkdtemp", parent + "/" + prefix + "*", errno));
  }
  return pattern;
}

std::string TempRoot() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  // The error_code overload does not throw when the temporary directory is missing or unusable;
  // /tmp is used instead.
  return ec ? std::string("/tmp") : p.string();
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  // Entries are copied, so later changes to the environment do not affect the list.
  for (char** e = environ; e && *e; e++) out.emplace_back(*e);
  return out;
}

bool StderrIsTerminal() { return platform::term::IsTerminal(2); }

}  // namespace zarn::cli::policyfile::rubyeval::os
