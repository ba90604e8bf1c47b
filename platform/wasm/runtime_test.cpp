/*
 * Runs the WebAssembly runtime end to end: guest code given as text or hand-built bytes is
 * compiled, instantiated in a Store and called, and the results, traps and error texts are
 * compared with expectations worked out in C++. One group of tests covers linking, separate state,
 * limits, interruption and host functions. Another generates many small functions in shapes the
 * translator treats specially and compares them with plain C++ versions of the same computation.
 * The last group captures instances, restores images, reuses exported translations and feeds in
 * malformed modules. Instances and functions are raw pointers owned by their Store, so a test
 * keeps the Store alive for as long as it uses them.
 */
#include "platform/wasm/runtime.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/wasm/pages.h"
#include "platform/wasm/wat_for_test.h"

namespace zarn::platform::wasm {
namespace {

using testing::Wat;

// Throws on failure because gtest's ASSERT macros can only be used in functions returning void;
// the exception ends the test and carries the compiler's message.
std::shared_ptr<const CompiledModule> MustCompile(std::string_view wat) {
  auto m = Compile(Wat(wat));
  if (!m) throw std::runtime_error(m.error().message());
  return *m;
}

// The returned pointer belongs to the store and dies with it, so callers keep the store in scope.
// A module that declares imports needs them passed here, since the default set is empty.
Instance* MustInstantiate(Store& store, std::shared_ptr<const CompiledModule> m, const Imports& imports = {}) {
  auto i = store.Instantiate(std::move(m), imports);
  if (!i) throw std::runtime_error(i.error().message());
  return *i;
}

TEST(RuntimeTest, HostFunctionsReceiveTypedArgumentsAndReturnSeveralResults) {
  auto mod = MustCompile(R"((module
    (import "env" "split" (func $split (param i32 i64 f64) (result f64 i32)))
    (func (export "run") (param i32) (result f64 i32)
      (call $split (local.get 0) (i64.const -5) (f64.const 0.5)))))");
  Store store;
  Imports imports;
  std::vector<uint64_t> seen;
  // The type given here has to match the guest's import declaration in order and kind: i32, i64,
  // f64 in, then f64, i32 out.
  imports.Func(store, "env", "split", {{ValType::I32, ValType::I64, ValType::F64}, {ValType::F64, ValType::I32}},
               [&](Caller&, uint64_t* s) {
                 // Arguments and results share the same slots, so the inputs are copied out before
                 // s[0] and s[1] are overwritten below.
                 seen = {s[0], s[1], s[2]};
                 double d;
                 // A slot holds the raw bit pattern of an f64, so the double is recovered by
                 // copying its bytes; a numeric cast of the slot would give a different value.
                 std::memcpy(&d, &s[2], 8);
                 Value r = Value::F64(d + static_cast<int32_t>(s[0]));
                 s[0] = r.bits;
                 // The i64 -5 doubled is -10; narrowing to 32 bits before it widens into the slot
                 // leaves the upper half zero, the same form Value::I32 produces.
                 s[1] = static_cast<uint32_t>(static_cast<int64_t>(seen[1]) * 2);
                 return Error();
               });
  Instance* inst = MustInstantiate(store, mod, imports);
  Value arg = Value::I32(7);
  auto r = store.Call(ExportedFunc(inst, "run"), {&arg, 1});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  // The guest passes 0.5 and the argument 7, so the first result is 7.5.
  EXPECT_EQ((*r)[0].f64(), 7.5);
  EXPECT_EQ((*r)[1].i32(), -10);
  // Checks that the i64 argument arrived with all 64 bits, sign included.
  EXPECT_EQ(static_cast<int64_t>(seen[1]), -5);
}

TEST(RuntimeTest, ImportsAreCheckedAgainstTheirDeclaredTypes) {
  auto mod = MustCompile(R"((module (import "env" "f" (func (param i32)))))");
  Store store;
  Imports imports;
  // With nothing defined, linking fails on the first import; the message names both the module and
  // the field.
  auto missing = store.Instantiate(mod, imports);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("unknown import env.f"), std::string::npos);
  // The name now resolves, but the function takes an i64 where the module declares an i32. The
  // same store and imports are used again, so the earlier failure must not have spoiled them.
  imports.Func(store, "env", "f", {{ValType::I64}, {}}, [](Caller&, uint64_t*) { return Error(); });
  auto wrong = store.Instantiate(mod, imports);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("incompatible import type for env.f"), std::string::npos)
      << wrong.error().message();
}

TEST(RuntimeTest, CompiledOnceInstantiatedManyTimesWithSeparateState) {
  auto mod = MustCompile(R"((module
    (memory (export "memory") 1)
    (global $n (mut i32) (i32.const 0))
    (func (export "bump") (result i32)
      (global.set $n (i32.add (global.get $n) (i32.const 1)))
      (i32.store (i32.const 0) (global.get $n))
      (global.get $n))))");
  // Two stores hold one instance each of the same compiled module, so any state leaking through
  // the module would show up in the other count.
  Store a, b;
  Instance* ia = MustInstantiate(a, mod);
  Instance* ib = MustInstantiate(b, mod);
  // Three bumps leave a's global and its memory word at 3, while b is bumped once.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(a.Call(ExportedFunc(ia, "bump"), {}));
  auto rb = b.Call(ExportedFunc(ib, "bump"), {});
  ASSERT_TRUE(rb);
  EXPECT_EQ((*rb)[0].i32(), 1);
  // Reads the lowest byte of the little-endian i32 at address 0, which is enough for counts this
  // small.
  EXPECT_EQ(ExportedMemory(ia, "memory").data()[0], 3);
  EXPECT_EQ(ExportedMemory(ib, "memory").data()[0], 1);

  // Concurrent instantiation from several tasks shares the compiled module.
  std::vector<std::thread> tasks;
  // The threads report through a counter rather than assertions; the main thread reads it only
  // after joining them all.
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; t++) {
    tasks.emplace_back([&] {
      // A store is meant for one task, so each thread builds its own and shares only the immutable
      // compiled module.
      Store s;
      auto inst = s.Instantiate(mod, {});
      if (!inst) return;
      for (int i = 0; i < 1000; i++) (void)s.Call(ExportedFunc(*inst, "bump"), {});
      // After 1000 bumps the next one has to return 1001; any other number would mean the
      // instances share a global.
      auto r = s.Call(ExportedFunc(*inst, "bump"), {});
      if (r && (*r)[0].i32() == 1001) ok++;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ok.load(), 4);
}

TEST(RuntimeTest, TrapsNameTheirCauseAndLeaveTheStoreUsable) {
  // The cases below use fixed edges of this module: table entry 1 is left null, a 4-byte load at
  // 65535 runs past the single page, and $deep calls itself without a stopping condition, with an
  // addition still pending so that its frames pile up.
  auto mod = MustCompile(R"((module
    (type $t (func))
    (table $t 2 funcref)
    (memory 1)
    (func (export "unreachable") unreachable)
    (func (export "div") (param i32) (result i32) (i32.div_s (i32.const 1) (local.get 0)))
    (func (export "load") (param i32) (result i32) (i32.load (local.get 0)))
    (func (export "indirect") (call_indirect (type $t) (i32.const 1)))
    (func $deep (export "deep") (param i32) (result i32)
      (i32.add (i32.const 1) (call $deep (local.get 0))))
    (func (export "ok") (result i32) (i32.const 42))))");
  Store store;
  Instance* inst = MustInstantiate(store, mod);
  struct Case {
    const char* name;
    // Arguments must match the export's parameters; the functions without parameters take an empty
    // list.
    std::vector<Value> args;
    TrapKind kind;
    const char* text;
  } cases[] = {
      {"unreachable", {}, TrapKind::Unreachable, "unreachable"},
      {"div", {Value::I32(0)}, TrapKind::DivideByZero, "integer divide by zero"},
      {"load", {Value::I32(65535)}, TrapKind::MemoryOutOfBounds, "out of bounds memory access"},
      {"indirect", {}, TrapKind::IndirectNull, "uninitialized element"},
      {"deep", {Value::I32(0)}, TrapKind::StackExhausted, "call stack exhausted"},
  };
  // All cases run on one instance in turn, so a trap that left the call depth or value stack
  // unbalanced would disturb the call that follows it.
  for (const Case& c : cases) {
    auto r = store.Call(ExportedFunc(inst, c.name), c.args);
    ASSERT_FALSE(r) << c.name;
    // As finds the Trap in the returned error, or gives null when the error is of another kind;
    // the null check comes before kind() is read.
    const Trap* trap = errors::As<Trap>(r.error());
    ASSERT_NE(trap, nullptr) << c.name << ": " << r.error().message();
    EXPECT_EQ(trap->kind(), c.kind) << c.name;
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
    // A normal call straight after the trap shows that the interrupted frames were discarded.
    auto ok = store.Call(ExportedFunc(inst, "ok"), {});
    ASSERT_TRUE(ok) << "after " << c.name;
    EXPECT_EQ((*ok)[0].i32(), 42);
  }
}

TEST(RuntimeTest, MemoryLimitFailsGrowthNotTheHost) {
  RuntimeConfig cfg;
  // The store caps its memories at four pages although the module itself declares no maximum.
  cfg.memory_limit_pages = 4;
  auto mod = MustCompile(R"((module
    (memory (export "memory") 1)
    (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))))");
  Store store(cfg);
  Instance* inst = MustInstantiate(store, mod);
  FuncInst* grow = ExportedFunc(inst, "grow");
  auto call = [&](int32_t n) {
    Value v = Value::I32(n);
    auto r = store.Call(grow, {&v, 1});
    // A failed call maps to -100 so that it can't be mistaken for the -1 that memory.grow itself
    // returns when growth is refused.
    return r ? (*r)[0].i32() : -100;
  };
  // memory.grow returns the old size in pages: going from 1 to 4 gives 1 and lands exactly on the
  // limit.
  EXPECT_EQ(call(3), 1);
  // One page more would make five, so growth is refused with -1 and the guest carries on without a
  // trap.
  EXPECT_EQ(call(1), -1);
  // A request for the full 65536 pages on top of the current four must also be refused, and not
  // wrap round to something small.
  EXPECT_EQ(call(65536), -1);
  EXPECT_EQ(ExportedMemory(inst, "memory").size(), 4u * 65536);

  // The limit belongs to the store, so this module compiles and is refused only at instantiation,
  // where its minimum of five pages exceeds four.
  auto big = MustCompile(R"((module (memory 5)))");
  auto r = store.Instantiate(big, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("over the limit of 4 pages"), std::string::npos) << r.error().message();
}

