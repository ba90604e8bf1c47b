/*
 * Turns module bytes into compiled code, builds instances of it inside a store, runs their
 * functions, and captures an instance's state so that another can be built from it. Bytes are
 * decoded, then either validated and translated or matched with an earlier translation;
 * InstanceBuilder resolves imports, creates the defined objects and then either applies segments
 * and the start function or restores an image. Function types are interned in one process-wide
 * registry, so ids are compared instead of shapes. The store owns the objects while instances hold
 * plain pointers to them, so an instance needs every store it draws on to stay alive. Guest calls
 * go through CallRaw, which runs nested calls on one value stack per store.
 */
#include "platform/wasm/runtime.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "platform/wasm/exec.h"
#include "platform/wasm/internal.h"
#include "platform/wasm/pages.h"

namespace zarn::platform::wasm {

namespace {
constexpr uint64_t kPageSize = 65536;
}

// ---- values and errors ----

Value Value::F32(float v) { return {ValType::F32, std::bit_cast<uint32_t>(v)}; }
// The bit pattern is kept, not a converted number: 1.0 is stored as 0x3ff0000000000000.
Value Value::F64(double v) { return {ValType::F64, std::bit_cast<uint64_t>(v)}; }
// An F32 lives in the low 32 bits; the upper half is dropped.
float Value::f32() const { return std::bit_cast<float>(static_cast<uint32_t>(bits)); }
double Value::f64() const { return std::bit_cast<double>(bits); }

const Error ErrInterrupted = errors::New("wasm: execution interrupted");

// Only an interrupted trap matches the sentinel, so a caller can tell a requested stop from a
// fault in the guest.
bool Trap::Is(const Error& target) const { return kind_ == TrapKind::Interrupted && target == ErrInterrupted; }

// ---- canonical function types ----

namespace {
// An id is an index into types, and ids leads back from a type's key to it. The types are held by
// pointer so that references given out by TypeOfId survive growth of the vector.
struct TypeRegistry {
  std::mutex mu;
  std::vector<std::unique_ptr<FuncType>> types;
  std::unordered_map<std::string, uint32_t> ids;
};
TypeRegistry& Registry() {
  static TypeRegistry r;
  return r;
}
// The zero byte parts parameters from results, so (i32)->() and ()->(i32) get different keys. This
// needs every value type to be encoded as something other than zero.
std::string TypeKey(const FuncType& t) {
  std::string k;
  for (ValType v : t.params) k.push_back(static_cast<char>(v));
  k.push_back('\0');
  for (ValType v : t.results) k.push_back(static_cast<char>(v));
  return k;
}
}  // namespace

uint32_t InternType(const FuncType& t) {
  TypeRegistry& r = Registry();
  std::string key = TypeKey(t);
  // Held over both the lookup and the insertion; otherwise two threads could give one shape two
  // ids, and equal types would no longer compare equal.
  std::lock_guard lock(r.mu);
  auto it = r.ids.find(key);
  if (it != r.ids.end()) return it->second;
  auto id = static_cast<uint32_t>(r.types.size());
  r.types.push_back(std::make_unique<FuncType>(t));
  r.ids.emplace(std::move(key), id);
  return id;
}

// The id must come from InternType in this process and is not checked. The lock guards the vector,
// which another thread may be growing; the returned reference needs no lock.
const FuncType& TypeOfId(uint32_t id) {
  TypeRegistry& r = Registry();
  std::lock_guard lock(r.mu);
  return *r.types[id];  // entries are never removed or moved
}

const FuncType& TypeOf(const FuncInst* f) { return TypeOfId(f->type_id); }
Value GlobalValue(const GlobalInst* g) { return Value{g->type.type, g->value}; }
ValType GlobalTypeOf(const GlobalInst* g) { return g->type.type; }

// ---- memories and tables ----

namespace {

// Takes the address range without access rights, so a memory can later grow in place and its base
// never moves. Null on failure.
uint8_t* ReserveAddressSpace(uint64_t bytes) {
#ifdef _WIN32
  return static_cast<uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS));
#else
  // MAP_NORESERVE asks the system not to set swap aside for the whole range, most of which may
  // never be used.
  void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
#endif
}

// Opens part of a reserved range for reading and writing. Newly opened anonymous pages read as
// zero, which both Grow and the skipping of zero pages in an image depend on.
bool CommitPages(uint8_t* at, uint64_t bytes) {
#ifdef _WIN32
  return VirtualAlloc(at, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
#else
  return ::mprotect(at, bytes, PROT_READ | PROT_WRITE) == 0;
#endif
}

void ReleaseAddressSpace(uint8_t* base, uint64_t bytes) {
#ifdef _WIN32
  (void)bytes;
  // MEM_RELEASE demands a size of zero and the very base that was reserved; munmap instead needs
  // the full length.
  VirtualFree(base, 0, MEM_RELEASE);
#else
  ::munmap(base, bytes);
#endif
}

// The memories a restore mapped from a file: only in the others is a page the guest never
// touched known to be zero.
struct MappedMemories {
  std::mutex mu;
  // Keyed by address, so the destructor must remove its entry: a later memory at the same address
  // would otherwise count as mapped and have all its pages read on capture.
  std::unordered_set<const MemoryInst*> set;
};
MappedMemories& Mapped() {
  static auto* m = new MappedMemories();  // outlives memories destroyed at exit
  return *m;
}
void MarkMapped(const MemoryInst* m) {
  std::lock_guard lock(Mapped().mu);
  Mapped().set.insert(m);
}
bool IsMapped(const MemoryInst* m) {
  std::lock_guard lock(Mapped().mu);
  return Mapped().set.count(m) != 0;
}

}  // namespace

