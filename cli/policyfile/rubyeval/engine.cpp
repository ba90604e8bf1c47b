#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "cli/policyfile/rubyeval/code_file.h"
#include "cli/policyfile/rubyeval/embedded.h"
#include "cli/policyfile/rubyeval/image_file.h"
#include "cli/policyfile/rubyeval/release.h"
#include "cli/policyfile/rubyeval/rubyeval.h"
#include "platform/errors/text.h"
#include "platform/digest/digest.h"
#include "platform/fsutil/fsutil.h"
#include "platform/wasm/runtime.h"
#include "cli/policyfile/rubyeval/reactor/reactor.h"
#include "platform/wasm/wasi/wasi.h"

#ifndef ZARN_RUBY_WASM_DEFAULT_URL
#define ZARN_RUBY_WASM_DEFAULT_URL ""
#endif
#ifndef ZARN_RUBY_WASM_DEFAULT_DIR
#define ZARN_RUBY_WASM_DEFAULT_DIR ""
#endif

namespace zarn::cli::policyfile::rubyeval {

namespace fs = std::filesystem;
using platform::fsutil::PathOf;
using platform::fsutil::TextOf;
namespace errors = platform::errors;
namespace wasm = platform::wasm;

namespace {

constexpr uint32_t kMemoryLimitPages = 8192;  // 512 MiB
constexpr int64_t kResultCap = int64_t{64} << 20;
constexpr const char* kEngineDir = ".zarn_engine";
constexpr const char* kScratchRoot = "/zarn-engine";
constexpr const char* kPolicyfileRoot = "/zarn/policyfile";
// The packed standard library lives inside the module at /usr/local/lib/ruby; RubyGems is
// left out because loading it costs several times the rest of the boot.
constexpr const char* kRubyArgs[] = {"ruby", "--disable-gems", "-EUTF-8", "-I", "/usr/local/lib/ruby/3.4.0",
                                     "-I", "/usr/local/lib/ruby/3.4.0/wasm32-wasi", "-e_=0"};

std::string_view embedded(std::string_view path) {
  for (size_t i = 0; i < kEmbeddedFileCount; i++) {
    if (path == kEmbeddedFiles[i].path) {
      return {reinterpret_cast<const char*>(kEmbeddedFiles[i].data), kEmbeddedFiles[i].size};
    }
  }
  return {};
}

struct RemoveGuard {
  std::string path;
  ~RemoveGuard() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(PathOf(path), ec);
  }
};

Error fsError(const std::string& op, const fs::path& path, const std::error_code& ec) {
  return platform::fsutil::ErrnoError(op, TextOf(path), ec.value());
}

Status writeFile(const fs::path& path, std::string_view data) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(platform::fsutil::ErrnoError("open", TextOf(path), errno ? errno : EIO));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) return Fail(platform::fsutil::ErrnoError("write", TextOf(path), errno ? errno : EIO));
  std::error_code ec;
  fs::permissions(path, fs::perms(0644), ec);
  if (ec) return Fail(fsError("chmod", path, ec));
  return Ok();
}

Status makeDir(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Fail(fsError("mkdir", path, ec));
  fs::permissions(path, fs::perms(0755), ec);
  if (ec) return Fail(fsError("chmod", path, ec));
  return Ok();
}

// A Ruby single-quoted literal: only \ and ' need escaping.
std::string rubyQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// A Ruby expression for any bytes (binary); environment values need not be valid UTF-8.
std::string rubyBytes(std::string_view s) {
  return "['" + platform::digest::Hex(s) + "'].pack('H*')";
}

// The variables Ruby reads while it boots (its options, library path and tuning, the locale).
std::map<std::string, std::string> bootEnvironment(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : env) {
    if (k.rfind("RUBY", 0) == 0 || k.rfind("LC_", 0) == 0 || k == "LANG" || k == "TZ") out.emplace(k, v);
  }
  return out;
}

