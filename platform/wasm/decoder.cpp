/*
 * Turns the bytes of a WebAssembly module into a Module, checking form only: indices and limits
 * are stored as read, without looking at what they refer to. Decode takes over the bytes and runs
 * a Decoder, which walks the sections in order and gives each one its own bounded Reader. Section
 * methods append to the shared Module, so imports land ahead of the module's own definitions and
 * function types are known before bodies arrive. Code and data payloads stay in the module's bytes
 * and are recorded as offsets. Malformed input leaves through Fail as an exception that Decode
 * turns into an error result.
 */
#include <fmt/format.h>

#include "platform/wasm/module.h"
#include "platform/wasm/reader.h"

namespace zarn::platform::wasm {

using detail::Fail;
using detail::Reader;

const char* ValTypeName(ValType t) {
  switch (t) {
    case ValType::I32: return "i32";
    case ValType::I64: return "i64";
    case ValType::F32: return "f32";
    case ValType::F64: return "f64";
    case ValType::V128: return "v128";
    case ValType::FuncRef: return "funcref";
    case ValType::ExternRef: return "externref";
  }
  // Reached when the value matches no enumerator, so callers get printable text rather than a null
  // pointer.
  return "?";
}

const char* ExternKindName(ExternKind k) {
  switch (k) {
    case ExternKind::Func: return "function";
    case ExternKind::Table: return "table";
    case ExternKind::Memory: return "memory";
    case ExternKind::Global: return "global";
  }
  return "?";
}

// Builds the arrow form from both lists: params i32, i64 and result f32 give "[i32 i64] -> [f32]",
// and a type with neither gives "[] -> []".
std::string FuncTypeText(const FuncType& t) {
  auto list = [](const std::vector<ValType>& types) {
    std::string s;
    for (ValType v : types) {
      if (!s.empty()) s.push_back(' ');
      s.append(ValTypeName(v));
    }
    return s;
  };
  return fmt::format("[{}] -> [{}]", list(t.params), list(t.results));
}

// Decodes one code point at a time, since correct bit patterns alone are not enough: the value
// decides whether a sequence is overlong, a surrogate or out of range. E2 82 AC starts with cp
// 0x2, grows to 0x82, then 0x20AC, and passes. An empty string is valid.
bool Reader::ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t n;
    uint32_t cp;
    // The count of leading one bits gives the sequence length, and the mask keeps the payload
    // bits. A stray continuation byte (0x80 to 0xBF) or a lead of 0xF8 and above matches no case
    // and is refused.
    if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop below, which reads up to s[i + n - 1].
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++) {
      auto cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // A value that fits a shorter form is overlong: C0 80 decodes to 0 with n = 2, below 0x80, and
    // is refused.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

namespace {

// Caps on what a module may make us allocate before it runs a single instruction; the
// Ruby interpreter needs 1 table and under 100,000 locals in all.
constexpr uint32_t kMaxLocals = 50000;            // per function
// Twenty functions with 50,000 locals reach this limit exactly and still pass; one more local
// fails.
constexpr uint64_t kMaxModuleLocals = 1000000;    // over all functions
constexpr uint32_t kMaxTables = 100;              // imported and defined

// The cast relies on ValType's enumerators having the values of the binary encoding. The byte for
// v128, 0x7B, is not accepted here, although ValTypeName can print that type.
ValType ReadValType(Reader& r) {
  size_t at = r.pos();
  uint8_t b = r.u8();
  switch (b) {
    case 0x7F: case 0x7E: case 0x7D: case 0x7C: case 0x70: case 0x6F:
      return static_cast<ValType>(b);
    default:
      Fail(at, fmt::format("malformed value type 0x{:02x}", b));
  }
}

ValType ReadRefType(Reader& r) {
  size_t at = r.pos();
  uint8_t b = r.u8();
  if (b != 0x70 && b != 0x6F) Fail(at, fmt::format("malformed reference type 0x{:02x}", b));
  return static_cast<ValType>(b);
}

// A flag of 1 means a maximum follows the minimum. Without it only min is read, so max has meaning
// only when has_max is set.
Limits ReadLimits(Reader& r) {
  size_t at = r.pos();
  uint8_t flag = r.u8();
  if (flag > 1) Fail(at, "integer too large");  // malformed limits flag
  Limits l;
  l.min = r.u32();
  if (flag == 1) {
    l.has_max = true;
    l.max = r.u32();
  }
  return l;
}

TableType ReadTableType(Reader& r) {
  TableType t;
  t.elem = ReadRefType(r);
  t.limits = ReadLimits(r);
  return t;
}

GlobalType ReadGlobalType(Reader& r) {
  GlobalType g;
  g.type = ReadValType(r);
  size_t at = r.pos();
  uint8_t m = r.u8();
  if (m > 1) Fail(at, "malformed mutability");
  g.mut = m == 1;
  return g;
}

// Accepts exactly one instruction followed by the end opcode 0x0B. The bytes 41 2A 0B give Op::I32
// with bits 42. Literals go to bits, while function and global references go to index.
ConstExpr ReadConstExpr(Reader& r) {
  ConstExpr e;
  size_t at = r.pos();
  uint8_t op = r.u8();
  switch (op) {
    case 0x41:
      e.op = ConstExpr::Op::I32;
      // The cast to 32 bits first keeps the upper half zero: -1 is stored as 0xFFFFFFFF, not
      // sign-extended to 64 bits.
      e.bits = static_cast<uint32_t>(r.s32());
      break;
    case 0x42:
      e.op = ConstExpr::Op::I64;
      e.bits = static_cast<uint64_t>(r.s64());
      break;
    case 0x43:
      e.op = ConstExpr::Op::F32;
      e.bits = r.fixed32();
      break;
    case 0x44:
      e.op = ConstExpr::Op::F64;
      e.bits = r.fixed64();
      break;
    case 0xD0:
      e.op = ConstExpr::Op::RefNull;
      // A null reference has no payload, so bits carries its reference type instead.
      e.bits = static_cast<uint8_t>(ReadRefType(r));
      break;
    case 0xD2:
      e.op = ConstExpr::Op::RefFunc;
      e.index = r.u32();
      break;
    case 0x23:
      e.op = ConstExpr::Op::GlobalGet;
      e.index = r.u32();
      break;
    case 0x0B:
      Fail(at, "type mismatch: constant expression is empty");
    default:
      // Any other instruction, valid or not, is outside the constant subset.
      if (op == 0x00 || op == 0x01 || (op >= 0x45 && op <= 0xC4) || op == 0x20 || op == 0x21 ||
          op == 0x24 || op == 0x1A || op == 0xD1)
        Fail(at, "constant expression required");
      Fail(at, fmt::format("illegal opcode 0x{:02x} in constant expression", op));
  }
  at = r.pos();
  uint8_t end = r.u8();
  if (end != 0x0B) {
    // Both branches refuse the module; this test only picks the message, telling a second
    // instruction from a byte that is simply not the end opcode.
    if ((end >= 0x41 && end <= 0xC4) || end == 0x23 || end == 0xD0 || end == 0xD2 || end == 0x1A)
      Fail(at, "type mismatch: constant expression has more than one instruction");
    Fail(at, "END opcode expected");
  }
  return e;
}

// Meant for one Run per instance, because the two counters at the bottom are not reset. The Module
// must outlive it and already hold its bytes. If Run throws, the Module is left partly filled.
class Decoder {
 public:
  explicit Decoder(Module& m) : m_(m) {}

  void Run() {
    const auto& b = m_.bytes;
    Reader r(b.data(), 0, b.size());
    // The size test comes first so that memcmp does not read past a shorter input.
    if (b.size() < 4 || std::memcmp(b.data(), "\0asm", 4) != 0) Fail(0, "magic header not detected");
    r.seek(4);
    if (b.size() < 8) Fail(4, "unexpected end: unknown binary version");
    uint32_t version = r.fixed32();
    if (version != 1) Fail(4, "unknown binary version");

    int last = 0;
    uint32_t func_count = 0;
    while (!r.done()) {
      size_t at = r.pos();
      uint8_t id = r.u8();
      uint32_t size = r.u32();
      size_t start = r.pos();
      // Comparing with the bytes left keeps start + size inside the module, which both the
      // section's reader and the seek at the end of the loop depend on.
      if (size > r.end() - start) Fail(start, "section size mismatch: unexpected end");
      // Built on the start of the module, not of the section, so positions stay absolute and error
      // offsets and stored code offsets need no adjustment.
      Reader s(b.data(), start, start + size);
      if (id == 0) {
        s.name();  // custom sections are skipped after their name
      } else {
        // Must precede Order, whose table has entries for ids 0 to 12 only.
        if (id > 12) Fail(at, fmt::format("malformed section id {}", id));
        int order = Order(id);
        // Positions must strictly rise, which refuses repeats too. Data count (id 12, position 10)
        // followed by code (id 10, position 11) passes; the reverse fails because 10 <= 11. Custom
        // sections skip this test and may stand anywhere.
        if (order <= last) Fail(at, fmt::format("unexpected section id {} (sections out of order or repeated)", id));
        last = order;
        switch (id) {
          case 1: Types(s); break;
          case 2: Imports(s); break;
          case 3:
            func_count = Functions(s);
            break;
          case 4: Tables(s); break;
          case 5: Memories(s); break;
          case 6: Globals(s); break;
          case 7: Exports(s); break;
          case 8:
            m_.has_start = true;
            m_.start = s.u32();
            break;
          case 9: Elems(s); break;
          case 10: Code(s, func_count); break;
          case 11: Datas(s); break;
          case 12:
            m_.has_data_count = true;
            m_.data_count = s.u32();
            break;
        }
        // A known section must be used up exactly; leftover bytes mean its declared size and its
        // contents disagree.
        if (!s.done()) Fail(s.pos(), "section size mismatch");
      }
      // Reading through s does not move r, so r has to be moved past the section here.
      r.seek(start + size);
    }
    // Code makes the same comparison when its section is present. This one catches its absence:
    // three declared functions and no code section leave code_count_ at 0.
    if (func_count != code_count_) Fail(b.size(), "function and code section have inconsistent lengths");
    if (m_.has_data_count && m_.data_count != m_.datas.size())
      Fail(b.size(), "data count and data section have inconsistent lengths");
  }

 private:
  static int Order(uint8_t id) {
    // The data count section sits between the element and code sections.
    static const int order[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 10};
    return order[id];
  }

  // Reads a vector's length and ties the allocations that follow to the size of the input: with 3
  // bytes left, a count of 4 fails at once. The run lengths of locals do not pass through here,
  // which is why they have caps of their own.
  uint32_t Count(Reader& r) {
    size_t at = r.pos();
    uint32_t n = r.u32();
    // Every entry takes at least one byte; a larger count cannot be honest.
    if (n > r.end() - r.pos()) Fail(at, "unexpected end: count larger than the section");
    return n;
  }

  void Types(Reader& r) {
    uint32_t n = Count(r);
    for (uint32_t i = 0; i < n; i++) {
      size_t at = r.pos();
      uint8_t form = r.u8();
      if (form != 0x60) Fail(at, fmt::format("malformed function type form 0x{:02x}", form));
      FuncType t;
      uint32_t np = Count(r);
      for (uint32_t k = 0; k < np; k++) t.params.push_back(ReadValType(r));
      uint32_t nr = Count(r);
      for (uint32_t k = 0; k < nr; k++) t.results.push_back(ReadValType(r));
      m_.types.push_back(std::move(t));
    }
  }

  // Appends to the same index lists that the later sections extend. The section order puts imports
  // first, so they take the lowest indices: with two imported functions, the module's first own
  // function has index 2 in func_types.
  void Imports(Reader& r) {
    uint32_t n = Count(r);
    for (uint32_t i = 0; i < n; i++) {
      Import im;
      im.module = r.name();
      im.name = r.name();
      size_t at = r.pos();
      uint8_t kind = r.u8();
      switch (kind) {
        case 0:
          im.kind = ExternKind::Func;
          im.type_index = r.u32();
          m_.num_imported_funcs++;
          m_.func_types.push_back(im.type_index);
          break;
        case 1:
          im.kind = ExternKind::Table;
          im.table = ReadTableType(r);
          if (m_.all_tables.size() >= kMaxTables) Fail(at, fmt::format("too many tables (the limit is {})", kMaxTables));
          m_.num_imported_tables++;
          m_.all_tables.push_back(im.table);
          break;
        case 2:
          im.kind = ExternKind::Memory;
          im.memory = ReadLimits(r);
          m_.num_imported_memories++;
          m_.all_memories.push_back(im.memory);
          break;
        case 3:
          im.kind = ExternKind::Global;
          im.global = ReadGlobalType(r);
          m_.num_imported_globals++;
          m_.all_globals.push_back(im.global);
          break;
        default:
          Fail(at, fmt::format("malformed import kind {}", kind));
      }
      m_.imports.push_back(std::move(im));
    }
  }

  // Creates one entry per function with its type; Code later fills in the body at the same
  // position. The count goes back to Run, which hands it to Code.
  uint32_t Functions(Reader& r) {
    uint32_t n = Count(r);
    m_.functions.resize(n);
    for (uint32_t i = 0; i < n; i++) {
      m_.functions[i].type_index = r.u32();
      m_.func_types.push_back(m_.functions[i].type_index);
    }
    return n;
  }

  void Tables(Reader& r) {
    size_t at = r.pos();
    uint32_t n = Count(r);
    // Counts imported tables as well and refuses the section before reading an entry: 40 imported
    // and 61 defined make 101 and fail.
    if (m_.all_tables.size() + n > kMaxTables) Fail(at, fmt::format("too many tables (the limit is {})", kMaxTables));
    for (uint32_t i = 0; i < n; i++) {
      m_.tables.push_back(ReadTableType(r));
      m_.all_tables.push_back(m_.tables.back());
    }
  }

  void Memories(Reader& r) {
    uint32_t n = Count(r);
    for (uint32_t i = 0; i < n; i++) {
      m_.memories.push_back(ReadLimits(r));
      m_.all_memories.push_back(m_.memories.back());
    }
  }

  void Globals(Reader& r) {
    uint32_t n = Count(r);
    for (uint32_t i = 0; i < n; i++) {
      Global g;
      g.type = ReadGlobalType(r);
      g.init = ReadConstExpr(r);
      m_.globals.push_back(g);
      m_.all_globals.push_back(g.type);
    }
  }

  void Exports(Reader& r) {
    uint32_t n = Count(r);
    for (uint32_t i = 0; i < n; i++) {
      Export e;
      e.name = r.name();
      size_t at = r.pos();
      uint8_t kind = r.u8();
      // The range test comes first so the cast cannot produce a kind outside the four known ones.
      if (kind > 3) Fail(at, fmt::format("malformed export kind {}", kind));
      e.kind = static_cast<ExternKind>(kind);
      e.index = r.u32();
      m_.exports.push_back(std::move(e));
    }
  }

  void Elems(Reader& r) {
    uint32_t n = Count(r);
    for (uint32_t i = 0; i < n; i++) {
      ElemSegment seg;
      size_t at = r.pos();
      uint32_t flags = r.u32();
      if (flags > 7) Fail(at, fmt::format("malformed element segment flags {}", flags));
      // Bit 1 changes meaning with bit 0: on an active segment it says a table index follows,
      // otherwise it marks the segment declarative. Flags 6 is active with an explicit table and
      // expressions, 5 is passive with expressions, 3 is declarative with plain function indices.
      bool passive_or_declarative = flags & 1;
      bool explicit_table = flags & 2;
      bool uses_exprs = flags & 4;
      if (passive_or_declarative) {
        seg.mode = explicit_table ? ElemSegment::Mode::Declarative : ElemSegment::Mode::Passive;
      } else {
        seg.mode = ElemSegment::Mode::Active;
        if (explicit_table) seg.table = r.u32();
        seg.offset = ReadConstExpr(r);
      }
      // Flags 0 and 4 imply funcref; the others carry an element kind or reference type.
      if (passive_or_declarative || explicit_table) {
        if (uses_exprs) {
          seg.type = ReadRefType(r);
        } else {
          size_t kat = r.pos();
          uint8_t kind = r.u8();
          if (kind != 0) Fail(kat, "malformed element kind");
          seg.type = ValType::FuncRef;
        }
      }
      uint32_t count = Count(r);
      for (uint32_t k = 0; k < count; k++) {
        if (uses_exprs) {
          seg.items.push_back(ReadConstExpr(r));
        } else {
          // A plain function index is wrapped as a RefFunc expression, so users of items see one
          // form whichever encoding the segment had.
          ConstExpr e;
          e.op = ConstExpr::Op::RefFunc;
          e.index = r.u32();
          seg.items.push_back(e);
        }
      }
      m_.elems.push_back(std::move(seg));
    }
  }

  void Code(Reader& r, uint32_t func_count) {
    uint32_t n = Count(r);
    code_count_ = n;
    // Has to stand before the loop, which indexes m_.functions by body number. Without a function
    // section func_count is 0, so a code section with bodies is refused here.
    if (n != func_count) Fail(r.pos(), "function and code section have inconsistent lengths");
    for (uint32_t i = 0; i < n; i++) {
      uint32_t size = r.u32();
      size_t start = r.pos();
      if (size > r.end() - start) Fail(start, "unexpected end: function body past the section");
      Reader b(m_.bytes.data(), start, start + size);
      FunctionBody& f = m_.functions[i];
      uint32_t groups = Count(b);
      // 64 bits wide so the sum cannot wrap before the test: runs of 1 and 0xFFFFFFFF would add up
      // to 0 in 32 bits and slip under the cap.
      uint64_t total = 0;
      for (uint32_t g = 0; g < groups; g++) {
        uint32_t cnt = b.u32();
        total += cnt;
        if (total > kMaxLocals) Fail(b.pos(), "too many locals");
        module_locals_ += cnt;
        if (module_locals_ > kMaxModuleLocals)
          Fail(b.pos(), fmt::format("too many locals in the module (the limit is {})", kMaxModuleLocals));
        ValType t = ReadValType(b);
        // Expands a run of cnt equal types into single entries. Both caps are tested above, before
        // this allocation, since a few bytes can ask for billions of locals.
        f.locals.insert(f.locals.end(), cnt, t);
      }
      // What remains after the locals is the instruction range, kept as offsets into the module's
      // bytes and not decoded here. The 32-bit casts hold because Decode refuses larger modules.
      f.code_offset = static_cast<uint32_t>(b.pos());
      f.code_end = static_cast<uint32_t>(start + size);
      if (f.code_end == f.code_offset) Fail(f.code_offset, "unexpected end of function body");
      r.seek(start + size);
    }
  }

  void Datas(Reader& r) {
    uint32_t n = Count(r);
    for (uint32_t i = 0; i < n; i++) {
      DataSegment d;
      size_t at = r.pos();
      uint32_t flags = r.u32();
      switch (flags) {
        case 0:
          d.offset = ReadConstExpr(r);
          break;
        case 1:
          d.active = false;
          // Passive segments have no offset expression. The other two cases leave active at its
          // default.
          break;
        case 2:
          d.memory = r.u32();
          d.offset = ReadConstExpr(r);
          break;
        default:
          Fail(at, fmt::format("malformed data segment flags {}", flags));
      }
      uint32_t size = r.u32();
      // Taken before r.bytes moves the reader past the payload, so it marks the first data byte.
      d.data_offset = static_cast<uint32_t>(r.pos());
      r.bytes(size);
      d.data_size = size;
      m_.datas.push_back(d);
    }
  }

  Module& m_;
  uint32_t code_count_ = 0;
  uint64_t module_locals_ = 0;
};

}  // namespace

ModuleBytes::ModuleBytes(std::vector<uint8_t> bytes) {
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  // Pointer and size are read before owned is moved from. Moving the shared pointer does not move
  // the vector, so data_ stays valid for as long as holder_ keeps it alive.
  data_ = owned->data();
  size_ = owned->size();
  holder_ = std::move(owned);
}

// Converts DecodeError into a failed Result and drops the partly filled module with it; other
// exceptions pass through. A bad version reads "wasm: malformed module at byte 0x4: unknown binary
// version".
Result<std::unique_ptr<Module>> Decode(ModuleBytes bytes) {
  auto m = std::make_unique<Module>();
  m->bytes = std::move(bytes);
  // Must precede Run, which stores code and data positions in 32 bits.
  if (m->bytes.size() > UINT32_MAX) return Failf("wasm: module is larger than 4 GiB");
  try {
    Decoder(*m).Run();
  } catch (const detail::DecodeError& e) {
    return Failf("wasm: malformed module at byte {:#x}: {}", e.offset, e.message);
  }
  return m;
}

}  // namespace zarn::platform::wasm