MemoryInst::~MemoryInst() {
  {
    // Erasing a memory that was never marked does nothing. The inner block lets the lock go before
    // the address range is released.
    std::lock_guard lock(Mapped().mu);
    Mapped().set.erase(this);
  }
  if (data) ReleaseAddressSpace(data, static_cast<uint64_t>(max_pages) * kPageSize);
}

// Must come before Grow, which opens pages inside this range. With a maximum of zero pages data
// stays null and that counts as success, since the system calls refuse an empty range.
bool MemoryInst::Reserve() {
  if (max_pages == 0) return true;
  data = ReserveAddressSpace(static_cast<uint64_t>(max_pages) * kPageSize);
  return data != nullptr;
}

// Returns the page count before growing, or -1 with nothing changed. With 2 pages, a delta of 3
// and a maximum of 10, it opens 196608 bytes at data + 131072 and returns 2. A delta of zero
// succeeds even at the maximum.
int64_t MemoryInst::Grow(uint32_t delta) {
  uint32_t old = pages;
  if (delta == 0) return old;
  // Widened first, so that a huge delta cannot wrap round to a small sum.
  if (static_cast<uint64_t>(pages) + delta > max_pages) return -1;
  uint64_t new_size = (static_cast<uint64_t>(pages) + delta) * kPageSize;
  if (!CommitPages(data + size, new_size - size)) return -1;
  // Sizes move only after the pages are open, so size never covers memory that would fault.
  size = new_size;
  pages += delta;
  return old;
}