// Everything a booted image depends on: the module, the shim, what Ruby was started with and
// the image layout.
std::string imageKeyOf(std::string_view shim, const std::map<std::string, std::string>& bootEnv) {
  std::string key = std::string("image 1\nmodule ") + kModuleSHA256 + "\nshim " + SHA256Hex(shim.data(), shim.size()) +
                    "\nmemory " + std::to_string(kMemoryLimitPages) + "\nargs";
  for (const auto& a : kRubyArgs) key += std::string(" ") + a;
  key += "\nenv";
  for (const auto& [k, v] : bootEnv) key += " " + SHA256Hex(k.data(), k.size()) + "=" + SHA256Hex(v.data(), v.size());
  return key;
}

std::string trim(std::string s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && ws(s[i])) i++;
  return s.substr(i);
}

// readResult reads the shim's output file under the size cap. The guest could have written
// anything in the work folder (links, a FIFO in place of the file), so the file is reached
// without following links and must be a regular file.
Result<std::string> readResult(const fs::path& workDir, const std::string& stderrText) {
  auto out = platform::fsutil::ReadFileBeneath(TextOf(workDir), "out.json",
                                               static_cast<size_t>(kResultCap));
  if (out) return out;
  std::string trimmed = trim(stderrText);
  std::string note = trimmed.empty() ? "" : " (ruby stderr: " + trimmed + ")";
  return Failf("policyfile: engine produced no result{}: {}", note, out.error());
}

// Work directory names come from the caller's file; they must name one entry of it.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name != kEngineDir &&
         name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

std::string_view PolicyfileShim() { return embedded("shims/policyfile_shim.rb"); }
std::string_view MetadataShim() { return embedded("shims/metadata_shim.rb"); }

EngineOptions EngineOptions::BuiltIn() {
  EngineOptions o;
  o.DefaultURL = ZARN_RUBY_WASM_DEFAULT_URL;
  o.DefaultSeed = ZARN_RUBY_WASM_DEFAULT_DIR;
  return o;
}

Engine::Engine() : Engine(EngineOptions::BuiltIn()) {}
Engine::Engine(EngineOptions options) : options_(std::move(options)) {}
Engine::~Engine() {
  std::vector<std::thread> savers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    savers.swap(savers_);
  }
  for (auto& t : savers) t.join();
}

Status Engine::Prepare(const api::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!prepared_) {
    prepared_ = true;
    auto release = ObtainRelease(ctx, options_);
    if (!release) {
      prepareErr_ = release.error();
    } else {
      // The translated code of an earlier process is used when it checks out; otherwise the
      // module is compiled and its code written (while the evaluation goes on) for the next.
      const std::string codeKey = std::string("code 1\nmodule ") + kModuleSHA256 + "\nformat " + wasm::TranslationFormat();
      std::string codePath, sealDir;
      if (auto dir = RuntimeCacheDir(options_)) {
        codePath = TextOf(PathOf(*dir) / "code" / (SHA256Hex(codeKey.data(), codeKey.size()).substr(0, 32) + ".bin"));
        sealDir = TextOf(PathOf(*dir) / "seals");
      }
      std::optional<wasm::Translation> kept;
      if (!codePath.empty()) {
        if (auto loaded = LoadCode(codePath, codeKey, sealDir)) kept = std::move(*loaded);
      }
      bool used = false;
      auto mod = kept ? wasm::CompileTranslated(std::move(release->Module), std::move(*kept), &used)
                      : wasm::Compile(std::move(release->Module));
      if (!mod) {
        prepareErr_ = errors::Errorf("policyfile: compile ruby.wasm: {}", mod.error());
      } else {
        module_ = *mod;
        if (!used && !codePath.empty()) {
          savers_.emplace_back([codePath, codeKey, m = module_] { (void)SaveCode(codePath, codeKey, wasm::ExportTranslation(*m)); });
        }
      }
    }
  }
  if (prepareErr_) return Fail(prepareErr_);
  return Ok();
}

