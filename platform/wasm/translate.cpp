// Validation and translation into the interpreter's code, in one pass per function: the
// validator's operand stack gives every instruction its stack height, so branch targets and
// the values a branch must move are resolved here and never searched for at run time.
#include <fmt/format.h>

#include <optional>
#include <set>

#include "platform/wasm/exec.h"
#include "platform/wasm/internal.h"
#include "platform/wasm/reader.h"

namespace zarn::platform::wasm {

using detail::DecodeError;
using detail::Fail;
using detail::Reader;

namespace {

constexpr uint32_t kMaxPages = 65536;
constexpr auto kUnknown = static_cast<ValType>(0);  // bottom type of unreachable code

struct ModuleContext {
  const Module& m;
  std::set<uint32_t> declared_refs;
  std::vector<uint32_t> type_ids;
  std::vector<uint32_t>* type_id_sites = nullptr;
};

void CheckLimits(const Limits& l, uint64_t bound, const char* what, size_t at) {
  if (l.min > bound) Fail(at, fmt::format("{} size must be at most {}", what, bound));
  if (l.has_max && l.max > bound) Fail(at, fmt::format("{} size must be at most {}", what, bound));
  if (l.has_max && l.min > l.max) Fail(at, "size minimum must not be greater than maximum");
}

ValType ConstExprType(const ModuleContext& c, const ConstExpr& e, uint32_t globals_visible) {
  switch (e.op) {
    case ConstExpr::Op::I32: return ValType::I32;
    case ConstExpr::Op::I64: return ValType::I64;
    case ConstExpr::Op::F32: return ValType::F32;
    case ConstExpr::Op::F64: return ValType::F64;
    case ConstExpr::Op::RefNull: return static_cast<ValType>(e.bits);
    case ConstExpr::Op::RefFunc:
      if (e.index >= c.m.func_types.size()) Fail(0, fmt::format("unknown function {}", e.index));
      return ValType::FuncRef;
    case ConstExpr::Op::GlobalGet:
      if (e.index >= globals_visible) Fail(0, fmt::format("unknown global {}", e.index));
      if (c.m.all_globals[e.index].mut) Fail(0, "constant expression required: global is mutable");
      return c.m.all_globals[e.index].type;
  }
  return kUnknown;
}

void ExpectConst(const ModuleContext& c, const ConstExpr& e, ValType want, const char* what) {
  ValType got = ConstExprType(c, e, c.m.num_imported_globals);
  if (got != want) Fail(0, fmt::format("type mismatch in {}: expected {}, got {}", what, ValTypeName(want), ValTypeName(got)));
}

// A function's code inside the module's code array, addressed from the function's start.
class CodeBuf {
 public:
  CodeBuf(std::vector<uint32_t>& all) : all_(all), base_(all.size()) {}
  size_t size() const { return all_.size() - base_; }
  void push_back(uint32_t w) { all_.push_back(w); }
  void pop_back() { all_.pop_back(); }
  void resize(size_t n) { all_.resize(base_ + n); }
  uint32_t& operator[](size_t i) { return all_[base_ + i]; }
  size_t base() const { return base_; }

 private:
  std::vector<uint32_t>& all_;
  size_t base_;
};

struct Ctrl {
  uint8_t kind;  // 0x02 block, 0x03 loop, 0x04 if, 0x05 else, 0x00 function
  std::vector<ValType> params;
  std::vector<ValType> results;
  size_t height;      // operand stack size at entry (params excluded)
  bool unreachable;   // the rest of this block cannot run (validation rule)
  bool dead;          // the block itself cannot run: nothing is emitted
  uint32_t loop_pc;   // loops: the target of branches
  std::vector<uint32_t> fixups;  // forward branches waiting for the end's position
  int64_t else_fixup = -1;       // if: the conditional jump to patch at else or end
};

class FuncTranslator {
 public:
  // The code is appended to `code`, the module's code array.
  FuncTranslator(const ModuleContext& c, uint32_t func_index, CompiledFunc& out, std::vector<uint32_t>& code)
      : c_(c), m_(c.m), out_(out), code_(code), r_(c.m.bytes.data(), 0, 0) {
    out_.code_offset = code_.base();
    const FunctionBody& body = m_.functions[func_index - m_.num_imported_funcs];
    const FuncType& t = m_.types[body.type_index];
    locals_ = t.params;
    locals_.insert(locals_.end(), body.locals.begin(), body.locals.end());
    results_ = t.results;
    out_.num_params = static_cast<uint32_t>(t.params.size());
    out_.num_locals = static_cast<uint32_t>(locals_.size());
    out_.num_results = static_cast<uint32_t>(t.results.size());
    r_ = Reader(m_.bytes.data(), body.code_offset, body.code_end);
  }

  void Run() {
    ctrls_.push_back(Ctrl{0x00, {}, results_, 0, false, false, 0, {}, -1});
    while (!ctrls_.empty()) {
      if (r_.done()) Fail(r_.pos(), "unexpected end of function body: END opcode expected");
      Instr();
    }
    if (!r_.done()) Fail(r_.pos(), "operators remaining after the end of function body");
    out_.max_height = static_cast<uint32_t>(locals_.size() + max_vals_ + 2);
  }