int64_t TableInst::Grow(uint32_t delta, uint64_t init) {
  uint64_t old = elems.size();
  if (old + delta > max) return -1;
  // A table made by a store also draws on the count shared by all its tables; one without
  // store_entries is bound by max alone.
  if (store_entries && *store_entries + delta > kMaxTableEntries) return -1;
  try {
    // When the allocation throws, resize leaves the entries as they were, and the shared count has
    // not been charged yet. On success the entries may move, so pointers into elems do not
    // survive.
    elems.resize(old + delta, init);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  if (store_entries) *store_entries += delta;
  return static_cast<int64_t>(old);
}

uint8_t* Memory::data() const { return m_->data; }
uint64_t Memory::size() const { return m_->size; }
uint8_t* Memory::Range(uint64_t offset, uint64_t len) const {
  // Written without offset + len, which could overflow. With a size of 65536, offset 65530 and
  // length 8 give 8 > 6 and so null; offset 65536 with length 0 is allowed. Unlike data(), size()
  // and Grow(), this may be asked of a Memory that refers to nothing.
  if (!m_ || offset > m_->size || len > m_->size - offset) return nullptr;
  return m_->data + offset;
}
int64_t Memory::Grow(uint32_t pages) { return m_->Grow(pages); }

// Looks at memories rather than mem0, because a module without a memory still has a zero-sized
// mem0. A host function called straight from CallRaw has no instance and gets an empty Memory.
Memory Caller::memory() const { return Memory(instance && !instance->memories.empty() ? instance->mem0 : nullptr); }

// ---- compiled modules ----

CompiledModule::CompiledModule(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompiledModule::~CompiledModule() = default;
const Module& CompiledModule::module() const { return *impl_->module; }
FuncType CompiledModule::FuncTypeOf(uint32_t func_index) const {
  const Module& m = *impl_->module;
  // func_types holds indexes into this module's own types, not the process-wide ids.
  return m.types[m.func_types[func_index]];
}

namespace {

Result<std::shared_ptr<const CompiledModule>> compile(ModuleBytes bytes) {
  auto decoded = Decode(std::move(bytes));
  if (!decoded) return Fail(decoded.error());
  auto impl = std::make_unique<CompiledModule::Impl>();
  impl->module = std::move(*decoded);
  auto st = ValidateAndTranslate(*impl->module, *impl);
  if (!st) return Fail(st.error());
  return std::make_shared<const CompiledModule>(std::move(impl));
}

// adopt takes a translation as the module's code when it fits the module in every respect
// the interpreter relies on without looking: function shapes, code offsets and type ids.
bool adopt(CompiledModule::Impl& impl, uint64_t module_size, Translation& t) {
  const Module& m = *impl.module;
  // Equal counts are what let the loops below use one index for both the translation and the
  // module.
  if (t.module_size != module_size || t.funcs.size() != m.functions.size() || t.type_ids.size() != m.types.size())
    return false;
  // Fills impl.type_ids, which the mapping below reads. A module refused here goes on to the full
  // translation, which then reports the error.
  if (!ValidateModuleOnly(m, impl)) return false;
  std::map<uint32_t, uint32_t> ids;  // the translation's type id -> this process's
  for (size_t i = 0; i < t.type_ids.size(); i++) {
    // Ids depend on the order in which a process interned its types. Saved ids 5, 9, 5 against 0,
    // 1, 0 here give 5 -> 0 and 9 -> 1; a 5 that met both 0 and 2 would mean different types, so
    // the translation is refused.
    auto [it, fresh] = ids.emplace(t.type_ids[i], impl.type_ids[i]);
    if (!fresh && it->second != impl.type_ids[i]) return false;
  }
  // Each site is a position in the code that holds a type id. The code is rewritten in place, so
  // after a refusal the translation is spoilt and must not be tried again.
  for (uint32_t site : t.type_id_sites) {
    if (site >= t.code.size()) return false;
    auto it = ids.find(t.code[site]);
    if (it == ids.end()) return false;
    t.code[site] = it->second;
  }
  impl.funcs.resize(t.funcs.size());
  for (size_t i = 0; i < t.funcs.size(); i++) {
    const Translation::Func& f = t.funcs[i];
    const FunctionBody& body = m.functions[i];
    const FuncType& type = m.types[body.type_index];
    // num_locals counts parameters as well as declared locals: 2 parameters and 3 locals give 5.
    // max_height includes them too, hence it can't be smaller.
    if (f.code_offset >= t.code.size() || f.num_params != type.params.size() ||
        f.num_results != type.results.size() || f.num_locals != type.params.size() + body.locals.size() ||
        f.max_height < f.num_locals)
      return false;
    impl.funcs[i] = CompiledFunc{nullptr, f.code_offset, f.num_params, f.num_locals, f.num_results, f.max_height};
  }
  impl.code = std::move(t.code);
  // Kept so that a module built from a translation can itself be exported again.
  impl.type_id_sites = std::move(t.type_id_sites);
  // Code pointers are set last, once impl.code owns the buffer. Resizing that vector later would
  // leave them dangling.
  for (CompiledFunc& f : impl.funcs) f.code = impl.code.data() + f.code_offset;
  return true;
}

Result<std::shared_ptr<const CompiledModule>> compileTranslated(ModuleBytes bytes, Translation translation,
                                                                bool* used) {
  if (used) *used = false;
  // Read before the bytes are moved into Decode.
  uint64_t size = bytes.size();
  auto decoded = Decode(std::move(bytes));
  if (!decoded) return Fail(decoded.error());
  auto impl = std::make_unique<CompiledModule::Impl>();
  impl->module = std::move(*decoded);
  if (adopt(*impl, size, translation)) {
    if (used) *used = true;
    return std::make_shared<const CompiledModule>(std::move(impl));
  }
  // A refused adoption may have filled these partly; the full translation must start from empty
  // lists. The code needs no clearing, as adopt moves it in only on success.
  impl->funcs.clear();
  impl->type_ids.clear();
  auto st = ValidateAndTranslate(*impl->module, *impl);
  if (!st) return Fail(st.error());
  return std::make_shared<const CompiledModule>(std::move(impl));
}

}  // namespace

// A module that asks for more than the host can give fails here; it never ends the program.
Result<std::shared_ptr<const CompiledModule>> Compile(ModuleBytes bytes) {
  try {
    return compile(std::move(bytes));
  } catch (const std::bad_alloc&) {
    return Failf("wasm: out of memory while compiling the module");
  }
}

Result<std::shared_ptr<const CompiledModule>> CompileTranslated(ModuleBytes bytes, Translation translation,
                                                                bool* used) {
  try {
    return compileTranslated(std::move(bytes), std::move(translation), used);
  } catch (const std::bad_alloc&) {
    return Failf("wasm: out of memory while compiling the module");
  }
}

// The operation numbering is part of the name, so a change to it retires older translations;
// a change to what the translator emits for the same operations bumps the version.
std::string TranslationFormat() {
#define ZARN_WASM_OP_NAME(code, name) #name "=" #code ";"
  // Builds one literal of "name=code;" pieces, so renaming, renumbering, adding or reordering an
  // operation changes the text that is hashed.
  static constexpr std::string_view ops = ZARN_WASM_OPS(ZARN_WASM_OP_NAME) ZARN_WASM_FUSED_OPS(ZARN_WASM_OP_NAME);
#undef ZARN_WASM_OP_NAME
  uint64_t h = 1469598103934665603ull;
  // Unsigned arithmetic wraps at 64 bits, as intended. The cast makes the result the same whether
  // char is signed or not.
  for (char c : ops) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return fmt::format("zarn-wasm-code-4-{:016x}", h);
}

// Copies what can outlive the process: code offsets are exported, while the code pointers are left
// out.
Translation ExportTranslation(const CompiledModule& mod) {
  const CompiledModule::Impl& impl = mod.impl();
  Translation t;
  t.module_size = impl.module->bytes.size();
  t.code = impl.code;
  t.funcs.reserve(impl.funcs.size());
  for (const CompiledFunc& f : impl.funcs)
    t.funcs.push_back({static_cast<uint32_t>(f.code_offset), f.num_params, f.num_locals, f.num_results, f.max_height});
  // These ids mean something only in this process; adopt needs them together with the sites to put
  // its own ids into the code.
  t.type_ids = impl.type_ids;
  t.type_id_sites = impl.type_id_sites;
  return t;
}

// ---- imports ----

void Imports::Define(std::string module, std::string name, Extern e) {
  // A later definition under the same module and name replaces the earlier one.
  defs_[{std::move(module), std::move(name)}] = e;
}

void Imports::Func(Store& store, std::string module, std::string name, FuncType type, HostFunc fn) {
  // The store owns the new function and these imports only point to it, so they must not be used
  // once that store is gone.
  Define(std::move(module), std::move(name), Extern{ExternKind::Func, store.NewHostFunc(type, std::move(fn))});
}

void Imports::DefineInstance(const std::string& module, const Instance* inst) {
  // Takes the exports as they are now, by pointer: the importing module shares the memories,
  // tables and globals rather than getting copies.
  for (const auto& [name, e] : inst->exports) Define(module, name, e);
}

const Extern* Imports::Find(std::string_view module, std::string_view name) const {
  auto it = defs_.find(std::pair<std::string, std::string>(module, name));
  return it == defs_.end() ? nullptr : &it->second;
}

const Extern* ExportOf(const Instance* inst, std::string_view name) {
  auto it = inst->exports.find(name);
  return it == inst->exports.end() ? nullptr : &it->second;
}
FuncInst* ExportedFunc(const Instance* inst, std::string_view name) {
  const Extern* e = ExportOf(inst, name);
  return e ? e->func() : nullptr;
}
Memory ExportedMemory(const Instance* inst, std::string_view name) {
  const Extern* e = ExportOf(inst, name);
  return Memory(e ? e->memory() : nullptr);
}

// ---- the store ----

Error InvokeHost(const FuncInst* f, Caller& caller, uint64_t* slots) {
  // Turns exceptions into traps so that none unwinds through the interpreter. bad_alloc is caught
  // first because it is also a std::exception; an Error that the function returns passes through
  // unchanged.
  try {
    return f->host(caller, slots);
  } catch (const std::bad_alloc&) {
    return MakeTrap(TrapKind::Host, "host function ran out of memory");
  } catch (const std::exception& e) {
    return MakeTrap(TrapKind::Host, e.what());
  } catch (...) {
    return MakeTrap(TrapKind::Host, "host function threw");
  }
}

Store::Store(RuntimeConfig config) : config_(config), exec_(std::make_unique<Exec>()) {}
Store::~Store() = default;

bool Store::CancelRequested() const {
  // Relaxed order is enough, since the flag announces no other data. The clock is read only when a
  // deadline is set and no stop was asked for.
  if (stop_ && stop_->load(std::memory_order_relaxed)) return true;
  return has_deadline_ && std::chrono::steady_clock::now() >= deadline_;
}

FuncInst* Store::NewHostFunc(const FuncType& type, HostFunc fn) {
  auto f = std::make_unique<FuncInst>();
  f->type_id = InternType(type);
  f->num_params = static_cast<uint32_t>(type.params.size());
  f->num_results = static_cast<uint32_t>(type.results.size());
  f->host = std::move(fn);
  funcs_.push_back(std::move(f));
  // The function is held by pointer, so this address stays good as funcs_ grows.
  return funcs_.back().get();
}

MemoryInst* Store::NewMemory(Limits limits) {
  auto m = std::make_unique<MemoryInst>();
  m->declared = limits;
  // 65536 pages of 64 KiB make up the whole 4 GiB that a 32-bit address can reach.
  uint64_t max = limits.has_max ? limits.max : 65536;
  // The configured limit lowers what the memory may grow to, while declared keeps the module's own
  // limits for import matching: a maximum of 100 under a limit of 10 reserves 10 pages.
  m->max_pages = static_cast<uint32_t>(std::min<uint64_t>(max, config_.memory_limit_pages));
  // The order matters: the first test makes the cast of min fit, and Grow needs the reserved
  // range. On failure the destructor gives back whatever was reserved.
  if (limits.min > m->max_pages || !m->Reserve() || m->Grow(static_cast<uint32_t>(limits.min)) < 0) return nullptr;
  memories_.push_back(std::move(m));
  return memories_.back().get();
}

TableInst* Store::NewTable(TableType type, uint64_t init) {
  auto t = std::make_unique<TableInst>();
  t->type = type.elem;
  t->declared = type.limits;
  if (type.limits.has_max) t->max = static_cast<uint32_t>(type.limits.max);
  if (t->max > kMaxTableEntries) t->max = kMaxTableEntries;
  // The limit covers all tables of the store together, so a small table can be refused when
  // earlier ones have used up the allowance.
  if (type.limits.min > t->max || table_entries_ + type.limits.min > kMaxTableEntries) return nullptr;
  t->elems.assign(type.limits.min, init);
  table_entries_ += type.limits.min;
  // Lets TableInst::Grow charge later growth to the same count.
  t->store_entries = &table_entries_;
  tables_.push_back(std::move(t));
  return tables_.back().get();
}

GlobalInst* Store::NewGlobal(GlobalType type, Value init) {
  auto g = std::make_unique<GlobalInst>();
  g->type = type;
  g->value = init.bits;
  globals_.push_back(std::move(g));
  return globals_.back().get();
}

namespace {

// have_min is the present size, not the declared minimum: a memory declared with 1 page and grown
// to 3 satisfies an import that wants 2. If a maximum is wanted, the object must declare one that
// is no larger.
bool LimitsMatch(uint64_t have_min, const Limits& have, const Limits& want) {
  if (have_min < want.min) return false;
  if (want.has_max) {
    if (!have.has_max || have.max > want.max) return false;
  }
  return true;
}

// A function reference is the address of its FuncInst, and null is 0. The functions must therefore
// be in place already, and a global can be read only if it was appended to the instance before.
uint64_t EvalConst(const ConstExpr& e, const Instance& inst) {
  switch (e.op) {
    case ConstExpr::Op::I32:
    case ConstExpr::Op::I64:
    case ConstExpr::Op::F32:
    case ConstExpr::Op::F64:
      return e.bits;
    case ConstExpr::Op::RefNull:
      return 0;
    case ConstExpr::Op::RefFunc:
      return reinterpret_cast<uint64_t>(inst.funcs[e.index]);
    case ConstExpr::Op::GlobalGet:
      return inst.globals[e.index]->value;
  }
  return 0;
}

}  // namespace

// Imports go first into each list and the module's own objects follow, which makes the lists match
// the module's index numbering. Functions come before globals and segments, whose initial values
// may refer to them.
struct InstanceBuilder {
  static Result<Instance*> Build(Store& s, std::shared_ptr<const CompiledModule> mod, const Imports& imports,
                                 const InstanceImage* image) {
    const Module& m = mod->module();
    const CompiledModule::Impl& impl = mod->impl();
    auto owned = std::make_unique<Instance>();
    Instance* inst = owned.get();
    // Holds the compiled module alive, because the functions below point into its code.
    inst->compiled = mod;
    inst->module = &m;
    inst->store = &s;

    for (const Import& im : m.imports) {
      const Extern* e = imports.Find(im.module, im.name);
      if (!e) return Failf("wasm: unknown import {}.{}", im.module, im.name);
      auto incompatible = [&](std::string why) {
        return Failf("wasm: incompatible import type for {}.{}: {}", im.module, im.name, why);
      };
      if (e->kind != im.kind)
        return incompatible(fmt::format("expected a {}, got a {}", ExternKindName(im.kind), ExternKindName(e->kind)));
      switch (im.kind) {
        case ExternKind::Func: {
          FuncInst* f = e->func();
          // Interned ids make this one comparison valid across modules and for host functions.
          if (f->type_id != impl.type_ids[im.type_index])
            return incompatible(fmt::format("expected {}, got {}", FuncTypeText(m.types[im.type_index]),
                                            FuncTypeText(TypeOf(f))));
          inst->funcs.push_back(f);
          break;
        }
        case ExternKind::Table: {
          TableInst* t = e->table();
          Limits have = t->declared;
          if (t->type != im.table.elem || !LimitsMatch(t->elems.size(), have, im.table.limits))
            return incompatible("table type or limits differ");
          inst->tables.push_back(t);
          break;
        }
        case ExternKind::Memory: {
          MemoryInst* mm = e->memory();
          if (!LimitsMatch(mm->pages, mm->declared, im.memory)) return incompatible("memory limits differ");
          inst->memories.push_back(mm);
          break;
        }
        case ExternKind::Global: {
          GlobalInst* g = e->global();
          if (g->type.type != im.global.type || g->type.mut != im.global.mut)
            return incompatible("global type differs");
          inst->globals.push_back(g);
          break;
        }
      }
    }

    for (size_t i = 0; i < m.functions.size(); i++) {
      auto f = std::make_unique<FuncInst>();
      const FuncType& t = m.types[m.functions[i].type_index];
      f->type_id = impl.type_ids[m.functions[i].type_index];
      f->num_params = static_cast<uint32_t>(t.params.size());
      f->num_results = static_cast<uint32_t>(t.results.size());
      f->instance = inst;
      f->code = &impl.funcs[i];
      inst->funcs.push_back(f.get());
      s.funcs_.push_back(std::move(f));
    }
    for (const TableType& tt : m.tables) {
      TableInst* t = s.NewTable(tt, 0);
      if (!t)
        return Failf("wasm: table of {} entries is over the limit of {} entries in all tables", tt.limits.min,
                     kMaxTableEntries);
      inst->tables.push_back(t);
    }
    for (const Limits& l : m.memories) {
      MemoryInst* mm = s.NewMemory(l);
      if (!mm)
        return Failf("wasm: memory of {} pages is over the limit of {} pages", l.min, s.config().memory_limit_pages);
      inst->memories.push_back(mm);
    }
    if (inst->memories.empty()) {
      // Code without a memory never reads it; a zero-sized one keeps the interpreter free of
      // a branch on every access.
      s.memories_.push_back(std::make_unique<MemoryInst>());
      // Not added to inst->memories, so the instance still shows as having no memory.
      inst->mem0 = s.memories_.back().get();
    } else {
      inst->mem0 = inst->memories[0];
    }
    // Must pass before any image value is decoded, since Decode indexes the functions without a
    // check. It runs here because it needs the full function count.
    if (image && !ImageFits(*image, m, *inst)) return Failf("wasm: the instance image belongs to another module");
    for (size_t i = 0; i < m.globals.size(); i++) {
      const Global& g = m.globals[i];
      uint64_t v = image ? Decode(image->globals[i], g.type.type, *inst) : EvalConst(g.init, *inst);
      inst->globals.push_back(s.NewGlobal(g.type, Value{g.type.type, v}));
    }
    for (const Export& e : m.exports) {
      Extern x{e.kind, nullptr};
      switch (e.kind) {
        case ExternKind::Func: x.ptr = inst->funcs[e.index]; break;
        case ExternKind::Table: x.ptr = inst->tables[e.index]; break;
        case ExternKind::Memory: x.ptr = inst->memories[e.index]; break;
        case ExternKind::Global: x.ptr = inst->globals[e.index]; break;
      }
      inst->exports.emplace(e.name, x);
    }
    if (image) {
      // The image already holds the effects of the segments and the start function, so neither
      // runs again. A restore that fails still leaves the instance with the store.
      s.instances_.push_back(std::move(owned));
      return Restore(*image, m, *inst);
    }
    for (const ElemSegment& seg : m.elems) {
      std::vector<uint64_t> items;
      items.reserve(seg.items.size());
      for (const ConstExpr& e : seg.items) items.push_back(EvalConst(e, *inst));
      inst->elems.push_back(std::move(items));
    }
    inst->data_dropped.assign(m.datas.size(), false);
    // The store takes the instance before segments run: a later failure may leave references to
    // its functions in an imported table, and those must not point to a freed instance.
    s.instances_.push_back(std::move(owned));

    // Segments are applied in order; a failing one leaves the earlier writes in place.
    for (size_t i = 0; i < m.elems.size(); i++) {
      const ElemSegment& seg = m.elems[i];
      if (seg.mode == ElemSegment::Mode::Active) {
        TableInst* t = inst->tables[seg.table];
        // The offset is taken as unsigned: an i32 of -1 becomes 4294967295 and fails the bounds
        // test. The sum is made in 64 bits and can't wrap.
        uint64_t off = static_cast<uint32_t>(EvalConst(seg.offset, *inst));
        const auto& items = inst->elems[i];
        if (off + items.size() > t->elems.size()) return Fail(MakeTrap(TrapKind::TableOutOfBounds));
        std::copy(items.begin(), items.end(), t->elems.begin() + static_cast<ptrdiff_t>(off));
      }
      // Segments other than passive ones are dropped at once; passive items stay for the code to
      // use later.
      if (seg.mode != ElemSegment::Mode::Passive) inst->elems[i].clear();
    }
    for (size_t i = 0; i < m.datas.size(); i++) {
      const DataSegment& d = m.datas[i];
      if (!d.active) continue;
      MemoryInst* mm = inst->memories[d.memory];
      uint64_t off = static_cast<uint32_t>(EvalConst(d.offset, *inst));
      if (off + d.data_size > mm->size) return Fail(MakeTrap(TrapKind::MemoryOutOfBounds));
      // Skipped for empty data, because the memory's data pointer may be null when its maximum is
      // zero pages.
      if (d.data_size) std::memcpy(mm->data + off, m.bytes.data() + d.data_offset, d.data_size);
      inst->data_dropped[i] = true;
    }
    if (m.has_start) {
      // Runs last, when memories and tables are filled. No slots are passed, as a start function
      // has neither parameters nor results.
      auto st = s.CallRaw(inst->funcs[m.start], nullptr);
      if (!st) return Fail(st.error());
    }
    return inst;
  }

  // The defined memories, tables and globals follow the imported ones.
  static size_t Defined(size_t all, size_t defined) { return all - defined; }

  // Checks the image against the module before Restore trusts its counts and indexes, so that a
  // mismatch becomes an error instead of an access out of range.
  static bool ImageFits(const InstanceImage& img, const Module& m, const Instance& inst) {
    if (img.memories.size() != m.memories.size() || img.tables.size() != m.tables.size() ||
        img.globals.size() != m.globals.size() || img.elems.size() != m.elems.size() ||
        img.data_dropped.size() != m.datas.size())
      return false;
    size_t funcs = inst.funcs.size();
    auto refs_fit = [funcs](const std::vector<uint64_t>& v) {
      // References are stored as function index plus one, with 0 for null, so with 4 functions the
      // values 0 to 4 are valid.
      return std::all_of(v.begin(), v.end(), [funcs](uint64_t r) { return r <= funcs; });
    };
    for (size_t i = 0; i < m.memories.size(); i++) {
      const auto& mi = img.memories[i];
      const Limits& l = m.memories[i];
      if (mi.pages < l.min || (l.has_max && mi.pages > l.max)) return false;
      uint64_t covered = 0;
      for (auto [first, count] : mi.runs) {
        if (static_cast<uint64_t>(first) + count > mi.pages) return false;
        covered += count;
      }
      // A file must hold every page of the memory, and then bytes is empty. Otherwise bytes holds
      // just the pages of the runs: {0, 2} and {5, 1} make 3 pages, or 196608 bytes.
      if (mi.file ? (!mi.bytes.empty() || mi.file->length() != mi.pages * kPageSize)
                  : covered * kPageSize != mi.bytes.size())
        return false;
    }
    for (size_t i = 0; i < m.tables.size(); i++) {
      const TableType& t = m.tables[i];
      if (img.tables[i].size() < t.limits.min || (t.limits.has_max && img.tables[i].size() > t.limits.max) ||
          !refs_fit(img.tables[i]))
        return false;
    }
    for (size_t i = 0; i < m.globals.size(); i++)
      if (IsRef(m.globals[i].type.type) && img.globals[i] > funcs) return false;
    for (const auto& e : img.elems)
      if (!refs_fit(e)) return false;
    return true;
  }

  // Undoes the encoding of CaptureInstance: a reference of 3 becomes the address of funcs[2],
  // while numbers and null pass through.
  static uint64_t Decode(uint64_t v, ValType t, const Instance& inst) {
    if (!IsRef(t) || v == 0) return v;
    return reinterpret_cast<uint64_t>(inst.funcs[v - 1]);
  }

  static Result<Instance*> Restore(const InstanceImage& img, const Module& m, Instance& inst) {
    size_t first_mem = Defined(inst.memories.size(), m.memories.size());
    for (size_t i = 0; i < m.memories.size(); i++) {
      const auto& mi = img.memories[i];
      MemoryInst* mm = inst.memories[first_mem + i];
      // The subtraction can't go below zero: the new memory has its minimum size, and ImageFits
      // refused images with fewer pages.
      if (mm->Grow(mi.pages - mm->pages) < 0)
        return Failf("wasm: memory of {} pages is over the limit of {} pages", mi.pages, mm->max_pages);
      if (mi.file) {
        // Marked before mapping, since from then on an untouched page may hold bytes of the file
        // and must not be taken for zero. The mapping comes after Grow, so it covers pages that
        // are already open.
        MarkMapped(mm);
        if (!mi.file->MapOver(mm->data)) return Failf("wasm: the memory image could not be mapped");
        continue;
      }
      const uint8_t* from = mi.bytes.data();
      for (auto [first, count] : mi.runs) {
        // The runs lie back to back in bytes, so from moves by what was copied. Pages outside the
        // runs keep the zeroes of fresh memory.
        std::memcpy(mm->data + first * kPageSize, from, count * kPageSize);
        from += count * kPageSize;
      }
    }
    size_t first_table = Defined(inst.tables.size(), m.tables.size());
    for (size_t i = 0; i < m.tables.size(); i++) {
      TableInst* t = inst.tables[first_table + i];
      const auto& entries = img.tables[i];
      // Goes through Grow, so that the extra entries count towards the store's limit.
      if (entries.size() > t->elems.size() && t->Grow(static_cast<uint32_t>(entries.size() - t->elems.size()), 0) < 0)
        return Failf("wasm: table of {} entries is over the limit of {} entries in all tables", entries.size(),
                     kMaxTableEntries);
      for (size_t j = 0; j < entries.size(); j++) t->elems[j] = Decode(entries[j], t->type, inst);
    }
    for (size_t i = 0; i < img.elems.size(); i++) {
      const auto& e = img.elems[i];
      std::vector<uint64_t> items(e.size());
      for (size_t j = 0; j < e.size(); j++) items[j] = Decode(e[j], m.elems[i].type, inst);
      inst.elems.push_back(std::move(items));
    }
    inst.data_dropped = img.data_dropped;
    return &inst;
  }
};

Result<std::shared_ptr<const InstanceImage>> CaptureInstance(const Instance* inst, std::vector<const uint8_t*>* live) {
  const Module& m = *inst->module;
  auto img = std::make_shared<InstanceImage>();
  std::unordered_map<uint64_t, uint64_t> index;
  // Gives each function its index plus one, which leaves 0 for null. If one function was imported
  // twice, emplace keeps the first index, and either would lead back to it.
  for (size_t i = 0; i < inst->funcs.size(); i++) index.emplace(reinterpret_cast<uint64_t>(inst->funcs[i]), i + 1);
  auto encode = [&](ValType t, uint64_t v, uint64_t& out) {
    if (!IsRef(t) || v == 0) {
      out = v;
      return true;
    }
    // Only references to functions this instance knows can be written as an index; a host
    // reference or a function of another instance makes the capture fail.
    if (t != ValType::FuncRef) return false;
    auto it = index.find(v);
    if (it == index.end()) return false;
    out = it->second;
    return true;
  };
  auto refused = [] { return Failf("wasm: the instance holds references that an image cannot keep"); };

  // Only the module's own memories are captured. Imported ones are not in the image, and a restore
  // gets them from its Imports.
  size_t first_mem = inst->memories.size() - m.memories.size();
  for (size_t i = 0; i < m.memories.size(); i++) {
    const MemoryInst* mm = inst->memories[first_mem + i];
    InstanceImage::MemoryImage mi;
    mi.pages = mm->pages;
    // Only non-zero pages are kept: a restore leaves the others as the fresh memory has them.
    // Pages never touched are zero without reading them (which would fault each one in).
    std::vector<bool> untouched;
    // A mapped memory is never asked about, as its untouched pages show file contents. An empty
    // list means that every page is read below.
    if (IsMapped(mm) || !UntouchedPages(mm->data, mm->pages, &untouched)) untouched.clear();
    for (uint32_t p = 0; p < mm->pages;) {
      if (!untouched.empty() && untouched[p]) {
        p++;
        continue;
      }
      const uint8_t* at = mm->data + p * kPageSize;
      // The first byte is zero and each byte equals the next one, so all 65536 are zero.
      bool zero = at[0] == 0 && std::memcmp(at, at + 1, kPageSize - 1) == 0;
      if (zero) {
        p++;
        continue;
      }
      // Extends the last run when this page follows it: pages 2, 3 and 7 give {2, 2} and {7, 1}.
      if (!mi.runs.empty() && mi.runs.back().first + mi.runs.back().second == p) {
        mi.runs.back().second++;
      } else {
        mi.runs.emplace_back(p, 1);
      }
      // With live, only the runs are recorded and the caller copies the pages. An image with runs
      // doesn't pass ImageFits until its bytes or file are filled in.
      if (!live) mi.bytes.insert(mi.bytes.end(), at, at + kPageSize);
      p++;
    }
    // One base address per defined memory, in the order of img->memories. The contents must not
    // change until the caller has copied them.
    if (live) live->push_back(mm->data);
    img->memories.push_back(std::move(mi));
  }
  size_t first_table = inst->tables.size() - m.tables.size();
  for (size_t i = 0; i < m.tables.size(); i++) {
    const TableInst* t = inst->tables[first_table + i];
    std::vector<uint64_t> entries(t->elems.size());
    for (size_t j = 0; j < entries.size(); j++)
      if (!encode(t->type, t->elems[j], entries[j])) return refused();
    img->tables.push_back(std::move(entries));
  }
  size_t first_global = inst->globals.size() - m.globals.size();
  for (size_t i = 0; i < m.globals.size(); i++) {
    const GlobalInst* g = inst->globals[first_global + i];
    uint64_t v = 0;
    if (!encode(g->type.type, g->value, v)) return refused();
    img->globals.push_back(v);
  }
  for (size_t i = 0; i < inst->elems.size(); i++) {
    std::vector<uint64_t> items(inst->elems[i].size());
    for (size_t j = 0; j < items.size(); j++)
      if (!encode(m.elems[i].type, inst->elems[i][j], items[j])) return refused();
    img->elems.push_back(std::move(items));
  }
  img->data_dropped = inst->data_dropped;
  return std::shared_ptr<const InstanceImage>(std::move(img));
}

// When building fails, objects already handed to the store remain there until the store is
// destroyed.
Result<Instance*> Store::Instantiate(std::shared_ptr<const CompiledModule> mod, const Imports& imports) {
  try {
    return InstanceBuilder::Build(*this, std::move(mod), imports, nullptr);
  } catch (const std::bad_alloc&) {
    return Failf("wasm: out of memory while instantiating the module");
  }
}

Result<Instance*> Store::InstantiateFrom(std::shared_ptr<const CompiledModule> mod, const Imports& imports,
                                         const InstanceImage& image) {
  try {
    return InstanceBuilder::Build(*this, std::move(mod), imports, &image);
  } catch (const std::bad_alloc&) {
    return Failf("wasm: out of memory while instantiating the module");
  }
}

// slots carries the parameters in and the results out, so it needs room for the larger of the two
// counts. Types are not checked here; Call does that.
Status Store::CallRaw(FuncInst* f, uint64_t* slots) {
  Exec& ex = *exec_;
  if (!ex.stack) {
    // Allocated on the first call and kept for the store's life. The slots are left uninitialized,
    // so a large stack isn't written through before use.
    ex.stack = std::make_unique_for_overwrite<uint64_t[]>(config_.value_stack_slots);
    ex.stack_end = ex.stack.get() + config_.value_stack_slots;
    ex.sp = ex.stack.get();
    ex.frames = std::make_unique_for_overwrite<Exec::Frame[]>(config_.max_call_depth + 1);
  }
  uint32_t n = std::max(f->num_params, f->num_results);
  if (f->host) {
    Caller caller{*this, nullptr};
    Error err = InvokeHost(f, caller, slots);
    if (err) return Fail(err);
    return Ok();
  }
  // A call made from within a host function starts at the sp it finds, so sp must already lie
  // above the slots that the outer call uses.
  uint64_t* base = ex.sp;
  if (base + n > ex.stack_end) return Fail(MakeTrap(TrapKind::StackExhausted));
  // Each nested call also takes native stack, which the value stack check does not see.
  if (ex.nesting >= kMaxNesting) return Fail(MakeTrap(TrapKind::StackExhausted, "host calls nested too deeply"));
  if (f->num_params) std::memcpy(base, slots, f->num_params * sizeof(uint64_t));
  ex.nesting++;
  auto st = Interpret(*this, f, base);
  ex.nesting--;
  // Put back on a trap too, so the store can be called again after a failed call.
  ex.sp = base;
  if (!st) return st;
  // The results begin where the parameters did. After a failure slots is not written.
  if (f->num_results) std::memcpy(slots, base, f->num_results * sizeof(uint64_t));
  return Ok();
}

Result<std::vector<Value>> Store::Call(FuncInst* f, std::span<const Value> args) {
  if (!f) return Failf("wasm: call of a missing function");
  const FuncType& t = TypeOf(f);
  if (args.size() != t.params.size())
    return Failf("wasm: function {} takes {} arguments, got {}", FuncTypeText(t), t.params.size(), args.size());
  // One buffer serves both directions: 2 parameters and 3 results take 3 slots.
  std::vector<uint64_t> slots(std::max(t.params.size(), t.results.size()));
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i].type != t.params[i])
      return Failf("wasm: argument {} is {}, the function takes {}", i, ValTypeName(args[i].type), ValTypeName(t.params[i]));
    slots[i] = args[i].bits;
  }
  auto st = CallRaw(f, slots.data());
  if (!st) return Fail(st.error());
  std::vector<Value> out;
  out.reserve(t.results.size());
  for (size_t i = 0; i < t.results.size(); i++) out.push_back(Value{t.results[i], slots[i]});
  return out;
}

}  // namespace zarn::platform::wasm