// An interpreter that cannot be imaged (a file left open) simply boots every time.
void Engine::captureImage(const reactor::RubyReactor& ruby, const std::string& imageKey, const std::string& imagePath,
                          std::unique_ptr<wasm::PageBuffer> ready) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (saving_.count(imageKey)) return;
  }
  // With a cache on disk the guest's pages are copied out, and the image file is written while
  // the evaluation goes on; later restores map the file. A cache that cannot be written only
  // costs the next process a boot.
  if (!imagePath.empty()) {
    std::vector<const uint8_t*> live;
    auto captured = ruby.Capture(&live);
    if (!captured) return;
    std::error_code ec;
    fs::create_directories(PathOf(imagePath).parent_path(), ec);
    uint64_t bytes = 0;
    for (const auto& m : (*captured)->instance->memories)
      for (auto [first, count] : m.runs) bytes += uint64_t{count} << 16;
    {
      std::lock_guard<std::mutex> lock(mu_);
      readyBytes_ = bytes + bytes / 8;
    }
    auto staged = ec ? nullptr : StageImage(imagePath, imageKey, **captured, live, std::move(ready)).value_or(nullptr);
    if (staged) {
      std::shared_ptr<StagedImage> image = std::move(staged);
      std::lock_guard<std::mutex> lock(mu_);
      saving_.insert(imageKey);
      savers_.emplace_back([this, imageKey, image] {
        auto saved = image->Finish();
        std::lock_guard<std::mutex> lock(mu_);
        saving_.erase(imageKey);
        if (saved) images_[imageKey] = *saved;
      });
      return;
    }
  }
  // Kept in memory only: the pages are copied.
  if (auto captured = ruby.Capture()) {
    std::lock_guard<std::mutex> lock(mu_);
    images_.emplace(imageKey, *captured);
  }
}

