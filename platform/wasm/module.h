// The decoded form of a WebAssembly module: what the binary says, before validation and
// translation into executable code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace zarn::platform::wasm {

enum class ValType : uint8_t {
  I32 = 0x7F,
  I64 = 0x7E,
  F32 = 0x7D,
  F64 = 0x7C,
  V128 = 0x7B,
  FuncRef = 0x70,
  ExternRef = 0x6F,
};

inline bool IsRef(ValType t) { return t == ValType::FuncRef || t == ValType::ExternRef; }
inline bool IsNum(ValType t) { return !IsRef(t); }
const char* ValTypeName(ValType t);

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  bool operator==(const FuncType&) const = default;
};
std::string FuncTypeText(const FuncType& t);

struct Limits {
  uint64_t min = 0;
  uint64_t max = 0;
  bool has_max = false;
};

struct TableType {
  ValType elem = ValType::FuncRef;
  Limits limits;
};

struct GlobalType {
  ValType type = ValType::I32;
  bool mut = false;
};

enum class ExternKind : uint8_t { Func = 0, Table = 1, Memory = 2, Global = 3 };
const char* ExternKindName(ExternKind k);

// A constant expression as the binary format allows it: one producing instruction.
struct ConstExpr {
  enum class Op : uint8_t { I32, I64, F32, F64, RefNull, RefFunc, GlobalGet };
  Op op = Op::I32;
  uint64_t bits = 0;    // the constant's bits
  uint32_t index = 0;   // function or global index
};

struct Import {
  std::string module;
  std::string name;
  ExternKind kind = ExternKind::Func;
  uint32_t type_index = 0;  // functions
  TableType table;
  Limits memory;
  GlobalType global;
};

struct Export {
  std::string name;
  ExternKind kind = ExternKind::Func;
  uint32_t index = 0;
};

struct Global {
  GlobalType type;
  ConstExpr init;
};

struct ElemSegment {
  enum class Mode : uint8_t { Active, Passive, Declarative };
  Mode mode = Mode::Active;
  ValType type = ValType::FuncRef;
  uint32_t table = 0;
  ConstExpr offset;
  std::vector<ConstExpr> items;
};

struct DataSegment {
  bool active = true;
  uint32_t memory = 0;
  ConstExpr offset;
  uint32_t data_offset = 0;  // into Module::bytes
  uint32_t data_size = 0;
};

struct FunctionBody {
  uint32_t type_index = 0;
  std::vector<ValType> locals;  // declared locals, parameters excluded
  uint32_t code_offset = 0;     // first instruction, into Module::bytes
  uint32_t code_end = 0;        // one past the final `end`
};

// The bytes of a module: a copy of its own, or memory that a holder keeps alive and unchanged
// (a mapped file), so a large module is not copied.
class ModuleBytes {
 public:
  ModuleBytes() = default;
  ModuleBytes(std::vector<uint8_t> bytes);  // NOLINT(google-explicit-constructor): a vector is bytes
  ModuleBytes(std::shared_ptr<const void> holder, const uint8_t* data, size_t size)
      : holder_(std::move(holder)), data_(data), size_(size) {}
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t operator[](size_t i) const { return data_[i]; }

 private:
  std::shared_ptr<const void> holder_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

struct Module {
  ModuleBytes bytes;
  std::vector<FuncType> types;
  std::vector<Import> imports;
  std::vector<FunctionBody> functions;  // defined functions, in index order after imports
  std::vector<TableType> tables;        // defined tables
  std::vector<Limits> memories;         // defined memories
  std::vector<Global> globals;          // defined globals
  std::vector<Export> exports;
  std::vector<ElemSegment> elems;
  std::vector<DataSegment> datas;
  bool has_start = false;
  uint32_t start = 0;
  bool has_data_count = false;
  uint32_t data_count = 0;

  uint32_t num_imported_funcs = 0;
  uint32_t num_imported_tables = 0;
  uint32_t num_imported_memories = 0;
  uint32_t num_imported_globals = 0;

  // Whole index spaces (imports first).
  std::vector<uint32_t> func_types;  // type index of every function
  std::vector<TableType> all_tables;
  std::vector<Limits> all_memories;
  std::vector<GlobalType> all_globals;
};

// Decode parses the binary format. It checks the structure (malformed modules); Validate
// checks the typing rules (invalid modules).
Result<std::unique_ptr<Module>> Decode(ModuleBytes bytes);

}  // namespace zarn::platform::wasm
