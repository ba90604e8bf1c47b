/*
 * Runs a Ruby interpreter built as a WebAssembly module and evaluates code in it. Link sets up the
 * host functions, after which Boot starts the interpreter from scratch or Restore resumes a
 * captured one. Calls go through Call by export name, with strings and results passed as 32-bit
 * addresses in guest memory. The reactor keeps a plain pointer to its Store, so the Store must
 * outlive it.
 */
#include "cli/policyfile/rubyeval/reactor/reactor.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace zarn::cli::policyfile::rubyeval::reactor {

using namespace platform::wasm;
namespace errors = platform::errors;

// A non-empty ZARN_TEST_RUBY_WASM_DIR is used exactly as given, while the cache folders get the
// versioned name appended. An empty variable counts as unset.
std::string RubyWasmDir() {
  if (const char* d = std::getenv("ZARN_TEST_RUBY_WASM_DIR"); d && *d) return d;
  std::string cache;
  if (const char* c = std::getenv("ZARN_SETUP_CACHE"); c && *c) {
    cache = c;
  } else {
    const char* home = std::getenv("HOME");
    cache = std::string(home ? home : "") + "/.cache/zarn-setup";
  }
  return cache + "/ruby-wasm-2.10.1";
}

Result<std::vector<uint8_t>> ReadModule(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return Failf("we couldn't read {}", path);
  // The stream was opened at its end, so tellg gives the file's size.
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
    return Failf("we couldn't read {}", path);
  return bytes;
}

std::string RubyWasmModulePath() { return RubyWasmDir() + "/package/dist/ruby+stdlib.wasm"; }

Result<std::unique_ptr<RubyReactor>> RubyReactor::Link(Store& store, const CompiledModule& mod, wasi::Config config,
                                                       Imports& imports) {
  std::unique_ptr<RubyReactor> r(new RubyReactor());
  r->store_ = &store;
  auto w = wasi::Wasi::New(std::move(config));
  if (!w) return Fail(w.error());
  r->wasi_ = std::move(*w);

  r->wasi_->Define(store, imports);
  // The component bindings keep guest values in a handle table owned by the host.
  r->handles_ = std::make_shared<std::vector<uint32_t>>();
  // The import functions share ownership of this table with the reactor. Restore must therefore
  // assign into the vector rather than replace the pointer, or the guest would go on using the old
  // table.
  auto handles = r->handles_;
  FuncType i_i{{ValType::I32}, {ValType::I32}};
  // Stores a guest value and hands back its index, starting at 0. Entries are not removed, so a
  // handle stays valid and keeps its number in a captured image.
  imports.Func(store, "canonical_abi", "resource_new_rb-abi-value", i_i, [handles](Caller&, uint64_t* s) {
    handles->push_back(static_cast<uint32_t>(s[0]));
    s[0] = handles->size() - 1;
    return Error();
  });
  imports.Func(store, "canonical_abi", "resource_get_rb-abi-value", i_i, [handles](Caller&, uint64_t* s) {
    // The slot is 64 bits wide but the argument is an i32, so only the low half counts.
    uint64_t h = static_cast<uint32_t>(s[0]);
    if (h >= handles->size()) return errors::New("ruby: unknown rb-abi-value handle");
    s[0] = (*handles)[h];
    return Error();
  });
  // Must come after the definitions above, so that just the imports still missing are left to it.
  wasi::DefineMissingAsTraps(store, imports, mod);
  return r;
}

Result<std::unique_ptr<RubyReactor>> RubyReactor::Restore(Store& store, std::shared_ptr<const CompiledModule> mod,
                                                          wasi::Config config, const RubyImage& image) {
  Imports imports;
  auto linked = Link(store, *mod, std::move(config), imports);
  if (!linked) return Fail(linked.error());
  std::unique_ptr<RubyReactor> r = std::move(*linked);
  if (!image.instance) return Failf("ruby: the image has no instance");
  // WASI state and handles belong to the host, not to guest memory, so they are put back
  // separately. Neither _initialize nor ruby-init runs on this path, because the saved instance is
  // already past them.
  ZARN_CHECK(r->wasi_->Restore(image.wasi));
  *r->handles_ = image.handles;
  auto inst = store.InstantiateFrom(mod, imports, *image.instance);
  if (!inst) return Fail(inst.error());
  r->inst_ = *inst;
  return r;
}

Result<std::shared_ptr<const RubyImage>> RubyReactor::Capture(std::vector<const uint8_t*>* live) const {
  auto img = std::make_shared<RubyImage>();
  auto inst = CaptureInstance(inst_, live);
  if (!inst) return Fail(inst.error());
  img->instance = *inst;
  auto w = wasi_->Capture();
  if (!w) return Fail(w.error());
  img->wasi = std::move(*w);
  // Copied, so that the running guest can add handles without altering the image.
  img->handles = *handles_;
  return std::shared_ptr<const RubyImage>(std::move(img));
}