Result<std::string> Engine::Evaluate(const api::Context& ctx, std::string_view shim, std::string_view userText,
                                     std::string fileName, const std::string& siblingDir,
                                     const std::map<std::string, std::string>& env,
                                     std::chrono::nanoseconds timeLimit) {
  if (timeLimit < std::chrono::nanoseconds(1)) timeLimit = kDefaultTimeLimit;
  if (fileName.empty()) fileName = shim == MetadataShim() ? "metadata.rb" : "Policyfile.rb";
  if (!plainName(fileName)) return Failf("policyfile: invalid file name {}", errors::Quote(fileName));

  // The time limit is for the user's code; a first download and compilation answer only to
  // the caller's own context.
  ZARN_CHECK(Prepare(ctx));
  std::shared_ptr<const wasm::CompiledModule> mod;
  {
    std::lock_guard<std::mutex> lock(mu_);
    mod = module_;
  }
  auto [evalCtx, cancelEval] = api::WithTimeout(ctx, timeLimit);
  struct Cancel {
    std::function<void()> fn;
    ~Cancel() { fn(); }
  } cancelOnReturn{cancelEval};

  auto work = platform::fsutil::MkdirTemp("", "zarn-policyfile-");
  if (!work) return Fail(work.error());
  RemoveGuard removeWork{*work};
  // The guest sees the caller's folder read-only at /work and a scratch folder of ours at
  // /zarn-engine: the shim, its library, the text to evaluate and the result.
  fs::path scratch = PathOf(*work);
  fs::path inputDir = scratch / "input";
  ZARN_CHECK(makeDir(inputDir));
  ZARN_CHECK(writeFile(inputDir / PathOf(fileName), userText));
  ZARN_CHECK(writeFile(scratch / "shim.rb", shim));
  for (size_t i = 0; i < kEmbeddedFileCount; i++) {
    std::string_view path = kEmbeddedFiles[i].path;
    if (path.rfind("rubylib/", 0) != 0) continue;
    fs::path target = scratch / PathOf(path);
    ZARN_CHECK(makeDir(target.parent_path()));
    ZARN_CHECK(writeFile(target, {reinterpret_cast<const char*>(kEmbeddedFiles[i].data), kEmbeddedFiles[i].size}));
  }

  // With images, Ruby boots with only the variables it reads while booting, so one image
  // serves every evaluation with the same such variables; the rest arrive through ENV before
  // the shim runs, in the order a fresh boot would list them.
  const bool useImages = !options_.BootEveryTime;
  // A name that is empty or holds "=" (Windows keeps "=C:" entries) has no NAME=value form.
  std::map<std::string, std::string> guestEnv;
  for (const auto& [k, v] : env)
    if (!k.empty() && k.find('=') == std::string::npos) guestEnv.emplace(k, v);
  std::map<std::string, std::string> bootEnv = useImages ? bootEnvironment(guestEnv) : guestEnv;
  std::string imageKey;
  std::shared_ptr<const reactor::RubyImage> image;
  std::string imagePath;
  if (useImages) {
    imageKey = imageKeyOf(shim, bootEnv);
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = images_.find(imageKey); it != images_.end()) image = it->second;
  }
  if (useImages && !image) {
    // Another process may have left the image on disk; one that does not check out is
    // replaced after this evaluation's own boot.
    if (auto dir = RuntimeCacheDir(options_)) {
      imagePath = TextOf(PathOf(*dir) / "images" / (SHA256Hex(imageKey.data(), imageKey.size()).substr(0, 32) + ".img"));
      if (auto loaded = LoadImage(imagePath, imageKey, TextOf(PathOf(*dir) / "seals"))) {
        image = *loaded;
        std::lock_guard<std::mutex> lock(mu_);
        images_.emplace(imageKey, image);
      }
    }
  }

  // A boot to capture: the memory for the capture's copy is brought in meanwhile, on another
  // thread, since on some machines fresh memory costs more to touch than to copy into.
  std::future<std::unique_ptr<wasm::PageBuffer>> ready;
  if (useImages && !image && !imagePath.empty()) {
    std::optional<uint64_t> bytes;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!saving_.count(imageKey)) bytes = readyBytes_;
    }
    try {
      if (bytes) ready = std::async(std::launch::async, [n = *bytes] { return wasm::PageBuffer::Make(n, true); });
    } catch (const std::system_error&) {
    }
  }

  wasm::wasi::Config config;
  for (const auto& [k, v] : bootEnv) config.env.emplace_back(k, v);
  config.mounts.push_back({"/work", siblingDir.empty() ? TextOf(inputDir) : siblingDir, true});
  config.mounts.push_back({kScratchRoot, TextOf(scratch), false});
  config.stdout_mode = wasm::wasi::Output::Discard;
  config.stderr_mode = wasm::wasi::Output::Capture;
  std::vector<std::string> args(std::begin(kRubyArgs), std::end(kRubyArgs));
  // The shim is loaded without arguments right after the boot (and kept in the image); the
  // evaluation proper calls its ZarnShim.run.
  const std::string rescue =
      "rescue SystemExit => e\n  e.status.to_s\n"
      "rescue Exception => e\n  $stderr.write(e.full_message(highlight: false))\n  '1'\nend\n";
  const std::string preload = "begin\n  $0 = '/zarn-engine/shim.rb'\n  ARGV.clear\n  load $0\n  '0'\n" + rescue;
  // The environment goes on the first line so that line numbers in backtraces stay the same.
  std::string run = "begin";
  if (useImages) {
    run += "; ENV.clear";
    for (const auto& [k, v] : guestEnv) run += "; ENV[" + rubyBytes(k) + "] = " + rubyBytes(v);
  }
  // The file is named as it sits in /work; its text is read from the scratch copy.
  run += "\n  ARGV.replace([" + rubyQuote("/work/" + fileName) +
         ", '/zarn-engine/out.json', '/zarn-engine/rubylib', " + rubyQuote(kPolicyfileRoot) + ", " +
         rubyQuote("/zarn-engine/input/" + fileName) +
         "])\n  ZarnShim.run(*ARGV)\n  '0'\n" + rescue;

  wasm::RuntimeConfig rc;
  rc.memory_limit_pages = kMemoryLimitPages;
  wasm::Store store(rc);
  if (auto d = evalCtx.Deadline()) store.SetDeadline(*d);
  // Cancellation of the caller's context reaches the guest through the stop flag.
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  store.SetStopFlag(&stop);
  auto [watchCtx, stopWatching] = api::WithCancel(evalCtx);
  std::thread watcher([&stop, &finished, watchCtx = watchCtx] {
    while (watchCtx.Wait(std::chrono::hours(1))) {
    }
    if (!finished) stop = true;
  });

  std::string stderrText;
  Error runErr;
  auto exitStatus = [](const std::string& status) {
    int64_t code = 1;
    std::from_chars(status.data(), status.data() + status.size(), code);
    return errors::Make<wasm::wasi::ExitError>(static_cast<uint32_t>(code));
  };
  std::unique_ptr<reactor::RubyReactor> ruby;
  auto started = image ? reactor::RubyReactor::Restore(store, mod, std::move(config), *image)
                       : reactor::RubyReactor::Boot(store, mod, std::move(config), args);
  if (!started) {
    runErr = started.error();
  } else {
    ruby = std::move(*started);
    if (!image) {
      auto loaded = ruby->EvalToString(preload);
      if (!loaded) {
        runErr = loaded.error();
      } else if (*loaded != "0") {
        runErr = exitStatus(*loaded);
      } else if (useImages) {
        captureImage(*ruby, imageKey, imagePath, ready.valid() ? ready.get() : nullptr);
      }
    }
    if (!runErr) {
      auto status = ruby->EvalToString(run);
      if (!status) {
        runErr = status.error();
      } else if (*status != "0") {
        runErr = exitStatus(*status);
      }
    }
    stderrText = ruby->wasi().captured_stderr();
  }
  finished = true;
  stopWatching();
  watcher.join();

  if (runErr) {
    auto code = wasm::wasi::ExitCode(runErr);
    if (!(code && *code == 0)) {
      auto deadline = evalCtx.Deadline();
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        return Failf("policyfile: evaluation timed out after {} (the file may loop forever): {}",
                     errors::FormatDuration(timeLimit), runErr);
      }
      return Failf("policyfile: ruby.wasm evaluation failed: {}\n{}", runErr, stderrText);
    }
  }
  return readResult(scratch, stderrText);
}

