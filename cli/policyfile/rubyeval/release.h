// Obtaining the pinned ruby.wasm release: seed directories, the per-user cache, and a verified
// download installed into the cache by staging and rename.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/policyfile/rubyeval/rubyeval.h"
#include "platform/wasm/module.h"

namespace zarn::cli::policyfile::rubyeval {

inline constexpr const char* kReleaseVersion = "2.10.1";
inline constexpr const char* kArchiveSHA256 = "2e709bd9eddefe1c5d63e9fc0391a35cce4754e936d8a2f24b8582f6d5c2ea88";
inline constexpr const char* kModuleSHA256 = "4b814fc9d13505ea5b4c1f3bd3a7cc7ccca137f551196b9b21f0a7caf9cc5878";
// Inside a release directory.
inline constexpr const char* kModuleRelPath = "package/dist/ruby+stdlib.wasm";
inline constexpr const char* kManifestRelPath = "package/package.json";

// A verified release: its directory and the interpreter module's bytes (the very bytes that
// were hashed, so nothing swapped in afterwards is ever compiled), mapped from the file where
// nobody else can change it.
struct Release {
  std::string Dir;
  platform::wasm::ModuleBytes Module;
};

// ObtainRelease tries ZARN_RUBY_WASM_DIR, the default seed, the cache, then downloads and
// installs into the cache.
Result<Release> ObtainRelease(const api::Context& ctx, const EngineOptions& options);

// RuntimeCacheDir is <user cache>/zarn-cli/ruby-wasm/2.10.1 (or the options' override).
Result<std::string> RuntimeCacheDir(const EngineOptions& options);

// HTTPDownload fetches an address with a 300-second overall limit, showing progress on standard
// error when that is a terminal. Failures wrap errRuntimeUnavailable.
Result<std::string> HTTPDownload(const api::Context& ctx, const std::string& url);

// SHA256Hex is the lower-case hex digest of data.
std::string SHA256Hex(const void* data, size_t size);

}  // namespace zarn::cli::policyfile::rubyeval
