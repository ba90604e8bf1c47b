// A WebAssembly runtime: compile a module once, instantiate it many times, call its exports,
// give it host functions, and stop it by deadline or flag.
//
//   auto mod = Compile(bytes);                 // decode, validate, translate (immutable, shareable)
//   Store store(config);                       // one per task; owns instances and their state
//   Imports imports;                           // host functions and other instances' exports
//   imports.Func("env", "log", {{I32}, {}}, [](Caller& c, uint64_t* slots) { ...; return Error(); });
//   auto inst = store.Instantiate(*mod, imports);
//   auto results = store.Call(inst->Func("run"), {Value::I32(1)});
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/wasm/module.h"
#include "platform/wasm/pages.h"

namespace zarn::platform::wasm {

struct FuncInst;
struct TableInst;
struct MemoryInst;
struct GlobalInst;
struct Instance;
class Store;

// A value with its type. References are opaque 64-bit words: a function reference is the
// runtime's own pointer, an external reference is the embedder's word; 0 is null.
struct Value {
  ValType type = ValType::I32;
  uint64_t bits = 0;

  static Value I32(int32_t v) { return {ValType::I32, static_cast<uint32_t>(v)}; }
  static Value I64(int64_t v) { return {ValType::I64, static_cast<uint64_t>(v)}; }
  static Value F32(float v);
  static Value F64(double v);
  static Value F32Bits(uint32_t b) { return {ValType::F32, b}; }
  static Value F64Bits(uint64_t b) { return {ValType::F64, b}; }
  static Value Ref(ValType t, uint64_t r) { return {t, r}; }

  int32_t i32() const { return static_cast<int32_t>(static_cast<uint32_t>(bits)); }
  int64_t i64() const { return static_cast<int64_t>(bits); }
  float f32() const;
  double f64() const;
};

struct Extern {
  ExternKind kind = ExternKind::Func;
  void* ptr = nullptr;
  FuncInst* func() const { return kind == ExternKind::Func ? static_cast<FuncInst*>(ptr) : nullptr; }
  TableInst* table() const { return kind == ExternKind::Table ? static_cast<TableInst*>(ptr) : nullptr; }
  MemoryInst* memory() const { return kind == ExternKind::Memory ? static_cast<MemoryInst*>(ptr) : nullptr; }
  GlobalInst* global() const { return kind == ExternKind::Global ? static_cast<GlobalInst*>(ptr) : nullptr; }
};

// Trap is the error of a guest that stopped abnormally.
enum class TrapKind {
  Unreachable,
  MemoryOutOfBounds,
  TableOutOfBounds,
  IndirectNull,
  IndirectType,
  DivideByZero,
  IntegerOverflow,
  InvalidConversion,
  StackExhausted,
  Interrupted,  // deadline passed or stop flag raised
  Host,         // a host function failed
};

class Trap : public errors::ErrorBase {
 public:
  Trap(TrapKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  TrapKind kind() const { return kind_; }
  std::string Message() const override { return message_; }
  bool Is(const Error& target) const override;

 private:
  TrapKind kind_;
  std::string message_;
};

// ErrInterrupted is what an interrupted call's error Is.
extern const Error ErrInterrupted;

// The memory of an instance as the host sees it. Pointers are valid until the guest runs again.
class Memory {
 public:
  explicit Memory(MemoryInst* m) : m_(m) {}
  bool valid() const { return m_ != nullptr; }
  uint8_t* data() const;
  uint64_t size() const;
  // Range returns a pointer to [offset, offset+len) or nullptr when it is out of bounds.
  uint8_t* Range(uint64_t offset, uint64_t len) const;
  int64_t Grow(uint32_t pages);

