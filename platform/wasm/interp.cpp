// The interpreter: one loop over the translated code, dispatching with computed goto where
// the compiler offers it and with a switch otherwise. Locals and operands share one flat
// array of 64-bit slots that operations address directly; calls between wasm functions never
// recurse on the host stack.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/wasm/exec.h"
#include "platform/wasm/internal.h"

#if defined(__GNUC__) && !defined(ZARN_WASM_SWITCH_DISPATCH)
// Computed goto relies on the GNU address-of-label extension, hence the compiler test. Defining
// ZARN_WASM_SWITCH_DISPATCH forces the portable switch even where the extension exists.
#define ZARN_WASM_COMPUTED_GOTO 1
#endif

// Guest memory is little-endian by the WebAssembly standard, and the load and store handlers
// memcpy whole values to and from it without swapping bytes. On a big-endian host the four bytes
// 01 00 00 00 would load as 0x01000000 instead of 1.
static_assert(std::endian::native == std::endian::little, "the interpreter assumes a little-endian host");

namespace zarn::platform::wasm {

namespace {

// A 32-bit float lives as raw bits in the low half of its slot, so the cast drops the upper half
// before the bits are reinterpreted.
inline float F32(uint64_t s) { return std::bit_cast<float>(static_cast<uint32_t>(s)); }
inline double F64(uint64_t s) { return std::bit_cast<double>(s); }
// The uint32_t bit pattern widens with zeros, so a float slot has a clear upper half, like an i32
// slot.
inline uint64_t FromF32(float f) { return std::bit_cast<uint32_t>(f); }
inline uint64_t FromF64(double d) { return std::bit_cast<uint64_t>(d); }
inline uint64_t FromI32(uint32_t v) { return v; }
// Narrowing to uint32_t before widening keeps i32 results zero-extended: R32 of int32_t -1 gives
// 0x00000000FFFFFFFF, not sixty-four one bits. Handlers that read an i32 cast to 32 bits
// themselves, but references and i64 values are compared over the whole slot.
template <typename T>
inline uint64_t R32(T v) { return static_cast<uint32_t>(v); }
// A signed T sign-extends here, so int64_t -1 fills the whole slot with ones. Use R32 for results
// that are i32.
template <typename T>
inline uint64_t R64(T v) { return static_cast<uint64_t>(v); }

template <typename T>
T FMin(T a, T b) {
  // Either operand being NaN makes the result NaN. Without this test the comparisons below would
  // be false and b would come back even when a is the NaN.
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<T>::quiet_NaN();
  // Equal operands matter because -0.0 == +0.0. The sign bit picks the negative zero whichever
  // side it is on: FMin(-0.0, +0.0) and FMin(+0.0, -0.0) both return -0.0.
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
template <typename T>
T FMax(T a, T b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<T>::quiet_NaN();
  // This mirrors FMin: when the operands compare equal and a is negative, b is returned, so the
  // maximum of -0.0 and +0.0 is +0.0 in either order.
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// Rounding leaves a signalling NaN signalling on some libm paths; the result must be quiet.
template <typename T>
T Quiet(T x, T r) {
  // Adding a NaN to itself is an arithmetic operation, which under IEEE 754 delivers a quiet NaN.
  // For other inputs r is returned, the rounded value the caller has already computed.
  return std::isnan(x) ? x + x : r;
}

// Absolute value and negation work on the sign bit alone, so a NaN passes through with its payload
// intact and no floating-point operation touches it. For example -1.0f is 0xBF800000, and clearing
// the top bit gives 0x3F800000, which is 1.0f.
inline uint32_t F32Abs(uint32_t b) { return b & 0x7FFFFFFFu; }
inline uint32_t F32Neg(uint32_t b) { return b ^ 0x80000000u; }
inline uint64_t F64Abs(uint64_t b) { return b & 0x7FFFFFFFFFFFFFFFull; }
inline uint64_t F64Neg(uint64_t b) { return b ^ 0x8000000000000000ull; }

// Truncation bounds: the open interval of floats that convert without overflow.
template <typename F, typename I>
bool InRange(F x) {
  if constexpr (std::is_same_v<I, int32_t>) {
    // The lower bound is inclusive because float cannot represent -2147483649; that constant would
    // round to -2147483648.0f, and a strict comparison would then reject INT32_MIN itself.
    if constexpr (std::is_same_v<F, float>) return x >= -2147483648.0f && x < 2147483648.0f;
    // A double holds -2147483649.0 exactly, so the strict bound also admits fractions just below
    // INT32_MIN: -2147483648.9 truncates to -2147483648 and fits.
    return x > -2147483649.0 && x < 2147483648.0;
  }
  // Values between -1 and 0 are accepted, since -0.5 truncates to 0. The upper bound is 2^32,
  // which both float and double represent exactly; UINT32_MAX would round up in float.
  if constexpr (std::is_same_v<I, uint32_t>) return x > F(-1.0) && x < F(4294967296.0);
  // Neither floating type has a value between -2^63 and -2^63 - 1, so the lower bound is inclusive
  // for both. A NaN fails every comparison in this function and yields false, which is why callers
  // that must tell NaN from overflow test for it first.
  if constexpr (std::is_same_v<I, int64_t>) return x >= F(-9223372036854775808.0) && x < F(9223372036854775808.0);
  if constexpr (std::is_same_v<I, uint64_t>) return x > F(-1.0) && x < F(18446744073709551616.0);
  return false;
}

template <typename F, typename I>
I TruncSat(F x) {
  // NaN maps to 0 and has to be handled before the range test, which would otherwise send it to
  // the maximum because NaN < 0 is false.
  if (std::isnan(x)) return 0;
  // Out-of-range input clamps by its sign, infinities included. With int32_t, 3e9 gives
  // 2147483647; with uint32_t, -5.0 gives 0, the minimum of an unsigned type. The cast below is
  // reached with values that fit, as converting others is undefined in C++.
  if (!InRange<F, I>(x)) return x < 0 ? std::numeric_limits<I>::min() : std::numeric_limits<I>::max();
  return static_cast<I>(x);
}

// CallHost runs a host function on slots of the value stack. It lives outside the
// interpreter loop so that no object with a destructor is in scope of the dispatch jumps.
[[gnu::noinline]] bool CallHost(Store& store, Instance* inst, FuncInst* callee, uint64_t* args, Error& error) {
  // inst is the calling instance, which the host function receives through Caller. args is both
  // where it finds its parameters and where it leaves its results.
  Store::Exec& ex = store.exec();
  uint64_t* saved_sp = ex.sp;
  // Parameters and results share the slots from args, so the first free slot lies past the larger
  // of the two counts. With one parameter and three results it is args + 3; stopping at args + 1
  // would let a nested entry use slots the results need.
  ex.sp = args + std::max(callee->num_params, callee->num_results);
  Caller caller{store, inst};
  error = InvokeHost(callee, caller, args);
  // The old value is restored on failure as well as success. InvokeHost turns an escaping
  // exception into an error, so this line is reached in that case too.
  ex.sp = saved_sp;
  return !error;
}

}  // namespace

// The returned strings are literals, so the pointer stays valid for the whole program and nobody
// frees it.
const char* TrapMessage(TrapKind k) {
  switch (k) {
    case TrapKind::Unreachable: return "unreachable";
    case TrapKind::MemoryOutOfBounds: return "out of bounds memory access";
    case TrapKind::TableOutOfBounds: return "out of bounds table access";
    case TrapKind::IndirectNull: return "uninitialized element";
    case TrapKind::IndirectType: return "indirect call type mismatch";
    case TrapKind::DivideByZero: return "integer divide by zero";
    case TrapKind::IntegerOverflow: return "integer overflow";
    case TrapKind::InvalidConversion: return "invalid conversion to integer";
    case TrapKind::StackExhausted: return "call stack exhausted";
    case TrapKind::Interrupted: return "interrupted";
    case TrapKind::Host: return "host function failed";
  }
  // A value outside the enumerators handled above ends here. Keeping this out of a default case
  // lets compilers warn when a new TrapKind is not handled.
  return "trap";
}

// Detail is optional: null and the empty string both leave the parentheses out. With
// TableOutOfBounds and "undefined element" the text is "wasm trap: out of bounds table access
// (undefined element)". The kind is also passed to Trap itself, apart from the text.
Error MakeTrap(TrapKind k, const char* detail) {
  std::string msg = std::string("wasm trap: ") + TrapMessage(k);
  if (detail && *detail) msg += std::string(" (") + detail + ")";
  return errors::Make<Trap>(k, std::move(msg));
}

namespace {

// The loop returns only whether the call finished, leaving a failure in ex.error: returning
// a Status would keep the result's address in a register for the whole loop.
[[gnu::noinline]] bool Run(Store& store, FuncInst* entry, uint64_t* base) {
  using Exec = Store::Exec;
  // entry must be a wasm function, because its instance and code are dereferenced before any
  // check. Its arguments already sit at base, which becomes the first frame's fp.
  Exec& ex = store.exec();
  // Host functions can enter Run again, so frames of outer runs may lie below this depth. A
  // failure resets to it and thereby drops the frames this run pushed, and no others.
  const uint32_t base_depth = ex.depth;
  const uint32_t max_depth = store.config().max_call_depth;

  // trapped reads these two, so a jump there must set trap first. trap_detail stays null unless
  // TRAP_D supplies a text.
  TrapKind trap = TrapKind::Unreachable;
  const char* trap_detail = nullptr;

  FuncInst* fn = entry;
  Instance* inst = fn->instance;
  const CompiledFunc* cf = fn->code;
  uint64_t* fp = base;
  const uint32_t* pc;
  uint8_t* mem;
  uint64_t memsz;
  FuncInst* const* funcs;
  GlobalInst* const* globals;
  // The countdown is worked on as a local and written back to ex on both ways out, so short runs
  // add up to a look at the deadline instead of each starting a fresh interval.
  int32_t countdown = ex.countdown;
  FuncInst* callee;
  uint64_t* args;  // the callee's first argument slot
  uint64_t acc = 0;  // the last computed value (see kAccBinop)
  uint64_t ctr = 0;  // the last value a jump tested or a step computed (see kCtrLoad)
  uint64_t lreg = 0;  // a local the running loop keeps here too (see kLregSet)
  // The last back-edge taken (its immediates) and where it went. Kept in memory: they are
  // read far more often than written, so reading them waits for nothing, and the registers
  // are better spent elsewhere. Code does not change while it runs; a host call, which might
  // free code and compile other code in its place, forgets them.
  const uint32_t* volatile loop_from = nullptr;
  // This is meaningful only when loop_from equals the current pc. LOOP_VIA writes the two
  // together, and a null loop_from matches no instruction, so clearing loop_from alone is enough
  // to forget the pair.
  const uint32_t* volatile loop_pc = nullptr;

// These locals cache what handlers would otherwise reach through inst, and must be refreshed
// whenever inst changes. mem0 is dereferenced without a test, so each instance run here needs a
// MemoryInst. funcs and globals point at arrays of pointers, so a changed global value is seen
// without a reload.
#define RELOAD_INSTANCE()            \
  do {                               \
    funcs = inst->funcs.data();      \
    globals = inst->globals.data();  \
    mem = inst->mem0->data;          \
    memsz = inst->mem0->size;        \
  } while (0)
// This is needed after anything that may have grown the memory of the current instance. With a
// stale memsz the bounds checks would refuse accesses to the new pages.
#define RELOAD_MEM()          \
  do {                        \
    mem = inst->mem0->data;   \
    memsz = inst->mem0->size; \
  } while (0)
// The goto leaves the handler at once, so a check placed before a write guarantees that a trapping
// operation has not stored its result.
#define TRAP(k)       \
  do {                \
    trap = (k);       \
    goto trapped;     \
  } while (0)
#define TRAP_D(k, d)   \
  do {                 \
    trap = (k);        \
    trap_detail = (d); \
    goto trapped;      \
  } while (0)
// Counting down to below zero lets the decrement's own flags decide.
#define CHECK_CANCEL()                                     \
  do {                                                     \
    if (--countdown < 0) [[unlikely]] {                    \
      countdown = kCancelInterval - 1;                     \
      if (store.CancelRequested()) TRAP(TrapKind::Interrupted); \
    }                                                      \
  } while (0)
// Operand slots named by the immediates.
#define S(i) fp[pc[i]]
// The target held by the immediate at pc[i] (relative to that word).
#define JUMP_TARGET(i) (pc + (i) + static_cast<int32_t>(pc[i]))
// A target counts from the word that holds it, not from the start of the instruction. If pc is at
// word 10 and the word at index 2 holds -7, the jump goes to word 12 - 7 = 5.
#define JUMP_VIA(i) (pc = JUMP_TARGET(i))
// A loop's back-edge is usually the one taken last. Testing that with a branch lets the next
// iteration start from where that one went, without waiting for the target's load.
#define LOOP_VIA(i)                                  \
  do {                                               \
    if (pc == loop_from) [[likely]] {                \
      pc = loop_pc;                                  \
    } else {                                         \
      loop_from = pc;                                \
      pc = JUMP_TARGET(i);                           \
      loop_pc = pc;                                  \
    }                                                \
  } while (0)

  // Both limits are tested before the first frame or slot is written. max_height covers locals as
  // well as the deepest operand stack, so this single comparison stands in for a check at every
  // operation that writes a slot.
  if (ex.depth >= max_depth || fp + cf->max_height > ex.stack_end) {
    trap = TrapKind::StackExhausted;
    goto trapped;
  }
  // The null pc marks the boundary to the host: when Return pops this frame it leaves Run instead
  // of resuming a caller.
  ex.frames[ex.depth++] = Exec::Frame{nullptr, nullptr, nullptr};
  // Declared locals start at zero by the WebAssembly rules, while these slots may hold leftovers
  // of earlier calls. With two parameters and five locals, slots 2, 3 and 4 are cleared and the
  // arguments in 0 and 1 are kept.
  for (uint32_t i = cf->num_params; i < cf->num_locals; i++) fp[i] = 0;
  pc = cf->code;
  RELOAD_INSTANCE();

#ifdef ZARN_WASM_COMPUTED_GOTO
  // Label addresses can be taken only inside the function that has the labels, so the table is
  // built here, on every entry to Run.
  void* table[kOpCount];
  // The numbering has gaps, such as 0x01 and 0x04, and their entries keep this default. The lookup
  // does not check its index, so every operation word must be below kOpCount.
  for (auto& t : table) t = &&L_bad;
#define SET_LABEL(code, name) table[code] = &&L_##name;
  // Each name in the two lists needs a handler in this function, or the label it refers to does
  // not exist and the build fails. Adding an operation therefore means changing the list and the
  // loop together.
  ZARN_WASM_OPS(SET_LABEL)
  ZARN_WASM_FUSED_OPS(SET_LABEL)
#undef SET_LABEL
#define OP(name) L_##name:
// Wanted in a register at every dispatch, the loop register gets one: left to itself the
// allocator keeps it on the stack, and a loop would wait on it there as on its slot.
#define NEXT()                \
  do {                        \
    asm("" : "+r"(lreg));     \
    goto* table[*pc++];       \
  } while (0)
  NEXT();
#else
// The enum in exec.h supplies the case constants, generated from the same lists as the goto table,
// so both kinds of dispatch agree on the numbering.
#define OP(name) case op_##name:
#define NEXT() goto dispatch
dispatch:
  // The increment leaves pc on the first immediate, so handlers see their immediates from pc[0]
  // and must advance pc by exactly their number before NEXT. A wrong count would make the next
  // dispatch take an immediate for an operation.
  switch (*pc++) {
#endif

  // ---- control ----
  OP(Unreachable) { TRAP(TrapKind::Unreachable); }
  // This form skips the cancellation check, since loop back-edges have JumpBack and the other Back
  // forms. Using it for a backward jump would allow a loop that no deadline can stop.
  OP(Jump) {
    JUMP_VIA(0);
    NEXT();
  }
  OP(JumpBack) {
    CHECK_CANCEL();
    LOOP_VIA(0);
    NEXT();
  }
  // This runs before a loop to fill the register from the local's slot. The slot remains the full
  // copy, so operations without an Lreg form can go on reading it.
  OP(LregSet) {
    lreg = S(0);
    pc++;
    NEXT();
  }
  // There is no immediate here, so pc stays where it is. It must directly follow the operation
  // that wrote the local, while acc still holds that value.
  OP(LregSyncAcc) {
    lreg = acc;
    NEXT();
  }
  OP(LregSyncSlot) {
    lreg = S(0);
    pc++;
    NEXT();
  }
  // A copy leaves acc unchanged, so an accumulator form cannot pick up the copied value. That is
  // why a copy into the loop register's local is followed by LregSyncSlot and not LregSyncAcc.
  OP(Copy) {
    S(1) = S(0);
    pc += 2;
    NEXT();
  }
  OP(CopyN) {
    uint64_t* src = fp + pc[0];
    uint64_t* dst = fp + pc[1];
    uint32_t n = pc[2];
    pc += 3;
    // Slots are copied in ascending order, which handles overlap when dst lies below src: moving
    // 5..8 to 3..6 reads slot 5 before overwriting it. With dst inside the source range above src,
    // values would be overwritten before they are read.
    for (uint32_t i = 0; i < n; i++) dst[i] = src[i];
    NEXT();
  }
  OP(BrTable) {
    // A table target may lie backwards, and the check comes before the target is known, so every
    // table branch counts. LOOP_VIA does not fit here because the same instruction can go to
    // different places.
    CHECK_CANCEL();
    uint32_t i = static_cast<uint32_t>(S(0));
    uint32_t n = pc[1];
    // The n + 1 targets start at pc[2], the last being the default. With n = 3 an index of 7
    // becomes 3 and the target is read from pc[5]. An i32 of -1 reads as 4294967295 and also
    // selects the default.
    if (i > n) i = n;
    JUMP_VIA(2 + i);
    NEXT();
  }
  OP(Return) {
    uint64_t* src = fp + pc[0];
    uint32_t arity = pc[1];
    // The callee's fp is the caller's argument slot, so results moved to fp[0..arity) land where
    // the caller looks for them.
    for (uint32_t i = 0; i < arity; i++) fp[i] = src[i];
    // The reference stays valid after the pop because the entry is merely released, not cleared;
    // it is read before another call can push over it.
    const Exec::Frame& fr = ex.frames[--ex.depth];
    if (!fr.pc) {
      ex.countdown = countdown;
      return true;
    }
    pc = fr.pc;
    fp = fr.fp;
    fn = fr.func;
    inst = fn->instance;
    // The reload is unconditional: the returning function may belong to another instance, or
    // something it called may have grown the memory this instance uses.
    RELOAD_INSTANCE();
    NEXT();
  }
  OP(Call) {
    callee = funcs[pc[0]];
    args = fp + pc[1];
    // pc moves past the immediates before do_call, because that value is saved as the return
    // address.
    pc += 2;
    goto do_call;
  }
  OP(CallIndirect) {
    uint32_t type_id = pc[0];
    TableInst* t = inst->tables[pc[1]];
    uint32_t i = static_cast<uint32_t>(S(2));
    args = fp + pc[3];
    pc += 4;
    // The checks go from bounds to null to type, each making the next one possible: the element
    // can be read only inside the table, and its type only through a non-null pointer. The index
    // is unsigned, so a negative i32 fails here.
    if (i >= t->elems.size()) TRAP_D(TrapKind::TableOutOfBounds, "undefined element");
    callee = reinterpret_cast<FuncInst*>(t->elems[i]);
    if (!callee) TRAP(TrapKind::IndirectNull);
    // Type ids are canonical across modules, so comparing two integers also settles calls to
    // functions that another module defined.
    if (callee->type_id != type_id) TRAP(TrapKind::IndirectType);
    goto do_call;
  }
  OP(Select) {
    // Only the low 32 bits of the condition count; nonzero takes the first operand. The whole slot
    // is copied, so one handler serves all value types.
    S(3) = static_cast<uint32_t>(S(2)) ? S(0) : S(1);
    pc += 4;
    NEXT();
  }
  OP(GlobalGet) {
    S(1) = globals[pc[0]]->value;
    pc += 2;
    NEXT();
  }
  OP(GlobalSet) {
    // The immediates run the other way round from GlobalGet: source slot first, then global index.
    globals[pc[1]]->value = S(0);
    pc += 2;
    NEXT();
  }
  OP(TableGet) {
    TableInst* t = inst->tables[pc[1]];
    uint32_t i = static_cast<uint32_t>(S(0));
    if (i >= t->elems.size()) TRAP(TrapKind::TableOutOfBounds);
    // elems is looked up afresh in every table operation, so a table that has grown in the
    // meantime, and may have moved its storage, needs no reload.
    S(2) = t->elems[i];
    pc += 3;
    NEXT();
  }
  OP(TableSet) {
    TableInst* t = inst->tables[pc[2]];
    uint32_t i = static_cast<uint32_t>(S(0));
    if (i >= t->elems.size()) TRAP(TrapKind::TableOutOfBounds);
    t->elems[i] = S(1);
    pc += 3;
    NEXT();
  }

  // ---- memory ----
// One load form: the address from `addr` plus the offset at pc[off], the result to the slot
// at pc[dst] (not with `store` empty), `n` immediates.
#define LOAD_FORM(op, T, expr, addr, off, store, n)                           \
  OP(op) {                                                                  \
    uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(addr)) + pc[off]; \
    if (ea + sizeof(T) > memsz) TRAP(TrapKind::MemoryOutOfBounds);          \
    T v;                                                                    \
    std::memcpy(&v, mem + ea, sizeof(T));                                   \
    store acc = (expr);                                                     \
    pc += (n);                                                              \
    NEXT();                                                                 \
  }
// Each load has eight forms. Four take the address from a slot, acc, ctr or lreg and write slot
// and acc; the N forms fill acc alone. The address is computed in 64 bits, so 0xFFFFFFFF plus a
// large offset cannot wrap to a low one. In a memory of 65536 bytes a four-byte load at 65533 ends
// at 65537 and traps. Ctr and Lreg forms still carry the unused slot number, hence three
// immediates.
#define LOAD(name, T, expr)                                  \
  LOAD_FORM(name, T, expr, S(0), 1, S(2) =, 3)               \
  LOAD_FORM(name##Acc, T, expr, acc, 0, S(1) =, 2)           \
  LOAD_FORM(name##Ctr, T, expr, ctr, 1, S(2) =, 3)           \
  LOAD_FORM(name##Lreg, T, expr, lreg, 1, S(2) =, 3)         \
  LOAD_FORM(name##N, T, expr, S(0), 1, , 3)                  \
  LOAD_FORM(name##AccN, T, expr, acc, 0, , 2)                \
  LOAD_FORM(name##CtrN, T, expr, ctr, 1, , 3)                \
  LOAD_FORM(name##LregN, T, expr, lreg, 1, , 3)
  // The float loads use integer types, so NaN bits arrive unchanged. The signed narrow loads
  // extend only as far as their result type: the byte 0xFF becomes 0xFFFFFFFF for I32Load8S and
  // sixty-four one bits for I64Load8S. Stores use the same address check and keep the low bytes of
  // the value.
  LOAD(I32Load, uint32_t, v)
  LOAD(I64Load, uint64_t, v)
  LOAD(F32Load, uint32_t, v)
  LOAD(F64Load, uint64_t, v)
  LOAD(I32Load8S, int8_t, FromI32(static_cast<uint32_t>(static_cast<int32_t>(v))))
  LOAD(I32Load8U, uint8_t, v)
  LOAD(I32Load16S, int16_t, FromI32(static_cast<uint32_t>(static_cast<int32_t>(v))))
  LOAD(I32Load16U, uint16_t, v)
  LOAD(I64Load8S, int8_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
  LOAD(I64Load8U, uint8_t, v)
  LOAD(I64Load16S, int16_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
  LOAD(I64Load16U, uint16_t, v)
  LOAD(I64Load32S, int32_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
  LOAD(I64Load32U, uint32_t, v)
#undef LOAD
#undef LOAD_FORM
#define STORE(name, T)                                                      \
  OP(name) {                                                                \
    uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(S(0))) + pc[2]; \
    if (ea + sizeof(T) > memsz) TRAP(TrapKind::MemoryOutOfBounds);          \
    T v = static_cast<T>(S(1));                                             \
    std::memcpy(mem + ea, &v, sizeof(T));                                   \
    pc += 3;                                                                \
    NEXT();                                                                 \
  }                                                                         \
  OP(name##Acc) {                                                           \
    uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(S(0))) + pc[1]; \
    if (ea + sizeof(T) > memsz) TRAP(TrapKind::MemoryOutOfBounds);          \
    T v = static_cast<T>(acc);                                              \
    std::memcpy(mem + ea, &v, sizeof(T));                                   \
    pc += 2;                                                                \
    NEXT();                                                                 \
  }
  STORE(I32Store, uint32_t)
  STORE(I64Store, uint64_t)
  STORE(F32Store, uint32_t)
  STORE(F64Store, uint64_t)
  STORE(I32Store8, uint8_t)
  STORE(I32Store16, uint16_t)
  STORE(I64Store8, uint8_t)
  STORE(I64Store16, uint16_t)
  STORE(I64Store32, uint32_t)
#undef STORE
  OP(MemorySize) {
    // The result is in pages, whereas memsz, used by the bounds checks, is in bytes.
    S(0) = inst->mem0->pages;
    pc++;
    NEXT();
  }
  OP(MemoryGrow) {
    int64_t old = inst->mem0->Grow(static_cast<uint32_t>(S(0)));
    // A refused growth returns -1, which the casts turn into 0xFFFFFFFF with a clear upper half,
    // the i32 value the guest expects.
    S(1) = FromI32(static_cast<uint32_t>(static_cast<int32_t>(old)));
    pc += 2;
    // The size cached in memsz is out of date once Grow has succeeded; the guest may touch the new
    // pages in the very next operation.
    RELOAD_MEM();
    NEXT();
  }
  OP(I32Const) {
    // The constant's bits go to the slot zero-extended. Constants do not set acc, so an
    // accumulator form must not follow directly to use one.
    S(1) = pc[0];
    pc += 2;
    NEXT();
  }
  OP(I64Const) {
    // A 64-bit constant takes two words, low half first: low 1 and high 2 give 0x0000000200000001.
    S(2) = static_cast<uint64_t>(pc[0]) | (static_cast<uint64_t>(pc[1]) << 32);
    pc += 3;
    NEXT();
  }
  OP(F32Const) {
    // The word already holds the float's bit pattern, so no conversion takes place.
    S(1) = pc[0];
    pc += 2;
    NEXT();
  }
  OP(F64Const) {
    S(2) = static_cast<uint64_t>(pc[0]) | (static_cast<uint64_t>(pc[1]) << 32);
    pc += 3;
    NEXT();
  }

  // ---- numeric ----
  // Every operand is read before the result is written: the result slot may be an operand's.
#define I32 static_cast<uint32_t>
// Slots are unsigned, so signed operations reinterpret the low half: 0xFFFFFFFF becomes -1, which
// makes I32LtS and I32LtU give different answers for the same bits.
#define S32 static_cast<int32_t>
#define S64 static_cast<int64_t>
// The chained assignment sets acc together with the slot. Accumulator forms placed right after
// such an operation depend on it.
#define UN(name, expr)     \
  OP(name) {               \
    uint64_t a = S(0);     \
    S(1) = acc = (expr);   \
    pc += 2;               \
    NEXT();                \
  }
// Both operands are copied to locals first, so S(2) may name the same slot as either of them.
#define BIN(name, expr)    \
  OP(name) {               \
    uint64_t a = S(0);     \
    uint64_t b = S(1);     \
    S(2) = acc = (expr);   \
    pc += 3;               \
    NEXT();                \
  }
// A binary operator that may trap: `check` runs on the operands first.
#define BIN_CHECKED(name, check, expr) \
  OP(name) {                           \
    uint64_t a = S(0);                 \
    uint64_t b = S(1);                 \
    check;                             \
    S(2) = acc = (expr);               \
    pc += 3;                           \
    NEXT();                            \
  }
  // Integer arithmetic is unsigned and wraps. Shift counts are masked, so an i32 shift by 33
  // shifts by 1; C++ leaves the unmasked shift undefined. INT32_MIN / -1 traps because 2147483648
  // does not fit, while the matching remainder is set to 0 without using %, which would overflow
  // on the host. nearbyint follows the current rounding mode; under the default one ties go to
  // even, so 2.5 becomes 2. Reinterpretations just copy, as slots hold raw bits.
  UN(I32Eqz, I32(a) == 0)
  BIN(I32Eq, I32(a) == I32(b))
  BIN(I32Ne, I32(a) != I32(b))
  BIN(I32LtS, S32(a) < S32(b))
  BIN(I32LtU, I32(a) < I32(b))
  BIN(I32GtS, S32(a) > S32(b))
  BIN(I32GtU, I32(a) > I32(b))
  BIN(I32LeS, S32(a) <= S32(b))
  BIN(I32LeU, I32(a) <= I32(b))
  BIN(I32GeS, S32(a) >= S32(b))
  BIN(I32GeU, I32(a) >= I32(b))
  UN(I64Eqz, a == 0)
  BIN(I64Eq, a == b)
  BIN(I64Ne, a != b)
  BIN(I64LtS, S64(a) < S64(b))
  BIN(I64LtU, a < b)
  BIN(I64GtS, S64(a) > S64(b))
  BIN(I64GtU, a > b)
  BIN(I64LeS, S64(a) <= S64(b))
  BIN(I64LeU, a <= b)
  BIN(I64GeS, S64(a) >= S64(b))
  BIN(I64GeU, a >= b)
  BIN(F32Eq, F32(a) == F32(b))
  BIN(F32Ne, F32(a) != F32(b))
  BIN(F32Lt, F32(a) < F32(b))
  BIN(F32Gt, F32(a) > F32(b))
  BIN(F32Le, F32(a) <= F32(b))
  BIN(F32Ge, F32(a) >= F32(b))
  BIN(F64Eq, F64(a) == F64(b))
  BIN(F64Ne, F64(a) != F64(b))
  BIN(F64Lt, F64(a) < F64(b))
  BIN(F64Gt, F64(a) > F64(b))
  BIN(F64Le, F64(a) <= F64(b))
  BIN(F64Ge, F64(a) >= F64(b))
  UN(I32Clz, FromI32(static_cast<uint32_t>(std::countl_zero(I32(a)))))
  UN(I32Ctz, FromI32(static_cast<uint32_t>(std::countr_zero(I32(a)))))
  UN(I32Popcnt, FromI32(static_cast<uint32_t>(std::popcount(I32(a)))))
  BIN(I32Add, FromI32(I32(a) + I32(b)))
  BIN(I32Sub, FromI32(I32(a) - I32(b)))
  BIN(I32Mul, FromI32(I32(a) * I32(b)))
  BIN_CHECKED(I32DivS,
              if (I32(b) == 0) TRAP(TrapKind::DivideByZero);
              if (S32(a) == std::numeric_limits<int32_t>::min() && S32(b) == -1) TRAP(TrapKind::IntegerOverflow),
              FromI32(static_cast<uint32_t>(S32(a) / S32(b))))
  BIN_CHECKED(I32DivU, if (I32(b) == 0) TRAP(TrapKind::DivideByZero), FromI32(I32(a) / I32(b)))
  BIN_CHECKED(I32RemS, if (I32(b) == 0) TRAP(TrapKind::DivideByZero),
              S32(b) == -1 ? 0 : FromI32(static_cast<uint32_t>(S32(a) % S32(b))))
  BIN_CHECKED(I32RemU, if (I32(b) == 0) TRAP(TrapKind::DivideByZero), FromI32(I32(a) % I32(b)))
  BIN(I32And, FromI32(I32(a) & I32(b)))
  BIN(I32Or, FromI32(I32(a) | I32(b)))
  BIN(I32Xor, FromI32(I32(a) ^ I32(b)))
  BIN(I32Shl, FromI32(I32(a) << (b & 31)))
  BIN(I32ShrS, FromI32(static_cast<uint32_t>(S32(a) >> (b & 31))))
  BIN(I32ShrU, FromI32(I32(a) >> (b & 31)))
  BIN(I32Rotl, FromI32(std::rotl(I32(a), static_cast<int>(b & 31))))
  BIN(I32Rotr, FromI32(std::rotr(I32(a), static_cast<int>(b & 31))))
  UN(I64Clz, static_cast<uint64_t>(std::countl_zero(a)))
  UN(I64Ctz, static_cast<uint64_t>(std::countr_zero(a)))
  UN(I64Popcnt, static_cast<uint64_t>(std::popcount(a)))
  BIN(I64Add, a + b)
  BIN(I64Sub, a - b)
  BIN(I64Mul, a * b)
  BIN_CHECKED(I64DivS,
              if (b == 0) TRAP(TrapKind::DivideByZero);
              if (S64(a) == std::numeric_limits<int64_t>::min() && S64(b) == -1) TRAP(TrapKind::IntegerOverflow),
              static_cast<uint64_t>(S64(a) / S64(b)))
  BIN_CHECKED(I64DivU, if (b == 0) TRAP(TrapKind::DivideByZero), a / b)
  BIN_CHECKED(I64RemS, if (b == 0) TRAP(TrapKind::DivideByZero),
              S64(b) == -1 ? 0 : static_cast<uint64_t>(S64(a) % S64(b)))
  BIN_CHECKED(I64RemU, if (b == 0) TRAP(TrapKind::DivideByZero), a % b)
  BIN(I64And, a & b)
  BIN(I64Or, a | b)
  BIN(I64Xor, a ^ b)
  BIN(I64Shl, a << (b & 63))
  BIN(I64ShrS, static_cast<uint64_t>(S64(a) >> (b & 63)))
  BIN(I64ShrU, a >> (b & 63))
  BIN(I64Rotl, std::rotl(a, static_cast<int>(b & 63)))
  BIN(I64Rotr, std::rotr(a, static_cast<int>(b & 63)))
  UN(F32Abs, F32Abs(I32(a)))
  UN(F32Neg, F32Neg(I32(a)))
  UN(F32Ceil, FromF32(Quiet(F32(a), std::ceil(F32(a)))))
  UN(F32Floor, FromF32(Quiet(F32(a), std::floor(F32(a)))))
  UN(F32Trunc, FromF32(Quiet(F32(a), std::trunc(F32(a)))))
  UN(F32Nearest, FromF32(Quiet(F32(a), std::nearbyint(F32(a)))))
  UN(F32Sqrt, FromF32(std::sqrt(F32(a))))
  BIN(F32Add, FromF32(F32(a) + F32(b)))
  BIN(F32Sub, FromF32(F32(a) - F32(b)))
  BIN(F32Mul, FromF32(F32(a) * F32(b)))
  BIN(F32Div, FromF32(F32(a) / F32(b)))
  BIN(F32Min, FromF32(FMin(F32(a), F32(b))))
  BIN(F32Max, FromF32(FMax(F32(a), F32(b))))
  BIN(F32Copysign, FromI32((I32(a) & 0x7FFFFFFFu) | (I32(b) & 0x80000000u)))
  UN(F64Abs, F64Abs(a))
  UN(F64Neg, F64Neg(a))
  UN(F64Ceil, FromF64(Quiet(F64(a), std::ceil(F64(a)))))
  UN(F64Floor, FromF64(Quiet(F64(a), std::floor(F64(a)))))
  UN(F64Trunc, FromF64(Quiet(F64(a), std::trunc(F64(a)))))
  UN(F64Nearest, FromF64(Quiet(F64(a), std::nearbyint(F64(a)))))
  UN(F64Sqrt, FromF64(std::sqrt(F64(a))))
  BIN(F64Add, FromF64(F64(a) + F64(b)))
  BIN(F64Sub, FromF64(F64(a) - F64(b)))
  BIN(F64Mul, FromF64(F64(a) * F64(b)))
  BIN(F64Div, FromF64(F64(a) / F64(b)))
  BIN(F64Min, FromF64(FMin(F64(a), F64(b))))
  BIN(F64Max, FromF64(FMax(F64(a), F64(b))))
  BIN(F64Copysign, (a & 0x7FFFFFFFFFFFFFFFull) | (b & 0x8000000000000000ull))
  UN(I32WrapI64, FromI32(I32(a)))
#define TRUNC(name, F, conv, I, res)                                  \
  OP(name) {                                                         \
    F x = conv(S(0));                                              \
    if (std::isnan(x)) TRAP(TrapKind::InvalidConversion);            \
    if (!InRange<F, I>(x)) TRAP(TrapKind::IntegerOverflow);          \
    S(1) = acc = res(static_cast<I>(x));                             \
    pc += 2;                                                         \
    NEXT();                                                          \
  }
  TRUNC(I32TruncF32S, float, F32, int32_t, R32)
  TRUNC(I32TruncF32U, float, F32, uint32_t, R32)
  TRUNC(I32TruncF64S, double, F64, int32_t, R32)
  TRUNC(I32TruncF64U, double, F64, uint32_t, R32)
  UN(I64ExtendI32S, static_cast<uint64_t>(static_cast<int64_t>(S32(a))))
  UN(I64ExtendI32U, static_cast<uint64_t>(I32(a)))
  TRUNC(I64TruncF32S, float, F32, int64_t, R64)
  TRUNC(I64TruncF32U, float, F32, uint64_t, R64)
  TRUNC(I64TruncF64S, double, F64, int64_t, R64)
  TRUNC(I64TruncF64U, double, F64, uint64_t, R64)
#undef TRUNC
  UN(F32ConvertI32S, FromF32(static_cast<float>(S32(a))))
  UN(F32ConvertI32U, FromF32(static_cast<float>(I32(a))))
  UN(F32ConvertI64S, FromF32(static_cast<float>(S64(a))))
  UN(F32ConvertI64U, FromF32(static_cast<float>(a)))
  UN(F32DemoteF64, FromF32(static_cast<float>(F64(a))))
  UN(F64ConvertI32S, FromF64(static_cast<double>(S32(a))))
  UN(F64ConvertI32U, FromF64(static_cast<double>(I32(a))))
  UN(F64ConvertI64S, FromF64(static_cast<double>(S64(a))))
  UN(F64ConvertI64U, FromF64(static_cast<double>(a)))
  UN(F64PromoteF32, FromF64(static_cast<double>(F32(a))))
  UN(I32ReinterpretF32, a)
  UN(I64ReinterpretF64, a)
  UN(F32ReinterpretI32, a)
  UN(F64ReinterpretI64, a)
  UN(I32Extend8S, R32(static_cast<int32_t>(static_cast<int8_t>(a))))
  UN(I32Extend16S, R32(static_cast<int32_t>(static_cast<int16_t>(a))))
  UN(I64Extend8S, R64(static_cast<int64_t>(static_cast<int8_t>(a))))
  UN(I64Extend16S, R64(static_cast<int64_t>(static_cast<int16_t>(a))))
  UN(I64Extend32S, R64(static_cast<int64_t>(static_cast<int32_t>(a))))
  UN(I32TruncSatF32S, R32(TruncSat<float, int32_t>(F32(a))))
  UN(I32TruncSatF32U, R32(TruncSat<float, uint32_t>(F32(a))))
  UN(I32TruncSatF64S, R32(TruncSat<double, int32_t>(F64(a))))
  UN(I32TruncSatF64U, R32(TruncSat<double, uint32_t>(F64(a))))
  UN(I64TruncSatF32S, R64(TruncSat<float, int64_t>(F32(a))))
  UN(I64TruncSatF32U, R64(TruncSat<float, uint64_t>(F32(a))))
  UN(I64TruncSatF64S, R64(TruncSat<double, int64_t>(F64(a))))
  UN(I64TruncSatF64U, R64(TruncSat<double, uint64_t>(F64(a))))

  // ---- references, bulk memory and tables ----
  OP(RefNull) {
    // A null reference is 0 in a slot, the same value CallIndirect recognizes as a null FuncInst
    // pointer when it comes from a table.
    S(0) = 0;
    pc++;
    NEXT();
  }
  OP(RefIsNull) {
    S(1) = S(0) == 0;
    pc += 2;
    NEXT();
  }
  OP(RefFunc) {
    // A function reference is the host address of its FuncInst, so it can be stored in a table and
    // called from there without a lookup.
    S(1) = reinterpret_cast<uint64_t>(funcs[pc[0]]);
    pc += 2;
    NEXT();
  }
  OP(MemoryInit) {
    uint32_t seg = pc[0];
    uint64_t* o = fp + pc[1];
    pc += 2;
    // The three operands are destination, source offset and count. They are cut to 32 bits but
    // added in 64, so the sums in the check cannot wrap.
    uint64_t d = I32(o[0]), s = I32(o[1]), n = I32(o[2]);
    const DataSegment& ds = inst->module->datas[seg];
    // A dropped segment counts as empty. A count of 0 at source offset 0 still succeeds, and
    // anything else is out of bounds.
    uint64_t seg_size = inst->data_dropped[seg] ? 0 : ds.data_size;
    // The whole range is checked before the first byte moves, so a trap leaves memory untouched.
    // The other bulk operations below follow the same order.
    if (s + n > seg_size || d + n > memsz) TRAP(TrapKind::MemoryOutOfBounds);
    // The count is tested because memcpy may not be given a null pointer even for zero bytes, and
    // a MemoryInst starts with data null.
    if (n) std::memcpy(mem + d, inst->module->bytes.data() + ds.data_offset + s, n);
    NEXT();
  }
  OP(DataDrop) {
    // Dropping sets a flag in the instance and leaves the bytes alone, since they belong to the
    // compiled module, which other instances may be using.
    inst->data_dropped[pc[0]] = true;
    pc++;
    NEXT();
  }
  OP(MemoryCopy) {
    uint64_t* o = fp + pc[0];
    pc++;
    uint64_t d = I32(o[0]), s = I32(o[1]), n = I32(o[2]);
    if (s + n > memsz || d + n > memsz) TRAP(TrapKind::MemoryOutOfBounds);
    // memmove is required, as source and destination are ranges of the same memory and may
    // overlap.
    if (n) std::memmove(mem + d, mem + s, n);
    NEXT();
  }
  OP(MemoryFill) {
    uint64_t* o = fp + pc[0];
    pc++;
    uint64_t d = I32(o[0]), n = I32(o[2]);
    if (d + n > memsz) TRAP(TrapKind::MemoryOutOfBounds);
    // Only the low byte of the value operand is used: 0x1FF fills with 0xFF.
    if (n) std::memset(mem + d, static_cast<int>(o[1] & 0xFF), n);
    NEXT();
  }
  OP(TableInit) {
    uint32_t seg = pc[0];
    TableInst* t = inst->tables[pc[1]];
    uint64_t* o = fp + pc[2];
    pc += 3;
    uint64_t d = I32(o[0]), s = I32(o[1]), n = I32(o[2]);
    const std::vector<uint64_t>& items = inst->elems[seg];
    // ElemDrop empties the item list, so a dropped segment fails here for any nonzero count
    // without a separate flag.
    if (s + n > items.size() || d + n > t->elems.size()) TRAP(TrapKind::TableOutOfBounds);
    for (uint64_t i = 0; i < n; i++) t->elems[d + i] = items[s + i];
    NEXT();
  }
  OP(ElemDrop) {
    inst->elems[pc[0]].clear();
    // clear alone would keep the capacity; the shrink asks the vector to give its storage back.
    inst->elems[pc[0]].shrink_to_fit();
    pc++;
    NEXT();
  }
  OP(TableCopy) {
    TableInst* dt = inst->tables[pc[0]];
    TableInst* st = inst->tables[pc[1]];
    uint64_t* o = fp + pc[2];
    pc += 3;
    uint64_t d = I32(o[0]), s = I32(o[1]), n = I32(o[2]);
    if (s + n > st->elems.size() || d + n > dt->elems.size()) TRAP(TrapKind::TableOutOfBounds);
    // Both indexes may name the same table, so overlapping ranges are possible here too.
    if (n) std::memmove(dt->elems.data() + d, st->elems.data() + s, n * sizeof(uint64_t));
    NEXT();
  }
  OP(TableGrow) {
    TableInst* t = inst->tables[pc[0]];
    uint64_t* o = fp + pc[1];
    // The operand order differs from the other table operations: o[0] is the initial value and
    // o[1] the count. A refusal comes back as -1 and is stored as the i32 0xFFFFFFFF.
    int64_t old = t->Grow(I32(o[1]), o[0]);
    S(2) = R32(static_cast<int32_t>(old));
    pc += 3;
    NEXT();
  }
  OP(TableSize) {
    S(1) = R32(inst->tables[pc[0]]->elems.size());
    pc += 2;
    NEXT();
  }
  OP(TableFill) {
    TableInst* t = inst->tables[pc[0]];
    uint64_t* o = fp + pc[1];
    pc += 2;
    uint64_t d = I32(o[0]), n = I32(o[2]);
    // The fill value keeps all 64 bits because it is a reference, unlike the index and count
    // around it, which are i32.
    uint64_t v = o[1];
    if (d + n > t->elems.size()) TRAP(TrapKind::TableOutOfBounds);
    for (uint64_t i = 0; i < n; i++) t->elems[d + i] = v;
    NEXT();
  }

  // ---- forms with an immediate operand, and conditions joined with jumps ----
// One form of an i32 binary operator: operands `A` and `B`, the result to `result` (the
// accumulator and whatever else is named), `n` immediates.
#define BINOP_FORM(op, name, A, B, result, n) \
  OP(op) {                                    \
    uint64_t a = A, b = B;                    \
    result = (name##_EXPR);                   \
    pc += (n);                                \
    NEXT();                                   \
  }
// The suffix tells where operands come from: Acc, Ctr and Lreg name the registers, Imm an
// immediate. W also writes the result back to ctr or lreg, and N leaves it in acc alone. In forms
// with both acc and a second register or slot, acc is the first operand, which matters for
// subtraction and shifts: I32SubAccCtr computes acc - ctr.
#define IMM_BINOP(X, n, code, name)                                  \
  BINOP_FORM(name##Imm, name, S(0), pc[1], S(2) = acc, 3)            \
  BINOP_FORM(name##Acc, name, acc, S(0), S(1) = acc, 2)              \
  BINOP_FORM(name##ImmAcc, name, acc, pc[0], S(1) = acc, 2)          \
  BINOP_FORM(name##ImmCtr, name, ctr, pc[1], S(2) = acc, 3)          \
  BINOP_FORM(name##ImmCtrW, name, ctr, pc[1], S(2) = acc = ctr, 3)   \
  BINOP_FORM(name##AccCtr, name, acc, ctr, S(1) = acc, 2)            \
  BINOP_FORM(name##ImmLreg, name, lreg, pc[1], S(2) = acc, 3)        \
  BINOP_FORM(name##AccLreg, name, acc, lreg, S(1) = acc, 2)          \
  BINOP_FORM(name##ImmAccW, name, acc, pc[0], S(1) = acc = lreg, 2)  \
  BINOP_FORM(name##AccW, name, acc, S(0), S(1) = acc = lreg, 2)      \
  BINOP_FORM(name##ImmLregW, name, lreg, pc[1], S(2) = acc = lreg, 3) \
  BINOP_FORM(name##AccLregW, name, acc, lreg, S(1) = acc = lreg, 2)  \
  /* the result in the accumulator only */                          \
  BINOP_FORM(name##N, name, S(0), S(1), acc, 3)                      \
  BINOP_FORM(name##ImmN, name, S(0), pc[1], acc, 3)                  \
  BINOP_FORM(name##ImmAccN, name, acc, pc[0], acc, 2)                \
  BINOP_FORM(name##AccN, name, acc, S(0), acc, 2)                    \
  BINOP_FORM(name##ImmCtrN, name, ctr, pc[1], acc, 3)                \
  BINOP_FORM(name##AccCtrN, name, acc, ctr, acc, 2)                  \
  BINOP_FORM(name##ImmLregN, name, lreg, pc[1], acc, 3)              \
  BINOP_FORM(name##AccLregN, name, acc, lreg, acc, 2)
// These bodies repeat the expressions of the plain operators above, and the two must agree.
// Otherwise a result would depend on which form the translator picked.
#define I32Add_EXPR FromI32(I32(a) + I32(b))
#define I32Sub_EXPR FromI32(I32(a) - I32(b))
#define I32Mul_EXPR FromI32(I32(a) * I32(b))
#define I32And_EXPR FromI32(I32(a) & I32(b))
#define I32Or_EXPR FromI32(I32(a) | I32(b))
#define I32Xor_EXPR FromI32(I32(a) ^ I32(b))
// The mask applies to immediates as well, as nothing here requires a constant count to be below
// 32.
#define I32Shl_EXPR FromI32(I32(a) << (b & 31))
#define I32ShrS_EXPR FromI32(static_cast<uint32_t>(S32(a) >> (b & 31)))
#define I32ShrU_EXPR FromI32(I32(a) >> (b & 31))
  // This makes 20 forms for each of nine operators, 180 handlers. The empty argument fills the X
  // parameter, which the handlers do not use.
  ZARN_WASM_I32_IMM_BINOPS(IMM_BINOP, )
#undef IMM_BINOP
#undef BINOP_FORM
  // A condition tested by a jump whose target follows the condition's `n` immediates.
#define CONDJ(name, n, pre, cond)        \
  OP(name##JumpIfNz) {                   \
    pre;                                 \
    if (cond) pc = JUMP_TARGET(n);     \
    else pc += (n) + 1;                  \
    NEXT();                              \
  }                                      \
  OP(name##JumpIfNzBack) {               \
    pre;                                 \
    if (cond) {                          \
      CHECK_CANCEL();                    \
      LOOP_VIA(n);                       \
    } else {                             \
      pc += (n) + 1;                     \
    }                                    \
    NEXT();                              \
  }                                      \
  OP(name##JumpIfZ) {                    \
    pre;                                 \
    if (!(cond)) pc = JUMP_TARGET(n);  \
    else pc += (n) + 1;                  \
    NEXT();                              \
  }                                      \
  OP(name##JumpIfZBack) {                \
    pre;                                 \
    if (!(cond)) {                       \
      CHECK_CANCEL();                    \
      LOOP_VIA(n);                       \
    } else {                             \
      pc += (n) + 1;                     \
    }                                    \
    NEXT();                              \
  }
  // Every i32 comparison with an immediate, and as a jump's condition in both forms.
#define COMPARE_FORMS(X, n, name)                                       \
  OP(name##Imm) {                                                       \
    uint64_t a = S(0), b = pc[1];                                       \
    S(2) = acc = (name##_CMP);                                          \
    pc += 3;                                                            \
    NEXT();                                                             \
  }                                                                     \
  OP(name##Acc) {                                                       \
    uint64_t a = acc, b = S(0);                                         \
    S(1) = acc = (name##_CMP);                                          \
    pc += 2;                                                            \
    NEXT();                                                             \
  }                                                                     \
  OP(name##ImmAcc) {                                                    \
    uint64_t a = acc, b = pc[0];                                        \
    S(1) = acc = (name##_CMP);                                          \
    pc += 2;                                                            \
    NEXT();                                                             \
  }                                                                     \
  CONDJ(name, 2, uint64_t a = ctr = S(0); uint64_t b = S(1), name##_CMP)      \
  CONDJ(name##ImmJ, 2, uint64_t a = ctr = S(0); uint64_t b = pc[1], name##_CMP) \
  CONDJ(name##AccJ, 1, uint64_t a = ctr = acc; uint64_t b = S(0), name##_CMP)  \
  CONDJ(name##ImmAccJ, 1, uint64_t a = ctr = acc; uint64_t b = pc[0], name##_CMP)
#define I32Eq_CMP I32(a) == I32(b)
#define I32Ne_CMP I32(a) != I32(b)
#define I32LtS_CMP S32(a) < S32(b)
#define I32LtU_CMP I32(a) < I32(b)
#define I32GtS_CMP S32(a) > S32(b)
#define I32GtU_CMP I32(a) > I32(b)
#define I32LeS_CMP S32(a) <= S32(b)
#define I32LeU_CMP I32(a) <= I32(b)
#define I32GeS_CMP S32(a) >= S32(b)
#define I32GeU_CMP I32(a) >= I32(b)
  ZARN_WASM_I32_COMPARES(COMPARE_FORMS, )
  // The step is written before b is read: b may be the counter itself.
#define STEP_JUMP_FORM(op, name, A, B)                   \
  OP(op) {                                               \
    uint64_t a = ctr = FromI32(I32(A) + pc[1]);          \
    S(0) = a;                                      \
    uint64_t b = B;                                \
    if (name##_CMP) {                              \
      CHECK_CANCEL();                              \
      LOOP_VIA(3);                                 \
    } else {                                       \
      pc += 4;                                     \
    }                                              \
    NEXT();                                        \
  }
#define STEP_JUMP(X, n, name)                           \
  STEP_JUMP_FORM(name##StepJ, name, S(0), S(2))         \
  STEP_JUMP_FORM(name##ImmStepJ, name, S(0), pc[2])     \
  STEP_JUMP_FORM(name##StepJCtr, name, ctr, S(2))       \
  STEP_JUMP_FORM(name##ImmStepJCtr, name, ctr, pc[2])
  ZARN_WASM_I32_COMPARES(STEP_JUMP, )
#undef STEP_JUMP
#undef STEP_JUMP_FORM
  CONDJ(Slot, 1, ctr = S(0), I32(ctr))
  CONDJ(SlotAcc, 0, ctr = acc, I32(ctr))
  CONDJ(Global, 1, , I32(globals[pc[0]]->value))
  CONDJ(GlobalEqImm, 2, , I32(globals[pc[0]]->value) == pc[1])
#undef COMPARE_FORMS
#undef CONDJ
#undef I32
#undef S32
#undef S64
#undef UN
#undef BIN
#undef BIN_CHECKED
#undef S
#undef JUMP_TARGET
#undef JUMP_VIA
#undef LOOP_VIA

#ifndef ZARN_WASM_COMPUTED_GOTO
    default:
      goto bad_op;
  }
#endif

#ifdef ZARN_WASM_COMPUTED_GOTO
L_bad:
#else
bad_op:
#endif
  // An operation number without a handler stops the run with a trap instead of executing arbitrary
  // code.
  TRAP_D(TrapKind::Unreachable, "bad internal operation");

// Call and CallIndirect arrive here with callee and args set and pc already on the next
// instruction.
do_call:
  // Calls count as well as back-edges, so a guest that recurses without looping still meets the
  // deadline.
  CHECK_CANCEL();
  if (!callee->code) {
    // CallHost has already stored its error, so the jump goes to failed; passing through trapped
    // would overwrite it with an unrelated trap.
    if (!CallHost(store, inst, callee, args, ex.error)) goto failed;
    loop_from = nullptr;
    // The host function may have grown the memory. inst itself has not changed, so the function
    // and global arrays need no reload.
    RELOAD_MEM();
    NEXT();
  } else {
    const CompiledFunc* ncf = callee->code;
    // The depth test keeps the frame index below max_depth, and the height test keeps the callee's
    // locals and operands inside the value stack. Both come before the frame is pushed.
    if (ex.depth >= max_depth || args + ncf->max_height > ex.stack_end) TRAP(TrapKind::StackExhausted);
    // The frame saves pc, fp and the function, but not acc, ctr or lreg. After the call these hold
    // whatever the callee left, so the code that follows has to read its values from slots.
    ex.frames[ex.depth++] = Exec::Frame{pc, fp, fn};
    // Frames overlap instead of copying arguments. If args is the caller's slot 10, that slot is
    // the callee's slot 0, and the results end up there as well.
    fp = args;
    for (uint32_t i = ncf->num_params; i < ncf->num_locals; i++) fp[i] = 0;
    pc = ncf->code;
    fn = callee;
    // For a callee in the same instance the cached pointers are still right, so the common case
    // skips the reload.
    if (callee->instance != inst) {
      inst = callee->instance;
      RELOAD_INSTANCE();
    }
    NEXT();
  }

trapped:
  // Handlers only record the kind and jump; the message is built here, which keeps string objects
  // and their destructors out of the dispatch loop.
  ex.error = MakeTrap(trap, trap_detail);
failed:
  // Failing calls do not unwind frame by frame. Resetting the depth discards them at once, and the
  // slots they used are simply left for later calls to overwrite.
  ex.depth = base_depth;
  ex.countdown = countdown;
  return false;
}

}  // namespace

Status Interpret(Store& store, FuncInst* entry, uint64_t* base) {
  // On success the results are already at base[0..results), put there by the outermost Return.
  if (Run(store, entry, base)) return Ok();
  // Taking the error out and leaving an empty one behind keeps it from lingering in the store,
  // where the next entry's outcome is recorded.
  return Fail(std::exchange(store.exec().error, Error()));
}

}  // namespace zarn::platform::wasm
