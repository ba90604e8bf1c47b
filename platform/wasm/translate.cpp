// Validation and translation into the interpreter's code, in one pass per function: the
// validator's operand stack gives every instruction its stack height, so branch targets and
// the values a branch must move are resolved here and never searched for at run time.
#include <fmt/format.h>

#include <optional>
#include <set>

#include "platform/wasm/exec.h"
#include "platform/wasm/internal.h"
#include "platform/wasm/pages.h"
#include "platform/wasm/reader.h"

// The translator's small helpers run for every instruction of every function: inlined, they
// keep operand descriptors in registers instead of passing them through memory.
#if defined(__GNUC__)
#define ZARN_HOT [[gnu::always_inline]] inline
#else
#define ZARN_HOT inline
#endif

namespace zarn::platform::wasm {

using detail::DecodeError;
using detail::Fail;
using detail::Reader;

namespace {

constexpr uint32_t kMaxPages = 65536;
// The i32 binary operators that have immediate and accumulator forms, in their order there.
constexpr uint32_t kWithImm[kImmBinopCount] = {0x6A, 0x6B, 0x6C, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76};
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
  uint32_t at(size_t i) const { return all_[base_ + i]; }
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
  bool lreg = false;             // loops: this loop keeps a local in the loop register
};

// An operand on the validator's stack, as the translator knows it. Values are not copied to
// their stack slot when they are already somewhere: a local read, a constant or an i32 global
// read stays pending until an operation takes it as an operand (naming the local's slot or an
// immediate), or until something could change what it would read. The operand's own slot is
// locals + its stack index; control flow always sees every operand in its own slot.
struct Val {
  enum Kind : uint8_t { kSlot, kConst, kGlobal, kGlobalEqImm };
  ValType type;
  Kind kind = kSlot;
  // i32 conditions folded in: 0 the value itself, 1 the value == 0, 2 the value != 0. For a
  // global compared with a constant: 0 equal, 1 not equal.
  uint8_t test = 0;
  uint32_t slot = 0;  // kSlot: where the value is; kGlobal, kGlobalEqImm: the global
  uint32_t imm = 0;   // kConst: the value; kGlobalEqImm: the constant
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
  ZARN_HOT void PushV(const Val& v) {
    vals_.push_back(v);
    if (vals_.size() > max_vals_) max_vals_ = vals_.size();
  }
  ZARN_HOT void Push(ValType t) { PushV(Val{t, Val::kSlot, 0, Own(vals_.size()), 0}); }
  ZARN_HOT Val PopV() {
    Ctrl& f = ctrls_.back();
    if (vals_.size() == f.height) {
      if (f.unreachable) return Val{kUnknown, Val::kSlot, 0, Own(vals_.size()), 0};
      Fail(at_, "type mismatch: operand stack underflow");
    }
    Val v = vals_.back();
    vals_.pop_back();
    return v;
  }
  // PopV checks the popped type and returns the operand as found (of the bottom type in
  // unreachable code).
  ZARN_HOT Val PopV(ValType want) {
    Val got = PopV();
    if (got.type != want && got.type != kUnknown && want != kUnknown)
      Fail(at_, fmt::format("type mismatch: expected {}, got {}", ValTypeName(want), ValTypeName(got.type)));
    return got;
  }
  ZARN_HOT ValType Pop() { return PopV().type; }
  ZARN_HOT ValType Pop(ValType want) { return PopV(want).type; }
  void PopVals(const std::vector<ValType>& ts) {
    for (size_t i = ts.size(); i-- > 0;) Pop(ts[i]);
  }
  void PushVals(const std::vector<ValType>& ts) {
    for (ValType t : ts) Push(t);
  }
  // CheckVals checks that the stack ends with `ts` and leaves it with those types, the
  // operands where they were.
  void CheckVals(const std::vector<ValType>& ts) {
    if (ts.empty()) return;
    std::vector<Val>& got = scratch_;
    got.resize(ts.size());
    for (size_t i = ts.size(); i-- > 0;) {
      got[i] = PopV(ts[i]);
      got[i].type = ts[i];
    }
    for (const Val& v : got) PushV(v);
  }
  const std::vector<ValType>& LabelTypes(const Ctrl& f) const { return f.kind == 0x03 ? f.params : f.results; }
  void SetUnreachable() {
    Ctrl& f = ctrls_.back();
    vals_.resize(f.height);
    f.unreachable = true;
  }

  // ---- emission ----
  ZARN_HOT bool Live() const { return !ctrls_.back().unreachable && !ctrls_.back().dead; }
  ZARN_HOT void Emit(uint32_t w) {
    if (Live()) code_.push_back(w);
  }
  void Emit64(uint64_t v) {
    Emit(static_cast<uint32_t>(v));
    Emit(static_cast<uint32_t>(v >> 32));
  }
  // The previous operation may be rewritten (its result sent elsewhere, or joined with a
  // jump) only when no branch lands between the two: barrier_ is the latest branch target.
  ZARN_HOT void Begin(uint32_t opcode) {
    last_pc_ = static_cast<int64_t>(Pc());
    last_dst_ = false;
    code_.push_back(opcode);
  }
  ZARN_HOT void Begin(uint32_t opcode, std::initializer_list<uint32_t> imms) {
    Begin(opcode);
    for (uint32_t w : imms) code_.push_back(w);
  }
  void Label() {
    barrier_ = Pc();
    ctr_local_ = -1;
  }
  ZARN_HOT bool InCtr(uint32_t slot) const { return ctr_local_ >= 0 && static_cast<uint32_t>(ctr_local_) == slot; }
  ZARN_HOT bool InLreg(uint32_t slot) const { return lreg_local_ >= 0 && static_cast<uint32_t>(lreg_local_) == slot; }

