// libFuzzer target: any byte string is decoded and validated; a module that passes is
// instantiated under tight limits and each exported function without parameters is run
// with a short deadline. Nothing may crash, hang or exhaust the host.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/wasm/runtime.h"

namespace wasm = zarn::platform::wasm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto mod = wasm::Compile(std::vector<uint8_t>(data, data + size));
  if (!mod) return 0;
  wasm::RuntimeConfig cfg;
  cfg.memory_limit_pages = 16;
  cfg.max_call_depth = 500;
  cfg.value_stack_slots = 1 << 16;
  wasm::Store store(cfg);
  store.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  auto inst = store.Instantiate(*mod, {});
  if (!inst) return 0;
  for (const auto& e : (*mod)->module().exports) {
    if (e.kind != wasm::ExternKind::Func) continue;
    wasm::FuncInst* f = wasm::ExportedFunc(*inst, e.name);
    if (!wasm::TypeOf(f).params.empty()) continue;
    store.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    (void)store.Call(f, {});
  }
  return 0;
}
