// The interpreter's entry and its per-store state.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/wasm/internal.h"

namespace zarn::platform::wasm {

// Back-edges and calls between two looks at the deadline and the stop flag.
constexpr int32_t kCancelInterval = 1 << 12;
// Host functions that call back into the guest nest interpreter entries on the host stack;
// this bounds that nesting so a guest cannot exhaust the host stack through them.
constexpr uint32_t kMaxNesting = 64;

struct Store::Exec {
  struct Frame {
    const uint32_t* pc;  // the caller's next instruction; null marks a host entry
    uint64_t* fp;
    FuncInst* func;
  };
  std::unique_ptr<uint64_t[]> stack;
  uint64_t* stack_end = nullptr;
  uint64_t* sp = nullptr;  // first free slot between host transitions
  std::unique_ptr<Frame[]> frames;
  uint32_t depth = 0;
  uint32_t nesting = 0;  // interpreter entries on the host stack (host functions calling back in)
  int32_t countdown = kCancelInterval;
  Error error;  // why the innermost interpreter entry failed, until it returns
};

// Interpret runs a wasm function whose arguments are at base[0..params); its results are
// left at base[0..results).
Status Interpret(Store& store, FuncInst* f, uint64_t* base);
Error MakeTrap(TrapKind k, const char* detail = nullptr);

// Every internal operation with its name, for the dispatch table.
#define ZARN_WASM_OPS(X)                                                                        \
  X(0x00, Unreachable) X(0x02, Jump) X(0x03, JumpBack) X(0x07, CopyN) X(0x08, BrTable)         \
  X(0x09, Return) X(0x0A, Call) X(0x0B, CallIndirect) X(0x1B, Select) X(0x20, Copy)            \
  X(0x23, GlobalGet) X(0x24, GlobalSet) X(0x25, TableGet) X(0x26, TableSet)                     \
  X(0x28, I32Load) X(0x29, I64Load) X(0x2A, F32Load) X(0x2B, F64Load) X(0x2C, I32Load8S)       \
  X(0x2D, I32Load8U) X(0x2E, I32Load16S) X(0x2F, I32Load16U) X(0x30, I64Load8S)                \
  X(0x31, I64Load8U) X(0x32, I64Load16S) X(0x33, I64Load16U) X(0x34, I64Load32S)               \
  X(0x35, I64Load32U) X(0x36, I32Store) X(0x37, I64Store) X(0x38, F32Store) X(0x39, F64Store)  \
  X(0x3A, I32Store8) X(0x3B, I32Store16) X(0x3C, I64Store8) X(0x3D, I64Store16)                \
  X(0x3E, I64Store32) X(0x3F, MemorySize) X(0x40, MemoryGrow) X(0x41, I32Const)                \
  X(0x42, I64Const) X(0x43, F32Const) X(0x44, F64Const) X(0x45, I32Eqz) X(0x46, I32Eq)         \
  X(0x47, I32Ne) X(0x48, I32LtS) X(0x49, I32LtU) X(0x4A, I32GtS) X(0x4B, I32GtU)               \
  X(0x4C, I32LeS) X(0x4D, I32LeU) X(0x4E, I32GeS) X(0x4F, I32GeU) X(0x50, I64Eqz)              \
  X(0x51, I64Eq) X(0x52, I64Ne) X(0x53, I64LtS) X(0x54, I64LtU) X(0x55, I64GtS)                \
  X(0x56, I64GtU) X(0x57, I64LeS) X(0x58, I64LeU) X(0x59, I64GeS) X(0x5A, I64GeU)              \
  X(0x5B, F32Eq) X(0x5C, F32Ne) X(0x5D, F32Lt) X(0x5E, F32Gt) X(0x5F, F32Le) X(0x60, F32Ge)    \
  X(0x61, F64Eq) X(0x62, F64Ne) X(0x63, F64Lt) X(0x64, F64Gt) X(0x65, F64Le) X(0x66, F64Ge)    \
  X(0x67, I32Clz) X(0x68, I32Ctz) X(0x69, I32Popcnt) X(0x6A, I32Add) X(0x6B, I32Sub)           \
  X(0x6C, I32Mul) X(0x6D, I32DivS) X(0x6E, I32DivU) X(0x6F, I32RemS) X(0x70, I32RemU)          \
  X(0x71, I32And) X(0x72, I32Or) X(0x73, I32Xor) X(0x74, I32Shl) X(0x75, I32ShrS)              \
  X(0x76, I32ShrU) X(0x77, I32Rotl) X(0x78, I32Rotr) X(0x79, I64Clz) X(0x7A, I64Ctz)           \
  X(0x7B, I64Popcnt) X(0x7C, I64Add) X(0x7D, I64Sub) X(0x7E, I64Mul) X(0x7F, I64DivS)          \
  X(0x80, I64DivU) X(0x81, I64RemS) X(0x82, I64RemU) X(0x83, I64And) X(0x84, I64Or)            \
  X(0x85, I64Xor) X(0x86, I64Shl) X(0x87, I64ShrS) X(0x88, I64ShrU) X(0x89, I64Rotl)           \
  X(0x8A, I64Rotr) X(0x8B, F32Abs) X(0x8C, F32Neg) X(0x8D, F32Ceil) X(0x8E, F32Floor)          \
  X(0x8F, F32Trunc) X(0x90, F32Nearest) X(0x91, F32Sqrt) X(0x92, F32Add) X(0x93, F32Sub)       \
  X(0x94, F32Mul) X(0x95, F32Div) X(0x96, F32Min) X(0x97, F32Max) X(0x98, F32Copysign)         \
  X(0x99, F64Abs) X(0x9A, F64Neg) X(0x9B, F64Ceil) X(0x9C, F64Floor) X(0x9D, F64Trunc)         \
  X(0x9E, F64Nearest) X(0x9F, F64Sqrt) X(0xA0, F64Add) X(0xA1, F64Sub) X(0xA2, F64Mul)         \
  X(0xA3, F64Div) X(0xA4, F64Min) X(0xA5, F64Max) X(0xA6, F64Copysign) X(0xA7, I32WrapI64)     \
  X(0xA8, I32TruncF32S) X(0xA9, I32TruncF32U) X(0xAA, I32TruncF64S) X(0xAB, I32TruncF64U)      \
  X(0xAC, I64ExtendI32S) X(0xAD, I64ExtendI32U) X(0xAE, I64TruncF32S) X(0xAF, I64TruncF32U)    \
  X(0xB0, I64TruncF64S) X(0xB1, I64TruncF64U) X(0xB2, F32ConvertI32S) X(0xB3, F32ConvertI32U)  \
  X(0xB4, F32ConvertI64S) X(0xB5, F32ConvertI64U) X(0xB6, F32DemoteF64)                        \
  X(0xB7, F64ConvertI32S) X(0xB8, F64ConvertI32U) X(0xB9, F64ConvertI64S)                      \
  X(0xBA, F64ConvertI64U) X(0xBB, F64PromoteF32) X(0xBC, I32ReinterpretF32)                    \
  X(0xBD, I64ReinterpretF64) X(0xBE, F32ReinterpretI32) X(0xBF, F64ReinterpretI64)             \
  X(0xC0, I32Extend8S) X(0xC1, I32Extend16S) X(0xC2, I64Extend8S) X(0xC3, I64Extend16S)        \
  X(0xC4, I64Extend32S) X(0xD0, RefNull) X(0xD1, RefIsNull) X(0xD2, RefFunc)                   \
  X(0xE0, I32TruncSatF32S) X(0xE1, I32TruncSatF32U) X(0xE2, I32TruncSatF64S)                   \
  X(0xE3, I32TruncSatF64U) X(0xE4, I64TruncSatF32S) X(0xE5, I64TruncSatF32U)                   \
  X(0xE6, I64TruncSatF64S) X(0xE7, I64TruncSatF64U) X(0xE8, MemoryInit) X(0xE9, DataDrop)      \
  X(0xEA, MemoryCopy) X(0xEB, MemoryFill) X(0xEC, TableInit) X(0xED, ElemDrop)                 \
  X(0xEE, TableCopy) X(0xEF, TableGrow) X(0xF0, TableSize) X(0xF1, TableFill)

// Forms the translator picks when an operand is a constant or a value feeds a jump
// (numbered above the byte range).
#define ZARN_WASM_FUSED_OPS(X)                                                                  \
  ZARN_WASM_I32_IMM_BINOPS(ZARN_WASM_IMM_BINOP, X)                                              \
  ZARN_WASM_I32_COMPARES(ZARN_WASM_COMPARE_FORMS, X)                                            \
  ZARN_WASM_COND_JUMPS(X, kCondSlot, Slot) ZARN_WASM_COND_JUMPS(X, kCondGlobal, Global)         \
  ZARN_WASM_COND_JUMPS(X, kCondGlobalEqImm, GlobalEqImm)                                        \
  ZARN_WASM_I32_IMM_BINOPS(ZARN_WASM_ACC_BINOP, X)                                              \
  ZARN_WASM_I32_COMPARES(ZARN_WASM_ACC_COMPARE, X)                                              \
  ZARN_WASM_COND_JUMPS(X, kCondSlotAcc, SlotAcc) ZARN_WASM_ACC_MEMORY(X)                         \
  ZARN_WASM_I32_COMPARES(ZARN_WASM_STEP_JUMPS, X) ZARN_WASM_CTR_OPS(X) ZARN_WASM_LREG_OPS(X) ZARN_WASM_NS_OPS(X)

// i32 binary operators with an immediate second operand: a, immediate, dst.
constexpr uint32_t kImmBinop = 0x100;
#define ZARN_WASM_I32_IMM_BINOPS(Y, X)                                                          \
  Y(X, 0, 0x6A, I32Add) Y(X, 1, 0x6B, I32Sub) Y(X, 2, 0x6C, I32Mul) Y(X, 3, 0x71, I32And)       \
  Y(X, 4, 0x72, I32Or) Y(X, 5, 0x73, I32Xor) Y(X, 6, 0x74, I32Shl) Y(X, 7, 0x75, I32ShrS)        \
  Y(X, 8, 0x76, I32ShrU)
#define ZARN_WASM_IMM_BINOP(X, n, code, name) X(kImmBinop + (n), name##Imm)
constexpr uint32_t kImmBinopCount = 9;

// A condition joined with the conditional jump that tests it: four jumps per condition, in
// the order jump when true, jump back when true, jump when false, jump back when false. The
// condition's operands come first, the target last.
constexpr uint32_t kCondJump = 0x120;
#define ZARN_WASM_COND_JUMPS(X, c, name)                                                          \
  X(kCondJump + 4 * (c), name##JumpIfNz) X(kCondJump + 4 * (c) + 1, name##JumpIfNzBack)           \
  X(kCondJump + 4 * (c) + 2, name##JumpIfZ) X(kCondJump + 4 * (c) + 3, name##JumpIfZBack)

// The i32 comparisons (binary opcodes 0x46 + n) with an immediate second operand as values
// (kCompareImm + n), and as a jump's condition: condition 2n with two slots, 2n + 1 with a
// slot and an immediate.
constexpr uint32_t kCompareImm = 0x110;
#define ZARN_WASM_I32_COMPARES(Y, X)                                                 \
  Y(X, 0, I32Eq) Y(X, 1, I32Ne) Y(X, 2, I32LtS) Y(X, 3, I32LtU) Y(X, 4, I32GtS)      \
  Y(X, 5, I32GtU) Y(X, 6, I32LeS) Y(X, 7, I32LeU) Y(X, 8, I32GeS) Y(X, 9, I32GeU)
#define ZARN_WASM_COMPARE_FORMS(X, n, name)                                                 \
  X(kCompareImm + (n), name##Imm) ZARN_WASM_COND_JUMPS(X, 2 * (n), name)                  \
  ZARN_WASM_COND_JUMPS(X, 2 * (n) + 1, name##ImmJ)
// A slot tested against zero, an i32 global tested against zero, an i32 global compared
// with an immediate for equality.
constexpr uint32_t kCondSlot = 20, kCondGlobal = 21, kCondGlobalEqImm = 22;

// The accumulator: every operation that computes a value also leaves it in a register, so the
// operation right after it (never a branch target) may take its first operand from there
// instead of from the slot, off the path through memory. These forms drop that operand's
// immediate: i32 comparisons as values (kAccCompare + n, then b and dst; kAccCompareImm + n,
// then the immediate and dst) and as jump conditions (2n + kCondAccCompare with b, one more
// with the immediate), the immediate binary operators (kAccBinop + n, kAccImmBinop + n),
// loads of the address (kAccLoad + opcode - 0x28: offset, dst), stores of the value
// (kAccStore + opcode - 0x36: address slot, offset), and a jump testing it against zero.
constexpr uint32_t kCondAccCompare = 23, kCondSlotAcc = 43;
constexpr uint32_t kCondCount = 44;
constexpr uint32_t kAccBinop = kCondJump + 4 * kCondCount, kAccImmBinop = kAccBinop + 0x10;
constexpr uint32_t kAccCompare = kAccImmBinop + 0x10, kAccCompareImm = kAccCompare + 0x10;
constexpr uint32_t kAccLoad = kAccCompareImm + 0x10, kAccStore = kAccLoad + 0x10;
#define ZARN_WASM_ACC_BINOP(X, n, code, name) X(kAccBinop + (n), name##Acc) X(kAccImmBinop + (n), name##ImmAcc)
#define ZARN_WASM_ACC_COMPARE(X, n, name)                                                      \
  X(kAccCompare + (n), name##Acc) X(kAccCompareImm + (n), name##ImmAcc)                         \
  ZARN_WASM_COND_JUMPS(X, kCondAccCompare + 2 * (n), name##AccJ)                               \
  ZARN_WASM_COND_JUMPS(X, kCondAccCompare + 2 * (n) + 1, name##ImmAccJ)
#define ZARN_WASM_ACC_MEMORY(X)                                                                 \
  X(kAccLoad + 0, I32LoadAcc) X(kAccLoad + 1, I64LoadAcc) X(kAccLoad + 2, F32LoadAcc)             \
  X(kAccLoad + 3, F64LoadAcc) X(kAccLoad + 4, I32Load8SAcc) X(kAccLoad + 5, I32Load8UAcc)         \
  X(kAccLoad + 6, I32Load16SAcc) X(kAccLoad + 7, I32Load16UAcc) X(kAccLoad + 8, I64Load8SAcc)     \
  X(kAccLoad + 9, I64Load8UAcc) X(kAccLoad + 10, I64Load16SAcc) X(kAccLoad + 11, I64Load16UAcc)   \
  X(kAccLoad + 12, I64Load32SAcc) X(kAccLoad + 13, I64Load32UAcc) X(kAccStore + 0, I32StoreAcc)   \
  X(kAccStore + 1, I64StoreAcc) X(kAccStore + 2, F32StoreAcc) X(kAccStore + 3, F64StoreAcc)       \
  X(kAccStore + 4, I32Store8Acc) X(kAccStore + 5, I32Store16Acc) X(kAccStore + 6, I64Store8Acc)   \
  X(kAccStore + 7, I64Store16Acc) X(kAccStore + 8, I64Store32Acc)

// A loop's closing test joined with the counter step just before it (`a = a + k`): it writes
// the step, then jumps back when a compares true with b, a slot (kStepJump + 2n) or an
// immediate (one more). Immediates: a, k, b, target.
constexpr uint32_t kStepJump = kAccStore + 0x10;
#define ZARN_WASM_STEP_JUMPS(X, n, name) X(kStepJump + 2 * (n), name##StepJ) X(kStepJump + 2 * (n) + 1, name##ImmStepJ)

// The counter register: every jump testing a slot (or the accumulator) also keeps that value
// in a register, `ctr`, and so does a counter's step. Until the translator sees it change,
// the forms below read that local from the register instead of its slot; they keep the
// slot forms' immediates, the slot included. Loads of the address (kCtrLoad + opcode - 0x28),
// the immediate binary operators with the register as a (kCtrImmBinop + n; kCtrImmBinopW + n
// also writes the result back into the register, for a result that goes to the same local),
// the accumulator binary operators with it as b (kCtrAccBinop + n), and the step joined with
// the loop's test (kCtrStepJump + as for kStepJump).
constexpr uint32_t kCtrLoad = kStepJump + 20, kCtrImmBinop = kCtrLoad + 0x10;
constexpr uint32_t kCtrImmBinopW = kCtrImmBinop + 0x10, kCtrAccBinop = kCtrImmBinopW + 0x10;
constexpr uint32_t kCtrStepJump = kCtrAccBinop + 0x10;
// The loads in binary order (opcode 0x28 + k), for the forms named after them.
#define ZARN_WASM_LOADS(Y, X)                                                                  \
  Y(X, 0, I32Load) Y(X, 1, I64Load) Y(X, 2, F32Load) Y(X, 3, F64Load) Y(X, 4, I32Load8S)        \
  Y(X, 5, I32Load8U) Y(X, 6, I32Load16S) Y(X, 7, I32Load16U) Y(X, 8, I64Load8S) Y(X, 9, I64Load8U) \
  Y(X, 10, I64Load16S) Y(X, 11, I64Load16U) Y(X, 12, I64Load32S) Y(X, 13, I64Load32U)
#define ZARN_WASM_CTR_LOAD(X, k, name) X(kCtrLoad + (k), name##Ctr)
#define ZARN_WASM_CTR_LOADS(X) ZARN_WASM_LOADS(ZARN_WASM_CTR_LOAD, X)
#define ZARN_WASM_CTR_BINOP(X, n, code, name) \
  X(kCtrImmBinop + (n), name##ImmCtr) X(kCtrImmBinopW + (n), name##ImmCtrW) X(kCtrAccBinop + (n), name##AccCtr)
#define ZARN_WASM_CTR_STEP_JUMPS(X, n, name) \
  X(kCtrStepJump + 2 * (n), name##StepJCtr) X(kCtrStepJump + 2 * (n) + 1, name##ImmStepJCtr)
#define ZARN_WASM_CTR_OPS(X) \
  ZARN_WASM_CTR_LOADS(X) ZARN_WASM_I32_IMM_BINOPS(ZARN_WASM_CTR_BINOP, X) ZARN_WASM_I32_COMPARES(ZARN_WASM_CTR_STEP_JUMPS, X)

// The loop register: a loop without calls or inner loops may keep one local in a register,
// `lreg`, loaded before the loop starts and written along with the slot wherever the loop
// writes the local, so its slot stays current. Loading it (slot), taking the accumulator
// after an operation wrote the local, taking the slot after a copy into it, and the forms
// that read it, with the slot forms' immediates: loads of the address (kLregLoad + opcode -
// 0x28), immediate binary operators with it as a (kLregImmBinop + n) and accumulator binary
// operators with it as b (kLregAccBinop + n).
constexpr uint32_t kLregSet = kCtrStepJump + 20, kLregSyncAcc = kLregSet + 1, kLregSyncSlot = kLregSet + 2;
constexpr uint32_t kLregLoad = kLregSet + 0x10, kLregImmBinop = kLregLoad + 0x10, kLregAccBinop = kLregImmBinop + 0x10;
#define ZARN_WASM_LREG_LOAD(X, k, name) X(kLregLoad + (k), name##Lreg)
#define ZARN_WASM_LREG_LOADS(X) ZARN_WASM_LOADS(ZARN_WASM_LREG_LOAD, X)
// An operation whose result goes to the local writes the register too: the accumulator
// forms with an immediate (kLregImmAccW + n) or a slot (kLregAccBinopW + n) as b, and the two
// above (kLregImmLregW + n, kLregAccLregW + n).
constexpr uint32_t kLregImmAccW = kLregAccBinop + 0x10, kLregAccBinopW = kLregImmAccW + 0x10;
constexpr uint32_t kLregImmLregW = kLregAccBinopW + 0x10, kLregAccLregW = kLregImmLregW + 0x10;
#define ZARN_WASM_LREG_BINOP(X, n, code, name)                                                     \
  X(kLregImmBinop + (n), name##ImmLreg) X(kLregAccBinop + (n), name##AccLreg)                        \
  X(kLregImmAccW + (n), name##ImmAccW) X(kLregAccBinopW + (n), name##AccW)                           \
  X(kLregImmLregW + (n), name##ImmLregW) X(kLregAccLregW + (n), name##AccLregW)
#define ZARN_WASM_LREG_OPS(X)                                                                   \
  X(kLregSet, LregSet) X(kLregSyncAcc, LregSyncAcc) X(kLregSyncSlot, LregSyncSlot)               \
  ZARN_WASM_LREG_LOADS(X) ZARN_WASM_I32_IMM_BINOPS(ZARN_WASM_LREG_BINOP, X)

// Forms that leave their result in the accumulator only, for a value the operation right
// after takes from there and nothing reads from its slot: the loads (kNsLoad + 0x10 * form +
// opcode - 0x28; forms: slot, accumulator, counter register, loop register) and the i32
// binary operators with immediate forms (kNsBinop + 0x10 * form + n; forms: two slots,
// immediate, immediate on the accumulator, accumulator and slot, immediate and accumulator
// with the counter register, the same with the loop register). Same immediates as the forms
// they stand for; the result slot is not written.
constexpr uint32_t kNsLoad = kLregAccLregW + 0x10, kNsBinop = kNsLoad + 0x40;
#define ZARN_WASM_NS_LOAD(X, k, name) \
  X(kNsLoad + (k), name##N) X(kNsLoad + 0x10 + (k), name##AccN) X(kNsLoad + 0x20 + (k), name##CtrN) X(kNsLoad + 0x30 + (k), name##LregN)
#define ZARN_WASM_NS_BINOP(X, n, code, name)                                                       \
  X(kNsBinop + (n), name##N) X(kNsBinop + 0x10 + (n), name##ImmN) X(kNsBinop + 0x20 + (n), name##ImmAccN) \
  X(kNsBinop + 0x30 + (n), name##AccN) X(kNsBinop + 0x40 + (n), name##ImmCtrN)                          \
  X(kNsBinop + 0x50 + (n), name##AccCtrN) X(kNsBinop + 0x60 + (n), name##ImmLregN)                       \
  X(kNsBinop + 0x70 + (n), name##AccLregN)
#define ZARN_WASM_NS_OPS(X) ZARN_WASM_LOADS(ZARN_WASM_NS_LOAD, X) ZARN_WASM_I32_IMM_BINOPS(ZARN_WASM_NS_BINOP, X)

constexpr uint32_t kOpCount = kNsBinop + 0x80;
static_assert(kImmBinop + kImmBinopCount <= kCompareImm && kCompareImm + 10 <= kCondJump);
static_assert(kCondAccCompare + 20 == kCondSlotAcc && kCondSlotAcc < kCondCount);

#define ZARN_WASM_OP_ENUM(code, name) op_##name = code,
enum : uint32_t { ZARN_WASM_OPS(ZARN_WASM_OP_ENUM) ZARN_WASM_FUSED_OPS(ZARN_WASM_OP_ENUM) };
#undef ZARN_WASM_OP_ENUM

}  // namespace zarn::platform::wasm
