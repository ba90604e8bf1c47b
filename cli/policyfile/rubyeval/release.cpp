/*
 * Finds a directory holding the pinned ruby.wasm release and hands back its module bytes once they
 * have passed a check against the pinned hash. ObtainRelease goes through the seed directories,
 * then the per-user cache, and installs a download only when none of them passes. Candidates go
 * through check, which maps the module and either hashes it or relies on a seal left by an earlier
 * hash. A finished install is checked again, so its success alone does not release any bytes.
 * Failures carry sentinel errors beside their text, so callers can tell their kind without parsing
 * messages.
 */
#include "cli/policyfile/rubyeval/release.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "cli/internal/tarball/tarball.h"
#include "cli/policyfile/rubyeval/file_seal.h"
#include "platform/digest/digest.h"
#include "platform/fsutil/fsutil.h"
#include "platform/io/io.h"

namespace zarn::cli::policyfile::rubyeval {

namespace fs = std::filesystem;
using platform::fsutil::PathOf;
using platform::fsutil::TextOf;
namespace errors = platform::errors;

const Error errRuntimeUnavailable = errors::New("policyfile: ruby.wasm runtime is unavailable");
// Attached by seedError, for a directory the user named that cannot be used; such an error is also
// errRuntimeUnavailable.
const Error errRuntimeUnusable = errors::New("configured ruby.wasm runtime is unusable");

namespace {

// An error that keeps its own text and also is the given sentinels, so a message keeps its
// exact words while callers can still branch on its kind.
class KindedError final : public errors::ErrorBase {
 public:
  KindedError(std::string text, std::vector<Error> kinds, Error wrapped)
      : text_(std::move(text)), kinds_(std::move(kinds)), wrapped_(std::move(wrapped)) {}
  std::string Message() const override { return text_; }
  Error Unwrap() const override { return wrapped_; }
  // Compares against the listed kinds only; the cause is reachable through Unwrap.
  bool Is(const Error& target) const override {
    for (const auto& k : kinds_) {
      if (k == target) return true;
    }
    return false;
  }

