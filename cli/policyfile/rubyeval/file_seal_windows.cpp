#include "cli/policyfile/rubyeval/file_seal.h"

namespace zarn::cli::policyfile::rubyeval::seal {

// No identity yet: every file is read and hashed in full.
std::optional<Identity> Identify(const std::string&) { return std::nullopt; }

bool Flush(const std::string&) { return false; }

}  // namespace zarn::cli::policyfile::rubyeval::seal
