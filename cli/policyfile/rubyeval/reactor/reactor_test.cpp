// The real ruby.wasm release on this runtime: boot, the standard library, cancellation and
// one compiled module shared by concurrent instances.
#include "cli/policyfile/rubyeval/reactor/reactor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace zarn::cli::policyfile::rubyeval::reactor {

using namespace platform::wasm;
namespace errors = platform::errors;
namespace {

// The first entry is the program name. RubyGems is left out to keep the start short, and the
// one-line -e script gives the interpreter a program, so it does not go looking for one on
// standard input.
const std::vector<std::string> kArgs = {"ruby", "--disable-gems", "-EUTF-8", "-e_=0"};

// Compiled once per process in a static whose initialisation is thread-safe, so concurrent tests
// share one module. A failed read or compile is kept as null too, and SetUp then fails each test
// before its body runs.
std::shared_ptr<const CompiledModule> RubyModule() {
  static std::shared_ptr<const CompiledModule> mod = [] {
    auto bytes = ReadModule(RubyWasmModulePath());
    if (!bytes) return std::shared_ptr<const CompiledModule>();
    auto m = Compile(std::move(*bytes));
    return m ? *m : nullptr;
  }();
  return mod;
}

RuntimeConfig Config() {
  RuntimeConfig c;
  // WebAssembly pages are 64 KiB, so 8192 pages allow 512 MiB of guest memory.
  c.memory_limit_pages = 8192;
  return c;
}

class RubyReactorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RubyModule()) << "ruby.wasm missing or not compilable at " << RubyWasmModulePath()
                              << " (run scripts/setup.sh)";
  }
};

// A restored interpreter has the booted one's objects and loaded libraries; both go on alone.
TEST_F(RubyReactorTest, RestoredImageContinuesTheBootedInterpreter) {
  Store store(Config());
  auto ruby = RubyReactor::Boot(store, RubyModule(), {}, kArgs);
  ASSERT_TRUE(ruby) << ruby.error().message();
  // The script ends in an empty string because EvalToString needs a String value. The text on
  // stderr is written before the capture so that it becomes part of the image.
  ASSERT_TRUE((*ruby)->EvalToString(R"(require "json"; $kept = [41]; $stderr.write("booted"); "")"));
  auto image = (*ruby)->Capture();
  ASSERT_TRUE(image) << image.error().message();
  // Appended after the capture, so the 1 must show up in the booted interpreter only.
  ASSERT_TRUE((*ruby)->EvalToString(R"($kept << 1; "")"));

  // Two rounds show that a restored interpreter does not write back into the image: if it did, the
  // second round would give [41,42,42].
  for (int i = 0; i < 2; i++) {
    Store again(Config());
    auto restored = RubyReactor::Restore(again, RubyModule(), {}, **image);
    ASSERT_TRUE(restored) << restored.error().message();
    auto out = (*restored)->EvalToString(R"(JSON.generate($kept << 42))");
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "[41,42]");
    EXPECT_EQ((*restored)->wasi().captured_stderr(), "booted");
  }
  EXPECT_EQ(*(*ruby)->EvalToString("$kept.inspect"), "[41, 1]");
}

TEST_F(RubyReactorTest, EvaluatesWithTheStandardLibrary) {
  Store store(Config());
  auto ruby = RubyReactor::Boot(store, RubyModule(), {}, kArgs);
  ASSERT_TRUE(ruby) << ruby.error().message();
  auto out = (*ruby)->EvalToString(R"(require "json"; JSON.generate({"a" => [1, 2.5]}))");
  ASSERT_TRUE(out) << out.error().message() << "\n" << (*ruby)->wasi().captured_stderr();
  EXPECT_EQ(*out, R"({"a":[1,2.5]})");

  auto err = (*ruby)->EvalToString(R"(raise ArgumentError, "no such cookbook")");
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().message().find("no such cookbook (ArgumentError)"), std::string::npos)
      << err.error().message();
}

TEST_F(RubyReactorTest, DeadlineStopsAnEndlessLoop) {
  Store store(Config());
  auto ruby = RubyReactor::Boot(store, RubyModule(), {}, kArgs);
  ASSERT_TRUE(ruby) << ruby.error().message();
  // Set after Boot, so the 200 ms cover the evaluation and not the start of the interpreter.
  store.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  auto out = (*ruby)->EvalToString("loop {}");
  ASSERT_FALSE(out);
  EXPECT_TRUE(errors::Is(out.error(), ErrInterrupted)) << out.error().message();
}

TEST_F(RubyReactorTest, StopFlagFromAnotherTaskStopsTheGuest) {
  Store store(Config());
  auto ruby = RubyReactor::Boot(store, RubyModule(), {}, kArgs);
  ASSERT_TRUE(ruby) << ruby.error().message();
  std::atomic<bool> stop{false};
  store.SetStopFlag(&stop);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
  });
  auto out = (*ruby)->EvalToString("x = 0; loop { x += 1 }");
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a joinable
  // thread ends the process.
  stopper.join();
  ASSERT_FALSE(out);
  EXPECT_TRUE(errors::Is(out.error(), ErrInterrupted)) << out.error().message();
}

TEST_F(RubyReactorTest, OneCompiledModuleServesConcurrentInstances) {
  std::vector<std::string> results(2);
  std::vector<std::thread> tasks;
  for (int i = 0; i < 2; i++) {
    tasks.emplace_back([&, i] {
      Store store(Config());
      auto ruby = RubyReactor::Boot(store, RubyModule(), {}, kArgs);
      if (!ruby) {
        // Failures are stored as text, so the comparisons after the join print them.
        results[i] = ruby.error().message();
        return;
      }
      // The numbers 1 to 10 add up to 55; task 0 multiplies by 2 for 110, task 1 by 3 for 165.
      auto out = (*ruby)->EvalToString("(1..10).map { |n| n * " + std::to_string(i + 2) + " }.sum.to_s");
      results[i] = out ? *out : out.error().message();
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(results[0], "110");
  EXPECT_EQ(results[1], "165");
}

}  // namespace
}  // namespace zarn::cli::policyfile::rubyeval::reactor
