/*
 * Describes a regular file by its stat fields, and pushes its content to disk with fsync. A stat
 * failure, or a path that is no regular file, yields no identity.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cli/policyfile/rubyeval/file_seal.h"

namespace zarn::cli::policyfile::rubyeval::seal {

std::optional<Identity> Identify(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Identity id;
  id.changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  // A changed field changes the text and so voids the seal. The ctime matters because setting the
  // mtime back still moves it.
  id.text = fmt::format("dev {} ino {} size {} mtime {}.{:09} ctime {}.{:09}", static_cast<uint64_t>(st.st_dev),
                        static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                        static_cast<int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                        static_cast<int64_t>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
  return id;
}

bool Flush(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace zarn::cli::policyfile::rubyeval::seal