// Hand-built binaries: the text form of these modules would run to megabytes.
std::vector<uint8_t> Leb(uint64_t v) {
  // Unsigned LEB128: seven bits per byte, lowest first, with the top bit set while more bytes
  // follow. For example 300 becomes 0xAC 0x02.
  std::vector<uint8_t> out;
  // The loop body runs at least once so that zero is still encoded, as a single 0x00 byte.
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    // v is already shifted here, so a non-zero v means higher bits remain and this byte needs the
    // continuation flag.
    out.push_back(v ? (b | 0x80) : b);
  } while (v);
  return out;
}

// The two vectors must be different objects, because inserting a vector's own range into itself is
// undefined.
void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) { to.insert(to.end(), more.begin(), more.end()); }

// Writes the eight-byte header (magic and version 1), then each section as id, LEB body length and
// body. Sections go out in the order given, so callers list them by ascending id as the binary
// format requires.
std::vector<uint8_t> Binary(const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& sections) {
  std::vector<uint8_t> out = {0, 'a', 's', 'm', 1, 0, 0, 0};
  for (const auto& [id, body] : sections) {
    out.push_back(id);
    Append(out, Leb(body.size()));
    Append(out, body);
  }
  return out;
}

// n tables of funcref with the given minimum size and no maximum.
std::vector<uint8_t> Tables(uint32_t n, uint32_t min) {
  std::vector<uint8_t> body = Leb(n);
  for (uint32_t i = 0; i < n; i++) {
    // One table entry: the funcref type, then a limits flag of 0, meaning that only a minimum
    // follows.
    body.insert(body.end(), {0x70, 0x00});
    Append(body, Leb(min));
  }
  return Binary({{4, body}});
}

// n functions of no parameters, each with `locals` i32 locals.
std::vector<uint8_t> FunctionsWithLocals(uint32_t n, uint32_t locals) {
  // A type section with a single function type that has no parameters and no results.
  std::vector<uint8_t> types = {1, 0x60, 0, 0};
  std::vector<uint8_t> funcs = Leb(n);
  // The function section maps each of the n functions to type index 0, which is one zero byte
  // apiece.
  funcs.insert(funcs.end(), n, 0);
  // The body declares one group of locals as a count and a type, then ends at once. With 50,000
  // locals the count takes three bytes and the whole body six, so a tiny module can ask for a
  // great deal of stack.
  std::vector<uint8_t> body = {1};
  Append(body, Leb(locals));
  body.insert(body.end(), {0x7f, 0x0b});
  std::vector<uint8_t> code = Leb(n);
  for (uint32_t i = 0; i < n; i++) {
    // Every code entry starts with its own size in bytes, so the body is repeated unchanged behind
    // that prefix.
    Append(code, Leb(body.size()));
    Append(code, body);
  }
  return Binary({{1, types}, {3, funcs}, {10, code}});
}

// The cases sit on both sides of the limits: 100 tables pass and 101 don't, 20 x 50,000 locals
// make exactly 1,000,000 and pass, while 21 x 50,000 make 1,050,000 and don't. Two tables of
// 6,000,000 entries each fit alone but need 12,000,000 together, over the 10,000,000 allowed.
TEST(RuntimeTest, HostileModulesAreRefusedNotAllocated) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string compileError;      // empty: compiles
    std::string instantiateError;  // empty: instantiates
  } cases[] = {
      {"101 tables", Tables(101, 0), "too many tables (the limit is 100)", ""},
      {"100 tables", Tables(100, 0), "", ""},
      {"two tables of 6M", Tables(2, 6000000), "",
       "wasm: table of 6000000 entries is over the limit of 10000000 entries in all tables"},
      {"21 x 50,000 locals", FunctionsWithLocals(21, 50000), "too many locals in the module (the limit is 1000000)", ""},
      {"20 x 50,000 locals", FunctionsWithLocals(20, 50000), "", ""},
      {"50,001 locals", FunctionsWithLocals(1, 50001), "too many locals", ""},
  };
  for (auto& c : cases) {
    // The bytes are moved out of the case, which is why the loop takes it by non-const reference;
    // nothing below reads them again.
    auto mod = Compile(std::move(c.bytes));
    if (!c.compileError.empty()) {
      ASSERT_FALSE(mod) << c.name;
      EXPECT_NE(mod.error().message().find(c.compileError), std::string::npos) << c.name << ": " << mod.error().message();
      // A module refused at compile time has nothing to instantiate.
      continue;
    }
    ASSERT_TRUE(mod) << c.name << ": " << mod.error().message();
    // The table entry budget is counted per store, so a new store keeps one case from eating into
    // the next one's allowance.
    Store store;
    auto inst = store.Instantiate(*mod, {});
    if (c.instantiateError.empty()) {
      EXPECT_TRUE(inst) << c.name << ": " << inst.error().message();
    } else {
      ASSERT_FALSE(inst) << c.name;
      // Compares the whole message rather than a part of it, so changing its wording breaks this
      // line.
      EXPECT_EQ(inst.error().message(), c.instantiateError) << c.name;
    }
  }

  // Growth counts against the same budget over every table of the store.
  auto grower = MustCompile(R"((module
    (table $a 0 funcref)
    (table $b 0 funcref)
    (func (export "grow_a") (param i32) (result i32) (table.grow $a (ref.null func) (local.get 0)))
    (func (export "grow_b") (param i32) (result i32) (table.grow $b (ref.null func) (local.get 0)))))");
  Store store;
  Instance* inst = MustInstantiate(store, grower);
  auto grow = [&](const char* fn, int32_t n) {
    Value v = Value::I32(n);
    auto r = store.Call(ExportedFunc(inst, fn), {&v, 1});
    // Keeps a failed call, -100, apart from a refused table.grow, which returns -1 to the guest.
    return r ? (*r)[0].i32() : -100;
  };
  // table.grow returns the old size, here 0, and table $a now takes up 6,000,000 entries of the
  // shared budget.
  EXPECT_EQ(grow("grow_a", 6000000), 0);
  // $b is empty, but 6,000,000 more would bring the total to 12,000,000, so it is refused.
  EXPECT_EQ(grow("grow_b", 6000000), -1);
  // The refused attempt must not have been charged: 6,000,000 + 4,000,000 is exactly the limit,
  // and the returned old size of 0 shows that $b had not grown.
  EXPECT_EQ(grow("grow_b", 4000000), 0);
  // The budget is now used up, so even a single entry for the other table is refused.
  EXPECT_EQ(grow("grow_a", 1), -1);
}

TEST(RuntimeTest, DeadlineAndStopFlagEndAnEndlessLoop) {
  // None of these functions can finish by itself. "count" steps its counter by 2 from 0 and waits
  // for it to equal 1, which an even number can't do even after wrapping, and "rec" ends up in a
  // conditional back-edge that is taken every time.
  auto mod = MustCompile(R"((module
    (func (export "spin") (loop $l (br $l)))
    (func (export "count") (local $i i32)
      (block $done
        (loop $l
          (br_if $done (i32.eq (local.get $i) (i32.const 1)))
          (local.set $i (i32.add (local.get $i) (i32.const 2)))
          (br $l))))
    (func $rec (export "rec") (call $rec2))
    (func $rec2 (loop $l (br_if $l (i32.const 1))))))");
  for (const char* fn : {"spin", "count"}) {
    Store store;
    Instance* inst = MustInstantiate(store, mod);
    // The deadline is an absolute time, so it is set just before the call; a module that was slow
    // to instantiate can't use it up beforehand.
    store.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    auto r = store.Call(ExportedFunc(inst, fn), {});
    ASSERT_FALSE(r) << fn;
    // Matches against the ErrInterrupted value through Is, so the exact message text is left free.
    EXPECT_TRUE(errors::Is(r.error(), ErrInterrupted)) << fn << ": " << r.error().message();
  }
  {
    Store store;
    Instance* inst = MustInstantiate(store, mod);
    std::atomic<bool> stop{false};
    // The store keeps only the pointer, so the flag has to outlive the call that polls it.
    store.SetStopFlag(&stop);
    // The flag is raised from another thread while this one is inside the guest; that is why it
    // has to be atomic.
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stop = true;
    });
    auto r = store.Call(ExportedFunc(inst, "rec"), {});
    // Joined before the assertions: ASSERT returns early on failure, and destroying a thread that
    // is still joinable would terminate the process.
    t.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrInterrupted)) << r.error().message();
  }
}