  // ChooseLoopLocal looks ahead through a loop's body (the reader at its first instruction)
  // for the local to keep in the loop register: one the loop both reads and writes, most used,
  // and not a counter stepped by a constant (the counter register serves those). A loop that
  // calls or holds another loop keeps none: either would use the register itself. -1: none.
  int64_t ChooseLoopLocal() {
    size_t start = r_.pos();
    int64_t chosen = -1;
    try {
      chosen = ScanLoopBody();
    } catch (const DecodeError&) {
      chosen = -1;  // the translation proper reports what is wrong with the body
    }
    r_.seek(start);
    return chosen;
  }
  int64_t ScanLoopBody() {
    // Loops touch few locals: a short list searched from its end beats a map.
    std::vector<LoopUse>& uses = scan_uses_;
    uses.clear();
    auto use = [&uses](uint32_t local) -> LoopUse& {
      for (size_t i = uses.size(); i-- > 0;)
        if (uses[i].local == local) return uses[i];
      uses.push_back(LoopUse{local});
      return uses.back();
    };
    // The last three instructions, for `local.get x; i32.const k; i32.add|sub; local.set x`.
    uint32_t hist_op[3] = {0, 0, 0}, hist_idx[3] = {0, 0, 0};
    for (int depth = 1; depth > 0;) {
      uint8_t opc = r_.u8();
      uint32_t idx = 0;
      switch (opc) {
        case 0x03: case 0x10: case 0x11: return -1;
        case 0x02: case 0x04:
          BlockType();
          depth++;
          break;
        case 0x0B: depth--; break;
        case 0x0C: case 0x0D: case 0x23: case 0x24: case 0x25: case 0x26: case 0xD2: r_.u32(); break;
        case 0x0E: {
          uint32_t n = r_.u32();
          if (n > r_.end() - r_.pos()) return -1;
          for (uint32_t i = 0; i <= n; i++) r_.u32();
          break;
        }
        case 0x1C: {
          uint32_t n = r_.u32();
          if (n > r_.end() - r_.pos()) return -1;
          for (uint32_t i = 0; i < n; i++) r_.u8();
          break;
        }
        case 0x20: idx = r_.u32(); use(idx).reads++; break;
        case 0x21: case 0x22: {
          idx = r_.u32();
          LoopUse& u = use(idx);
          u.writes++;
          if ((hist_op[2] == 0x6A || hist_op[2] == 0x6B) && hist_op[1] == 0x41 && hist_op[0] == 0x20 && hist_idx[0] == idx)
            u.stepped = true;
          break;
        }
        case 0x3F: case 0x40: case 0xD0: r_.u8(); break;
        case 0x41: r_.s32(); break;
        case 0x42: r_.s64(); break;
        case 0x43: r_.fixed32(); break;
        case 0x44: r_.fixed64(); break;
        case 0xFC: {
          uint32_t sub = r_.u32();
          if (sub <= 7) break;
          switch (sub) {
            case 8: r_.u32(); r_.u8(); break;
            case 9: case 13: case 15: case 16: case 17: r_.u32(); break;
            case 10: r_.u8(); r_.u8(); break;
            case 11: r_.u8(); break;
            case 12: case 14: r_.u32(); r_.u32(); break;
            default: return -1;
          }
          break;
        }
        default:
          if (opc >= 0x28 && opc <= 0x3E) {
            r_.u32();
            r_.u32();
          } else if (!(opc <= 0x01 || opc == 0x05 || opc == 0x0F || opc == 0x1A || opc == 0x1B || opc == 0xD1 ||
                       (opc >= 0x45 && opc <= 0xC4))) {
            return -1;
          }
          break;
      }
      hist_op[0] = hist_op[1], hist_idx[0] = hist_idx[1];
      hist_op[1] = hist_op[2], hist_idx[1] = hist_idx[2];
      hist_op[2] = opc, hist_idx[2] = idx;
    }
    int64_t best = -1;
    uint32_t best_uses = 1;
    for (const LoopUse& u : uses) {
      if (u.local >= locals_.size() || !u.reads || !u.writes || u.stepped) continue;
      // Ties go to the lower index.
      if (u.reads + u.writes > best_uses || (u.reads + u.writes == best_uses && best >= 0 && u.local < best))
        best = u.local, best_uses = u.reads + u.writes;
    }
    return best;
  }
  // A jump testing the value of `slot` leaves it in the counter register (UINT32_MAX: a value
  // the translator does not follow).
  ZARN_HOT void NoteCtr(uint32_t slot) { ctr_local_ = slot < locals_.size() ? slot : -1; }
  // Whether the operation just emitted writes its result, last of its immediates, to `slot`.
  ZARN_HOT bool LastWrites(uint32_t slot) const {
    return last_dst_ && last_pc_ >= 0 && static_cast<uint32_t>(last_pc_) >= barrier_ && code_.at(code_.size() - 1) == slot;
  }
  uint32_t LastOp() { return code_[static_cast<size_t>(last_pc_)]; }

  // An operand's own slot: locals first, then the operand stack.
  ZARN_HOT uint32_t Own(size_t index) const { return static_cast<uint32_t>(locals_.size() + index); }

  // PlaceAt emits what puts v's value into `dst`.
  void PlaceAt(const Val& v, uint32_t dst) {
    switch (v.kind) {
      case Val::kSlot:
        if (v.test == 1) Begin(0x45, {v.slot, dst});
        else if (v.test == 2) Begin(kCompareImm + 1, {v.slot, 0, dst});
        else if (v.slot != dst) Begin(op::Copy, {v.slot, dst});
        return;
      case Val::kConst:
        Begin(op::I32Const, {v.imm, dst});
        return;
      case Val::kGlobal:
        Begin(op::GlobalGet, {v.slot, dst});
        if (v.test == 1) Begin(0x45, {dst, dst});
        else if (v.test == 2) Begin(kCompareImm + 1, {dst, 0, dst});
        return;
      case Val::kGlobalEqImm:
        Begin(op::GlobalGet, {v.slot, dst});
        Begin(kCompareImm + (v.test ? 1 : 0), {dst, v.imm, dst});
        return;
    }
  }
  // SlotOf gives the slot an operation reads v from, putting it into `own` if it is not in one.
  ZARN_HOT uint32_t SlotOf(const Val& v, uint32_t own) {
    if (v.kind == Val::kSlot && v.test == 0) return v.slot;
    PlaceAt(v, own);
    return own;
  }
  void Materialize(size_t i) {
    Val& v = vals_[i];
    uint32_t own = Own(i);
    if (v.kind == Val::kSlot && v.test == 0 && v.slot == own) return;
    if (Live()) PlaceAt(v, own);
    v = Val{v.type, Val::kSlot, 0, own, 0};
  }
  void MaterializeAll() {
    for (size_t i = 0; i < vals_.size(); i++) Materialize(i);
  }
  void MaterializeTop(size_t n) {
    for (size_t i = vals_.size() - std::min(n, vals_.size()); i < vals_.size(); i++) Materialize(i);
  }
  // Before a local is written, pending reads of it take the value it has now.
  bool ReadsLocal(uint32_t idx) const {
    for (const Val& v : vals_)
      if (v.kind == Val::kSlot && v.slot == idx) return true;
    return false;
  }
  void FlushLocal(uint32_t idx) {
    for (size_t i = 0; i < vals_.size(); i++)
      if (vals_[i].kind == Val::kSlot && vals_[i].slot == idx) Materialize(i);
  }
  // Before a global is written (or a call, which may write any), pending reads take its value.
  void FlushGlobals(int64_t only = -1) {
    for (size_t i = 0; i < vals_.size(); i++) {
      const Val& v = vals_[i];
      if ((v.kind == Val::kGlobal || v.kind == Val::kGlobalEqImm) && (only < 0 || static_cast<int64_t>(v.slot) == only)) Materialize(i);
    }
  }
  // EmitValue emits an operation whose result goes to the next operand's own slot.
  ZARN_HOT void EmitValue(uint32_t opcode, std::initializer_list<uint32_t> imms, ValType result) {
    uint32_t dst = Own(vals_.size());
    Begin(opcode, imms);
    code_.push_back(dst);
    last_dst_ = true;
    if (SetsAcc(opcode)) {
      acc_slot_ = dst;
      acc_end_ = Pc();
    }
    Push(result);
  }
  // The operations that leave their result in the accumulator.
  ZARN_HOT static bool SetsAcc(uint32_t opcode) {
    return (opcode >= 0x28 && opcode <= 0x35) || (opcode >= 0x45 && opcode <= 0xC4) ||
           (opcode >= kImmBinop && opcode < kImmBinop + kImmBinopCount) ||
           (opcode >= kCompareImm && opcode < kCompareImm + 10) ||
           (opcode >= kAccBinop && opcode < kAccStore) || (opcode >= kCtrLoad && opcode < kCtrStepJump) ||
           (opcode >= kLregLoad && opcode < kOpCount);  // the loop register's and the accumulator-only forms
  }
  // The form of `opcode` that leaves its result in the accumulator only, or 0 for none.
  static uint32_t NoStoreForm(uint32_t opcode) {
    static const std::vector<uint16_t> forms = [] {
      std::vector<uint16_t> t(kOpCount, 0);
      const uint32_t loads[] = {0x28, kAccLoad, kCtrLoad, kLregLoad};
      for (uint32_t f = 0; f < 4; f++)
        for (uint32_t k = 0; k < 14; k++) t[loads[f] + k] = static_cast<uint16_t>(kNsLoad + 0x10 * f + k);
      const uint32_t binops[] = {kImmBinop, kAccImmBinop, kAccBinop, kCtrImmBinop, kCtrAccBinop, kLregImmBinop, kLregAccBinop};
      for (uint32_t n = 0; n < kImmBinopCount; n++) {
        t[kWithImm[n]] = static_cast<uint16_t>(kNsBinop + n);
        for (uint32_t f = 0; f < 7; f++) t[binops[f] + n] = static_cast<uint16_t>(kNsBinop + 0x10 * (f + 1) + n);
      }
      return t;
    }();
    return opcode < kOpCount ? forms[opcode] : 0;
  }
  // The operation about to be emitted takes the value of stack slot `slot` from the
  // accumulator: nothing reads that slot after it, so the operation that computed the value
  // need not write it there.
  ZARN_HOT void ConsumeAcc(uint32_t slot) {
    if (slot < locals_.size() || !InAcc(slot) || static_cast<uint32_t>(last_pc_) + 1 >= Pc() || code_.at(Pc() - 1) != slot)
      return;
    uint32_t& op = code_[static_cast<size_t>(last_pc_)];
    if (uint32_t ns = NoStoreForm(op)) op = ns;
  }
  // Whether `slot` holds the value the accumulator has: the operation just emitted computed
  // it and no branch lands in between.
  ZARN_HOT bool InAcc(uint32_t slot) const {
    return acc_end_ == Pc() && last_pc_ >= 0 && static_cast<uint32_t>(last_pc_) >= barrier_ && acc_slot_ == slot;
  }