Result<std::unique_ptr<RubyReactor>> RubyReactor::Boot(Store& store, std::shared_ptr<const CompiledModule> mod,
                                                       wasi::Config config, const std::vector<std::string>& args) {
  Imports imports;
  auto linked = Link(store, *mod, std::move(config), imports);
  if (!linked) return Fail(linked.error());
  std::unique_ptr<RubyReactor> r = std::move(*linked);
  auto inst = store.Instantiate(mod, imports);
  if (!inst) return Fail(inst.error());
  r->inst_ = *inst;

  if (auto st = r->Call("_initialize", {}); !st) return Fail(st.error());
  // Arguments are old address, old size, alignment and new size; zeros for the first two ask for a
  // new block. Each list entry takes 8 bytes, an address and a length, so two arguments need 16.
  auto list = r->Call("cabi_realloc", {0, 0, 4, args.size() * 8});
  if (!list) return Fail(list.error());
  auto list_ptr = static_cast<uint32_t>((*list)[0]);
  for (size_t i = 0; i < args.size(); i++) {
    auto p = r->PutString(args[i]);
    if (!p) return Fail(p.error());
    // Fetched anew on each pass, because PutString runs guest code that may grow the memory.
    Memory mem = ExportedMemory(r->inst_, "memory");
    uint8_t* at = mem.Range(list_ptr + i * 8, 8);
    if (!at) return Failf("ruby: argument list out of bounds");
    // The length counts the terminating zero byte: "ruby" is passed as 5.
    uint32_t ptr = *p, len = static_cast<uint32_t>(args[i].size() + 1);
    std::memcpy(at, &ptr, 4);
    std::memcpy(at + 4, &len, 4);
  }
  if (auto st = r->Call("ruby-init: func(args: list<string>) -> ()", {list_ptr, args.size()}); !st)
    return Fail(st.error());
  return r;
}

Result<std::vector<uint64_t>> RubyReactor::Call(std::string_view name, std::vector<uint64_t> args) {
  FuncInst* f = ExportedFunc(inst_, name);
  if (!f) return Failf("ruby: the module has no export {}", name);
  const FuncType& t = TypeOf(f);
  // One array carries the arguments in and the results out, so it must have room for the larger of
  // the two. A call with no arguments and one result, such as rb-errinfo, needs one slot.
  args.resize(std::max(args.size(), t.results.size()));
  auto st = store_->CallRaw(f, args.data());
  if (!st) return Fail(st.error());
  args.resize(t.results.size());
  return args;
}

Result<uint32_t> RubyReactor::PutString(std::string_view s) {
  auto p = Call("cabi_realloc", {0, 0, 1, s.size() + 1});
  if (!p) return Fail(p.error());
  auto ptr = static_cast<uint32_t>((*p)[0]);
  uint8_t* at = ExportedMemory(inst_, "memory").Range(ptr, s.size() + 1);
  if (!at) return Failf("ruby: string out of bounds");
  std::memcpy(at, s.data(), s.size());
  at[s.size()] = 0;
  return ptr;
}

// Reads a returned tuple from guest memory: the handle at offset 0 and the status at offset 4.
Result<std::pair<uint32_t, int32_t>> RubyReactor::Pair(uint32_t ret) {
  uint8_t* at = ExportedMemory(inst_, "memory").Range(ret, 8);
  if (!at) return Failf("ruby: result out of bounds");
  uint32_t handle;
  int32_t status;
  std::memcpy(&handle, at, 4);
  std::memcpy(&status, at + 4, 4);
  return std::make_pair(handle, status);
}

Result<std::string> RubyReactor::StringOf(uint32_t handle) {
  auto ret = Call("rstring-ptr: func(value: handle<rb-abi-value>) -> string", {handle});
  if (!ret) return Fail(ret.error());
  auto r = static_cast<uint32_t>((*ret)[0]);
  Memory mem = ExportedMemory(inst_, "memory");
  uint8_t* at = mem.Range(r, 8);
  if (!at) return Failf("ruby: string result out of bounds");
  uint32_t ptr, len;
  std::memcpy(&ptr, at, 4);
  std::memcpy(&len, at + 4, 4);
  uint8_t* bytes = mem.Range(ptr, len);
  if (!bytes) return Failf("ruby: string bytes out of bounds");
  std::string out(reinterpret_cast<const char*>(bytes), len);
  // Lets the guest clean up after the returned string, so it must follow the copy into out.
  if (auto st = Call("cabi_post_rstring-ptr", {r}); !st) return Fail(st.error());
  return out;
}

Result<std::string> RubyReactor::EvalToString(std::string_view code) {
  auto p = PutString(code);
  if (!p) return Fail(p.error());
  auto ret = Call("rb-eval-string-protect: func(str: string) -> tuple<handle<rb-abi-value>, s32>",
                  {*p, code.size() + 1});
  if (!ret) return Fail(ret.error());
  auto pair = Pair(static_cast<uint32_t>((*ret)[0]));
  if (!pair) return Fail(pair.error());
  // Status 0 means the code ran without raising, and its result is read as a string.
  if (pair->second == 0) return StringOf(pair->first);

  // The evaluation raised: describe the exception with its full message.
  auto err = Call("rb-errinfo: func() -> handle<rb-abi-value>", {});
  if (!err) return Fail(err.error());
  auto mid_name = PutString("full_message");
  if (!mid_name) return Fail(mid_name.error());
  // 13 is the 12 letters of "full_message" plus the zero byte that PutString adds.
  auto mid = Call("rb-intern: func(name: string) -> u32", {*mid_name, 13});
  if (!mid) return Fail(mid.error());
  // The last two zeros are the address and length of an empty argument list.
  auto msg = Call(
      "rb-funcallv-protect: func(recv: handle<rb-abi-value>, mid: u32, args: list<handle<rb-abi-value>>) -> "
      "tuple<handle<rb-abi-value>, s32>",
      {(*err)[0], (*mid)[0], 0, 0});
  if (!msg) return Fail(msg.error());
  auto mpair = Pair(static_cast<uint32_t>((*msg)[0]));
  // If asking for the message fails as well, the status of the original evaluation is reported,
  // not that of this second call.
  if (!mpair || mpair->second != 0) return Failf("ruby: evaluation failed with status {}", pair->second);
  auto text = StringOf(mpair->first);
  if (!text) return Fail(text.error());
  return Failf("ruby: {}", *text);
}

}  // namespace zarn::cli::policyfile::rubyeval::reactor