TEST(RuntimeTest, HostFunctionsSeeTheCallersMemoryAndMayCallBackIn) {
  auto mod = MustCompile(R"((module
    (import "env" "sum" (func $sum (param i32 i32) (result i32)))
    (memory (export "memory") 1)
    (func (export "double") (param i32) (result i32) (i32.mul (local.get 0) (i32.const 2)))
    (func (export "run") (result i32) (call $sum (i32.const 100) (i32.const 4)))))");
  Store store;
  Imports imports;
  // The host function needs the instance, but the instance can't be linked without the host
  // function. Capturing this variable by reference breaks the circle, as it is filled in before
  // the guest first calls out.
  Instance* inst = nullptr;
  imports.Func(store, "env", "sum", {{ValType::I32, ValType::I32}, {ValType::I32}}, [&](Caller& c, uint64_t* s) {
    // The guest's i32 address and length are untrusted numbers, so they go through Range, which
    // gives null when the span doesn't fit in the caller's memory.
    uint8_t* p = c.memory().Range(static_cast<uint32_t>(s[0]), static_cast<uint32_t>(s[1]));
    if (!p) return errors::New("out of range");
    uint32_t total = 0;
    // The sum is finished before the nested call below, because p is only valid until the guest
    // runs again.
    for (uint32_t i = 0; i < s[1]; i++) total += p[i];
    Value v = Value::I32(static_cast<int32_t>(total));
    // Enters the same store while its outer call is still active, so the nested call must leave
    // the outer frames and their operands intact.
    auto doubled = c.store.Call(ExportedFunc(inst, "double"), {&v, 1});
    // A failure in the nested call is handed on, which ends the outer guest run with the same
    // error.
    if (!doubled) return doubled.error();
    s[0] = static_cast<uint32_t>((*doubled)[0].i32());
    return Error();
  });
  inst = MustInstantiate(store, mod, imports);
  uint8_t* bytes = ExportedMemory(inst, "memory").Range(100, 4);
  ASSERT_NE(bytes, nullptr);
  const uint8_t data[] = {1, 2, 3, 4};
  // Written from the host side after instantiation; the guest sees these bytes at address 100 when
  // it calls out.
  std::memcpy(bytes, data, 4);
  auto r = store.Call(ExportedFunc(inst, "run"), {});
  ASSERT_TRUE(r) << r.error().message();
  // 1 + 2 + 3 + 4 is 10, and the guest's "double" turns it into 20.
  EXPECT_EQ((*r)[0].i32(), 20);
  // Two bytes from 65535 would end at 65537, one past the single page.
  EXPECT_EQ(ExportedMemory(inst, "memory").Range(65535, 2), nullptr);
}

TEST(RuntimeTest, EndlessHostReentryTrapsInsteadOfExhaustingTheHostStack) {
  auto mod = MustCompile(R"((module
    (import "env" "again" (func $again))
    (func (export "run") (call $again))))");
  Store store;
  Imports imports;
  Instance* inst = nullptr;
  // Each round adds native frames as well as a guest frame, because the host function calls Call
  // again. The nesting limit has to stop this before the thread's own stack runs out.
  imports.Func(store, "env", "again", {}, [&](Caller& c, uint64_t*) {
    auto r = c.store.Call(ExportedFunc(inst, "run"), {});
    // Each level hands the inner error on, so the trap raised at the deepest call comes out
    // through all of them.
    return r ? Error() : r.error();
  });
  inst = MustInstantiate(store, mod, imports);
  auto r = store.Call(ExportedFunc(inst, "run"), {});
  ASSERT_FALSE(r);
  const Trap* trap = errors::As<Trap>(r.error());
  ASSERT_NE(trap, nullptr) << r.error().message();
  // The kind is still StackExhausted rather than Host, although the error passed through many host
  // functions on its way out.
  EXPECT_EQ(trap->kind(), TrapKind::StackExhausted);
}

// The translator joins frequent instruction pairs; a branch target between the two must
// keep them apart.
TEST(RuntimeTest, JoinedInstructionsNeverSpanABranchTarget) {
  auto mod = MustCompile(R"((module
    (func (export "count") (param $n i32) (result i32)
      (local.get $n)
      (loop $l (param i32) (result i32)
        (i32.const 1) (i32.add) (local.tee $n)
        (local.get $n) (i32.const 10) (i32.lt_s)
        (br_if $l)))
    (func (export "compare") (param i32) (result i32)
      (block $done
        (block $b (result i32)
          (drop (br_if $b (i32.const 1) (local.get 0)))
          (i32.const 5) (i32.const 3) (i32.lt_s))
        (br_if $done)
        (return (i32.const 100)))
      (i32.const 200))
    (func (export "eqz") (param i32) (result i32)
      (block $done
        (block $b (result i32)
          (drop (br_if $b (i32.const 1) (local.get 0)))
          (i32.const 5) (i32.eqz))
        (br_if $done)
        (return (i32.const 100)))
      (i32.const 200))))");
  Store store;
  Instance* inst = MustInstantiate(store, mod);
  auto call = [&](const char* name, int32_t arg) {
    Value v = Value::I32(arg);
    auto r = store.Call(ExportedFunc(inst, name), {&v, 1});
    // A failed call becomes -1, a value that none of the expectations below uses.
    return r ? (*r)[0].i32() : -1;
  };
  // The loop adds 1 until the value is no longer below 10, so 0 ends at 10. The add is the first
  // thing after the loop's start, and the value it works on arrives from before the loop on the
  // first pass and from the branch on later ones.
  EXPECT_EQ(call("count", 0), 10);
  // 42 is already above 10, but the test comes after the addition, so one round runs and gives 43.
  EXPECT_EQ(call("count", 42), 43);
  // With 0 the inner block computes 5 < 3, which is false, so the outer branch isn't taken and 100
  // is returned.
  EXPECT_EQ(call("compare", 0), 100);
  // With 1 the inner block is left early carrying 1, which lands between the comparison and the
  // branch that consumes it. If those two were joined, the carried 1 would be lost; kept apart,
  // the branch is taken and gives 200.
  EXPECT_EQ(call("compare", 1), 200);
  EXPECT_EQ(call("eqz", 0), 100);
  EXPECT_EQ(call("eqz", 1), 200);
}

// The translator joins a comparison with its operands (locals, immediates) and with the
// branch that tests it, and folds i32.eqz in by inverting; every joined form must agree with
// the plain instructions, whichever construct consumes the condition.
TEST(RuntimeTest, JoinedConditionsAgreeWithTheirParts) {
  // Pairs an instruction suffix, used after "i32." in the generated text, with the C++ comparison
  // that defines the right answer.
  struct Cmp {
    const char* name;
    bool (*eval)(int32_t, int32_t);
  };
  static const Cmp cmps[] = {
      {"eq", [](int32_t a, int32_t b) { return a == b; }},
      {"ne", [](int32_t a, int32_t b) { return a != b; }},
      {"lt_s", [](int32_t a, int32_t b) { return a < b; }},
      {"lt_u", [](int32_t a, int32_t b) { return uint32_t(a) < uint32_t(b); }},
      {"gt_s", [](int32_t a, int32_t b) { return a > b; }},
      {"gt_u", [](int32_t a, int32_t b) { return uint32_t(a) > uint32_t(b); }},
      {"le_s", [](int32_t a, int32_t b) { return a <= b; }},
      {"le_u", [](int32_t a, int32_t b) { return uint32_t(a) <= uint32_t(b); }},
      {"ge_s", [](int32_t a, int32_t b) { return a >= b; }},
      {"ge_u", [](int32_t a, int32_t b) { return uint32_t(a) >= uint32_t(b); }},
  };
  // These values separate signed from unsigned comparison: -1 is below 0 when signed but is the
  // largest number when unsigned, and the two extremes catch overflow in a comparison done by
  // subtraction.
  const int32_t values[] = {0, 1, -1, 5, INT32_MIN, INT32_MAX};
  // Operand forms: two locals, two computed values, a local and a constant, a computed value
  // and a constant ("K" is replaced by the constant).
  const std::pair<const char*, const char*> forms[] = {
      {"ll", "local.get 0 local.get 1"},
      {"ss", "local.get 0 i32.const 0 i32.add local.get 1 i32.const 0 i32.add"},
      {"lk", "local.get 0 i32.const K"},
      {"sk", "local.get 0 i32.const 0 i32.add i32.const K"},
  };
  // Consumers of the condition C; each leaves the condition's value (0 or 1) as the result.
  const char* consumers[] = {
      "C",
      "C i32.eqz i32.eqz",
      "C if (result i32) i32.const 1 else i32.const 0 end",
      "C i32.eqz if (result i32) i32.const 0 else i32.const 1 end",
      "block (result i32) i32.const 1 C br_if 0 drop i32.const 0 end",
      "block (result i32) i32.const 0 C i32.eqz br_if 0 drop i32.const 1 end",
      "block (result i32) i32.const 9 i32.const 1 C br_if 0 drop drop i32.const 0 end",
      "i32.const 1 C br_if 0 drop i32.const 0",
      // Back-edges: the loop runs a second time exactly when the branch is taken.
      "block $out loop $l local.get 2 br_if $out i32.const 1 local.set 2 C br_if $l end "
      "i32.const 0 local.set 2 end local.get 2",
      "block $out loop $l local.get 2 br_if $out i32.const 1 local.set 2 C i32.eqz br_if $l end "
      "i32.const 0 local.set 2 end local.get 2 i32.eqz",
      // A loop that tests at its start and branches back at its end: left at once when the
      // condition holds, after three rounds otherwise.
      "block $out loop $l C br_if $out local.get 2 i32.const 1 i32.add local.tee 2 i32.const 3 i32.eq "
      "br_if $out br $l end end local.get 2 i32.eqz",
      "block $out loop $l C i32.eqz br_if $out local.get 2 i32.const 1 i32.add local.tee 2 i32.const 3 i32.eq "
      "br_if $out br $l end end local.get 2 i32.const 3 i32.eq",
  };
  auto replace = [](std::string s, std::string_view what, std::string_view with) {
    // The search restarts at the beginning after each replacement, so the inserted text must not
    // contain the searched text or the loop wouldn't end. That holds here, as conditions are lower
    // case and constants are digits with an optional minus sign.
    for (size_t at; (at = s.find(what)) != std::string::npos;) s.replace(at, what.size(), with);
    return s;
  };
  std::string wat = "(module\n";
  struct Case {
    std::string name;
    const Cmp* cmp;
    bool has_k;
    int32_t k;
  };
  std::vector<Case> cases;
  for (const Cmp& c : cmps)
    for (const auto& [form, operands] : forms) {
      // Only the forms with a K placeholder have a constant; for the others the right-hand side is
      // the second parameter.
      bool has_k = std::string_view(operands).find('K') != std::string_view::npos;
      // Forms with a constant are generated once for each test value, since the constant is part
      // of the code. The others need one copy, and their 0 only fills the name.
      for (int32_t k : has_k ? std::vector<int32_t>(std::begin(values), std::end(values)) : std::vector<int32_t>{0})
        for (size_t u = 0; u < std::size(consumers); u++) {
          // The parts together make the export name unique: comparison, operand form, constant and
          // consumer index.
          std::string name = fmt::format("{}_{}_{}_{}", c.name, form, k, u);
          std::string cond = replace(operands, "K", std::to_string(k)) + " i32." + c.name;
          // The extra local has index 2 and starts at zero; the loop consumers use it to count
          // rounds or to remember that the back-edge was taken.
          wat += fmt::format("(func (export \"{}\") (param i32 i32) (result i32) (local i32) {})\n", name,
                             replace(consumers[u], "C", cond));
          cases.push_back({name, &c, has_k, k});
        }
    }
  wat += ")";
  auto mod = MustCompile(wat);
  Store store;
  Instance* inst = MustInstantiate(store, mod);
  // There are 10 comparisons, 14 operand variants (two forms without a constant, two with six
  // constants each) and 12 consumers, so 1,680 functions run on 36 argument pairs. Putting them
  // all in one module means compiling only once.
  for (const Case& c : cases)
    for (int32_t a : values)
      for (int32_t b : values) {
        // Functions with a built-in constant ignore their second parameter, so the expected value
        // has to use the constant too.
        int32_t rhs = c.has_k ? c.k : b;
        Value args[] = {Value::I32(a), Value::I32(b)};
        auto r = store.Call(ExportedFunc(inst, c.name), args);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        // Stops at the first mismatch, because one wrong joined form would otherwise fail for many
        // argument pairs.
        ASSERT_EQ((*r)[0].i32(), c.cmp->eval(a, rhs) ? 1 : 0) << c.name << " a=" << a << " b=" << rhs;
      }
}