namespace {

std::string baseName(const std::string& path) { return TextOf(PathOf(path).filename()); }

std::string dirName(const std::string& path) {
  std::string dir = TextOf(PathOf(path).parent_path());
  return dir.empty() ? "." : dir;
}

}  // namespace

Status Engine::EvaluateFileWithRaw(const api::Context& ctx, const std::string& path, EvaluatedPolicy* policy,
                                   std::string* raw) {
  auto text = platform::fsutil::ReadFile(path);
  if (!text) return Fail(text.error());
  auto out = Evaluate(ctx, PolicyfileShim(), *text, baseName(path), dirName(path),
                      PolicyfileEnvironment(HostEnvironment()));
  if (!out) return Fail(out.error());
  auto decoded = json::Decode<EvaluatedPolicy>(*out);
  if (!decoded) return Failf("policyfile: decode engine output: {}", decoded.error());
  *policy = std::move(*decoded);
  *raw = std::move(*out);
  if (!policy->Errors.empty()) {
    std::string joined;
    for (const auto& e : policy->Errors) {
      if (!joined.empty()) joined += "; ";
      joined += e;
    }
    return Failf("policyfile: {}", joined);
  }
  return Ok();
}

namespace {

struct MetadataOutput {
  std::string name;
  std::string version;
  json::Value dependencies;
  std::vector<std::string> errors;
  ZARN_JSON_FIELDS(json::F("name", &MetadataOutput::name), json::F("version", &MetadataOutput::version),
                   json::F("dependencies", &MetadataOutput::dependencies),
                   json::F("errors", &MetadataOutput::errors))
};

}  // namespace

Status Engine::EvaluateMetadataFile(const api::Context& ctx, const std::string& path, MetadataResult* result) {
  auto text = platform::fsutil::ReadFile(path);
  if (!text) return Fail(text.error());
  auto out = Evaluate(ctx, MetadataShim(), *text, baseName(path), dirName(path), {});
  if (!out) return Fail(out.error());
  auto decoded = json::Decode<MetadataOutput>(*out);
  if (!decoded) return Failf("policyfile: decode metadata engine output: {}", decoded.error());
  MetadataResult r;
  r.Name = decoded->name;
  r.Version = decoded->version;
  r.Errors = decoded->errors;
  if (decoded->dependencies.is_array()) {
    for (const auto& d : decoded->dependencies) {
      if (!d.is_array() || d.size() != 2 || !d[0].is_string() || !d[1].is_string()) continue;
      r.Dependencies.push_back({d[0].get<std::string>(), d[1].get<std::string>()});
    }
  }
  *result = std::move(r);
  if (!result->Errors.empty()) return Failf("policyfile: metadata.rb: {}", result->Errors.front());
  return Ok();
}

}  // namespace zarn::cli::policyfile::rubyeval