  // The condition a jump tests: an i32 comparison emitted just before (whose result then is
  // never written), a slot, a global, or a global compared with a constant. `variant`: 0 jump
  // when true, 1 the same backwards, 2 jump when false, 3 the same backwards.
  void EmitCondJump(uint32_t variant, const Val& c, uint32_t own) {
    if (c.kind == Val::kSlot && c.test == 0 && c.slot == own && LastWrites(own)) {
      uint32_t last = LastOp();
      uint32_t cond = UINT32_MAX;
      if (last >= 0x46 && last <= 0x4F) cond = 2 * (last - 0x46);
      else if (last >= kCompareImm && last < kCompareImm + 10) cond = 2 * (last - kCompareImm) + 1;
      else if (last >= kAccCompare && last < kAccCompare + 10) cond = kCondAccCompare + 2 * (last - kAccCompare);
      else if (last >= kAccCompareImm && last < kAccCompareImm + 10)
        cond = kCondAccCompare + 2 * (last - kAccCompareImm) + 1;
      if (cond != UINT32_MAX) {
        code_.pop_back();
        code_[static_cast<size_t>(last_pc_)] = kCondJump + 4 * cond + variant;
        last_dst_ = false;
        acc_end_ = UINT32_MAX;
        NoteCtr(cond < kCondSlot ? code_[static_cast<size_t>(last_pc_) + 1] : UINT32_MAX);
        return;
      }
    }
    uint32_t flip = (c.test == 1) ? 2 : 0;
    switch (c.kind) {
      case Val::kSlot:
        if (InAcc(c.slot)) {
          ConsumeAcc(c.slot);
          Begin(kCondJump + 4 * kCondSlotAcc + (variant ^ flip));
        } else {
          Begin(kCondJump + 4 * kCondSlot + (variant ^ flip), {c.slot});
        }
        NoteCtr(c.slot);
        return;
      case Val::kGlobal:
        Begin(kCondJump + 4 * kCondGlobal + (variant ^ flip), {c.slot});
        return;
      case Val::kGlobalEqImm:
        Begin(kCondJump + 4 * kCondGlobalEqImm + (variant ^ (c.test ? 2 : 0)), {c.slot, c.imm});
        return;
      case Val::kConst:
        PlaceAt(c, own);
        Begin(kCondJump + 4 * kCondSlot + variant, {own});
        NoteCtr(UINT32_MAX);
        return;
    }
  }
  // The comparison that is true exactly when the given one is false, and the one that gives
  // the same result with its operands swapped.
  static uint32_t InverseCompare(uint32_t n) {
    static const uint8_t inverse[] = {1, 0, 8, 9, 6, 7, 4, 5, 2, 3};  // eq ne lt_s lt_u gt_s gt_u le_s le_u ge_s ge_u
    return inverse[n];
  }
  static uint32_t MirrorCompare(uint32_t n) {
    static const uint8_t mirror[] = {0, 1, 4, 5, 2, 3, 8, 9, 6, 7};
    return mirror[n];
  }

  ZARN_HOT uint32_t Height() const { return static_cast<uint32_t>(locals_.size() + vals_.size()); }
  ZARN_HOT uint32_t Pc() const { return static_cast<uint32_t>(code_.size()); }
  // A jump target is kept relative to the word that holds it, so the interpreter needs no
  // register for the function's start (two's complement in the word).
  static uint32_t Rel(uint32_t at, uint32_t target) { return target - at; }

  Ctrl& Label(uint32_t depth) {
    if (depth >= ctrls_.size()) Fail(at_, fmt::format("unknown label {}", depth));
    return ctrls_[ctrls_.size() - 1 - depth];
  }