// Globals tested by branches (the shape of the checks around every call in an unwinding-aware
// module), immediates joined with arithmetic, and loads and additions written to a local.
TEST(RuntimeTest, JoinedGlobalTestsArithmeticAndLocalWritesAgreeWithTheirParts) {
  // The data segment puts the bytes 78 56 34 12 at address 8, which a little-endian load reads as
  // 0x12345678. Many of the arithmetic functions add 0 first so that their operand is a computed
  // value instead of a plain local.
  auto mod = MustCompile(R"((module
    (memory 1)
    (data (i32.const 8) "\78\56\34\12")
    (global $g (mut i32) (i32.const 0))
    (func (export "set") (param i32) (global.set $g (local.get 0)))
    (func (export "if_eqz") (result i32)
      (global.get $g) (i32.eqz) (if (result i32) (then (i32.const 1)) (else (i32.const 0))))
    (func (export "if_plain") (result i32)
      (global.get $g) (if (result i32) (then (i32.const 1)) (else (i32.const 0))))
    (func (export "brif_eq2") (result i32)
      (block (result i32) (i32.const 1) (global.get $g) (i32.const 2) (i32.eq) (br_if 0) (drop) (i32.const 0)))
    (func (export "if_ne2") (result i32)
      (global.get $g) (i32.const 2) (i32.ne) (if (result i32) (then (i32.const 1)) (else (i32.const 0))))
    (func (export "if_ne2_eqz") (result i32)
      (global.get $g) (i32.const 2) (i32.ne) (i32.eqz) (if (result i32) (then (i32.const 1)) (else (i32.const 0))))
    (func (export "eq2_value") (result i32) (global.get $g) (i32.const 2) (i32.eq))
    (func (export "eqz_value") (result i32) (global.get $g) (i32.eqz))
    (func (export "plus5") (result i32) (global.get $g) (i32.const 5) (i32.add))
    (func (export "loop_down") (result i32) (local $n i32)
      ;; counts the global down to zero, testing it at the back-edge
      (loop $l
        (global.set $g (i32.sub (global.get $g) (i32.const 1)))
        (local.set $n (i32.add (local.get $n) (i32.const 1)))
        (br_if $l (global.get $g)))
      (local.get $n))
    (func (export "drain") (result i32) (local $n i32)
      ;; tests the global at the loop's start, branches back at its end
      (block $out
        (loop $l
          (br_if $out (i32.eqz (global.get $g)))
          (global.set $g (i32.sub (global.get $g) (i32.const 1)))
          (local.set $n (i32.add (local.get $n) (i32.const 1)))
          (br $l)))
      (local.get $n))
    (func (export "sub") (param i32) (result i32) (local.get 0) (i32.const 0) (i32.add) (i32.const 7) (i32.sub))
    (func (export "mul") (param i32) (result i32) (local.get 0) (i32.const 0) (i32.add) (i32.const -3) (i32.mul))
    (func (export "and") (param i32) (result i32) (local.get 0) (i32.const 0) (i32.add) (i32.const 0xF0F0) (i32.and))
    (func (export "or") (param i32) (result i32) (local.get 0) (i32.const 0) (i32.add) (i32.const 0x0F) (i32.or))
    (func (export "xor") (param i32) (result i32) (local.get 0) (i32.const 0) (i32.add) (i32.const -1) (i32.xor))
    (func (export "shl") (param i32) (result i32) (local.get 0) (i32.const 0) (i32.add) (i32.const 33) (i32.shl))
    (func (export "shr_s") (param i32) (result i32) (local.get 0) (i32.const 0) (i32.add) (i32.const 4) (i32.shr_s))
    (func (export "shr_u") (param i32) (result i32) (local.get 0) (i32.const 0) (i32.add) (i32.const 36) (i32.shr_u))
    (func (export "add_set") (param i32) (result i32) (local i32)
      (local.set 1 (i32.add (local.get 0) (i32.const -2))) (local.get 1))
    (func (export "load_set") (param i32) (result i32) (local i32)
      (local.set 1 (i32.load offset=4 (local.get 0))) (local.get 1))
    (func (export "load") (param i32) (result i32) (i32.load offset=4 (local.get 0)))))");
  Store store;
  Instance* inst = MustInstantiate(store, mod);
  auto call = [&](const char* name, std::initializer_list<int32_t> args) -> int64_t {
    std::vector<Value> vs;
    for (int32_t a : args) vs.push_back(Value::I32(a));
    auto r = store.Call(ExportedFunc(inst, name), vs);
    if (!r) {
      const Trap* trap = errors::As<Trap>(r.error());
      // Folds a trap into a number so that it can be compared in one line: MemoryOutOfBounds has
      // enum value 1 and so gives -1001. An error that isn't a trap counts as Host.
      return -1000 - static_cast<int>(trap ? trap->kind() : TrapKind::Host);
    }
    // "set" returns nothing, so a successful call without results counts as 0.
    return r->empty() ? 0 : (*r)[0].i32();
  };
  // 0 and 2 are the values the guest code tests for; 1 and -2 are non-zero values that match
  // neither.
  for (int32_t g : {0, 1, 2, -2}) {
    call("set", {g});
    EXPECT_EQ(call("if_eqz", {}), g == 0) << g;
    EXPECT_EQ(call("if_plain", {}), g != 0) << g;
    EXPECT_EQ(call("brif_eq2", {}), g == 2) << g;
    EXPECT_EQ(call("if_ne2", {}), g != 2) << g;
    EXPECT_EQ(call("if_ne2_eqz", {}), g == 2) << g;
    EXPECT_EQ(call("eq2_value", {}), g == 2) << g;
    EXPECT_EQ(call("eqz_value", {}), g == 0) << g;
    EXPECT_EQ(call("plus5", {}), g + 5) << g;
  }
  call("set", {6});
  // This loop tests at its end, so it runs six rounds to bring 6 down to zero. Starting at 0 would
  // first step down to -1 and go the long way round, which is why 0 is tried only on "drain".
  EXPECT_EQ(call("loop_down", {}), 6);
  for (int32_t g : {0, 1, 5}) {
    call("set", {g});
    // This loop tests at its start, so with 0 the body isn't entered and the count is 0.
    EXPECT_EQ(call("drain", {}), g);
  }
  for (int32_t x : {0, 1, -1, 0x12345678, INT32_MIN}) {
    // The expected values are computed unsigned, because wrapping is what i32 arithmetic does
    // while signed overflow, as in INT32_MIN - 7, is undefined in C++.
    auto u = static_cast<uint32_t>(x);
    EXPECT_EQ(call("sub", {x}), static_cast<int32_t>(u - 7)) << x;
    EXPECT_EQ(call("mul", {x}), static_cast<int32_t>(u * static_cast<uint32_t>(-3))) << x;
    EXPECT_EQ(call("and", {x}), static_cast<int32_t>(u & 0xF0F0)) << x;
    EXPECT_EQ(call("or", {x}), static_cast<int32_t>(u | 0x0F)) << x;
    EXPECT_EQ(call("xor", {x}), static_cast<int32_t>(~u)) << x;
    // The guest shifts by 33, and shift counts are taken modulo 32, so the effect is a shift by 1.
    EXPECT_EQ(call("shl", {x}), static_cast<int32_t>(u << 1)) << x;
    // The signed shift copies the sign bit, so -1 stays -1 here while the unsigned shift in the
    // next line gives 0x0FFFFFFF.
    EXPECT_EQ(call("shr_s", {x}), x >> 4) << x;
    // The guest's count of 36 is likewise reduced modulo 32, to 4.
    EXPECT_EQ(call("shr_u", {x}), static_cast<int32_t>(u >> 4)) << x;
    EXPECT_EQ(call("add_set", {x}), static_cast<int32_t>(u - 2)) << x;
  }
  // Address 4 plus the static offset of 4 reaches the data at 8.
  EXPECT_EQ(call("load_set", {4}), 0x12345678);
  EXPECT_EQ(call("load", {4}), 0x12345678);
  // The joined load still checks bounds, with the offset added without wrapping.
  for (const char* name : {"load_set", "load"}) {
    // 65528 + 4 is 65532, so the load reads the last four bytes of the page, which are zero.
    EXPECT_EQ(call(name, {65536 - 8}), 0) << name;
    // One byte further the load would end at 65537, past the page.
    EXPECT_EQ(call(name, {65536 - 7}), -1000 - static_cast<int>(TrapKind::MemoryOutOfBounds)) << name;
    // As an address -4 is 4294967292, and adding the offset 4 gives 2^32. If the sum wrapped at 32
    // bits, it would read address 0 and return 0 instead of trapping.
    EXPECT_EQ(call(name, {-4}), -1000 - static_cast<int>(TrapKind::MemoryOutOfBounds)) << name;
  }
}

