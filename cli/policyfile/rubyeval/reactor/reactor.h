// Drives the ruby.wasm reactor module (CRuby built for wasm32-wasip1 with its JavaScript
// bridge): WASI, the resource handle table of its component bindings, _initialize, ruby-init
// and evaluations through rb-eval-string-protect. The JavaScript bridge functions trap if
// the interpreter ever calls them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/wasm/runtime.h"
#include "platform/wasm/wasi/wasi.h"

namespace zarn::cli::policyfile::rubyeval::reactor {

namespace wasm = platform::wasm;

// The state of a booted interpreter: the instance, its WASI side and the handle table.
struct RubyImage {
  std::shared_ptr<const wasm::InstanceImage> instance;
  wasm::wasi::Image wasi;
  std::vector<uint32_t> handles;
};

class RubyReactor {
 public:
  // Boot instantiates the module in the store and starts the interpreter with `args`
  // (the first is the program name).
  static Result<std::unique_ptr<RubyReactor>> Boot(wasm::Store& store, std::shared_ptr<const wasm::CompiledModule> mod,
                                                   wasm::wasi::Config config, const std::vector<std::string>& args);

  // Restore starts an interpreter from an image taken of an instance of the same module; the
  // config's mounts must have the guest paths the image was taken with.
  static Result<std::unique_ptr<RubyReactor>> Restore(wasm::Store& store, std::shared_ptr<const wasm::CompiledModule> mod,
                                                      wasm::wasi::Config config, const RubyImage& image);

  // Capture takes the image of the interpreter between evaluations; with `live`, its memory
  // is not copied but pointed to, as by wasm::CaptureInstance.
  Result<std::shared_ptr<const RubyImage>> Capture(std::vector<const uint8_t*>* live = nullptr) const;

  // EvalToString evaluates code whose value is a String and returns its bytes. A Ruby
  // exception becomes an error carrying the exception's full message.
  Result<std::string> EvalToString(std::string_view code);

  const wasm::wasi::Wasi& wasi() const { return *wasi_; }

 private:
  RubyReactor() = default;
  static Result<std::unique_ptr<RubyReactor>> Link(wasm::Store& store, const wasm::CompiledModule& mod,
                                                   wasm::wasi::Config config, wasm::Imports& imports);
  Result<std::vector<uint64_t>> Call(std::string_view name, std::vector<uint64_t> args);
  Result<uint32_t> PutString(std::string_view s);  // NUL appended, like the JavaScript driver
  Result<std::string> StringOf(uint32_t handle);
  Result<std::pair<uint32_t, int32_t>> Pair(uint32_t ret);

  wasm::Store* store_ = nullptr;
  wasm::Instance* inst_ = nullptr;
  std::unique_ptr<wasm::wasi::Wasi> wasi_;
  std::shared_ptr<std::vector<uint32_t>> handles_;
};

// RubyWasmDir is the extracted release used by tests and benchmarks:
// $ZARN_TEST_RUBY_WASM_DIR, else the set-up cache.
std::string RubyWasmDir();
std::string RubyWasmModulePath();

// ReadModule reads a module file whole.
Result<std::vector<uint8_t>> ReadModule(const std::string& path);

}  // namespace zarn::cli::policyfile::rubyeval::reactor