  // A jump to `target`: unconditional when `cond` is null, else taken when the condition
  // holds (or fails, with `when_false`). Loop targets are known; others are patched at the end.
  void EmitJumpTo(Ctrl& target, const Val* cond, uint32_t cond_own, bool when_false = false) {
    bool back = target.kind == 0x03;
    if (cond) EmitCondJump((when_false ? 2 : 0) | (back ? 1 : 0), *cond, cond_own);
    else Begin(back ? op::JumpBack : op::Jump);
    if (back) {
      code_.push_back(Rel(Pc(), target.loop_pc));
    } else {
      target.fixups.push_back(Pc());
      code_.push_back(0);
    }
  }
  // Whether branching to `target` must move the label's values down to the target's height.
  bool NeedsUnwind(const Ctrl& target, uint32_t arity) const {
    return arity > 0 && Height() - arity != locals_.size() + target.height;
  }
  void EmitUnwind(const Ctrl& target, uint32_t arity) {
    uint32_t src = Height() - arity, dst = static_cast<uint32_t>(locals_.size() + target.height);
    if (arity == 1) Begin(op::Copy, {src, dst});
    else Begin(op::CopyN, {src, dst, arity});
  }
  // A return with the top `arity` operands as the results.
  void EmitReturn(uint32_t arity) {
    uint32_t src;
    if (arity == 1 && vals_.back().kind == Val::kSlot && vals_.back().test == 0) {
      src = vals_.back().slot;
    } else {
      MaterializeTop(arity);
      src = Height() - arity;
    }
    Begin(op::Return, {src, arity});
  }
  // An unconditional branch with the operand stack as it is now.
  void EmitBranch(Ctrl& target) {
    if (!Live()) return;
    auto arity = static_cast<uint32_t>(LabelTypes(target).size());
    if (&target == &ctrls_.front()) return EmitReturn(arity);
    MaterializeTop(arity);
    if (NeedsUnwind(target, arity)) EmitUnwind(target, arity);
    EmitJumpTo(target, nullptr, 0);
  }

  // A loop that starts by testing whether to leave and ends with a branch back to its start
  // gets that test repeated at the end, inverted, to jump back past the start: one jump per
  // iteration instead of two. A test reads slots, globals and immediates only, so it gives the
  // same answer at either place. When the loop is to be left, the end falls into a jump to
  // the start, whose test then leaves.
  bool EmitLoopTest(const Ctrl& target) {
    if (!Live() || target.kind != 0x03 || &target == &ctrls_.front()) return false;
    auto arity = static_cast<uint32_t>(LabelTypes(target).size());
    MaterializeTop(arity);
    if (NeedsUnwind(target, arity)) return false;
    uint32_t at = target.loop_pc;
    if (at >= Pc()) return false;
    uint32_t opc = code_[at];
    if (opc < kCondJump || opc >= kCondJump + 4 * kCondCount) return false;
    uint32_t c = (opc - kCondJump) / 4, variant = (opc - kCondJump) % 4;
    if ((variant & 1) || c >= kCondAccCompare) return false;
    uint32_t n = (c < kCondSlot || c == kCondGlobalEqImm) ? 2 : 1;  // the test's immediates
    if (at + n + 2 > Pc()) return false;
    uint32_t back = (variant ^ 2) | 1;
    // The loop's last operation often computes what the test reads (a counter's step): the
    // test then takes it from the accumulator.
    uint32_t a = code_[at + 1], b = code_[at + 2];
    // The test at the start left a local in the counter register, and the code after it may
    // read the register: the test at the end must leave the same local there, so it takes
    // no form that tests b first.
    bool keep_ctr = c <= kCondSlot && a < locals_.size();
    // A counter's step (`i = i + 1`) and the test become one operation.
    bool when_true = !(back & 2);
    bool joined = c < kCondSlot && ((InAcc(a) && JoinStep(a, c, b, when_true)) ||
                                    (!keep_ctr && c % 2 == 0 && InAcc(b) &&
                                     JoinStep(b, 2 * MirrorCompare(c / 2), a, when_true)));
    if (joined) {
      // JoinStep rewrote the step in place: only the target follows.
    } else if (c < kCondSlot && InAcc(a)) {
      Begin(kCondJump + 4 * (kCondAccCompare + c) + back, {b});
    } else if (!keep_ctr && c < kCondSlot && c % 2 == 0 && InAcc(b)) {
      Begin(kCondJump + 4 * (kCondAccCompare + 2 * MirrorCompare(c / 2)) + back, {a});
    } else if (c == kCondSlot && InAcc(a)) {
      Begin(kCondJump + 4 * kCondSlotAcc + back);
    } else {
      Begin(kCondJump + 4 * c + back);
      for (uint32_t i = 1; i <= n; i++) code_.push_back(code_[at + i]);
    }
    code_.push_back(Rel(Pc(), at + n + 2));
    // Reached only when the loop is left: the test at the start then jumps out, so this is no
    // back-edge (nor one to remember as the loop's).
    Begin(op::Jump);
    code_.push_back(Rel(Pc(), at));
    return true;
  }