 private:
  // ---- operand stack (validation) ----
  void Push(ValType t) {
    vals_.push_back(t);
    if (vals_.size() > max_vals_) max_vals_ = vals_.size();
  }
  ValType Pop() {
    Ctrl& f = ctrls_.back();
    if (vals_.size() == f.height) {
      if (f.unreachable) return kUnknown;
      Fail(at_, "type mismatch: operand stack underflow");
    }
    ValType t = vals_.back();
    vals_.pop_back();
    return t;
  }
  // Pop checks the popped type and returns it as found (the bottom type in unreachable code).
  ValType Pop(ValType want) {
    ValType got = Pop();
    if (got != want && got != kUnknown && want != kUnknown)
      Fail(at_, fmt::format("type mismatch: expected {}, got {}", ValTypeName(want), ValTypeName(got)));
    return got;
  }
  void PopVals(const std::vector<ValType>& ts) {
    for (size_t i = ts.size(); i-- > 0;) Pop(ts[i]);
  }
  void PushVals(const std::vector<ValType>& ts) {
    for (ValType t : ts) Push(t);
  }
  const std::vector<ValType>& LabelTypes(const Ctrl& f) const { return f.kind == 0x03 ? f.params : f.results; }
  void SetUnreachable() {
    Ctrl& f = ctrls_.back();
    vals_.resize(f.height);
    f.unreachable = true;
  }

  // ---- emission ----
  bool Live() const { return !ctrls_.back().unreachable && !ctrls_.back().dead; }
  void Emit(uint32_t w) {
    if (Live()) code_.push_back(w);
  }
  void Emit64(uint64_t v) {
    Emit(static_cast<uint32_t>(v));
    Emit(static_cast<uint32_t>(v >> 32));
  }
  // ---- instruction starts, for fusing common pairs ----
  // The previous instruction may be rewritten into a fused form only when no branch lands
  // between the two: barrier_ is the latest branch target.
  void Begin(uint32_t opcode) {
    last_pc_ = static_cast<int64_t>(Pc());
    last_op_ = opcode;
    code_.push_back(opcode);
  }
  void EmitOp(uint32_t opcode) {
    if (Live()) Begin(opcode);
  }
  void Label() { barrier_ = Pc(); }
  bool Fusable(uint32_t opcode) const {
    return last_pc_ >= 0 && last_op_ == opcode && static_cast<uint32_t>(last_pc_) >= barrier_;
  }
  void Rewrite(uint32_t opcode) {
    code_[static_cast<size_t>(last_pc_)] = opcode;
    last_op_ = opcode;
  }
  // The condition a value-producing fused op computes, for joining it with a jump after it;
  // `invert` when the op computes the condition's negation.
  struct Cond {
    uint32_t id;
    bool invert;
  };
  static std::optional<Cond> CondOf(uint32_t opcode) {
    if (opcode >= 0x46 && opcode <= 0x4F) return Cond{(opcode - 0x46) * 4, false};
    if (opcode >= kCompareForm && opcode < kCompareForm + 30) {
      uint32_t n = (opcode - kCompareForm) / 3, form = (opcode - kCompareForm) % 3 + 1;
      return Cond{n * 4 + form, false};
    }
    switch (opcode) {
      case op::LocalGet: return Cond{kCondLocal, false};
      case op_LocalEqz: return Cond{kCondLocal, true};
      case op::GlobalGet: return Cond{kCondGlobal, false};
      case op_GlobalEqz: return Cond{kCondGlobal, true};
      case op_GlobalEqImm: return Cond{kCondGlobalEqImm, false};
      case op_GlobalNeImm: return Cond{kCondGlobalEqImm, true};
      default: return std::nullopt;
    }
  }
  // The comparison that is true exactly when the given one (in any form) is false.
  static uint32_t InverseCompare(uint32_t n) {
    static const uint8_t inverse[] = {1, 0, 8, 9, 6, 7, 4, 5, 2, 3};  // eq ne lt_s lt_u gt_s gt_u le_s le_u ge_s ge_u
    return inverse[n];
  }

  // BeginJump starts a jump; a conditional one absorbs the op that computed its condition
  // (comparisons in every operand form, a local or global tested for zero or compared with a
  // constant), or a preceding i32.eqz by inverting the test.
  void BeginJump(uint32_t opcode) {
    int variant = opcode == op::JumpIfNz ? 0 : opcode == op::JumpIfNzBack ? 1 : opcode == op::JumpIfZ ? 2 : -1;
    if (variant < 0) {
      Begin(opcode);
      return;
    }
    if (auto c = CondOf(last_op_); c && Fusable(last_op_)) {
      Rewrite(kCondJump + 4 * c->id + static_cast<uint32_t>(c->invert ? variant ^ 2 : variant));
      return;
    }
    if (Fusable(0x45)) {
      code_.pop_back();
      static const uint32_t plain[] = {op::JumpIfNz, op::JumpIfNzBack, op::JumpIfZ, op_JumpIfZBack};
      Begin(plain[variant ^ 2]);
      return;
    }
    Begin(opcode);
  }
  // An i32 comparison takes an immediate or locals pushed just before it as operands.
  void EmitCompare(uint32_t opc) {
    uint32_t n = opc - 0x46;
    if (Fusable(op::I32Const)) Rewrite(kCompareForm + 3 * n);
    else if (Fusable(op_LocalGet2)) Rewrite(kCompareForm + 3 * n + 1);
    else if (Fusable(op_LocalGetI32Const)) Rewrite(kCompareForm + 3 * n + 2);
    else if (n <= 1 && Fusable(op_GlobalGetI32Const)) Rewrite(n == 0 ? op_GlobalEqImm : op_GlobalNeImm);
    else Begin(opc);
  }
  // i32.eqz folds into a comparison (as its inverse) or a local or global read before it.
  void EmitEqz() {
    uint32_t last = last_op_;
    if (last >= 0x46 && last <= 0x4F && Fusable(last)) {
      Rewrite(0x46 + InverseCompare(last - 0x46));
    } else if (last >= kCompareForm && last < kCompareForm + 30 && Fusable(last)) {
      uint32_t n = (last - kCompareForm) / 3, form = (last - kCompareForm) % 3;
      Rewrite(kCompareForm + 3 * InverseCompare(n) + form);
    } else if (Fusable(op::LocalGet)) {
      Rewrite(op_LocalEqz);
    } else if (Fusable(op::GlobalGet)) {
      Rewrite(op_GlobalEqz);
    } else if ((last == op_GlobalEqImm || last == op_GlobalNeImm) && Fusable(last)) {
      Rewrite(last == op_GlobalEqImm ? op_GlobalNeImm : op_GlobalEqImm);
    } else {
      Begin(0x45);
    }
  }
  // An i32 binary operator takes an immediate pushed just before it.
  void EmitI32Binop(uint32_t opc) {
    static const uint32_t with_imm[] = {0x6B, 0x6C, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76};
    if (opc == 0x6A && Fusable(op::I32Const)) return Rewrite(op_I32AddImm);
    if (opc == 0x6A && Fusable(op_LocalGetI32Const)) return Rewrite(op_LocalGetI32AddImm);
    for (uint32_t n = 0; n < 8; n++)
      if (with_imm[n] == opc && Fusable(op::I32Const)) return Rewrite(kImmBinop + n);
    Begin(opc);
  }