// Operations read locals, constants and globals where they are instead of copying them to
// the operand stack first, and write results straight to the local that takes them. Each case
// makes such a read wait past a write of what it reads, or a result's write skip past
// something that needs it, in the shapes the translator must get right.
// Runs each case's exported function of `wat` (one i32 in, one out) on every x and compares
// the result with the case's own computation.
template <typename Case, size_t N>
void ExpectEachCase(const std::string& wat, const Case (&cases)[N], std::initializer_list<int32_t> xs) {
  auto mod = MustCompile(wat);
  Store store;
  // One instance serves all cases and inputs, so memory and globals carry over from call to call;
  // a case must set up whatever state it depends on.
  Instance* inst = MustInstantiate(store, mod);
  for (const Case& c : cases)
    for (int32_t x : xs) {
      Value v = Value::I32(x);
      auto r = store.Call(ExportedFunc(inst, c.name), {&v, 1});
      // On failure this returns from the helper only, which skips the remaining cases.
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ((*r)[0].i32(), c.want(x)) << c.name << " x=" << x;
    }
}

// For example, set_after_get pushes local 0, then overwrites it with 5 and adds the two. With x =
// 7 the result must be 12; a read delayed past the write would give 10.
TEST(RuntimeTest, OperandsReadInPlaceSeeTheValueOfTheirRead) {
  struct Case {
    const char* name;
    const char* body;  // (param i32) (result i32) (local i32 i32); $g is set to the param first
    // A plain function pointer, so the lambdas in the table can't capture anything.
    int32_t (*want)(int32_t);
  };
  static const Case cases[] = {
      {"set_after_get", "local.get 0 i32.const 5 local.set 0 local.get 0 i32.add",
       [](int32_t x) { return x + 5; }},
      {"tee_after_get", "local.get 0 i32.const 7 local.tee 0 i32.sub", [](int32_t x) { return x - 7; }},
      {"result_to_a_local_read_below", "local.get 0 local.get 0 i32.const 3 i32.mul local.set 0 local.get 0 i32.sub",
       [](int32_t x) { return x - 3 * x; }},
      {"result_to_its_own_operand", "local.get 0 i32.const 3 i32.mul i32.const 1 i32.add local.set 0 local.get 0",
       [](int32_t x) { return 3 * x + 1; }},
      {"tee_then_set", "local.get 0 i32.const 2 i32.add local.tee 1 local.set 2 local.get 1 local.get 2 i32.mul",
       [](int32_t x) { return (x + 2) * (x + 2); }},
      {"write_in_a_block", "local.get 0 block i32.const 9 local.set 0 end local.get 0 i32.add",
       [](int32_t x) { return x + 9; }},
      {"write_on_one_path", "local.get 0 block local.get 0 br_if 0 i32.const 9 local.set 0 end local.get 0 i32.sub",
       [](int32_t x) { return x ? 0 : -9; }},
      {"write_in_a_loop",
       "local.get 0 loop local.get 0 i32.const 1 i32.add local.tee 0 i32.const 3 i32.lt_s br_if 0 end local.get 0 i32.sub",
       [](int32_t x) { return x - (x < 3 ? 3 : x + 1); }},
      {"write_after_a_call", "local.get 0 local.get 0 call $id local.set 0 local.get 0 i32.add",
       [](int32_t x) { return 2 * x; }},
      {"if_with_a_read_below", "local.get 0 local.get 0 if (param i32) (result i32) i32.const 1 i32.add else "
       "i32.const 9 local.set 0 end local.get 0 i32.add",
       [](int32_t x) { return x ? 2 * x + 1 : 9; }},
      {"result_not_across_a_join",
       "block (result i32) local.get 0 local.get 0 br_if 0 i32.const 1 i32.add end local.set 1 local.get 1",
       [](int32_t x) { return x ? x : 1; }},
      {"global_read_then_set", "global.get $g i32.const 4 global.set $g global.get $g i32.sub",
       [](int32_t x) { return x - 4; }},
      {"global_read_then_call", "global.get $g call $bump global.get $g i32.sub", [](int32_t) { return -10; }},
      {"global_test_then_call", "global.get $g i32.eqz call $bump global.get $g i32.eqz i32.add",
       [](int32_t x) { return (x == 0) + (x + 10 == 0); }},
      {"global_compare_then_set", "global.get $g i32.const 1 i32.eq i32.const 1 global.set $g",
       [](int32_t x) { return static_cast<int32_t>(x == 1); }},
      {"eqz_twice", "local.get 0 i32.eqz i32.eqz", [](int32_t x) { return static_cast<int32_t>(x != 0); }},
      {"eqz_thrice_to_a_local", "local.get 0 i32.eqz i32.eqz i32.eqz local.set 1 local.get 1",
       [](int32_t x) { return static_cast<int32_t>(x == 0); }},
      {"eqz_reinterpreted", "local.get 0 i32.eqz f32.reinterpret_i32 i32.reinterpret_f32",
       [](int32_t x) { return static_cast<int32_t>(x == 0); }},
      {"constant_first_compare", "i32.const 3 local.get 0 i32.lt_s", [](int32_t x) { return static_cast<int32_t>(3 < x); }},
      {"constant_first_sub", "i32.const 3 local.get 0 i32.sub", [](int32_t x) { return 3 - x; }},
      {"constant_first_shl", "i32.const 3 local.get 0 i32.shl", [](int32_t x) { return static_cast<int32_t>(3u << (x & 31)); }},
      {"constants_only", "i32.const 6 i32.const 7 i32.mul local.get 0 i32.add", [](int32_t x) { return 42 + x; }},
      {"select", "local.get 0 i32.const 5 local.get 0 select", [](int32_t x) { return x ? x : 5; }},
      {"br_table", "block (result i32) block (result i32) local.get 0 local.get 0 br_table 0 1 1 end "
       "i32.const 100 i32.add end",
       [](int32_t x) { return x ? x : 100; }},
      {"return_a_pending_test", "local.get 0 i32.eqz return", [](int32_t x) { return static_cast<int32_t>(x == 0); }},
      // The value just computed, taken from where the operation before left it.
      {"acc_not_across_a_join",
       "block (result i32) local.get 0 local.get 0 br_if 0 i32.const 5 i32.add end i32.const 1 i32.add",
       [](int32_t x) { return x ? x + 1 : 6; }},
      {"acc_through_a_local", "local.get 0 i32.const 3 i32.add local.tee 1 i32.const 5 i32.lt_s local.get 1 i32.add",
       [](int32_t x) { return (x + 3 < 5) + x + 3; }},
      {"acc_as_second_operand", "i32.const 10 local.get 0 i32.const 1 i32.add i32.sub",
       [](int32_t x) { return 9 - x; }},
      {"acc_as_second_compared", "local.get 0 local.get 0 i32.const 1 i32.add i32.lt_s",
       [](int32_t) { return 1; }},
      {"acc_as_shift_count", "i32.const 1 local.get 0 i32.const 1 i32.add i32.shl",
       [](int32_t x) { return static_cast<int32_t>(1u << ((x + 1) & 31)); }},
      {"acc_stored_and_loaded",
       "i32.const 16 local.get 0 i32.const 1 i32.add i32.store i32.const 12 i32.const 4 i32.add i32.load",
       [](int32_t x) { return x + 1; }},
      {"acc_tested", "local.get 0 i32.const 1 i32.and if (result i32) i32.const 10 else i32.const 20 end",
       [](int32_t x) { return x & 1 ? 10 : 20; }},
      {"acc_compared_and_inverted", "local.get 0 i32.const 2 i32.add i32.const 3 i32.lt_s i32.eqz",
       [](int32_t x) { return static_cast<int32_t>(!(x + 2 < 3)); }},
      {"acc_compared_for_a_jump",
       "local.get 0 i32.const 2 i32.add i32.const 3 i32.lt_s if (result i32) i32.const 1 else i32.const 0 end",
       [](int32_t x) { return static_cast<int32_t>(x + 2 < 3); }},
      {"acc_compared_with_a_slot_for_a_jump",
       "local.get 0 i32.const -2 i32.mul local.get 0 i32.gt_s if (result i32) i32.const 1 else i32.const 0 end",
       [](int32_t x) { return static_cast<int32_t>(-2 * x > x); }},
      {"acc_after_a_call", "local.get 0 i32.const 3 i32.add local.set 1 call $bump local.get 1 i32.const 2 i32.mul",
       [](int32_t x) { return 2 * (x + 3); }},
      // A loop's test repeated at its end reads the step just computed from the accumulator.
      {"loop_test_on_the_step",
       "block loop local.get 1 local.get 0 i32.ge_s br_if 1 local.get 1 i32.const 1 i32.add local.set 1 br 0 end end "
       "local.get 1",
       [](int32_t x) { return x > 0 ? x : 0; }},
      {"loop_test_on_the_step_mirrored",
       "block loop local.get 0 local.get 1 i32.le_s br_if 1 local.get 1 i32.const 1 i32.add local.set 1 br 0 end end "
       "local.get 1",
       [](int32_t x) { return x > 0 ? x : 0; }},
      {"loop_test_on_the_step_with_a_constant",
       "local.get 0 local.set 1 block loop local.get 1 i32.const 5 i32.ge_s br_if 1 "
       "local.get 1 i32.const 2 i32.add local.set 1 br 0 end end local.get 1",
       [](int32_t x) {
         while (x < 5) x += 2;
         // From -3 the steps are -1, 1, 3 and 5, giving 5, while 7 fails the test at once and
         // comes back unchanged.
         return x;
       }},
      {"loop_test_on_the_step_against_zero",
       "local.get 0 i32.const 7 i32.and local.set 1 block loop local.get 1 i32.eqz br_if 1 "
       "local.get 2 i32.const 3 i32.add local.set 2 local.get 1 i32.const 1 i32.sub local.set 1 br 0 end end "
       "local.get 2",
       [](int32_t x) { return 3 * (x & 7); }},
      // The step and the closing test as one operation.
      {"loop_step_wrapping_to_a_constant",
       "local.get 0 i32.const 7 i32.and i32.const 8 i32.sub local.set 1 block loop local.get 1 i32.const 2 i32.eq "
       "br_if 1 local.get 2 i32.const 1 i32.add local.set 2 local.get 1 i32.const 1 i32.add local.set 1 br 0 end end "
       "local.get 2",
       [](int32_t x) { return 10 - (x & 7); }},
      {"loop_step_down_to_a_slot",
       "local.get 0 i32.const 15 i32.and local.set 1 block loop local.get 1 local.get 2 i32.le_s br_if 1 "
       "local.get 1 i32.const 3 i32.sub local.set 1 br 0 end end local.get 1",
       [](int32_t x) {
         // The mask makes the start non-negative: -3 & 15 is 13, which steps through 10, 7, 4 and
         // 1 to end at -2.
         int32_t i = x & 15;
         while (i > 0) i -= 3;
         return i;
       }},
      {"loop_step_unsigned_mirrored",
       "local.get 0 i32.const 7 i32.and local.set 2 block loop local.get 2 local.get 1 i32.le_u br_if 1 "
       "local.get 1 i32.const 1 i32.add local.set 1 br 0 end end local.get 1",
       [](int32_t x) { return x & 7; }},
      {"loop_test_not_on_another_value",
       "block loop local.get 1 local.get 0 i32.ge_s br_if 1 local.get 1 i32.const 1 i32.add local.set 1 "
       "local.get 2 i32.const 1 i32.add local.set 2 br 0 end end local.get 1 local.get 2 i32.add",
       [](int32_t x) { return x > 0 ? 2 * x : 0; }},
  };
  // $bump changes the global behind the caller's back by adding 10, which is what the cases that
  // read the global around a call rely on.
  std::string wat = R"((module
    (memory 1)
    (global $g (mut i32) (i32.const 0))
    (func $id (param i32) (result i32) (local.get 0))
    (func $bump (global.set $g (i32.add (global.get $g) (i32.const 10))))
)";
  // Each function first copies its parameter into $g, so the global cases start from a known value
  // whatever the previous call left there. Locals 1 and 2 start at zero.
  for (const Case& c : cases)
    wat += fmt::format("(func (export \"{}\") (param i32) (result i32) (local i32 i32) local.get 0 global.set $g {})\n",
                       c.name, c.body);
  wat += ")";
  // The inputs cover zero, one, a negative number and a larger positive one; these are small
  // enough that the signed C++ expectations don't overflow.
  ExpectEachCase(wat, cases, {0, 1, -3, 7});
}