  // When the operation just emitted is a counter's step (`slot = slot + k` or `- k`), JoinStep
  // turns it into the step joined with the loop's closing test: `slot` compared (i32
  // condition `cond`: 2n against slot b, 2n + 1 against immediate b) jumps back when the
  // comparison gives `when_true`. The caller appends the target.
  bool JoinStep(uint32_t slot, uint32_t cond, uint32_t b, bool when_true) {
    auto at = static_cast<size_t>(last_pc_);
    if (Pc() != at + 4 || code_[at + 1] != slot || code_[at + 3] != slot) return false;
    uint32_t opc = code_[at], k = code_[at + 2];
    // The step reads the counter register when the slot's value was there.
    bool from_ctr = opc == kCtrImmBinopW || opc == kCtrImmBinopW + 1;
    if (from_ctr) opc -= kCtrImmBinopW - kImmBinop;
    if (opc == kImmBinop + 1) k = 0u - k;
    else if (opc != kImmBinop) return false;
    uint32_t n = when_true ? cond / 2 : InverseCompare(cond / 2);
    code_[at] = (from_ctr ? kCtrStepJump : kStepJump) + 2 * n + cond % 2;
    code_[at + 2] = k;
    code_[at + 3] = b;
    last_dst_ = false;
    acc_end_ = UINT32_MAX;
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

  // Every path into a block sees its operands in their own slots.
  void PushCtrl(uint8_t kind, FuncType t) {
    bool dead = !Live();
    MaterializeAll();
    PopVals(t.params);
    Ctrl f{kind, t.params, t.results, vals_.size(), false, dead, 0, {}, -1};
    ctrls_.push_back(std::move(f));
    PushVals(ctrls_.back().params);
  }

  void Patch(Ctrl& f, uint32_t target) {
    for (uint32_t at : f.fixups) code_[at] = Rel(at, target);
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

  // MemArg reads an alignment and offset and returns the offset.
  uint32_t MemArg(uint32_t natural_log2) {
    uint32_t align = r_.u32();
    uint32_t offset = r_.u32();
    NeedMemory();
    if (align > natural_log2) Fail(at_, "alignment must not be larger than natural");
    return offset;
  }

  // Unop and Binop pop a numeric operator's operands into opnd_ and note its result type;
  // EmitNumeric then emits it.
  void Unop(ValType in, ValType outt) {
    opnd_[0] = PopV(in);
    nopnd_ = 1;
    result_ = outt;
  }
  void Binop(ValType in, ValType outt) {
    opnd_[1] = PopV(in);
    opnd_[0] = PopV(in);
    nopnd_ = 2;
    result_ = outt;
  }
  void EmitNumeric(uint32_t opcode) {
    if (!Live()) return Push(result_);
    uint32_t base = Own(vals_.size());
    if (nopnd_ == 1) {
      uint32_t a = SlotOf(opnd_[0], base);
      return EmitValue(opcode, {a}, result_);
    }
    uint32_t a = SlotOf(opnd_[0], base);
    uint32_t b = SlotOf(opnd_[1], base + 1);
    EmitValue(opcode, {a, b}, result_);
  }
  // i32 operators take a constant operand as an immediate; a comparison of a global with a
  // constant for equality stays pending, for a jump to test.
  void EmitI32Binop(uint32_t opc) {
    if (!Live()) return Push(result_);
    Val a = opnd_[0], b = opnd_[1];
    bool compare = opc >= 0x46 && opc <= 0x4F;
    bool commutes = opc == 0x6A || opc == 0x6C || opc == 0x71 || opc == 0x72 || opc == 0x73;
    if (a.kind == Val::kConst && b.kind != Val::kConst && (compare || commutes)) {
      std::swap(a, b);
      if (compare) opc = 0x46 + MirrorCompare(opc - 0x46);
    }
    uint32_t base = Own(vals_.size());
    uint32_t n = kImmBinopCount;  // the operator's place among those with accumulator forms
    for (uint32_t i = 0; i < kImmBinopCount; i++)
      if (kWithImm[i] == opc) n = i;
    if (b.kind == Val::kConst) {
      if (compare) {
        if (opc <= 0x47 && a.kind == Val::kGlobal && a.test == 0)
          return PushV(Val{ValType::I32, Val::kGlobalEqImm, static_cast<uint8_t>(opc - 0x46), a.slot, b.imm});
        uint32_t sa = SlotOf(a, base);
        if (InAcc(sa)) {
          ConsumeAcc(sa);
          return EmitValue(kAccCompareImm + (opc - 0x46), {b.imm}, ValType::I32);
        }
        return EmitValue(kCompareImm + (opc - 0x46), {sa, b.imm}, ValType::I32);
      }
      if (n < kImmBinopCount) {
        uint32_t sa = SlotOf(a, base);
        if (InAcc(sa)) {
          ConsumeAcc(sa);
          return EmitValue(kAccImmBinop + n, {b.imm}, ValType::I32);
        }
        if (InCtr(sa)) return EmitValue(kCtrImmBinop + n, {sa, b.imm}, ValType::I32);
        if (InLreg(sa)) return EmitValue(kLregImmBinop + n, {sa, b.imm}, ValType::I32);
        return EmitValue(kImmBinop + n, {sa, b.imm}, ValType::I32);
      }
    }
    uint32_t sa = SlotOf(a, base);
    uint32_t sb = SlotOf(b, base + 1);
    if (compare || n < kImmBinopCount) {
      if (!InAcc(sa) && InAcc(sb) && (compare || commutes)) {
        std::swap(sa, sb);
        if (compare) opc = 0x46 + MirrorCompare(opc - 0x46);
      }
      if (InAcc(sa)) {
        ConsumeAcc(sa);
        if (!compare && InCtr(sb)) return EmitValue(kCtrAccBinop + n, {sb}, ValType::I32);
        if (!compare && InLreg(sb)) return EmitValue(kLregAccBinop + n, {sb}, ValType::I32);
        return EmitValue(compare ? kAccCompare + (opc - 0x46) : kAccBinop + n, {sb}, ValType::I32);
      }
    }
    EmitValue(opc, {sa, sb}, ValType::I32);
  }
  // i32.eqz folds into the comparison just before it (as its inverse), or stays pending as a
  // test of its operand.
  void EmitEqz() {
    Val v = opnd_[0];
    if (!Live()) return Push(ValType::I32);
    uint32_t own = Own(vals_.size());
    if (v.kind == Val::kSlot && v.test == 0 && v.slot == own && LastWrites(own)) {
      uint32_t last = LastOp();
      if (last >= 0x46 && last <= 0x4F) {
        code_[static_cast<size_t>(last_pc_)] = 0x46 + InverseCompare(last - 0x46);
        return PushV(v);
      }
      if (last >= kCompareImm && last < kCompareImm + 10) {
        code_[static_cast<size_t>(last_pc_)] = kCompareImm + InverseCompare(last - kCompareImm);
        return PushV(v);
      }
      for (uint32_t form : {kAccCompare, kAccCompareImm})
        if (last >= form && last < form + 10) {
          code_[static_cast<size_t>(last_pc_)] = form + InverseCompare(last - form);
          return PushV(v);
        }
    }
    switch (v.kind) {
      case Val::kConst:
        v.imm = v.imm == 0;
        break;
      case Val::kGlobalEqImm:
        v.test ^= 1;
        break;
      default:
        v.test = v.test == 1 ? 2 : 1;
        break;
    }
    v.type = ValType::I32;
    PushV(v);
  }

  // A write of a local: the operation that just computed the value writes it there itself
  // when nothing else is pending on the local.
  void WriteLocal(uint32_t idx, const Val& v) {
    uint32_t own = Own(vals_.size());
    if (v.kind == Val::kSlot && v.test == 0 && v.slot == own && LastWrites(own) && !ReadsLocal(idx)) {
      code_[code_.size() - 1] = idx;
      last_dst_ = false;
      if (InAcc(own)) acc_slot_ = idx;
      if (InCtr(idx)) {
        // An operation on the counter register whose result goes back to the same local
        // writes the register too; any other write leaves the register behind.
        uint32_t& op = code_[static_cast<size_t>(last_pc_)];
        if (op >= kCtrImmBinop && op < kCtrImmBinop + kImmBinopCount) op += kCtrImmBinopW - kCtrImmBinop;
        else ctr_local_ = -1;
      }
      if (InLreg(idx)) {
        // The operations that have a form writing the register too take it; the others are
        // followed by a copy of the accumulator or the slot into the register.
        uint32_t& op = code_[static_cast<size_t>(last_pc_)];
        int64_t w = -1;
        for (auto [from, to] : {std::pair{kAccImmBinop, kLregImmAccW}, std::pair{kAccBinop, kLregAccBinopW},
                                std::pair{kLregImmBinop, kLregImmLregW}, std::pair{kLregAccBinop, kLregAccLregW}})
          if (op >= from && op < from + kImmBinopCount) w = op - from + to;
        if (w >= 0) {
          op = static_cast<uint32_t>(w);
        } else if (SetsAcc(LastOp())) {
          Begin(kLregSyncAcc);
          // The accumulator still holds the value.
          acc_slot_ = idx;
          acc_end_ = Pc();
        } else {
          Begin(kLregSyncSlot, {idx});
        }
      }
      return;
    }
    if (InCtr(idx)) ctr_local_ = -1;
    FlushLocal(idx);
    if (v.kind == Val::kSlot && v.test == 0 && v.slot == idx) return;
    PlaceAt(v, idx);
    if (InLreg(idx)) Begin(kLregSyncSlot, {idx});
  }

  void Instr() {
    at_ = r_.pos();
    uint8_t opc = r_.u8();
    switch (opc) {
      case 0x00:  // unreachable
        if (Live()) Begin(op::Unreachable);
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
        int64_t keep = Live() && lreg_local_ < 0 ? ChooseLoopLocal() : -1;
        PushCtrl(0x03, std::move(t));
        if (keep >= 0) {
          // Loaded once, before the loop's start, which every back-edge goes to.
          Begin(kLregSet, {static_cast<uint32_t>(keep)});
          lreg_local_ = keep;
          ctrls_.back().lreg = true;
        }
        ctrls_.back().loop_pc = Pc();
        Label();
        return;
      }
      case 0x04: {
        FuncType t = BlockType();
        Val c = PopV(ValType::I32);
        uint32_t own = Own(vals_.size());
        bool live = Live();
        PushCtrl(0x04, std::move(t));
        if (live) {
          EmitCondJump(2, c, own);
          ctrls_.back().else_fixup = Pc();
          code_.push_back(0);
        }
        return;
      }
      case 0x05: {  // else
        Ctrl& f = ctrls_.back();
        if (f.kind != 0x04) Fail(at_, "else without matching if");
        MaterializeAll();
        PopVals(f.results);
        if (vals_.size() != f.height) Fail(at_, "type mismatch: values remaining at else");
        if (Live()) {
          Begin(op::Jump);
          f.fixups.push_back(Pc());
          code_.push_back(0);
        }
        if (f.else_fixup >= 0) code_[static_cast<size_t>(f.else_fixup)] = Rel(static_cast<uint32_t>(f.else_fixup), Pc());
        Label();
        f.else_fixup = -1;
        f.kind = 0x05;
        f.unreachable = false;
        PushVals(f.params);
        return;
      }
      case 0x0B: {  // end
        Ctrl& f = ctrls_.back();
        if (f.kind == 0x00) {
          CheckVals(f.results);
          if (Live()) EmitReturn(static_cast<uint32_t>(f.results.size()));
          PopVals(f.results);
          if (vals_.size() != f.height) Fail(at_, "type mismatch: values remaining at end of block");
          // Forward branches to the function's label were emitted as returns already.
          Patch(f, Pc());
          ctrls_.pop_back();
          return;
        }
        MaterializeAll();
        PopVals(f.results);
        if (vals_.size() != f.height) Fail(at_, "type mismatch: values remaining at end of block");
        if (f.kind == 0x04 && f.params != f.results) Fail(at_, "type mismatch: if without else must not change the stack");
        uint32_t end_pc = Pc();
        Label();
        if (f.lreg) lreg_local_ = -1;
        if (f.else_fixup >= 0) code_[static_cast<size_t>(f.else_fixup)] = Rel(static_cast<uint32_t>(f.else_fixup), end_pc);
        Patch(f, end_pc);
        std::vector<ValType> results = std::move(f.results);
        ctrls_.pop_back();
        PushVals(results);
        return;
      }
      case 0x0C: {  // br
        uint32_t depth = r_.u32();
        Ctrl& target = Label(depth);
        CheckVals(LabelTypes(target));
        if (!EmitLoopTest(target)) EmitBranch(target);
        SetUnreachable();
        return;
      }
      case 0x0D: {  // br_if
        uint32_t depth = r_.u32();
        Ctrl& target = Label(depth);
        Val c = PopV(ValType::I32);
        uint32_t own = Own(vals_.size());
        const auto& types = LabelTypes(target);
        CheckVals(types);
        if (!Live()) return;
        auto arity = static_cast<uint32_t>(types.size());
        // Both paths go on with the label's values in their own slots.
        MaterializeTop(arity);
        if (&target == &ctrls_.front()) {
          EmitCondJump(2, c, own);
          uint32_t skip = Pc();
          code_.push_back(0);
          EmitReturn(arity);
          code_[skip] = Rel(skip, Pc());
          Label();
        } else if (NeedsUnwind(target, arity)) {
          EmitCondJump(2, c, own);
          uint32_t skip = Pc();
          code_.push_back(0);
          EmitUnwind(target, arity);
          EmitJumpTo(target, nullptr, 0);
          code_[skip] = Rel(skip, Pc());
          Label();
        } else {
          EmitJumpTo(target, &c, own);
        }
        return;
      }
      case 0x0E: {  // br_table
        uint32_t n = r_.u32();
        if (n > r_.end() - r_.pos()) Fail(at_, "unexpected end: br_table larger than the body");
        std::vector<uint32_t> depths(n + 1);
        for (uint32_t i = 0; i <= n; i++) depths[i] = r_.u32();
        Val idx = PopV(ValType::I32);
        Ctrl& def = Label(depths[n]);
        size_t arity = LabelTypes(def).size();
        for (uint32_t i = 0; i <= n; i++) {
          Ctrl& t = Label(depths[i]);
          const auto& types = LabelTypes(t);
          if (types.size() != arity) Fail(at_, "type mismatch: br_table targets differ in arity");
          // Each target checks the operand types without consuming them.
          std::vector<Val> popped;
          for (size_t k = types.size(); k-- > 0;) popped.push_back(PopV(types[k]));
          for (size_t k = popped.size(); k-- > 0;) PushV(popped[k]);
        }
        if (Live()) {
          MaterializeTop(arity);
          uint32_t s = SlotOf(idx, Own(vals_.size()));
          EmitBrTable(depths, static_cast<uint32_t>(arity), s);
        }
        PopVals(LabelTypes(def));
        SetUnreachable();
        return;
      }
      case 0x0F: {  // return
        CheckVals(results_);
        EmitBranch(ctrls_.front());
        SetUnreachable();
        return;
      }
      case 0x10: {  // call
        uint32_t idx = r_.u32();
        if (idx >= m_.func_types.size()) Fail(at_, fmt::format("unknown function {}", idx));
        const FuncType& t = m_.types[m_.func_types[idx]];
        CheckVals(t.params);
        if (Live()) {
          FlushGlobals();
          MaterializeTop(t.params.size());
        }
        PopVals(t.params);
        if (Live()) Begin(op::Call, {idx, Own(vals_.size())});
        ctr_local_ = -1;  // the callee's jumps use the register too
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
        Val i = PopV(ValType::I32);
        CheckVals(t.params);
        uint32_t s = 0;
        if (Live()) {
          FlushGlobals();
          MaterializeTop(t.params.size());
          s = SlotOf(i, Own(vals_.size()));
        }
        PopVals(t.params);
        if (Live()) {
          Begin(op::CallIndirect);
          c_.type_id_sites->push_back(static_cast<uint32_t>(code_.base() + code_.size()));
          code_.push_back(c_.type_ids[type_idx]);
          code_.push_back(table_idx);
          code_.push_back(s);
          code_.push_back(Own(vals_.size()));
        }
        ctr_local_ = -1;
        PushVals(t.results);
        if (vals_.size() + t.params.size() > max_vals_) max_vals_ = vals_.size() + t.params.size();
        return;
      }
      case 0x1A:
        Pop();
        return;
      case 0x1B: {  // select
        Val c = PopV(ValType::I32);
        Val b = PopV();
        Val a = PopV();
        if (IsRef(a.type) || IsRef(b.type)) Fail(at_, "type mismatch: select without a type needs numeric operands");
        if (a.type != b.type && a.type != kUnknown && b.type != kUnknown) Fail(at_, "type mismatch in select");
        return EmitSelect(a, b, c, a.type == kUnknown ? b.type : a.type);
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
        Val c = PopV(ValType::I32);
        Val b = PopV(t);
        Val a = PopV(t);
        return EmitSelect(a, b, c, t);
      }
      case 0x20: {
        uint32_t idx = r_.u32();
        PushV(Val{LocalType(idx), Val::kSlot, 0, idx, 0});
        return;
      }
      case 0x21: {
        uint32_t idx = r_.u32();
        Val v = PopV(LocalType(idx));
        if (Live()) WriteLocal(idx, v);
        return;
      }
      case 0x22: {
        uint32_t idx = r_.u32();
        ValType t = LocalType(idx);
        Val v = PopV(t);
        if (!Live()) return Push(t);
        WriteLocal(idx, v);
        PushV(Val{t, Val::kSlot, 0, idx, 0});
        return;
      }
      case 0x23: {
        uint32_t idx = r_.u32();
        ValType t = Global(idx).type;
        if (!Live()) return Push(t);
        if (t == ValType::I32) return PushV(Val{t, Val::kGlobal, 0, idx, 0});
        return EmitValue(op::GlobalGet, {idx}, t);
      }
      case 0x24: {
        uint32_t idx = r_.u32();
        const GlobalType& g = Global(idx);
        if (!g.mut) Fail(at_, "global is immutable");
        Val v = PopV(g.type);
        if (!Live()) return;
        uint32_t s = SlotOf(v, Own(vals_.size()));
        FlushGlobals(idx);
        Begin(op::GlobalSet, {s, idx});
        return;
      }
      case 0x25: {
        uint32_t idx = r_.u32();
        ValType t = Table(idx).elem;
        Val i = PopV(ValType::I32);
        if (!Live()) return Push(t);
        return EmitValue(op::TableGet, {SlotOf(i, Own(vals_.size())), idx}, t);
      }
      case 0x26: {
        uint32_t idx = r_.u32();
        ValType t = Table(idx).elem;
        Val v = PopV(t);
        Val i = PopV(ValType::I32);
        if (!Live()) return;
        uint32_t base = Own(vals_.size());
        uint32_t si = SlotOf(i, base), sv = SlotOf(v, base + 1);
        Begin(op::TableSet, {si, sv, idx});
        return;
      }
      case 0x28: case 0x29: case 0x2A: case 0x2B: case 0x2C: case 0x2D: case 0x2E:
      case 0x2F: case 0x30: case 0x31: case 0x32: case 0x33: case 0x34: case 0x35: {
        static const uint8_t log2[] = {2, 3, 2, 3, 0, 0, 1, 1, 0, 0, 1, 1, 2, 2};
        static const ValType res[] = {ValType::I32, ValType::I64, ValType::F32, ValType::F64,
                                      ValType::I32, ValType::I32, ValType::I32, ValType::I32,
                                      ValType::I64, ValType::I64, ValType::I64, ValType::I64,
                                      ValType::I64, ValType::I64};
        uint32_t offset = MemArg(log2[opc - 0x28]);
        Val a = PopV(ValType::I32);
        if (!Live()) return Push(res[opc - 0x28]);
        uint32_t sa = SlotOf(a, Own(vals_.size()));
        if (InAcc(sa)) {
          ConsumeAcc(sa);
          return EmitValue(kAccLoad + (opc - 0x28), {offset}, res[opc - 0x28]);
        }
        if (InCtr(sa)) return EmitValue(kCtrLoad + (opc - 0x28), {sa, offset}, res[opc - 0x28]);
        if (InLreg(sa)) return EmitValue(kLregLoad + (opc - 0x28), {sa, offset}, res[opc - 0x28]);
        return EmitValue(opc, {sa, offset}, res[opc - 0x28]);
      }
      case 0x36: case 0x37: case 0x38: case 0x39: case 0x3A: case 0x3B: case 0x3C: case 0x3D: case 0x3E: {
        static const uint8_t log2[] = {2, 3, 2, 3, 0, 1, 0, 1, 2};
        static const ValType arg[] = {ValType::I32, ValType::I64, ValType::F32, ValType::F64, ValType::I32,
                                      ValType::I32, ValType::I64, ValType::I64, ValType::I64};
        uint32_t offset = MemArg(log2[opc - 0x36]);
        Val v = PopV(arg[opc - 0x36]);
        Val a = PopV(ValType::I32);
        if (!Live()) return;
        uint32_t base = Own(vals_.size());
        uint32_t sa = SlotOf(a, base), sv = SlotOf(v, base + 1);
        if (InAcc(sv)) {
          ConsumeAcc(sv);
          Begin(kAccStore + (opc - 0x36), {sa, offset});
        }
        else Begin(opc, {sa, sv, offset});
        return;
      }
      case 0x3F:
      case 0x40: {
        size_t at = r_.pos();
        if (r_.u8() != 0) Fail(at, "zero byte expected");
        NeedMemory();
        if (opc == 0x3F) {
          if (!Live()) return Push(ValType::I32);
          return EmitValue(op::MemorySize, {}, ValType::I32);
        }
        Val a = PopV(ValType::I32);
        if (!Live()) return Push(ValType::I32);
        return EmitValue(op::MemoryGrow, {SlotOf(a, Own(vals_.size()))}, ValType::I32);
      }
      case 0x41: {
        auto v = static_cast<uint32_t>(r_.s32());
        PushV(Val{ValType::I32, Val::kConst, 0, 0, v});
        return;
      }
      case 0x42: {
        auto v = static_cast<uint64_t>(r_.s64());
        if (!Live()) return Push(ValType::I64);
        return EmitValue(op::I64Const, {static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}, ValType::I64);
      }
      case 0x43: {
        uint32_t v = r_.fixed32();
        if (!Live()) return Push(ValType::F32);
        return EmitValue(op::F32Const, {v}, ValType::F32);
      }
      case 0x44: {
        uint64_t v = r_.fixed64();
        if (!Live()) return Push(ValType::F64);
        return EmitValue(op::F64Const, {static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}, ValType::F64);
      }
      case 0xD0: {
        size_t at = r_.pos();
        uint8_t b = r_.u8();
        if (b != 0x70 && b != 0x6F) Fail(at, "malformed reference type");
        if (!Live()) return Push(static_cast<ValType>(b));
        return EmitValue(op::RefNull, {}, static_cast<ValType>(b));
      }
      case 0xD1: {
        Val v = PopV();
        if (v.type != kUnknown && !IsRef(v.type)) Fail(at_, "type mismatch: ref.is_null needs a reference");
        if (!Live()) return Push(ValType::I32);
        return EmitValue(op::RefIsNull, {SlotOf(v, Own(vals_.size()))}, ValType::I32);
      }
      case 0xD2: {
        uint32_t idx = r_.u32();
        if (idx >= m_.func_types.size()) Fail(at_, fmt::format("unknown function {}", idx));
        if (!c_.declared_refs.count(idx)) Fail(at_, "undeclared function reference");
        if (!Live()) return Push(ValType::FuncRef);
        return EmitValue(op::RefFunc, {idx}, ValType::FuncRef);
      }
      case 0xFC:
        Prefixed();
        return;
      default:
        break;
    }
    if (opc >= 0x45 && opc <= 0xC4) {
      Numeric(opc);
      if (opc == 0x45) EmitEqz();
      else if (opc >= 0x46 && opc <= 0x78 && (opc <= 0x4F || opc >= 0x6A)) EmitI32Binop(opc);
      else if (opc >= 0xBC && opc <= 0xBF) Reinterpret();
      else EmitNumeric(opc);
      return;
    }
    Fail(at_, fmt::format("illegal opcode 0x{:02x}", opc));
  }

  // A reinterpretation changes the type only: the bits stay where they are.
  void Reinterpret() {
    Val v = opnd_[0];
    v.type = result_;
    PushV(v);
  }

  void EmitSelect(const Val& a, const Val& b, const Val& c, ValType t) {
    if (!Live()) return Push(t);
    uint32_t base = Own(vals_.size());
    uint32_t sa = SlotOf(a, base), sb = SlotOf(b, base + 1), sc = SlotOf(c, base + 2);
    EmitValue(op::Select, {sa, sb, sc}, t);
  }

  void EmitBrTable(const std::vector<uint32_t>& depths, uint32_t arity, uint32_t index_slot) {
    Begin(op::BrTable, {index_slot, static_cast<uint32_t>(depths.size() - 1)});
    uint32_t table = Pc();
    code_.resize(code_.size() + depths.size());
    // Targets that need values moved or a return go through a small stub after the table.
    for (size_t i = 0; i < depths.size(); i++) {
      Ctrl& t = Label(depths[i]);
      uint32_t slot = table + static_cast<uint32_t>(i);
      if (&t == &ctrls_.front()) {
        code_[slot] = Rel(slot, Pc());
        Begin(op::Return, {Height() - arity, arity});
      } else if (NeedsUnwind(t, arity)) {
        code_[slot] = Rel(slot, Pc());
        EmitUnwind(t, arity);
        EmitJumpTo(t, nullptr, 0);
      } else if (t.kind == 0x03) {
        code_[slot] = Rel(slot, t.loop_pc);
      } else {
        t.fixups.push_back(slot);
      }
    }
  }

  // The bulk operations take three operands in consecutive slots; `base` is the first's.
  uint32_t BulkOperands(ValType a, ValType b, ValType c) {
    CheckVals({a, b, c});
    MaterializeTop(3);
    PopVals({a, b, c});
    return Own(vals_.size());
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
        uint32_t base = BulkOperands(ValType::I32, ValType::I32, ValType::I32);
        if (Live()) Begin(op::MemoryInit, {seg, base});
        return;
      }
      case 9: {  // data.drop
        uint32_t seg = r_.u32();
        NeedDataCount(seg);
        if (Live()) Begin(op::DataDrop, {seg});
        return;
      }
      case 10: {  // memory.copy
        size_t at = r_.pos();
        if (r_.u8() != 0 || r_.u8() != 0) Fail(at, "zero byte expected");
        NeedMemory();
        uint32_t base = BulkOperands(ValType::I32, ValType::I32, ValType::I32);
        if (Live()) Begin(op::MemoryCopy, {base});
        return;
      }
      case 11: {  // memory.fill
        size_t at = r_.pos();
        if (r_.u8() != 0) Fail(at, "zero byte expected");
        NeedMemory();
        uint32_t base = BulkOperands(ValType::I32, ValType::I32, ValType::I32);
        if (Live()) Begin(op::MemoryFill, {base});
        return;
      }
      case 12: {  // table.init
        uint32_t seg = r_.u32();
        uint32_t table = r_.u32();
        const TableType& tt = Table(table);
        NeedElem(seg);
        if (m_.elems[seg].type != tt.elem) Fail(at_, "type mismatch: table.init element type");
        uint32_t base = BulkOperands(ValType::I32, ValType::I32, ValType::I32);
        if (Live()) Begin(op::TableInit, {seg, table, base});
        return;
      }
      case 13: {  // elem.drop
        uint32_t seg = r_.u32();
        NeedElem(seg);
        if (Live()) Begin(op::ElemDrop, {seg});
        return;
      }
      case 14: {  // table.copy
        uint32_t dst = r_.u32();
        uint32_t src = r_.u32();
        if (Table(dst).elem != Table(src).elem) Fail(at_, "type mismatch: table.copy element types");
        uint32_t base = BulkOperands(ValType::I32, ValType::I32, ValType::I32);
        if (Live()) Begin(op::TableCopy, {dst, src, base});
        return;
      }
      case 15: {  // table.grow
        uint32_t t = r_.u32();
        ValType et = Table(t).elem;
        CheckVals({et, ValType::I32});
        MaterializeTop(2);
        PopVals({et, ValType::I32});
        if (!Live()) return Push(ValType::I32);
        return EmitValue(op::TableGrow, {t, Own(vals_.size())}, ValType::I32);
      }
      case 16: {  // table.size
        uint32_t t = r_.u32();
        Table(t);
        if (!Live()) return Push(ValType::I32);
        return EmitValue(op::TableSize, {t}, ValType::I32);
      }
      case 17: {  // table.fill
        uint32_t t = r_.u32();
        ValType et = Table(t).elem;
        uint32_t base = BulkOperands(ValType::I32, et, ValType::I32);
        if (Live()) Begin(op::TableFill, {t, base});
        return;
      }
      default:
        Fail(at_, fmt::format("illegal opcode 0xfc {}", sub));
    }
    EmitNumeric(op::TruncSat + sub);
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
  std::vector<Val> vals_;
  size_t max_vals_ = 0;
  std::vector<Ctrl> ctrls_;
  int64_t last_pc_ = -1;
  bool last_dst_ = false;  // the last operation's final immediate is the slot it writes
  // The local whose value the counter register holds at the end of the code, or -1. Kept
  // only along straight code: a branch target, a call or a write of the local forgets it.
  int64_t ctr_local_ = -1;
  // The local the loop register holds throughout the loop being translated, or -1.
  int64_t lreg_local_ = -1;
  struct LoopUse {
    uint32_t local = 0, reads = 0, writes = 0;
    bool stepped = false;
  };
  std::vector<LoopUse> scan_uses_;  // ChooseLoopLocal's, kept for its capacity
  uint32_t acc_slot_ = 0;  // the slot whose value the accumulator holds ...
  uint32_t acc_end_ = UINT32_MAX;  // ... when the code ends here
  uint32_t barrier_ = 0;
  Val opnd_[2];
  std::vector<Val> scratch_;  // CheckVals' operands, kept to spare an allocation per branch
  uint32_t nopnd_ = 0;
  ValType result_ = kUnknown;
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
    // A large module's code is written once, front to back, into fresh memory.
    AdviseHugePages(out.code.data(), out.code.capacity() * sizeof(uint32_t));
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