  uint32_t Height() const { return static_cast<uint32_t>(locals_.size() + vals_.size()); }
  uint32_t Pc() const { return static_cast<uint32_t>(code_.size()); }

  Ctrl& Label(uint32_t depth) {
    if (depth >= ctrls_.size()) Fail(at_, fmt::format("unknown label {}", depth));
    return ctrls_[ctrls_.size() - 1 - depth];
  }

  // Emits a jump word and its target (known for loops, patched later otherwise).
  void EmitJumpTo(Ctrl& target, uint32_t forward_op, uint32_t back_op) {
    if (target.kind == 0x03) {
      BeginJump(back_op);
      code_.push_back(target.loop_pc);
    } else {
      BeginJump(forward_op);
      target.fixups.push_back(Pc());
      code_.push_back(0);
    }
  }
  // Whether branching to `target` from here must move values (the operand stack holds more
  // than the label's values above its base).
  bool NeedsUnwind(const Ctrl& target, uint32_t arity) const {
    return Height() - arity != locals_.size() + target.height;
  }
  void EmitUnwind(const Ctrl& target, uint32_t arity) {
    Begin(op::Unwind);
    code_.push_back(static_cast<uint32_t>(locals_.size() + target.height));
    code_.push_back(arity);
  }
  // An unconditional branch with the operand stack as it is now.
  void EmitBranch(Ctrl& target) {
    if (!Live()) return;
    auto arity = static_cast<uint32_t>(LabelTypes(target).size());
    if (&target == &ctrls_.front()) {
      Begin(op::Return);
      code_.push_back(arity);
      return;
    }
    if (NeedsUnwind(target, arity)) EmitUnwind(target, arity);
    EmitJumpTo(target, op::Jump, op::JumpBack);
  }

  // A loop that starts by testing whether to leave (a joined condition on locals, globals or
  // constants) and ends with a branch back to its start gets that test repeated at the end,
  // inverted, to jump back past the start: one jump per iteration instead of two. When the
  // loop is to be left, the end falls into a jump to the start, whose test then leaves.
  bool EmitLoopTest(const Ctrl& target) {
    if (!Live() || target.kind != 0x03 || &target == &ctrls_.front()) return false;
    auto arity = static_cast<uint32_t>(LabelTypes(target).size());
    if (NeedsUnwind(target, arity)) return false;
    uint32_t at = target.loop_pc;
    if (at >= Pc()) return false;
    uint32_t opc = code_[at];
    if (opc < kCondJump || opc >= kCondJump + 4 * (kCondGlobalEqImm + 1)) return false;
    uint32_t c = (opc - kCondJump) / 4, variant = (opc - kCondJump) % 4;
    if (variant & 1) return false;
    uint32_t n;  // the test's immediates: its operands are never on the stack
    if (c == kCondLocal || c == kCondGlobal) n = 1;
    else if (c == kCondGlobalEqImm || (c < kCondLocal && c % 4 >= 2)) n = 2;
    else return false;
    if (at + n + 2 > Pc()) return false;
    Begin(kCondJump + 4 * c + ((variant ^ 2) | 1));
    for (uint32_t i = 1; i <= n; i++) code_.push_back(code_[at + i]);
    code_.push_back(at + n + 2);
    Begin(op::JumpBack);
    code_.push_back(at);
    return true;
  }

  FuncType BlockType() {
    FuncType t;
    uint8_t b = r_.peek();
    if (b == 0x40) {
      r_.u8();
      return t;
    }
    if (b == 0x7F || b == 0x7E || b == 0x7D || b == 0x7C || b == 0x70 || b == 0x6F) {
      r_.u8();
      t.results.push_back(static_cast<ValType>(b));
      return t;
    }
    int64_t idx = r_.s33();
    if (idx < 0 || static_cast<uint64_t>(idx) >= m_.types.size()) Fail(at_, fmt::format("unknown type {}", idx));
    return m_.types[static_cast<size_t>(idx)];
  }

  void PushCtrl(uint8_t kind, FuncType t) {
    bool dead = !Live();
    PopVals(t.params);
    Ctrl f{kind, t.params, t.results, vals_.size(), false, dead, 0, {}, -1};
    ctrls_.push_back(std::move(f));
    PushVals(ctrls_.back().params);
  }