// Loops keep their counter, and one local they carry from one iteration to the next, in
// registers besides the slots; every read must see the value the slot has at that point.
TEST(RuntimeTest, LoopRegistersFollowTheirLocals) {
  struct Case {
    const char* name;
    // (param i32) (result i32) (local i32 i32 i32): $n (local 3) is the param's low three
    // bits; memory byte k holds Byte(k).
    const char* body;
    int32_t (*want)(int32_t);
  };
  // Mirrors the memory contents byte by byte: Byte(0) is 3, Byte(1) is 10 and Byte(40) is 283 cut
  // down to 27. It is static so that the captureless lambdas below can name it.
  static constexpr auto Byte = [](uint32_t k) { return static_cast<int32_t>((k * 7 + 3) & 0xFF); };
  // A counted loop over local 1 from 0 to $n, with `step` in the middle.
  auto counted = [](std::string_view step) {
    // The test at the top leaves through the outer block once local 1 reaches local 3; otherwise
    // the step runs, local 1 goes up by one and the loop repeats. The result is whatever the step
    // left in local 2.
    return fmt::format("block loop local.get 1 local.get 3 i32.ge_s br_if 1 {} "
                       "local.get 1 i32.const 1 i32.add local.set 1 br 0 end end local.get 2",
                       step);
  };
  // The table below holds c_str() pointers into these strings, so they are static and must not be
  // modified. Entries are matched by index, so a new body in the middle shifts every case after
  // it.
  static const std::string bodies[] = {
      // The counter read through the register before a call and from its slot after it: the
      // callee runs loops and tests of its own.
      counted("local.get 2 local.get 1 i32.load8_u i32.add local.set 2 call $spin "
              "local.get 2 local.get 1 i32.load8_u i32.add local.set 2"),
      // A test of another local inside the body: the register then holds that one.
      counted("local.get 2 local.get 3 i32.lt_s if local.get 2 i32.const 15 i32.and i32.load8_u "
              "local.get 1 i32.load8_u i32.add local.get 2 i32.add local.set 2 end "
              "local.get 1 i32.load8_u local.get 2 i32.xor local.set 2"),
      // The counter written in the middle of the body, then read again.
      "block loop local.get 1 local.get 3 i32.ge_s br_if 1 local.get 1 i32.load8_u local.get 2 i32.add local.set 2 "
      "local.get 1 i32.const 1 i32.shl i32.const 1 i32.or local.set 1 local.get 1 i32.const 3 i32.add "
      "local.get 2 i32.add local.set 2 br 0 end end local.get 2",
      // The carried local written every way there is: with the accumulator, from an
      // immediate, a slot, itself, a constant, another local and a load.
      counted("local.get 2 local.get 1 i32.load8_u i32.xor i32.const 31 i32.mul local.set 2 "
              "local.get 1 i32.const 3 i32.and i32.eqz if i32.const 5 local.set 2 end "
              "local.get 1 i32.const 3 i32.and i32.const 1 i32.eq if local.get 0 local.set 2 end "
              "local.get 2 local.get 0 i32.add local.set 2 local.get 2 i32.const 1 i32.shl local.set 2 "
              "local.get 1 i32.load8_u local.get 2 i32.add local.set 2 "
              "local.get 2 i32.const 15 i32.and i32.load8_u local.get 2 i32.sub local.set 2 "
              "local.get 1 i32.const 2 i32.eq if local.get 1 i32.const 40 i32.add i32.load8_u local.set 2 end"),
      // A read of the old value pending while the local is written.
      counted("local.get 2 local.get 2 i32.const 3 i32.add local.tee 2 i32.mul local.get 2 i32.add local.set 2"),
      // Left from the middle: the code after the loop reads the slot.
      "block loop local.get 1 local.get 3 i32.ge_s br_if 1 local.get 2 i32.const 9 i32.add local.set 2 "
      "local.get 2 i32.const 20 i32.gt_s br_if 1 local.get 1 i32.const 1 i32.add local.set 1 br 0 end end "
      "local.get 2 local.get 1 i32.const 100 i32.mul i32.add",
      // The carried local read right after a copy into it, and a load through the counter
      // register into it.
      counted("local.get 2 i32.const 3 i32.mul local.set 2 i32.const 7 local.set 2 local.get 2 i32.const 2 i32.shl "
              "local.get 1 i32.load8_u local.set 2 local.get 2 i32.add local.set 2"),
      // Values taken from the accumulator only, their slots never written.
      "local.get 0 i32.const 15 i32.and i32.load8_u local.get 0 i32.xor i32.const 3 i32.mul "
      "local.get 0 i32.const 7 i32.and i32.load8_u i32.add i32.const 1 i32.shl",
      "local.get 0 i32.const 15 i32.and i32.load8_u i32.const 100 i32.gt_u if (result i32) i32.const 1 else "
      "local.get 0 i32.const 15 i32.and i32.load8_u end",
      "i32.const 100 local.get 0 i32.const 15 i32.and i32.load8_u i32.const 5 i32.add i32.store8 "
      "i32.const 100 i32.load8_u",
  };
  static const Case cases[] = {
      {"counter_around_a_call", bodies[0].c_str(),
       [](int32_t x) {
         int32_t h = 0;
         // The byte is added once before the call and once after it, hence the factor 2: x = 1
         // gives 6.
         for (int32_t i = 0; i < (x & 7); i++) h += 2 * Byte(i);
         return h;
       }},
      {"counter_with_another_test", bodies[1].c_str(),
       [](int32_t x) {
         int32_t h = 0;
         for (int32_t i = 0; i < (x & 7); i++) {
           // The second statement needs the h updated here. With x = 1, h becomes 3 + 3 + 0 = 6,
           // and then 3 ^ 6 = 5.
           if (h < (x & 7)) h = Byte(h & 15) + Byte(i) + h;
           h = Byte(i) ^ h;
         }
         return h;
       }},
      {"counter_written_in_the_body", bodies[2].c_str(),
       [](int32_t x) {
         int32_t h = 0;
         // The header has no increment because the body moves the counter itself, through 0, 1, 3
         // and 7.
         for (int32_t i = 0; i < (x & 7);) {
           h += Byte(i);
           i = (i << 1) | 1;
           // Uses the new counter value: x = 1 gives 3 from the byte, then i = 1 adds 4, for a
           // result of 7.
           h += i + 3;
         }
         return h;
       }},
      {"carried_local_written_every_way", bodies[3].c_str(),
       [](int32_t x) {
         // Unsigned, as multiplying by 31 and doubling soon exceed 32 bits and have to wrap as
         // they do in the guest.
         uint32_t h = 0, ux = static_cast<uint32_t>(x);
         // The order of the writes is the order in the guest body. With x = 1: (0 ^ 3) * 31 = 93,
         // replaced by 5, then (5 + 1) * 2 = 12, plus 3 is 15, and finally Byte(15) - 15 = 108 -
         // 15 = 93.
         for (int32_t i = 0; i < (x & 7); i++) {
           h = (h ^ static_cast<uint32_t>(Byte(i))) * 31u;
           if ((i & 3) == 0) h = 5;
           if ((i & 3) == 1) h = ux;
           h = (h + ux) << 1;
           h = static_cast<uint32_t>(Byte(i)) + h;
           // h is both the source of the load address and the value subtracted, so the old value
           // has to survive until the subtraction.
           h = static_cast<uint32_t>(Byte(h & 15)) - h;
           // Reached only when the loop runs at least three rounds; it loads from address 42,
           // which holds 41.
           if (i == 2) h = static_cast<uint32_t>(Byte(i + 40));
         }
         return static_cast<int32_t>(h);
       }},
      {"carried_local_with_a_pending_read", bodies[4].c_str(),
       [](int32_t x) {
         uint32_t h = 0;
         // The first factor is the value before the write and the other two are the value after
         // it. With x = 3, h goes 0, 3, 24, 675; a pending read that picked up the new value would
         // give 12 after the first round.
         for (int32_t i = 0; i < (x & 7); i++) h = h * (h + 3) + (h + 3);
         return static_cast<int32_t>(h);
       }},
      {"carried_local_left_early", bodies[5].c_str(),
       [](int32_t x) {
         int32_t h = 0, i = 0;
         for (; i < (x & 7); i++) {
           h += 9;
           // Leaves before the counter goes up, as the guest does. With x = 6, h reaches 27 in the
           // third round while i is 2, so the result is 227.
           if (h > 20) break;
         }
         return h + 100 * i;
       }},
      {"carried_local_copied_and_loaded", bodies[6].c_str(),
       [](int32_t x) { return (x & 7) ? 28 + Byte((x & 7) - 1) : 0; }},
      {"loaded_values_through_the_accumulator", bodies[7].c_str(),
       [](int32_t x) {
         uint32_t ux = static_cast<uint32_t>(x);
         // With x = 0 this is (3 * 3 + 3) * 2 = 24; the unsigned arithmetic keeps x = -1 well
         // defined.
         return static_cast<int32_t>(((static_cast<uint32_t>(Byte(ux & 15)) ^ ux) * 3 + Byte(ux & 7)) << 1);
       }},
      {"loaded_value_compared", bodies[8].c_str(),
       [](int32_t x) { return Byte(x & 15) > 100 ? 1 : Byte(x & 15); }},
      {"loaded_value_stored", bodies[9].c_str(), [](int32_t x) { return (Byte(x & 15) + 5) & 0xFF; }},
  };
  std::string data;
  // Writes 64 bytes as text-format escapes such as \03. The bodies read the table no higher than
  // address 42, and the one that stores does so at 100, outside it, so the table stays intact
  // between calls.
  for (uint32_t k = 0; k < 64; k++) data += fmt::format("\\{:02x}", Byte(k));
  std::string wat = fmt::format(R"((module
    (memory 1)
    (data (i32.const 0) "{}")
    (func $spin (local i32)
      (block (loop (br_if 1 (i32.ge_u (local.get 0) (i32.const 5)))
        (local.set 0 (i32.add (local.get 0) (i32.const 1))) (br 0))))
)",
                                data);
  // The shared prologue sets local 3 to x & 7, the round count that the counted bodies compare
  // against.
  for (const Case& c : cases)
    wat += fmt::format(
        "(func (export \"{}\") (param i32) (result i32) (local i32 i32 i32) "
        "local.get 0 i32.const 7 i32.and local.set 3 {})\n",
        c.name, c.body);
  wat += ")";
  // The inputs give 0, 1, 3, 6 and 7 rounds; -1 also gives 7, but with a negative parameter for
  // the bodies that use x itself.
  ExpectEachCase(wat, cases, {0, 1, 3, 6, 7, -1});
}