 private:
  std::string text_;
  std::vector<Error> kinds_;
  Error wrapped_;
};

// unavailable marks a failure to obtain the release, keeping its text.
Error unavailable(Error err) {
  // An error already marked is returned as it is, so marking twice on the way up adds no layer.
  if (errors::Is(err, errRuntimeUnavailable)) return err;
  // Copied before err is moved into the new error below.
  std::string text = err.message();
  return errors::Make<KindedError>(std::move(text), std::vector<Error>{errRuntimeUnavailable}, std::move(err));
}

// Both sentinels' messages open the text, followed by the directory, the reason and what a usable
// directory must contain. There is no wrapped cause; for an unreadable module the caller puts the
// cause's text into the reason.
Error seedError(const std::string& dir, const std::string& reason) {
  return errors::Make<KindedError>(
      fmt::format("{}: {}: the ruby.wasm runtime at {} {}; it needs the extracted {} release, which contains {} and {}",
                  errRuntimeUnavailable.message(), errRuntimeUnusable.message(), dir, reason, kReleaseVersion,
                  kModuleRelPath, kManifestRelPath),
      std::vector<Error>{errRuntimeUnavailable, errRuntimeUnusable}, Error());
}

Error fsError(const std::string& op, const std::string& path, const std::error_code& ec) {
  return platform::fsutil::ErrnoError(op, path, ec.value());
}

// The module is mapped rather than copied: some 30 MB that a compile reads once.
Result<platform::wasm::ModuleBytes> readBytes(const std::string& path) {
  auto file = platform::fsutil::MappedFile::Open(path);
  if (!file) return Fail(file.error());
  const auto& f = *file;
  return platform::wasm::ModuleBytes(f, f->data(), f->size());
}

// Incomplete means that the module or manifest is absent or is a directory, Unreadable that the
// module could not be mapped, and Mismatch that it was hashed and differs from the pinned digest.
enum class State { Verified, Incomplete, Mismatch, Unreadable };

// Which fields are filled depends on state: module only for Verified, digest for Verified and
// Mismatch, err only for Unreadable.
struct Checked {
  State state = State::Incomplete;
  platform::wasm::ModuleBytes module;
  std::string digest;
  Error err;
};

// check looks for a complete release in dir and verifies its interpreter module; a module
// sealed in sealDir as unchanged since it was verified is not hashed again.
Checked check(const std::string& dir, const std::string& sealDir = "") {
  Checked c;
  // Taken before the file is looked at, so the seal made below knows when the reading of the
  // hashed bytes began.
  auto began = std::chrono::system_clock::now();
  std::error_code ec;
  fs::path module = PathOf(dir) / kModuleRelPath;
  fs::path manifest = PathOf(dir) / kManifestRelPath;
  auto ms = fs::status(module, ec);
  auto ps = fs::status(manifest, ec);
  // The manifest only has to exist; its content is not checked. Symbolic links are followed, so a
  // linked file counts as present.
  if (!fs::exists(ms) || fs::is_directory(ms) || !fs::exists(ps) || fs::is_directory(ps)) return c;
  const std::string modulePath = TextOf(module);
  bool sealed = seal::Sealed(sealDir, modulePath, kModuleSHA256);
  auto bytes = readBytes(modulePath);
  if (!bytes) {
    c.state = State::Unreadable;
    c.err = bytes.error();
    return c;
  }
  // Sealed before and after the read: what was read is the sealed file.
  if (sealed && seal::Sealed(sealDir, modulePath, kModuleSHA256)) {
    c.digest = kModuleSHA256;
  } else {
    // Also reached when the seal was lost between the two queries; the bytes already mapped are
    // then hashed like those of an unsealed file.
    c.digest = SHA256Hex(bytes->data(), bytes->size());
    if (c.digest != kModuleSHA256) {
      c.state = State::Mismatch;
      return c;
    }
    // Reached only after a matching hash, so a mismatching module never gets a seal.
    seal::Seal(sealDir, modulePath, c.digest, began);
  }
  c.state = State::Verified;
  c.module = std::move(*bytes);
  return c;
}

bool verified(const std::string& dir) { return check(dir).state == State::Verified; }

// RemoveGuard removes a directory tree when it goes out of scope.
struct RemoveGuard {
  std::string path;
  ~RemoveGuard() {
    std::error_code ec;
    // Errors are dropped: a failed cleanup must not replace the result of the function being left.
    if (!path.empty()) fs::remove_all(PathOf(path), ec);
  }
};

Error finalizeError(Error err) { return unavailable(errors::Errorf("policyfile: finalize ruby.wasm cache: {}", err)); }

// install downloads the release archive, verifies it, extracts it into a staging directory
// beside the cache, and renames its entries into the cache. Another process may be doing the
// same: losing a rename is fine once the cache holds a verified release.
Status install(const api::Context& ctx, const EngineOptions& options, const std::string& cacheDir) {
  std::string url;
  // A variable that is set but empty counts as unset, and the built-in address is used.
  if (const char* u = std::getenv("ZARN_RUBY_WASM_URL"); u && *u) {
    url = u;
  } else {
    url = options.DefaultURL;
  }
  if (url.empty()) {
    return Fail(errors::Errorf(
        "{}: this zarn has no built-in download address for ruby.wasm {}; set ZARN_RUBY_WASM_URL to the address of "
        "the release archive, or ZARN_RUBY_WASM_DIR to a directory holding the extracted release",
        errRuntimeUnavailable, kReleaseVersion));
  }
  FetchFunc fetch = options.Fetch ? options.Fetch : FetchFunc(HTTPDownload);
  auto body = fetch(ctx, url);
  if (!body) {
    // Already marked errors pass unchanged, otherwise the message would begin with the sentinel's
    // text twice.
    if (errors::Is(body.error(), errRuntimeUnavailable)) return Fail(body.error());
    return Fail(errors::Errorf("{}: {}", errRuntimeUnavailable, body.error().message()));
  }
  // The archive is hashed before anything is created on disk, so a bad download leaves no trace.
  std::string sum = SHA256Hex(body->data(), body->size());
  if (sum != kArchiveSHA256) {
    return Fail(unavailable(
        errors::New(fmt::format("policyfile: ruby.wasm checksum mismatch: got {}, want {}", sum, kArchiveSHA256))));
  }

  // Staging is made beside the cache directory so that the renames below stay on one file system;
  // a rename across file systems fails.
  std::string parent = TextOf(PathOf(cacheDir).parent_path());
  if (auto st = platform::fsutil::MkdirAll(parent, 0755); !st) return Fail(unavailable(st.error()));
  auto staging = platform::fsutil::MkdirTemp(parent, "ruby-wasm-staging-");
  if (!staging) return Fail(unavailable(staging.error()));
  // From here on, each return removes the staging directory with whatever was not moved out of it.
  RemoveGuard removeStaging{*staging};

  platform::io::StringReader archive(std::move(*body));
  if (auto st = tarball::Extract(archive, *staging, false); !st) {
    return Fail(unavailable(errors::Errorf("policyfile: extract ruby.wasm release: {}", st.error())));
  }
  // Another process may have filled the cache during the download; its copy is kept and the staged
  // one dropped.
  if (verified(cacheDir)) return Ok();

  if (auto st = platform::fsutil::MkdirAll(cacheDir, 0755); !st) return Fail(finalizeError(st.error()));
  auto entries = platform::fsutil::ReadDir(*staging);
  if (!entries) return Fail(finalizeError(entries.error()));
  // Entries are moved one by one rather than the directory as a whole, so other content of the
  // cache, such as the seals directory, stays in place.
  for (const auto& entry : *entries) {
    fs::path from = PathOf(*staging) / PathOf(entry.name);
    fs::path to = PathOf(cacheDir) / PathOf(entry.name);
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) continue;
    // A directory cannot be renamed over a non-empty one, so an existing package directory ends up
    // here. If it verifies, another process won the race; if not, it is an old or damaged copy.
    if (verified(cacheDir)) return Ok();
    std::error_code gone;
    // With nothing at the target, the rename failed for another reason and moving things aside
    // would not help. symlink_status makes a dangling link count as something in the way.
    if (!fs::exists(fs::symlink_status(to, gone))) return Fail(finalizeError(fsError("rename", TextOf(from), ec)));
    // Move the old entry aside and try once more.
    auto stale = platform::fsutil::MkdirTemp(parent, "ruby-wasm-stale-");
    if (!stale) return Fail(finalizeError(stale.error()));
    RemoveGuard removeStale{*stale};
    std::error_code aside;
    // The result is not checked, because the rename after it decides: if another process has just
    // taken the old entry away, this one fails and the next can still succeed.
    fs::rename(to, PathOf(*stale) / PathOf(entry.name), aside);
    fs::rename(from, to, ec);
    // The second rename has overwritten ec, clearing it on success. A failure may mean that
    // another process put its entry there in between, which is fine if that one verifies.
    if (ec) {
      if (verified(cacheDir)) return Ok();
      return Fail(finalizeError(fsError("rename", TextOf(from), ec)));
    }
  }
  return Ok();
}

}  // namespace