  void Patch(Ctrl& f, uint32_t target) {
    for (uint32_t at : f.fixups) code_[at] = target;
    f.fixups.clear();
  }

  ValType LocalType(uint32_t idx) {
    if (idx >= locals_.size()) Fail(at_, fmt::format("unknown local {}", idx));
    return locals_[idx];
  }
  const GlobalType& Global(uint32_t idx) {
    if (idx >= m_.all_globals.size()) Fail(at_, fmt::format("unknown global {}", idx));
    return m_.all_globals[idx];
  }
  const TableType& Table(uint32_t idx) {
    if (idx >= m_.all_tables.size()) Fail(at_, fmt::format("unknown table {}", idx));
    return m_.all_tables[idx];
  }
  void NeedMemory() {
    if (m_.all_memories.empty()) Fail(at_, "unknown memory 0");
  }
  void NeedDataCount(uint32_t seg) {
    if (!m_.has_data_count) Fail(at_, "data count section required");
    if (seg >= m_.data_count) Fail(at_, fmt::format("unknown data segment {}", seg));
  }
  void NeedElem(uint32_t seg) {
    if (seg >= m_.elems.size()) Fail(at_, fmt::format("unknown elem segment {}", seg));
  }

  void MemArg(uint32_t natural_log2) {
    uint32_t align = r_.u32();
    uint32_t offset = r_.u32();
    NeedMemory();
    if (align > natural_log2) Fail(at_, "alignment must not be larger than natural");
    Emit(offset);
  }

  void Unop(ValType in, ValType outt) {
    Pop(in);
    Push(outt);
  }
  void Binop(ValType in, ValType outt) {
    Pop(in);
    Pop(in);
    Push(outt);
  }

