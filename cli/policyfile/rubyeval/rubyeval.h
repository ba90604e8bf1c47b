// Evaluates Policyfiles and cookbook metadata.rb files with the real Ruby interpreter of the
// ruby.wasm release, run in-process on our WebAssembly runtime. The release is taken from a
// configured directory, the per-user cache, or a one-time verified download; each evaluation
// runs one of two embedded Ruby shims beside the file's own folder, mounted read-only, and
// reads back its JSON from a scratch folder.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "zarn-api/context.h"

namespace zarn::platform::wasm {
class CompiledModule;
class PageBuffer;
}

namespace zarn::cli::policyfile::rubyeval {

namespace reactor {
struct RubyImage;
class RubyReactor;
}

namespace json = platform::json;

// Every failure to obtain a usable release is errRuntimeUnavailable; a broken directory named
// by ZARN_RUBY_WASM_DIR is errRuntimeUnusable as well.
extern const Error errRuntimeUnavailable;  // "policyfile: ruby.wasm runtime is unavailable"
extern const Error errRuntimeUnusable;     // "configured ruby.wasm runtime is unusable"

struct DefaultSource {
  std::string Type;
  std::string URI;
  std::string Path;
  ZARN_JSON_FIELDS(json::F("type", &DefaultSource::Type), json::F("uri", &DefaultSource::URI, json::kOmitEmpty),
                   json::F("path", &DefaultSource::Path, json::kOmitEmpty))
};

struct CookbookSpec {
  std::string VersionConstraint;
  json::Value SourceOptions = json::Value::object();
  ZARN_JSON_FIELDS(json::F("version_constraint", &CookbookSpec::VersionConstraint),
                   json::F("source_options", &CookbookSpec::SourceOptions))
};

struct IncludedPolicy {
  std::string Name;
  json::Value SourceOptions = json::Value::object();
  ZARN_JSON_FIELDS(json::F("name", &IncludedPolicy::Name), json::F("source_options", &IncludedPolicy::SourceOptions))
};

// EvaluatedPolicy is what a Policyfile declared.
struct EvaluatedPolicy {
  std::optional<std::string> Name;
  std::vector<std::string> RunList;
  std::map<std::string, std::vector<std::string>> NamedRunLists;
  std::vector<DefaultSource> DefaultSources;
  std::map<std::string, CookbookSpec> Cookbooks;
  std::vector<IncludedPolicy> IncludedPolicies;
  json::Value DefaultAttributes = json::Value::object();
  json::Value OverrideAttributes = json::Value::object();
  std::vector<std::string> Errors;
  ZARN_JSON_FIELDS(json::F("name", &EvaluatedPolicy::Name), json::F("run_list", &EvaluatedPolicy::RunList),
                   json::F("named_run_lists", &EvaluatedPolicy::NamedRunLists),
                   json::F("default_source", &EvaluatedPolicy::DefaultSources),
                   json::F("cookbooks", &EvaluatedPolicy::Cookbooks),
                   json::F("included_policies", &EvaluatedPolicy::IncludedPolicies),
                   json::F("default_attributes", &EvaluatedPolicy::DefaultAttributes),
                   json::F("override_attributes", &EvaluatedPolicy::OverrideAttributes),
                   json::F("errors", &EvaluatedPolicy::Errors))
};

struct Dependency {
  std::string Name;
  std::string Constraint;  // normalised by semverse, for example ">= 1.0.0" or "~> 2.1"
};

// MetadataResult is what a metadata.rb declared; dependencies in first-declared order.
struct MetadataResult {
  std::string Name;
  std::string Version;
  std::vector<Dependency> Dependencies;
  std::vector<std::string> Errors;
};

// Fetch downloads an address into memory.
using FetchFunc = std::function<Result<std::string>(const api::Context& ctx, const std::string& url)>;

// Settings of an Engine; the defaults are the program's built-in ones.
struct EngineOptions {
  FetchFunc Fetch;              // empty: HTTPDownload
  std::string DefaultURL;       // release archive address, unless ZARN_RUBY_WASM_URL is set
  std::string DefaultSeed;      // the installation's release directory, tried after ZARN_RUBY_WASM_DIR
  std::optional<std::string> CacheDir;  // unset: <user cache>/zarn-cli/ruby-wasm/2.10.1
  // Boot Ruby for every evaluation instead of restoring the image of a booted interpreter
  // with the shim loaded (the reference the images are checked against).
  bool BootEveryTime = false;
  static EngineOptions BuiltIn();
};

// The two shims, as built into the program.
std::string_view PolicyfileShim();
std::string_view MetadataShim();

// The default evaluation time limit.
inline constexpr std::chrono::seconds kDefaultTimeLimit{60};

// An Engine is made once per command. Its first evaluation prepares it (obtains the release and
// compiles the interpreter); later evaluations reuse the compiled module and, per shim and
// boot-time environment, the image of the interpreter booted with the shim loaded. A failed preparation is
// remembered and returned to every later caller. Evaluations may run concurrently.
class Engine {
 public:
  Engine();
  explicit Engine(EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // EvaluateFileWithRaw evaluates a Policyfile with the host environment minus secrets. When
  // the Policyfile itself reported errors, policy and raw are still filled and the returned
  // error joins those errors.
  Status EvaluateFileWithRaw(const api::Context& ctx, const std::string& path, EvaluatedPolicy* policy,
                             std::string* raw);

  // EvaluateMetadataFile evaluates a metadata.rb with no environment variables. When the file
  // reported errors, result is still filled and the error names the first.
  Status EvaluateMetadataFile(const api::Context& ctx, const std::string& path, MetadataResult* result);

  // Evaluate runs a shim on userText as the file fileName of siblingDir, which the guest sees
  // read-only (an empty folder when siblingDir is empty), with exactly the given environment.
  // A time limit below one nanosecond means kDefaultTimeLimit. Returns the shim's JSON as
  // written.
  Result<std::string> Evaluate(const api::Context& ctx, std::string_view shim, std::string_view userText,
                               std::string fileName, const std::string& siblingDir,
                               const std::map<std::string, std::string>& env,
                               std::chrono::nanoseconds timeLimit = std::chrono::nanoseconds(0));

  // Prepare obtains the release and compiles the interpreter, once.
  Status Prepare(const api::Context& ctx);

 private:
  void captureImage(const reactor::RubyReactor& ruby, const std::string& imageKey, const std::string& imagePath,
                    std::unique_ptr<platform::wasm::PageBuffer> ready);

  EngineOptions options_;
  std::mutex mu_;
  bool prepared_ = false;
  Error prepareErr_;
  std::shared_ptr<const platform::wasm::CompiledModule> module_;
  std::map<std::string, std::shared_ptr<const reactor::RubyImage>> images_;  // by shim and boot environment
  std::vector<std::thread> savers_;  // images being written to disk; joined on destruction
  std::set<std::string> saving_;     // keys of the images being written, not captured again
  // The memory made ready for the next capture's copy: what the last one took, with room to
  // spare; at first, a little more than a booted interpreter holds.
  uint64_t readyBytes_ = uint64_t{32} << 20;
};

// PolicyfileEnvironment filters host environment entries ("NAME=value") for a Policyfile:
// entries without "=" are dropped, and so is every variable whose upper-cased name begins with
// ZARN_, HULO_ or AWS_, or contains SECRET, TOKEN, PASSWORD, PRIVATE or KEY.
std::map<std::string, std::string> PolicyfileEnvironment(const std::vector<std::string>& entries);

// HostEnvironment lists this process's environment as "NAME=value" entries.
std::vector<std::string> HostEnvironment();

}  // namespace zarn::cli::policyfile::rubyeval
