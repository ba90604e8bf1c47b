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

// Sealed reports whether path is sealed in dir with this digest, as it is now.
bool Sealed(const std::string& dir, const std::string& path, std::string_view digest);

// Seal records path's digest after a check that began at `began`. A file changed less than a
// second before the check began is left unsealed (its times might not yet tell a change made
// within the same clock tick apart); so is one that cannot be flushed to disk.
void Seal(const std::string& dir, const std::string& path, std::string_view digest,
          std::chrono::system_clock::time_point began);

}  // namespace zarn::cli::policyfile::rubyeval::seal