  void Instr() {
    at_ = r_.pos();
    uint8_t opc = r_.u8();
    switch (opc) {
      case 0x00:  // unreachable
        EmitOp(op::Unreachable);
        SetUnreachable();
        return;
      case 0x01:  // nop
        return;
      case 0x02: {
        FuncType t = BlockType();
        PushCtrl(0x02, std::move(t));
        return;
      }
      case 0x03: {
        FuncType t = BlockType();
        PushCtrl(0x03, std::move(t));
        ctrls_.back().loop_pc = Pc();
        Label();
        return;
      }
      case 0x04: {
        FuncType t = BlockType();
        Pop(ValType::I32);
        bool live = Live();
        PushCtrl(0x04, std::move(t));
        if (live) {
          BeginJump(op::JumpIfZ);
          ctrls_.back().else_fixup = Pc();
          code_.push_back(0);
        }
        return;
      }
      case 0x05: {  // else
        Ctrl& f = ctrls_.back();
        if (f.kind != 0x04) Fail(at_, "else without matching if");
        PopVals(f.results);
        if (vals_.size() != f.height) Fail(at_, "type mismatch: values remaining at else");
        if (Live()) {
          Begin(op::Jump);
          f.fixups.push_back(Pc());
          code_.push_back(0);
        }
        if (f.else_fixup >= 0) code_[static_cast<size_t>(f.else_fixup)] = Pc();
        Label();
        f.else_fixup = -1;
        f.kind = 0x05;
        f.unreachable = false;
        PushVals(f.params);
        return;
      }
      case 0x0B: {  // end
        Ctrl& f = ctrls_.back();
        PopVals(f.results);
        if (vals_.size() != f.height) Fail(at_, "type mismatch: values remaining at end of block");
        if (f.kind == 0x04 && f.params != f.results) Fail(at_, "type mismatch: if without else must not change the stack");
        if (f.kind == 0x00) {
          if (Live()) {
            Begin(op::Return);
            code_.push_back(static_cast<uint32_t>(f.results.size()));
          }
          Patch(f, Pc());
          // Forward branches to the function's label were emitted as returns already.
          ctrls_.pop_back();
          return;
        }
        uint32_t end_pc = Pc();
        Label();
        if (f.else_fixup >= 0) code_[static_cast<size_t>(f.else_fixup)] = end_pc;
        Patch(f, end_pc);
        std::vector<ValType> results = std::move(f.results);
        ctrls_.pop_back();
        PushVals(results);
        return;
      }
      case 0x0C: {  // br
        uint32_t depth = r_.u32();
        Ctrl& target = Label(depth);
        PopVals(LabelTypes(target));
        PushVals(LabelTypes(target));
        if (!EmitLoopTest(target)) EmitBranch(target);
        SetUnreachable();
        return;
      }
      case 0x0D: {  // br_if
        uint32_t depth = r_.u32();
        Ctrl& target = Label(depth);
        Pop(ValType::I32);
        const auto& types = LabelTypes(target);
        PopVals(types);
        PushVals(types);
        if (!Live()) return;
        auto arity = static_cast<uint32_t>(types.size());
        if (&target == &ctrls_.front()) {
          BeginJump(op::JumpIfZ);
          uint32_t skip = Pc();
          code_.push_back(0);
          Begin(op::Return);
          code_.push_back(arity);
          code_[skip] = Pc();
          Label();
        } else if (NeedsUnwind(target, arity)) {
          BeginJump(op::JumpIfZ);
          uint32_t skip = Pc();
          code_.push_back(0);
          EmitUnwind(target, arity);
          EmitJumpTo(target, op::Jump, op::JumpBack);
          code_[skip] = Pc();
          Label();
        } else {
          EmitJumpTo(target, op::JumpIfNz, op::JumpIfNzBack);
        }
        return;
      }
      case 0x0E: {  // br_table
        uint32_t n = r_.u32();
        if (n > r_.end() - r_.pos()) Fail(at_, "unexpected end: br_table larger than the body");
        std::vector<uint32_t> depths(n + 1);
        for (uint32_t i = 0; i <= n; i++) depths[i] = r_.u32();
        Pop(ValType::I32);
        Ctrl& def = Label(depths[n]);
        size_t arity = LabelTypes(def).size();
        for (uint32_t i = 0; i <= n; i++) {
          Ctrl& t = Label(depths[i]);
          const auto& types = LabelTypes(t);
          if (types.size() != arity) Fail(at_, "type mismatch: br_table targets differ in arity");
          // Each target checks the operand types without consuming them.
          std::vector<ValType> popped;
          for (size_t k = types.size(); k-- > 0;) popped.push_back(Pop(types[k]));
          for (size_t k = popped.size(); k-- > 0;) Push(popped[k]);
        }
        if (Live()) EmitBrTable(depths, static_cast<uint32_t>(arity));
        PopVals(LabelTypes(def));
        SetUnreachable();
        return;
      }
      case 0x0F: {  // return
        PopVals(results_);
        PushVals(results_);
        EmitBranch(ctrls_.front());
        SetUnreachable();
        return;
      }
      case 0x10: {  // call
        uint32_t idx = r_.u32();
        if (idx >= m_.func_types.size()) Fail(at_, fmt::format("unknown function {}", idx));
        const FuncType& t = m_.types[m_.func_types[idx]];
        PopVals(t.params);
        EmitOp(op::Call);
        Emit(idx);
        PushVals(t.results);
        // Host calls may write more results than they took arguments.
        if (vals_.size() + t.params.size() > max_vals_) max_vals_ = vals_.size() + t.params.size();
        return;
      }
      case 0x11: {  // call_indirect
        uint32_t type_idx = r_.u32();
        uint32_t table_idx = r_.u32();
        const TableType& tt = Table(table_idx);
        if (tt.elem != ValType::FuncRef) Fail(at_, "type mismatch: call_indirect needs a funcref table");
        if (type_idx >= m_.types.size()) Fail(at_, fmt::format("unknown type {}", type_idx));
        const FuncType& t = m_.types[type_idx];
        Pop(ValType::I32);
        PopVals(t.params);
        EmitOp(op::CallIndirect);
        if (Live()) c_.type_id_sites->push_back(static_cast<uint32_t>(code_.base() + code_.size()));
        Emit(c_.type_ids[type_idx]);
        Emit(table_idx);
        PushVals(t.results);
        if (vals_.size() + t.params.size() > max_vals_) max_vals_ = vals_.size() + t.params.size();
        return;
      }
      case 0x1A:
        Pop();
        EmitOp(op::Drop);
        return;
      case 0x1B: {  // select
        Pop(ValType::I32);
        ValType a = Pop();
        ValType b = Pop();
        if (IsRef(a) || IsRef(b)) Fail(at_, "type mismatch: select without a type needs numeric operands");
        if (a != b && a != kUnknown && b != kUnknown) Fail(at_, "type mismatch in select");
        Push(a == kUnknown ? b : a);
        EmitOp(op::Select);
        return;
      }
      case 0x1C: {  // select t
        uint32_t n = r_.u32();
        if (n != 1) Fail(at_, "invalid result arity for select");
        ValType t;
        {
          size_t at = r_.pos();
          uint8_t b = r_.u8();
          if (b != 0x7F && b != 0x7E && b != 0x7D && b != 0x7C && b != 0x70 && b != 0x6F)
            Fail(at, "malformed value type");
          t = static_cast<ValType>(b);
        }
        Pop(ValType::I32);
        Pop(t);
        Pop(t);
        Push(t);
        EmitOp(op::Select);
        return;
      }
      case 0x20: {
        uint32_t idx = r_.u32();
        Push(LocalType(idx));
        if (!Live()) return;
        if (Fusable(op::LocalGet)) {
          Rewrite(op_LocalGet2);
        } else if (Fusable(op::LocalTee)) {
          Rewrite(op_LocalTeeLocalGet);
        } else {
          Begin(op::LocalGet);
        }
        code_.push_back(idx);
        return;
      }
      case 0x21: {
        uint32_t idx = r_.u32();
        Pop(LocalType(idx));
        if (!Live()) return;
        if (Fusable(op_LocalGetI32AddImm)) Rewrite(op_LocalAddImmSet);
        else if (Fusable(op_LocalGetI32Load)) Rewrite(op_LocalI32LoadSet);
        else Begin(op::LocalSet);
        code_.push_back(idx);
        return;
      }
      case 0x22: {
        uint32_t idx = r_.u32();
        ValType t = LocalType(idx);
        Pop(t);
        Push(t);
        EmitOp(op::LocalTee);
        Emit(idx);
        return;
      }
      case 0x23: {
        uint32_t idx = r_.u32();
        Push(Global(idx).type);
        EmitOp(op::GlobalGet);
        Emit(idx);
        return;
      }
      case 0x24: {
        uint32_t idx = r_.u32();
        const GlobalType& g = Global(idx);
        if (!g.mut) Fail(at_, "global is immutable");
        Pop(g.type);
        EmitOp(op::GlobalSet);
        Emit(idx);
        return;
      }
      case 0x25: {
        uint32_t idx = r_.u32();
        ValType t = Table(idx).elem;
        Pop(ValType::I32);
        Push(t);
        EmitOp(op::TableGet);
        Emit(idx);
        return;
      }
      case 0x26: {
        uint32_t idx = r_.u32();
        ValType t = Table(idx).elem;
        Pop(t);
        Pop(ValType::I32);
        EmitOp(op::TableSet);
        Emit(idx);
        return;
      }
      case 0x28: case 0x29: case 0x2A: case 0x2B: case 0x2C: case 0x2D: case 0x2E:
      case 0x2F: case 0x30: case 0x31: case 0x32: case 0x33: case 0x34: case 0x35: {
        static const uint8_t log2[] = {2, 3, 2, 3, 0, 0, 1, 1, 0, 0, 1, 1, 2, 2};
        static const ValType res[] = {ValType::I32, ValType::I64, ValType::F32, ValType::F64,
                                      ValType::I32, ValType::I32, ValType::I32, ValType::I32,
                                      ValType::I64, ValType::I64, ValType::I64, ValType::I64,
                                      ValType::I64, ValType::I64};
        if (opc == 0x28 && Live() && Fusable(op::LocalGet)) Rewrite(op_LocalGetI32Load);
        else EmitOp(opc);
        MemArg(log2[opc - 0x28]);
        Pop(ValType::I32);
        Push(res[opc - 0x28]);
        return;
      }
      case 0x36: case 0x37: case 0x38: case 0x39: case 0x3A: case 0x3B: case 0x3C: case 0x3D: case 0x3E: {
        static const uint8_t log2[] = {2, 3, 2, 3, 0, 1, 0, 1, 2};
        static const ValType arg[] = {ValType::I32, ValType::I64, ValType::F32, ValType::F64, ValType::I32,
                                      ValType::I32, ValType::I64, ValType::I64, ValType::I64};
        // The value to store often comes straight from a local.
        if (opc == 0x36 && Live() && Fusable(op::LocalGet)) Rewrite(op_LocalGetI32Store);
        else EmitOp(opc);
        MemArg(log2[opc - 0x36]);
        Pop(arg[opc - 0x36]);
        Pop(ValType::I32);
        return;
      }
      case 0x3F:
      case 0x40: {
        size_t at = r_.pos();
        if (r_.u8() != 0) Fail(at, "zero byte expected");
        NeedMemory();
        if (opc == 0x40) Pop(ValType::I32);
        Push(ValType::I32);
        EmitOp(opc);
        return;
      }
      case 0x41: {
        Push(ValType::I32);
        auto v = static_cast<uint32_t>(r_.s32());
        if (!Live()) return;
        if (Fusable(op::LocalGet)) Rewrite(op_LocalGetI32Const);
        else if (Fusable(op::GlobalGet)) Rewrite(op_GlobalGetI32Const);
        else Begin(op::I32Const);
        code_.push_back(v);
        return;
      }
      case 0x42:
        Push(ValType::I64);
        EmitOp(op::I64Const);
        Emit64(static_cast<uint64_t>(r_.s64()));
        return;
      case 0x43:
        Push(ValType::F32);
        EmitOp(op::F32Const);
        Emit(r_.fixed32());
        return;
      case 0x44:
        Push(ValType::F64);
        EmitOp(op::F64Const);
        Emit64(r_.fixed64());
        return;
      case 0xD0: {
        size_t at = r_.pos();
        uint8_t b = r_.u8();
        if (b != 0x70 && b != 0x6F) Fail(at, "malformed reference type");
        Push(static_cast<ValType>(b));
        EmitOp(op::RefNull);
        return;
      }
      case 0xD1: {
        ValType t = Pop();
        if (t != kUnknown && !IsRef(t)) Fail(at_, "type mismatch: ref.is_null needs a reference");
        Push(ValType::I32);
        EmitOp(op::RefIsNull);
        return;
      }
      case 0xD2: {
        uint32_t idx = r_.u32();
        if (idx >= m_.func_types.size()) Fail(at_, fmt::format("unknown function {}", idx));
        if (!c_.declared_refs.count(idx)) Fail(at_, "undeclared function reference");
        Push(ValType::FuncRef);
        EmitOp(op::RefFunc);
        Emit(idx);
        return;
      }
      case 0xFC:
        Prefixed();
        return;
      default:
        break;
    }
    if (opc >= 0x45 && opc <= 0xC4) {
      Numeric(opc);
      if (!Live()) return;
      if (opc == 0x45) EmitEqz();
      else if (opc >= 0x46 && opc <= 0x4F) EmitCompare(opc);
      else if (opc >= 0x6A && opc <= 0x78) EmitI32Binop(opc);
      else Begin(opc);
      return;
    }
    Fail(at_, fmt::format("illegal opcode 0x{:02x}", opc));
  }

