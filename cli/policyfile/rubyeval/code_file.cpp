/*
 * Writes a translated wasm module to a binary file and reads it back, bound to a caller's key and
 * closed by a SHA-256. SaveCode streams the fields through Out, which hashes as it writes, into a
 * staging file that is then renamed into place. LoadCode takes the same fields in the same order
 * through In, so a change to one side needs the same change on the other. It returns a translation
 * only if the key matches, the lengths fit exactly, and either the digest agrees or a seal stands
 * in for hashing.
 */
#include "cli/policyfile/rubyeval/code_file.h"

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "cli/policyfile/rubyeval/file_seal.h"
#include "platform/digest/digest.h"
#include "platform/fsutil/fsutil.h"

namespace zarn::cli::policyfile::rubyeval {

namespace wasm = platform::wasm;
namespace fs = std::filesystem;
using platform::fsutil::PathOf;
using platform::fsutil::TextOf;

namespace {

constexpr char kMagic[8] = {'Z', 'R', 'B', 'C', 'O', 'D', 'E', '1'};
constexpr size_t kDigestSize = 32;


// The layout after the magic: the key, the module's size, then four arrays of 32-bit words
// (code, functions as five words each, type ids, type id sites), each after its length, and
// a SHA-256 of everything before it.
class Out {
 public:
  explicit Out(std::ofstream& f) : f_(f) {}
  // Feeds the same bytes to the file and the digest, so the two cannot cover different content.
  void raw(const void* p, size_t n) {
    f_.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
    d_.Add(p, n);
  }
  void u64(uint64_t v) { raw(&v, 8); }
  template <typename T>
  void array(const std::vector<T>& v) {
    u64(v.size());
    // Elements are written as they lie in memory, so T must hold plain values without pointers or
    // padding.
    raw(v.data(), v.size() * sizeof(T));
  }
  std::string sum() { return d_.Sum(); }

 private:
  std::ofstream& f_;
  platform::digest::Digest d_ = platform::digest::Digest::SHA256();
};

// Reads up to a byte budget and remembers failure: once ok is false, later reads fail too, so a
// caller can make several reads and check once.
class In {
 public:
  In(std::ifstream& f, uint64_t size, bool hash) : f_(f), left_(size), hash_(hash) {}
  bool ok = true;
  bool raw(void* p, uint64_t n) {
    // The budget excludes the trailing digest, so a wrong length cannot make a read run into it.
    if (!ok || n > left_ || !f_.read(static_cast<char*>(p), static_cast<std::streamsize>(n))) return ok = false;
    left_ -= n;
    if (hash_) d_.Add(p, n);
    return true;
  }
  // Gives 0 when the read fails; ok tells that apart from a stored zero.
  uint64_t u64() {
    uint64_t v = 0;
    raw(&v, 8);
    return v;
  }
  // Nothing longer than the rest of the file is allocated.
  template <typename T>
  std::vector<T> array() {
    uint64_t n = u64();
    // Dividing avoids the overflow that n * sizeof(T) could have. With 40 bytes left and 4-byte
    // elements, n may be at most 10.
    if (!ok || n > left_ / sizeof(T)) {
      ok = false;
      return {};
    }
    std::vector<T> v(n);
    raw(v.data(), n * sizeof(T));
    return v;
  }
  std::string sum() { return d_.Sum(); }
  uint64_t left() const { return left_; }

