// A seal records that a file's content was checked against a digest, for as long as the file
// stays the very same file, unchanged: a later process that finds it so trusts the digest
// instead of reading and hashing the whole file again. Seals live in a private folder of ours
// (beside the cached release); one that does not match in every respect is ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::cli::policyfile::rubyeval::seal {

// The file's identity: device, inode, size, modification and change times (nanoseconds).
// Where the system gives no such identity, nothing is ever sealed.
struct Identity {
  std::string text;
  int64_t changed_ns = 0;  // status change time, since the epoch
};
std::optional<Identity> Identify(const std::string& path);
// Flush asks the system to put the file's content on disk.
bool Flush(const std::string& path);

// Sealed reports whether path is sealed in dir with this digest, as it is now.
bool Sealed(const std::string& dir, const std::string& path, std::string_view digest);

// Seal records path's digest after a check that began at `began`. A file changed less than a
// second before the check began is left unsealed (its times might not yet tell a change made
// within the same clock tick apart); so is one that cannot be flushed to disk.
void Seal(const std::string& dir, const std::string& path, std::string_view digest,
          std::chrono::system_clock::time_point began);

}  // namespace zarn::cli::policyfile::rubyeval::seal
