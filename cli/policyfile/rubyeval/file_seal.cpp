/*
 * Keeps small seal files that let a later process skip hashing a file it has already checked. Both
 * functions build the same text from the absolute path, the file's identity and the digest. Seal
 * stores it under a name derived from that path, and Sealed rebuilds it and compares byte for
 * byte. Call Seal only after the content has matched its digest, since nothing here reads the
 * content itself.
 */
#include "cli/policyfile/rubyeval/file_seal.h"

#include <filesystem>
#include <fstream>
#include <random>

#include "cli/policyfile/rubyeval/release.h"
#include "platform/fsutil/fsutil.h"

namespace zarn::cli::policyfile::rubyeval::seal {

namespace fs = std::filesystem;
using platform::fsutil::PathOf;
using platform::fsutil::TextOf;

namespace {

std::string absolute(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(PathOf(path), ec);
  return ec ? path : TextOf(p.lexically_normal());
}

// Hashing the absolute path gives each path one flat file name, so sealing it again replaces the
// old seal.
fs::path sealPath(const std::string& dir, const std::string& abs) {
  return PathOf(dir) / (SHA256Hex(abs.data(), abs.size()).substr(0, 32) + ".seal");
}

std::string sealText(const std::string& abs, const platform::fsutil::FileIdentity& id, std::string_view digest) {
  return "zarn seal 1\n" + abs + "\n" + id.text + "\n" + std::string(digest) + "\n";
}

}  // namespace

bool Sealed(const std::string& dir, const std::string& path, std::string_view digest) {
  if (dir.empty() || digest.empty()) return false;
  auto id = platform::fsutil::Identify(path);
  if (!id) return false;
  std::string abs = absolute(path);
  std::string want = sealText(abs, *id, digest);
  std::ifstream in(sealPath(dir, abs), std::ios::binary);
  if (!in) return false;
  // The one extra byte exposes a longer file: with trailing data, read fills it and the comparison
  // fails.
  std::string have(want.size() + 1, '\0');
  in.read(have.data(), static_cast<std::streamsize>(have.size()));
  have.resize(static_cast<size_t>(in.gcount()));
  return have == want;
}

void Seal(const std::string& dir, const std::string& path, std::string_view digest,
          std::chrono::system_clock::time_point began) {
  if (dir.empty() || digest.empty()) return;
  auto id = platform::fsutil::Identify(path);
  int64_t began_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(began.time_since_epoch()).count();
  // A check begun at 10.0 s seals a file last changed at 9.0 s, but not one changed at 9.5 s or
  // during the check.
  if (!id || id->changedNs > began_ns - 1'000'000'000) return;
  // What was hashed came from the system's cache; on disk it must be the same before a seal
  // vouches for it across a crash.
  if (!platform::fsutil::Flush(path)) return;
  std::string abs = absolute(path);
  std::error_code ec;
  fs::create_directories(PathOf(dir), ec);
  fs::path to = sealPath(dir, abs);
  std::random_device rd;
  std::string tmp = TextOf(to) + ".tmp-" + std::to_string(rd()) + std::to_string(rd());
  {
    std::ofstream out(PathOf(tmp), std::ios::binary | std::ios::trunc);
    out << sealText(abs, *id, digest);
    out.close();
    if (!out) {
      fs::remove(PathOf(tmp), ec);
      return;
    }
  }
  fs::rename(PathOf(tmp), to, ec);
  if (ec) fs::remove(PathOf(tmp), ec);
}

}  // namespace zarn::cli::policyfile::rubyeval::seal