 private:
  std::ifstream& f_;
  uint64_t left_;
  bool hash_;
  platform::digest::Digest d_ = platform::digest::Digest::SHA256();
};

// The function records are written as raw memory, so they must be exactly five words with no
// padding.
static_assert(sizeof(wasm::Translation::Func) == 5 * sizeof(uint32_t));


}  // namespace

Status SaveCode(const std::string& path, const std::string& key, const wasm::Translation& code) {
  std::error_code ec;
  fs::create_directories(PathOf(path).parent_path(), ec);
  std::random_device rd;
  // The staging file sits beside the target, so the rename stays within one directory, and the
  // random suffix keeps concurrent writers apart.
  std::string tmp = path + ".tmp-" + std::to_string(rd()) + std::to_string(rd());
  {
    std::ofstream f(PathOf(tmp), std::ios::binary | std::ios::trunc);
    Out out(f);
    out.raw(kMagic, sizeof kMagic);
    out.u64(key.size());
    out.raw(key.data(), key.size());
    out.u64(code.module_size);
    out.array(code.code);
    out.array(code.funcs);
    out.array(code.type_ids);
    out.array(code.type_id_sites);
    std::string sum = out.sum();
    // Bypasses Out, since the digest covers only what comes before it.
    f.write(sum.data(), static_cast<std::streamsize>(sum.size()));
    // Closing flushes the buffer, so the one check below catches a failed open, write or flush.
    f.close();
    if (!f) {
      int err = errno ? errno : EIO;
      fs::remove(PathOf(tmp), ec);
      return Failf("policyfile: write {}: {}", tmp, std::strerror(err));
    }
  }
  // A crash before the rename leaves a staging file; one after it leaves a file whose digest
  // decides, so no sync is needed for safety.
  fs::rename(PathOf(tmp), PathOf(path), ec);
  if (ec) {
    // A separate code keeps ec intact for the message below.
    std::error_code ignored;
    fs::remove(PathOf(tmp), ignored);
    return Failf("policyfile: rename {}: {}", tmp, ec.message());
  }
  return Ok();
}

Result<wasm::Translation> LoadCode(const std::string& path, const std::string& key, const std::string& sealDir) {
  auto bad = [&path](std::string_view why) { return Failf("policyfile: translated code {} {}", path, why); };
  // Taken before the file is first looked at, so the time passed to Seal is not later than the
  // reads.
  auto began = std::chrono::system_clock::now();
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(PathOf(path), ec))) return bad("is not a file");
  uint64_t size = fs::file_size(PathOf(path), ec);
  std::ifstream f(PathOf(path), std::ios::binary);
  if (ec || !f) return Failf("policyfile: open {}: {}", path, ec ? ec.message() : std::strerror(errno));
  // The shortest size let through is 8 + 32 = 40 bytes, which keeps the subtractions below from
  // wrapping.
  if (size < sizeof kMagic + kDigestSize) return bad("is truncated");
  // A file sealed as unchanged since its digest was checked is not hashed again.
  std::string stored(kDigestSize, '\0');
  f.seekg(static_cast<std::streamoff>(size - kDigestSize));
  if (!f.read(stored.data(), static_cast<std::streamsize>(kDigestSize))) return bad("is truncated");
  f.seekg(0);
  std::string storedHex = platform::digest::Hex(stored);
  bool sealed = seal::Sealed(sealDir, path, storedHex);
  In in(f, size - kDigestSize, !sealed);
  char magic[sizeof kMagic];
  in.raw(magic, sizeof magic);
  if (!in.ok || std::memcmp(magic, kMagic, sizeof kMagic) != 0) return bad("is not translated code");
  uint64_t keySize = in.u64();
  // Comparing lengths first means the buffer below is never larger than the caller's key.
  if (!in.ok || keySize != key.size()) return bad("belongs to another module or format");
  std::string fileKey(keySize, '\0');
  in.raw(fileKey.data(), keySize);
  if (!in.ok || fileKey != key) return bad("belongs to another module or format");
  wasm::Translation t;
  t.module_size = in.u64();
  t.code = in.array<uint32_t>();
  t.funcs = in.array<wasm::Translation::Func>();
  t.type_ids = in.array<uint32_t>();
  t.type_id_sites = in.array<uint32_t>();
  // The arrays must end exactly where the digest starts; spare bytes count as damage.
  if (!in.ok || in.left() != 0) return bad("is damaged");
  // The seal is asked for again after the reads, so it must hold both before and after them for
  // hashing to be skipped.
  if (sealed && seal::Sealed(sealDir, path, storedHex)) return t;
  if (in.sum() != stored) return bad("is damaged");
  // Reached only after the digest matched, so a later load can skip the hash.
  seal::Seal(sealDir, path, storedHex, began);
  return t;
}

}  // namespace zarn::cli::policyfile::rubyeval