TEST(RuntimeTest, HostErrorsTravelOutUnchanged) {
  auto mod = MustCompile(R"((module
    (import "env" "fail" (func $fail))
    (func (export "run") (call $fail))))");
  // Static, so the captureless host function can return this same error and the check below can
  // look for it.
  static const Error kStop = errors::New("stop here");
  Store store;
  Imports imports;
  imports.Func(store, "env", "fail", {}, [](Caller&, uint64_t*) { return kStop; });
  Instance* inst = MustInstantiate(store, mod, imports);
  auto r = store.Call(ExportedFunc(inst, "run"), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), kStop));
}

// A host function that throws (out of memory, say) traps the call; the store stays usable.
TEST(RuntimeTest, HostExceptionsBecomeTrapsAndLeaveTheStoreUsable) {
  auto mod = MustCompile(R"((module
    (import "env" "host" (func $host (param i32) (result i32)))
    (export "host" (func $host))
    (func $deep (param i32) (result i32)
      (if (result i32) (local.get 0)
        (then (i32.add (i32.const 1) (call $deep (i32.sub (local.get 0) (i32.const 1)))))
        (else (call $host (i32.const 0)))))
    (func (export "run") (param i32) (result i32) (call $deep (local.get 0)))))");
  Store store;
  Imports imports;
  // Captured by reference, so the host function's behaviour can be switched between calls without
  // linking a new instance.
  int mode = 0;
  imports.Func(store, "env", "host", {{ValType::I32}, {ValType::I32}}, [&mode](Caller&, uint64_t* s) {
    if (mode == 1) throw std::bad_alloc();
    if (mode == 2) throw std::runtime_error("disk on fire");
    s[0] = 7;
    return Error();
  });
  Instance* inst = MustInstantiate(store, mod, imports);
  const Value fifty = Value::I32(50), zero = Value::I32(0);
  struct Case {
    int mode;
    const char* detail;
  };
  for (const Case& c : {Case{1, "out of memory"}, Case{2, "disk on fire"}}) {
    mode = c.mode;
    // The guest recurses 50 levels before it calls the host, so the exception arrives with many
    // guest frames active, all of which have to be dropped.
    auto r = store.Call(ExportedFunc(inst, "run"), {&fifty, 1});
    ASSERT_FALSE(r);
    const auto* trap = errors::As<Trap>(r.error());
    ASSERT_NE(trap, nullptr) << r.error().message();
    // A C++ exception turns into a trap of kind Host, whereas an error the host function returns
    // travels out as it is.
    EXPECT_EQ(trap->kind(), TrapKind::Host);
    EXPECT_NE(r.error().message().find(c.detail), std::string::npos) << r.error().message();
    // A host function called directly goes through the same boundary.
    EXPECT_FALSE(store.Call(ExportedFunc(inst, "host"), {&zero, 1}));
  }
  mode = 0;
  auto ok = store.Call(ExportedFunc(inst, "run"), {&fifty, 1});
  ASSERT_TRUE(ok) << ok.error().message();
  // The same 50 levels on the same store now add 50 to the host's 7; leftovers from the failed
  // runs would show up here.
  EXPECT_EQ((*ok)[0].i32(), 57);
}

// An image carries memory, tables, globals and dropped segments to a new store; the start
// function does not run again and the two instances go on separately.
TEST(RuntimeTest, InstanceImagesRestoreStateInAnotherStore) {
  auto mod = MustCompile(R"((module
    (import "env" "starts" (func $starts))
    (memory 1 100)
    (table $t 2 funcref)
    (global $g (mut i32) (i32.const 0))
    (global $r (mut funcref) (ref.null func))
    (data $d "xyz")
    (elem $e func $seven)
    (func $seven (result i32) (i32.const 7))
    (func $nine (result i32) (i32.const 9))
    (func $start (call $starts))
    (start $start)
    (func (export "setup")
      (drop (memory.grow (i32.const 2)))
      (i32.store (i32.const 150000) (i32.const 1234))
      (memory.init $d (i32.const 16) (i32.const 0) (i32.const 3))
      (data.drop $d)
      (table.set $t (i32.const 1) (ref.func $nine))
      (drop (table.grow $t (ref.func $seven) (i32.const 1)))
      (global.set $g (i32.const 42))
      (global.set $r (ref.func $nine)))
    (func (export "state") (result i32)
      (i32.add (i32.add (i32.load (i32.const 150000)) (i32.load8_u (i32.const 18)))
        (i32.add (global.get $g) (i32.mul (memory.size) (i32.const 1000000)))))
    (func (export "table") (param i32) (result i32) (call_indirect (result i32) (local.get 0)))
    (func (export "tablesize") (result i32) (table.size $t))
    (func (export "init_again") (memory.init $d (i32.const 0) (i32.const 0) (i32.const 1)))
    (func (export "bump") (global.set $g (i32.add (global.get $g) (i32.const 1))))
    (elem declare func $nine $seven)))");
  auto call = [](Store& st, Instance* inst, const char* name, std::vector<Value> args = {}) {
    auto r = st.Call(ExportedFunc(inst, name), args);
    if (!r) return std::string("error: ") + r.error().message();
    return r->empty() ? std::string("ok") : std::to_string((*r)[0].i32());
  };
  // Counts start function runs over all the stores, as each link below captures this one variable.
  int starts = 0;
  // A host function is defined in a particular store, so each store needs its own set of imports.
  auto link = [&starts](Store& st) {
    Imports imports;
    imports.Func(st, "env", "starts", {}, [&starts](Caller&, uint64_t*) {
      starts++;
      return Error();
    });
    return imports;
  };
  Store first;
  Instance* a = MustInstantiate(first, mod, link(first));
  ASSERT_EQ(call(first, a, "setup"), "ok");
  // Captured between setup and bump, so the image holds 42 in the global while the first instance
  // goes on to 43.
  auto image = CaptureInstance(a);
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_EQ(call(first, a, "bump"), "ok");

  Store second;
  auto b = second.InstantiateFrom(mod, link(second), **image);
  ASSERT_TRUE(b) << b.error().message();
  // The one run came from the first instance; restoring must not add a second.
  EXPECT_EQ(starts, 1);
  // The memory size of 3 pages counts as 3,000,000, then come 1234 from address 150000 (in the
  // third page, which exists only after the growth), the 'z' copied to address 18 and the global's
  // 42.
  EXPECT_EQ(call(second, *b, "state"), std::to_string(3000000 + 1234 + 'z' + 42));
  // The original differs by the single bump made after the capture, which shows that the two don't
  // share a global.
  EXPECT_EQ(call(first, a, "state"), std::to_string(3000000 + 1234 + 'z' + 43));
  EXPECT_EQ(call(second, *b, "table", {Value::I32(1)}), "9");
  // Entry 2 was added by table.grow, so the restored table has to take its grown size as well as
  // its entries.
  EXPECT_EQ(call(second, *b, "table", {Value::I32(2)}), "7");
  EXPECT_EQ(call(second, *b, "tablesize"), "3");
  // Entry 0 was not set, so null has to come back as null.
  EXPECT_NE(call(second, *b, "table", {Value::I32(0)}).find("uninitialized element"), std::string::npos);
  // The segment was dropped before the capture. A dropped segment has length zero, so copying even
  // one byte from it traps in the new instance as well.
  EXPECT_NE(call(second, *b, "init_again").find("out of bounds memory access"), std::string::npos);

  // Taken without copying, an image lists the same runs and points at the live memory; it is
  // not restorable as it stands.
  std::vector<const uint8_t*> live;
  auto runsOnly = CaptureInstance(a, &live);
  ASSERT_TRUE(runsOnly) << runsOnly.error().message();
  ASSERT_EQ(live.size(), 1u);
  ASSERT_NE(live[0], nullptr);
  // The first run starts at page 0, so index 16 in the packed bytes is also address 16 in memory.
  EXPECT_EQ(live[0][16], (*CaptureInstance(a))->memories[0].bytes[16]);
  EXPECT_EQ((*runsOnly)->memories[0].runs, (*CaptureInstance(a))->memories[0].runs);
  EXPECT_TRUE((*runsOnly)->memories[0].bytes.empty());
  Store fourth;
  // The image lists runs but has neither bytes nor a file to fill them from, so it has to be
  // refused.
  EXPECT_FALSE(fourth.InstantiateFrom(mod, link(fourth), **runsOnly));

  // An image only fits the module it came from.
  auto other = MustCompile(R"((module (memory 1) (func (export "f"))))");
  Store third;
  auto refused = third.InstantiateFrom(other, {}, **image);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("another module"), std::string::npos);
}