  void EmitBrTable(const std::vector<uint32_t>& depths, uint32_t arity) {
    Begin(op::BrTable);
    code_.push_back(static_cast<uint32_t>(depths.size() - 1));
    uint32_t table = Pc();
    code_.resize(code_.size() + depths.size());
    // Targets that need values moved or a return go through a small stub after the table.
    for (size_t i = 0; i < depths.size(); i++) {
      Ctrl& t = Label(depths[i]);
      uint32_t slot = table + static_cast<uint32_t>(i);
      if (&t == &ctrls_.front()) {
        code_[slot] = Pc();
        Begin(op::Return);
        code_.push_back(arity);
      } else if (NeedsUnwind(t, arity)) {
        code_[slot] = Pc();
        EmitUnwind(t, arity);
        EmitJumpTo(t, op::Jump, op::JumpBack);
      } else if (t.kind == 0x03) {
        code_[slot] = t.loop_pc;
      } else {
        t.fixups.push_back(slot);
      }
    }
  }

  void Prefixed() {
    uint32_t sub = r_.u32();
    switch (sub) {
      case 0: case 1: Unop(ValType::F32, ValType::I32); break;
      case 2: case 3: Unop(ValType::F64, ValType::I32); break;
      case 4: case 5: Unop(ValType::F32, ValType::I64); break;
      case 6: case 7: Unop(ValType::F64, ValType::I64); break;
      case 8: {  // memory.init
        uint32_t seg = r_.u32();
        size_t at = r_.pos();
        if (r_.u8() != 0) Fail(at, "zero byte expected");
        NeedMemory();
        NeedDataCount(seg);
        Pop(ValType::I32);
        Pop(ValType::I32);
        Pop(ValType::I32);
        EmitOp(op::MemoryInit);
        Emit(seg);
        return;
      }
      case 9: {  // data.drop
        uint32_t seg = r_.u32();
        NeedDataCount(seg);
        EmitOp(op::DataDrop);
        Emit(seg);
        return;
      }
      case 10: {  // memory.copy
        size_t at = r_.pos();
        if (r_.u8() != 0 || r_.u8() != 0) Fail(at, "zero byte expected");
        NeedMemory();
        Pop(ValType::I32);
        Pop(ValType::I32);
        Pop(ValType::I32);
        EmitOp(op::MemoryCopy);
        return;
      }
      case 11: {  // memory.fill
        size_t at = r_.pos();
        if (r_.u8() != 0) Fail(at, "zero byte expected");
        NeedMemory();
        Pop(ValType::I32);
        Pop(ValType::I32);
        Pop(ValType::I32);
        EmitOp(op::MemoryFill);
        return;
      }
      case 12: {  // table.init
        uint32_t seg = r_.u32();
        uint32_t table = r_.u32();
        const TableType& tt = Table(table);
        NeedElem(seg);
        if (m_.elems[seg].type != tt.elem) Fail(at_, "type mismatch: table.init element type");
        Pop(ValType::I32);
        Pop(ValType::I32);
        Pop(ValType::I32);
        EmitOp(op::TableInit);
        Emit(seg);
        Emit(table);
        return;
      }
      case 13: {  // elem.drop
        uint32_t seg = r_.u32();
        NeedElem(seg);
        EmitOp(op::ElemDrop);
        Emit(seg);
        return;
      }
      case 14: {  // table.copy
        uint32_t dst = r_.u32();
        uint32_t src = r_.u32();
        if (Table(dst).elem != Table(src).elem) Fail(at_, "type mismatch: table.copy element types");
        Pop(ValType::I32);
        Pop(ValType::I32);
        Pop(ValType::I32);
        EmitOp(op::TableCopy);
        Emit(dst);
        Emit(src);
        return;
      }
      case 15: {  // table.grow
        uint32_t t = r_.u32();
        ValType et = Table(t).elem;
        Pop(ValType::I32);
        Pop(et);
        Push(ValType::I32);
        EmitOp(op::TableGrow);
        Emit(t);
        return;
      }
      case 16: {  // table.size
        uint32_t t = r_.u32();
        Table(t);
        Push(ValType::I32);
        EmitOp(op::TableSize);
        Emit(t);
        return;
      }
      case 17: {  // table.fill
        uint32_t t = r_.u32();
        ValType et = Table(t).elem;
        Pop(ValType::I32);
        Pop(et);
        Pop(ValType::I32);
        EmitOp(op::TableFill);
        Emit(t);
        return;
      }
      default:
        Fail(at_, fmt::format("illegal opcode 0xfc {}", sub));
    }
    EmitOp(op::TruncSat + sub);
  }