 private:
  MemoryInst* m_;
};

struct Caller {
  Store& store;
  Instance* instance;  // the calling instance
  Memory memory() const;
};

// A host function reads its arguments from slots[0..params) and writes its results to
// slots[0..results). A returned error ends the guest's run with that error.
using HostFunc = std::function<Error(Caller& caller, uint64_t* slots)>;

struct RuntimeConfig {
  // Upper bound for every memory of the store, in 64 KiB pages.
  uint32_t memory_limit_pages = 65536;
  // Nested calls allowed before a call traps with "call stack exhausted".
  uint32_t max_call_depth = 20000;
  // Value stack size in 64-bit slots (locals and operands of every active call).
  uint32_t value_stack_slots = 1u << 21;
};

class CompiledModule {
 public:
  struct Impl;
  explicit CompiledModule(std::unique_ptr<Impl> impl);
  ~CompiledModule();
  const Module& module() const;
  const Impl& impl() const { return *impl_; }
  // The type of an import or export.
  FuncType FuncTypeOf(uint32_t func_index) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Compile decodes, validates and translates a module. The result is immutable and may be
// instantiated by several stores at once.
Result<std::shared_ptr<const CompiledModule>> Compile(ModuleBytes bytes);

// The translated code of a module, to keep beside the module so that a later process skips
// validating and translating it.
struct Translation {
  struct Func {
    uint32_t code_offset = 0;
    uint32_t num_params = 0;
    uint32_t num_locals = 0;
    uint32_t num_results = 0;
    uint32_t max_height = 0;
  };
  uint64_t module_size = 0;
  std::vector<uint32_t> code;
  std::vector<Func> funcs;
  // Function type ids are numbered per process: the ids the code was made with (per type
  // index) and where the code holds one.
  std::vector<uint32_t> type_ids;
  std::vector<uint32_t> type_id_sites;
};

// TranslationFormat names the interpreter's code format; a translation kept under another
// name is not usable.
std::string TranslationFormat();
Translation ExportTranslation(const CompiledModule& mod);
// CompileTranslated decodes a module and takes its code from a translation exported from a
// compile of these very bytes (the caller vouches for that, by a digest of the bytes): the
// functions are not validated again. A translation that does not fit the module is not used
// and the module is compiled as by Compile; `used` says which happened.
Result<std::shared_ptr<const CompiledModule>> CompileTranslated(ModuleBytes bytes, Translation translation,
                                                                bool* used = nullptr);

// An image of an instance's own state: its defined memories, tables and globals, and its
// element and data segments as far as they were dropped. A new instance of the same module
// built from it (Store::InstantiateFrom) continues where the captured one stopped, with no
// initialisation and no start function. Function references are kept as function indices, so
// an image serves any store; references to another instance's functions are not captured.
struct InstanceImage {
  struct MemoryImage {
    uint32_t pages = 0;
    // The non-zero 64 KiB pages: runs of (first page, page count), and their bytes one run
    // after another. Pages not listed are zero.
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    std::vector<uint8_t> bytes;
    // Or, with bytes left empty, every page of the memory in a file mapped copy-on-write.
    std::shared_ptr<const PageFile> file;
  };
  std::vector<MemoryImage> memories;
  std::vector<std::vector<uint64_t>> tables;  // function index + 1 per entry, 0 for null
  std::vector<uint64_t> globals;              // values; references encoded as in tables
  std::vector<std::vector<uint64_t>> elems;   // element segments, encoded as in tables
  std::vector<bool> data_dropped;
};

// CaptureInstance takes the image of an instance between calls. With `live` given, no page is
// copied: each memory image lists its runs with `bytes` left empty (such an image cannot be
// restored as it is), and `live` receives each memory's own bytes, valid until the guest runs
// again, for the caller to write the runs out from directly.
Result<std::shared_ptr<const InstanceImage>> CaptureInstance(const Instance* inst,
                                                             std::vector<const uint8_t*>* live = nullptr);

// Imports resolves a module's imports by module and name.
class Imports {
 public:
  void Define(std::string module, std::string name, Extern e);
  // Func defines a host function in the given store.
  void Func(Store& store, std::string module, std::string name, FuncType type, HostFunc fn);
  // DefineInstance makes every export of an instance importable under `module`.
  void DefineInstance(const std::string& module, const Instance* inst);
  const Extern* Find(std::string_view module, std::string_view name) const;

 private:
  std::map<std::pair<std::string, std::string>, Extern, std::less<>> defs_;
};

class Store {
 public:
  explicit Store(RuntimeConfig config = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const RuntimeConfig& config() const { return config_; }

  FuncInst* NewHostFunc(const FuncType& type, HostFunc fn);
  MemoryInst* NewMemory(Limits limits);
  TableInst* NewTable(TableType type, uint64_t init = 0);
  GlobalInst* NewGlobal(GlobalType type, Value init);

  // Instantiate links the imports, initialises tables, memories and globals, and runs the
  // module's start function.
  Result<Instance*> Instantiate(std::shared_ptr<const CompiledModule> mod, const Imports& imports);
  // InstantiateFrom links the imports and restores an image captured from an instance of the
  // same module; the start function does not run again.
  Result<Instance*> InstantiateFrom(std::shared_ptr<const CompiledModule> mod, const Imports& imports,
                                    const InstanceImage& image);

  // Call runs a function with typed arguments.
  Result<std::vector<Value>> Call(FuncInst* f, std::span<const Value> args);
  // CallRaw runs a function with arguments in slots (results written back over them; the
  // span must hold max(params, results) slots).
  Status CallRaw(FuncInst* f, uint64_t* slots);

  // Cancellation: a call stops with ErrInterrupted once the deadline passes or the flag is
  // set. Checked at loop back-edges and calls.
  void SetDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; has_deadline_ = true; }
  void ClearDeadline() { has_deadline_ = false; }
  void SetStopFlag(const std::atomic<bool>* flag) { stop_ = flag; }

  // Internal: the interpreter's state.
  struct Exec;
  Exec& exec() { return *exec_; }
  bool CancelRequested() const;

 private:
  RuntimeConfig config_;
  std::vector<std::unique_ptr<Instance>> instances_;
  std::vector<std::unique_ptr<FuncInst>> funcs_;
  std::vector<std::unique_ptr<MemoryInst>> memories_;
  std::vector<std::unique_ptr<TableInst>> tables_;
  uint64_t table_entries_ = 0;  // over all tables, against kMaxTableEntries
  std::vector<std::unique_ptr<GlobalInst>> globals_;
  std::unique_ptr<Exec> exec_;
  std::chrono::steady_clock::time_point deadline_{};
  bool has_deadline_ = false;
  const std::atomic<bool>* stop_ = nullptr;
  friend struct InstanceBuilder;
};

// Helpers over instances.
const Extern* ExportOf(const Instance* inst, std::string_view name);
FuncInst* ExportedFunc(const Instance* inst, std::string_view name);
Memory ExportedMemory(const Instance* inst, std::string_view name);
const FuncType& TypeOf(const FuncInst* f);
Value GlobalValue(const GlobalInst* g);
ValType GlobalTypeOf(const GlobalInst* g);

}  // namespace zarn::platform::wasm