std::string SHA256Hex(const void* data, size_t size) {
  return platform::digest::Digest::SHA256().Add(data, size).HexSum();
}

Result<std::string> RuntimeCacheDir(const EngineOptions& options) {
  if (options.CacheDir) return *options.CacheDir;
  auto base = platform::fsutil::CacheDir();
  if (!base) return Fail(base.error());
  // The version is part of the path, so a newly pinned release gets a directory of its own.
  return TextOf(PathOf(*base) / "zarn-cli" / "ruby-wasm" / kReleaseVersion);
}

Result<Release> ObtainRelease(const api::Context& ctx, const EngineOptions& options) {
  struct Seed {
    std::string dir;
    bool required;
  };
  std::vector<Seed> seeds;
  // A directory named by the variable is required: if it fails its check, the call fails instead
  // of quietly using another copy. The default seed is optional and is passed over.
  if (const char* d = std::getenv("ZARN_RUBY_WASM_DIR"); d && *d) seeds.push_back({d, true});
  if (!options.DefaultSeed.empty()) seeds.push_back({options.DefaultSeed, false});
  // Seals of verified modules are kept in the per-user cache, wherever the module is.
  std::string sealDir;
  // A failure is ignored here, since a good seed needs no cache; the same lookup below reports it
  // once the cache is needed.
  if (auto dir = RuntimeCacheDir(options)) sealDir = TextOf(PathOf(*dir) / "seals");
  for (const auto& seed : seeds) {
    Checked c = check(seed.dir, sealDir);
    if (c.state == State::Verified) return Release{seed.dir, std::move(c.module)};
    if (!seed.required) continue;
    switch (c.state) {
      case State::Mismatch:
        return Fail(seedError(seed.dir, "does not match the pinned release"));
      case State::Unreadable:
        return Fail(seedError(seed.dir, fmt::format("could not be read ({})", c.err.message())));
      default:
        return Fail(seedError(seed.dir, "is not a complete release"));
    }
  }

  auto cacheDir = RuntimeCacheDir(options);
  if (!cacheDir) return Fail(errors::Errorf("{}: {}", errRuntimeUnavailable, cacheDir.error().message()));
  // A missing, damaged or unreadable cache is no error at this point; it leads to a fresh install.
  if (Checked c = check(*cacheDir, sealDir); c.state == State::Verified) return Release{*cacheDir, std::move(c.module)};

  if (auto st = install(ctx, options, *cacheDir); !st) return Fail(st.error());
  // install reports that the renames went through, not that the cache holds the right module, so
  // the result is checked before its bytes are returned.
  Checked c = check(*cacheDir);
  switch (c.state) {
    case State::Verified:
      return Release{*cacheDir, std::move(c.module)};
    case State::Mismatch:
      return Fail(errors::Errorf("{}: {}", errRuntimeUnavailable,
                                 fmt::format("policyfile: cached ruby.wasm checksum mismatch: got {}, want {}",
                                             c.digest, kModuleSHA256)));
    case State::Unreadable:
      return Fail(unavailable(errors::Errorf("policyfile: read ruby.wasm: {}", c.err)));
    default:
      return Fail(unavailable(errors::New(
          fmt::format("policyfile: extracted ruby.wasm release missing expected files under {}", *cacheDir))));
  }
}

}  // namespace zarn::cli::policyfile::rubyeval