  void Numeric(uint8_t o) {
    using V = ValType;
    if (o == 0x45) return Unop(V::I32, V::I32);
    if (o <= 0x4F) return Binop(V::I32, V::I32);
    if (o == 0x50) return Unop(V::I64, V::I32);
    if (o <= 0x5A) return Binop(V::I64, V::I32);
    if (o <= 0x60) return Binop(V::F32, V::I32);
    if (o <= 0x66) return Binop(V::F64, V::I32);
    if (o <= 0x69) return Unop(V::I32, V::I32);
    if (o <= 0x78) return Binop(V::I32, V::I32);
    if (o <= 0x7B) return Unop(V::I64, V::I64);
    if (o <= 0x8A) return Binop(V::I64, V::I64);
    if (o <= 0x91) return Unop(V::F32, V::F32);
    if (o <= 0x98) return Binop(V::F32, V::F32);
    if (o <= 0x9F) return Unop(V::F64, V::F64);
    if (o <= 0xA6) return Binop(V::F64, V::F64);
    switch (o) {
      case 0xA7: return Unop(V::I64, V::I32);
      case 0xA8: case 0xA9: return Unop(V::F32, V::I32);
      case 0xAA: case 0xAB: return Unop(V::F64, V::I32);
      case 0xAC: case 0xAD: return Unop(V::I32, V::I64);
      case 0xAE: case 0xAF: return Unop(V::F32, V::I64);
      case 0xB0: case 0xB1: return Unop(V::F64, V::I64);
      case 0xB2: case 0xB3: return Unop(V::I32, V::F32);
      case 0xB4: case 0xB5: return Unop(V::I64, V::F32);
      case 0xB6: return Unop(V::F64, V::F32);
      case 0xB7: case 0xB8: return Unop(V::I32, V::F64);
      case 0xB9: case 0xBA: return Unop(V::I64, V::F64);
      case 0xBB: return Unop(V::F32, V::F64);
      case 0xBC: return Unop(V::F32, V::I32);
      case 0xBD: return Unop(V::F64, V::I64);
      case 0xBE: return Unop(V::I32, V::F32);
      case 0xBF: return Unop(V::I64, V::F64);
      case 0xC0: case 0xC1: return Unop(V::I32, V::I32);
      default: return Unop(V::I64, V::I64);  // 0xC2..0xC4
    }
  }