// A translation kept from an earlier compile serves a new compile of the same bytes, with
// the type ids in indirect calls renumbered for this process; one that does not fit the
// module is ignored and the module is compiled afresh.
TEST(RuntimeTest, KeptTranslationsServeTheSameModuleOnly) {
  const char* text = R"((module
    (type $un (func (param i32) (result i32)))
    (type $bin (func (param i32 i32) (result i32)))
    (table 2 funcref)
    (elem (i32.const 0) $twice $add)
    (func $twice (type $un) (i32.mul (local.get 0) (i32.const 2)))
    (func $add (type $bin) (i32.add (local.get 0) (local.get 1)))
    (func (export "run") (param i32) (result i32)
      (call_indirect (type $bin) (local.get 0)
        (call_indirect (type $un) (local.get 0) (i32.const 0))
        (i32.const 1)))
    (func (export "wrong") (param i32) (result i32)
      (call_indirect (type $un) (local.get 0) (i32.const 1)))))";
  std::vector<uint8_t> bytes = Wat(text);
  auto first = Compile(bytes);
  ASSERT_TRUE(first) << first.error().message();
  Translation kept = ExportTranslation(**first);
  // One site for each call_indirect in the text: two in "run" and one in "wrong".
  ASSERT_EQ(kept.type_id_sites.size(), 3u);
  // Sums up a module's behaviour as a pair. For 21, "run" doubles it to 42 and adds 21, giving 63;
  // "wrong" calls the two-parameter $add through the one-parameter type and has to trap, which
  // proves that type ids are really compared.
  auto run = [](const std::shared_ptr<const CompiledModule>& mod) {
    Store store;
    Instance* inst = MustInstantiate(store, mod);
    Value v = Value::I32(21);
    auto ok = store.Call(ExportedFunc(inst, "run"), {&v, 1});
    auto wrong = store.Call(ExportedFunc(inst, "wrong"), {&v, 1});
    const Trap* trap = wrong ? nullptr : errors::As<Trap>(wrong.error());
    return std::pair<int32_t, bool>(ok ? (*ok)[0].i32() : -1, trap && trap->kind() == TrapKind::IndirectType);
  };

  struct Case {
    const char* name;
    std::function<void(Translation&)> change;
    bool used;
  };
  // The functions are indexed in module order: 0 is $twice, 1 is $add, 2 is "run" and 3 is
  // "wrong". Each refused case damages one thing, so each check is tried by itself.
  const Case cases[] = {
      {"as kept", [](Translation&) {}, true},
      // Made in a process that numbered the types differently.
      {"other type ids",
       [](Translation& t) {
         // The sites in the code and the table of ids move by the same 1000, so the translation
         // stays consistent in itself and the ids can still be mapped to this process's own.
         for (uint32_t site : t.type_id_sites) t.code[site] += 1000;
         for (uint32_t& id : t.type_ids) id += 1000;
       },
       true},
      {"a site holding an unknown id", [](Translation& t) { t.code[t.type_id_sites[0]] = 99999; }, false},
      {"another module's size", [](Translation& t) { t.module_size++; }, false},
      {"a function missing", [](Translation& t) { t.funcs.pop_back(); }, false},
      {"code offset past the end", [](Translation& t) { t.funcs[0].code_offset = static_cast<uint32_t>(t.code.size()); }, false},
      {"another function shape", [](Translation& t) { t.funcs[1].num_params = 1; }, false},
      {"too little stack", [](Translation& t) { t.funcs[2].max_height = 0; }, false},
  };
  for (const Case& c : cases) {
    // Works on a copy, so that one case's damage doesn't reach the next.
    Translation t = kept;
    c.change(t);
    // Starts as the opposite of what is expected, so the check fails if the call doesn't write it.
    bool used = !c.used;
    auto mod = CompileTranslated(bytes, std::move(t), &used);
    ASSERT_TRUE(mod) << c.name << ": " << mod.error().message();
    EXPECT_EQ(used, c.used) << c.name;
    // The outcome must be the same whether the translation was used or the module was compiled
    // afresh.
    EXPECT_EQ(run(*mod), std::make_pair(63, true)) << c.name;
  }
  // A bad module is still refused with a translation in hand.
  std::vector<uint8_t> bad = bytes;
  // Cutting off the last byte makes the binary end too early. The module is still decoded when a
  // translation is supplied, so this has to surface as an error.
  bad.resize(bad.size() - 1);
  EXPECT_FALSE(CompileTranslated(bad, kept));
}

TEST(RuntimeTest, RefusedModulesSayWhatAndWhere) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
  };
  std::vector<uint8_t> valid = Wat("(module (func (result i32) (i32.const 1)))");
  // Drops the last three bytes, so the input ends before the module does.
  std::vector<uint8_t> truncated(valid.begin(), valid.end() - 3);
  Case cases[] = {
      {{'\0', 'a', 's', 'x', 1, 0, 0, 0}, "magic header not detected"},
      {{'\0', 'a', 's', 'm', 2, 0, 0, 0}, "unknown binary version"},
      {truncated, "malformed module at byte"},
      {Wat("(module (func (result i32) (i64.const 1)))", false), "function 0 at byte"},
      {Wat("(module (func (result i32) (i64.const 1)))", false), "type mismatch"},
      {Wat("(module (memory 1) (memory 1))", false), "multiple memories"},
  };
  for (const Case& c : cases) {
    auto r = Compile(c.bytes);
    ASSERT_FALSE(r) << c.text;
    // The ill-typed function appears twice in the table, once to check that the message says where
    // the fault is and once to check that it says what it is.
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
  }
}

// An instance restored from a page file holds the file's bytes in pages it never touched; a
// capture of it must keep them (only a fresh memory's untouched pages are known zero).
TEST(RuntimeTest, CaptureAfterAMappedRestoreKeepsTheFilesPages) {
  auto mod = MustCompile(R"((module
    (memory (export "memory") 4)
    (func (export "setup")
      (i32.store (i32.const 8) (i32.const 0x01020304))
      (i32.store (i32.const 131072) (i32.const 0x0a0b0c0d))
      (i32.store (i32.const 262140) (i32.const 0x11223344)))))");
  Store first;
  Instance* a = MustInstantiate(first, mod);
  ASSERT_TRUE(first.Call(ExportedFunc(a, "setup"), {}));
  auto image = CaptureInstance(a);
  ASSERT_TRUE(image) << image.error().message();
  const auto& mem = (*image)->memories[0];
  // The writes at 8, 131072 and 262140 touch pages 0, 2 and 3 (262140 holds the last four bytes of
  // page 3). Page 1 stays zero, so it splits the list into a run of one page and a run of two.
  ASSERT_EQ(mem.runs, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {2, 2}}));

  // The file: one page of head, then the memory with its zero pages as holes.
  zarn::testing::ScratchDir dir("zarn-wasm-image");
  std::string path = dir.str("image");
  {
    // The stream lives in its own block so that it is flushed and closed before the file is opened
    // for mapping.
    std::ofstream out(path, std::ios::binary);
    // The head is filled with non-zero bytes, so a mapping that started at the wrong offset would
    // show up in the captured pages.
    out << std::string(65536, 'h');
    const char* from = reinterpret_cast<const char*>(mem.bytes.data());
    for (auto [firstPage, count] : mem.runs) {
      // Page p of the memory sits one page later in the file, so page 2 starts at 196608. Seeking
      // past the end leaves a gap that reads as zeros, which stands for page 1.
      out.seekp(static_cast<std::streamoff>(65536 * (1 + uint64_t{firstPage})));
      out.write(from, static_cast<std::streamsize>(count * 65536));
      // The image packs its runs without gaps, so the source moves on by the run's length only,
      // while the file position jumps to the page's own place.
      from += count * 65536;
    }
  }
  // Skips the 65536-byte head and covers the four pages of the memory.
  auto file = PageFile::Open(path, 65536, 4 * 65536);
  ASSERT_TRUE(file) << file.error().message();
  auto mapped = std::make_shared<InstanceImage>(**image);
  // The file is used in place of the bytes, so they have to be empty; the list of runs stays as it
  // was.
  mapped->memories[0].bytes.clear();
  mapped->memories[0].file = *file;

  // Checks both ways of capturing, with the bytes copied and with pointers to the live memory.
  for (bool live : {false, true}) {
    Store second;
    auto b = second.InstantiateFrom(mod, {}, *mapped);
    ASSERT_TRUE(b) << b.error().message();
    std::vector<const uint8_t*> at;
    // The guest has not run since the restore, so a capture that looked only at pages written by
    // the guest would find nothing.
    auto again = CaptureInstance(*b, live ? &at : nullptr);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ((*again)->memories[0].runs, mem.runs) << "live " << live;
    // A live capture leaves the bytes empty, so the contents can be compared only in the copying
    // mode.
    if (!live) {
      EXPECT_EQ((*again)->memories[0].bytes, mem.bytes);
    }
  }
}

}  // namespace
}  // namespace zarn::platform::wasm
