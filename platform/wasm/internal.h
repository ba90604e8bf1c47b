// Shapes shared by the translator, the interpreter and the embedding layer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/wasm/module.h"
#include "platform/wasm/runtime.h"

namespace zarn::platform::wasm {

// Internal operation codes. Numeric operators keep their binary opcode; the others are ours.
// Every operation is one 32-bit word followed by its immediates. Operands are frame slots
// (fp-relative: locals first, then the operand stack at heights the translator knows), so an
// operation names the slots it reads and, last of its immediates, the slot it writes.
// A jump target is the signed distance in words from the word holding it to the target.
namespace op {
enum : uint32_t {
  Unreachable = 0x00,
  Jump = 0x02,          // target
  JumpBack = 0x03,      // target (a loop back-edge: counts towards the cancellation check)
  CopyN = 0x07,         // src, dst, count
  BrTable = 0x08,       // index slot, count, then count+1 targets
  Return = 0x09,        // src, arity: moves the results to fp[0..arity)
  Call = 0x0A,          // function index, argument slot
  CallIndirect = 0x0B,  // type id, table index, index slot, argument slot
  Select = 0x1B,        // a, b, condition, dst
  Copy = 0x20,          // src, dst
  GlobalGet = 0x23,     // global, dst
  GlobalSet = 0x24,     // src, global
  TableGet = 0x25,      // index slot, table, dst
  TableSet = 0x26,      // index slot, value slot, table
  // 0x28..0x35 loads: address slot, offset, dst; 0x36..0x3E stores: address, value, offset
  MemorySize = 0x3F,  // dst
  MemoryGrow = 0x40,  // src, dst
  I32Const = 0x41,    // value, dst
  I64Const = 0x42,    // low, high, dst
  F32Const = 0x43,
  F64Const = 0x44,
  // 0x45..0xC4 numeric operators: operand slots, dst
  RefNull = 0xD0,     // dst
  RefIsNull = 0xD1,   // src, dst
  RefFunc = 0xD2,     // function index, dst
  TruncSat = 0xE0,    // 0xE0..0xE7: the saturating truncations in binary order
  // The bulk operations take their three operands in consecutive slots from `base`.
  MemoryInit = 0xE8,  // segment, base
  DataDrop = 0xE9,    // segment
  MemoryCopy = 0xEA,  // base
  MemoryFill = 0xEB,  // base
  TableInit = 0xEC,   // segment, table, base
  ElemDrop = 0xED,    // segment
  TableCopy = 0xEE,   // dst table, src table, base
  TableGrow = 0xEF,   // table, base (init value, count), dst
  TableSize = 0xF0,   // table, dst
  TableFill = 0xF1,   // table, base
};
}  // namespace op

struct CompiledFunc {
  const uint32_t* code = nullptr;  // into CompiledModule::Impl::code
  size_t code_offset = 0;
  uint32_t num_params = 0;
  uint32_t num_locals = 0;  // parameters included
  uint32_t num_results = 0;
  uint32_t max_height = 0;  // slots: locals plus the deepest operand stack
};

// The canonical id of a function type, equal for equal types across modules.
uint32_t InternType(const FuncType& t);
const FuncType& TypeOfId(uint32_t id);

struct CompiledModule::Impl {
  std::unique_ptr<Module> module;
  std::vector<uint32_t> type_ids;     // per type index
  std::vector<CompiledFunc> funcs;    // per defined function
  std::vector<uint32_t> code;         // every function's code, one after another
  std::vector<uint32_t> type_id_sites;  // where code holds a type id (call_indirect)
};

// Translate validates every function of a decoded module and produces its code.
Status ValidateAndTranslate(const Module& m, CompiledModule::Impl& out);
// ValidateModuleOnly checks everything but the function bodies and fills out's type ids.
Status ValidateModuleOnly(const Module& m, CompiledModule::Impl& out);

// InvokeHost runs a host function; a C++ exception escaping it becomes a trap, so the
// interpreter's bookkeeping is never skipped by an unwind through it.
Error InvokeHost(const FuncInst* f, Caller& caller, uint64_t* slots);

struct FuncInst {
  uint32_t type_id = 0;
  uint32_t num_params = 0;
  uint32_t num_results = 0;
  Instance* instance = nullptr;          // wasm functions
  const CompiledFunc* code = nullptr;    // wasm functions
  HostFunc host;                         // host functions
};

// A linear memory reserves address space for its largest size up front and commits pages
// as it grows, so its base never moves and new pages arrive zeroed without copying.
struct MemoryInst {
  uint8_t* data = nullptr;
  uint64_t size = 0;  // bytes
  uint32_t pages = 0;
  uint32_t max_pages = 0;  // the declared maximum, or the store's limit if lower
  Limits declared;
  MemoryInst() = default;
  MemoryInst(const MemoryInst&) = delete;
  MemoryInst& operator=(const MemoryInst&) = delete;
  ~MemoryInst();
  // Reserve sets aside address space for max_pages; false when the system refuses.
  bool Reserve();
  // Grow returns the old page count, or -1 when the growth is refused.
  int64_t Grow(uint32_t delta);
};

struct TableInst {
  ValType type = ValType::FuncRef;
  std::vector<uint64_t> elems;
  Limits declared;
  uint32_t max = UINT32_MAX;
  uint64_t* store_entries = nullptr;  // the store's count of entries in all its tables
  int64_t Grow(uint32_t delta, uint64_t init);
};

// Tables hold host pointers; entries over all tables of a store are capped so a guest asking
// for billions is refused like a failed growth rather than allocated.
inline constexpr uint64_t kMaxTableEntries = 10'000'000;

struct GlobalInst {
  GlobalType type;
  uint64_t value = 0;
};

struct Instance {
  std::shared_ptr<const CompiledModule> compiled;
  const Module* module = nullptr;
  Store* store = nullptr;
  std::vector<FuncInst*> funcs;
  std::vector<TableInst*> tables;
  std::vector<MemoryInst*> memories;
  MemoryInst* mem0 = nullptr;
  std::vector<GlobalInst*> globals;
  std::vector<std::vector<uint64_t>> elems;  // element segments (emptied when dropped)
  std::vector<bool> data_dropped;
  std::map<std::string, Extern, std::less<>> exports;
};

}  // namespace zarn::platform::wasm