  const ModuleContext& c_;
  const Module& m_;
  CompiledFunc& out_;
  CodeBuf code_;
  Reader r_;
  size_t at_ = 0;
  std::vector<ValType> locals_;
  std::vector<ValType> results_;
  std::vector<ValType> vals_;
  size_t max_vals_ = 0;
  std::vector<Ctrl> ctrls_;
  int64_t last_pc_ = -1;
  uint32_t last_op_ = 0;
  uint32_t barrier_ = 0;
};

void ValidateModule(ModuleContext& c) {
  const Module& m = c.m;
  for (const Import& im : m.imports) {
    switch (im.kind) {
      case ExternKind::Func:
        if (im.type_index >= m.types.size()) Fail(0, fmt::format("unknown type {}", im.type_index));
        break;
      case ExternKind::Table:
        CheckLimits(im.table.limits, UINT32_MAX, "table", 0);
        break;
      case ExternKind::Memory:
        CheckLimits(im.memory, kMaxPages, "memory", 0);
        break;
      case ExternKind::Global:
        break;
    }
  }
  for (const FunctionBody& f : m.functions)
    if (f.type_index >= m.types.size()) Fail(0, fmt::format("unknown type {}", f.type_index));
  for (const TableType& t : m.tables) CheckLimits(t.limits, UINT32_MAX, "table", 0);
  for (const Limits& l : m.memories) CheckLimits(l, kMaxPages, "memory", 0);
  if (m.all_memories.size() > 1) Fail(0, "multiple memories");

  // Functions named outside function bodies may be referenced with ref.func.
  for (const Global& g : m.globals)
    if (g.init.op == ConstExpr::Op::RefFunc) c.declared_refs.insert(g.init.index);
  for (const ElemSegment& s : m.elems)
    for (const ConstExpr& e : s.items)
      if (e.op == ConstExpr::Op::RefFunc) c.declared_refs.insert(e.index);
  for (const Export& e : m.exports)
    if (e.kind == ExternKind::Func) c.declared_refs.insert(e.index);

  for (const Global& g : m.globals) ExpectConst(c, g.init, g.type.type, "global initializer");

  std::set<std::string_view> names;
  for (const Export& e : m.exports) {
    if (!names.insert(e.name).second) Fail(0, fmt::format("duplicate export name {}", e.name));
    size_t limit = 0;
    switch (e.kind) {
      case ExternKind::Func: limit = m.func_types.size(); break;
      case ExternKind::Table: limit = m.all_tables.size(); break;
      case ExternKind::Memory: limit = m.all_memories.size(); break;
      case ExternKind::Global: limit = m.all_globals.size(); break;
    }
    if (e.index >= limit) Fail(0, fmt::format("unknown {} {}", ExternKindName(e.kind), e.index));
  }

  if (m.has_start) {
    if (m.start >= m.func_types.size()) Fail(0, fmt::format("unknown function {}", m.start));
    const FuncType& t = m.types[m.func_types[m.start]];
    if (!t.params.empty() || !t.results.empty()) Fail(0, "start function must have type [] -> []");
  }

  for (const ElemSegment& s : m.elems) {
    if (s.mode == ElemSegment::Mode::Active) {
      if (s.table >= m.all_tables.size()) Fail(0, fmt::format("unknown table {}", s.table));
      if (m.all_tables[s.table].elem != s.type) Fail(0, "type mismatch: element segment and table types");
      ExpectConst(c, s.offset, ValType::I32, "element offset");
    }
    for (const ConstExpr& e : s.items) ExpectConst(c, e, s.type, "element");
  }
  for (const DataSegment& d : m.datas) {
    if (!d.active) continue;
    if (d.memory >= m.all_memories.size()) Fail(0, fmt::format("unknown memory {}", d.memory));
    ExpectConst(c, d.offset, ValType::I32, "data offset");
  }
}

}  // namespace

Status ValidateModuleOnly(const Module& m, CompiledModule::Impl& out) {
  ModuleContext c{m, {}, {}};
  for (const FuncType& t : m.types) c.type_ids.push_back(InternType(t));
  try {
    ValidateModule(c);
  } catch (const DecodeError& e) {
    return Failf("wasm: invalid module: {}", e.message);
  }
  out.type_ids = std::move(c.type_ids);
  return Ok();
}

Status ValidateAndTranslate(const Module& m, CompiledModule::Impl& out) {
  ModuleContext c{m, {}, {}};
  c.type_id_sites = &out.type_id_sites;
  for (const FuncType& t : m.types) c.type_ids.push_back(InternType(t));
  uint32_t current = 0;
  try {
    ValidateModule(c);
    out.funcs.resize(m.functions.size());
    // All functions' code lives in one array. A body rarely needs more words than it has
    // bytes, and capacity that is never written costs no memory.
    size_t body_bytes = 0;
    for (const FunctionBody& f : m.functions) body_bytes += f.code_end - f.code_offset;
    out.code.reserve(body_bytes + 64);
    for (uint32_t i = 0; i < m.functions.size(); i++) {
      current = m.num_imported_funcs + i;
      FuncTranslator(c, current, out.funcs[i], out.code).Run();
    }
    for (CompiledFunc& f : out.funcs) f.code = out.code.data() + f.code_offset;
  } catch (const DecodeError& e) {
    if (e.offset == 0) return Failf("wasm: invalid module: {}", e.message);
    return Failf("wasm: invalid module: function {} at byte {:#x}: {}", current, e.offset, e.message);
  }
  out.type_ids = std::move(c.type_ids);
  return Ok();
}

}  // namespace zarn::platform::wasm
