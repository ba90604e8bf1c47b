// zarn-wasm-run: runs a WASI command module (or a function of a reactor module) on our
// WebAssembly runtime. A developer and test tool.
//
//   zarn-wasm-run [options] MODULE.wasm [ARGS...]
//     --dir GUEST=HOST[:ro]   mount a host directory (read-write unless :ro)
//     --env NAME=VALUE        add an environment variable (none by default)
//     --stdin                 give the guest this program's standard input
//     --memory-pages N        memory limit in 64 KiB pages (default 8192)
//     --timeout SECONDS       stop the guest after this long
//     --host-clock            give the guest the host's clocks and randomness
//     --invoke NAME           call NAME (no parameters) instead of _start, after _initialize
//     --ruby-eval CODE        treat MODULE as ruby.wasm, evaluate CODE and print the String
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "platform/wasm/runtime.h"
#include "cli/policyfile/rubyeval/reactor/reactor.h"
#include "platform/wasm/wasi/wasi.h"

namespace wasm = zarn::platform::wasm;
namespace reactor = zarn::cli::policyfile::rubyeval::reactor;

namespace {

// Returns the status instead of exiting, so main can write `return Usage()`. Status 2 is also what
// main gives when a wanted export is absent, while Report uses 1 for other errors.
int Usage() {
  std::cerr << "usage: zarn-wasm-run [--dir GUEST=HOST[:ro]] [--env NAME=VALUE] [--stdin] [--memory-pages N]\n"
               "                     [--timeout SECONDS] [--host-clock] [--invoke NAME] [--ruby-eval CODE]\n"
               "                     MODULE.wasm [ARGS...]\n";
  return 2;
}

// Turns a failed step into the process status. A guest's own exit arrives as an error too, so that
// is looked for first and passed on without a message. The test is whether a code is present, not
// its value: a code of 0 returns 0, and a code of 3 returns 3.
int Report(const zarn::Error& err) {
  if (auto code = wasm::wasi::ExitCode(err)) return static_cast<int>(*code);
  std::cerr << "zarn-wasm-run: " << err.message() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  wasm::wasi::Config cfg;
  cfg.stdout_mode = wasm::wasi::Output::Inherit;
  cfg.stderr_mode = wasm::wasi::Output::Inherit;
  wasm::RuntimeConfig rc;
  rc.memory_limit_pages = 8192;
  double timeout = 0;
  std::string invoke, ruby_code, module_path;
  bool ruby = false;
  int i = 1;
  // Stops at the first argument that does not start with "--" and leaves i on it as the module
  // path. Options must therefore come before the module: in `--stdin m.wasm --env A=B`, the last
  // two words go to the guest.
  for (; i < argc; i++) {
    std::string a = argv[i];
    // Takes the option's argument by advancing the loop's own i, so a branch must call it exactly
    // once. It exits directly because a return here would only leave the lambda.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--dir") {
      std::string v = value();
      // The first '=' splits the value, so a host path may contain '=' but a guest path may not.
      size_t eq = v.find('=');
      if (eq == std::string::npos) return Usage();
      wasm::wasi::Mount m{v.substr(0, eq), v.substr(eq + 1), false};
      // "/g=/h:ro" gives host path "/h:ro", cut from 5 characters to 2 and marked read-only. The
      // size test keeps a host path that is just ":ro" from becoming empty.
      if (m.host_path.size() > 3 && m.host_path.ends_with(":ro")) {
        m.host_path.resize(m.host_path.size() - 3);
        m.read_only = true;
      }
      cfg.mounts.push_back(m);
    } else if (a == "--env") {
      std::string v = value();
      size_t eq = v.find('=');
      if (eq == std::string::npos) return Usage();
      cfg.env.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--stdin") {
      // Reads standard input to its end before the module is even loaded, so the guest gets a
      // fixed copy and an interactive run waits here for end of input.
      std::ostringstream ss;
      ss << std::cin.rdbuf();
      cfg.stdin_data = ss.str();
    } else if (a == "--memory-pages") {
      rc.memory_limit_pages = static_cast<uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
    } else if (a == "--timeout") {
      timeout = std::strtod(value().c_str(), nullptr);
    } else if (a == "--host-clock") {
      cfg.host_clock = cfg.host_random = true;
    } else if (a == "--invoke") {
      invoke = value();
    } else if (a == "--ruby-eval") {
      // A separate flag, so that an empty CODE still selects Ruby mode.
      ruby = true;
      ruby_code = value();
    } else if (a.starts_with("--")) {
      return Usage();
    } else {
      break;
    }
  }
  if (i >= argc) return Usage();
  module_path = argv[i];
  // Starts at i, not i + 1: the module path becomes the guest's first argument, its program name.
  for (int k = i; k < argc; k++) cfg.args.push_back(argv[k]);

  auto bytes = reactor::ReadModule(module_path);
  if (!bytes) return Report(bytes.error());
  auto mod = wasm::Compile(std::move(*bytes));
  if (!mod) return Report(mod.error());

  wasm::Store store(rc);
  // One absolute deadline, set after compilation, so compile time is not counted and later calls
  // share what remains. The cast turns fractional seconds, such as 1.5, into the clock's own
  // ticks.
  if (timeout > 0)
    store.SetDeadline(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout)));

  if (ruby) {
    // Boot receives Ruby's own argument list, so the module path and any trailing arguments are
    // dropped from cfg.
    cfg.args.clear();
    auto vm = reactor::RubyReactor::Boot(store, *mod, std::move(cfg), {"ruby", "--disable-gems", "-EUTF-8", "-e_=0"});
    if (!vm) return Report(vm.error());
    auto out = (*vm)->EvalToString(ruby_code);
    if (!out) return Report(out.error());
    std::cout << *out << "\n";
    return 0;
  }

  auto w = wasm::wasi::Wasi::New(std::move(cfg));
  if (!w) return Report(w.error());
  wasm::Imports imports;
  (*w)->Define(store, imports);
  // Must follow Define, since what is missing depends on what imports already holds.
  wasm::wasi::DefineMissingAsTraps(store, imports, **mod);
  auto inst = store.Instantiate(*mod, imports);
  if (!inst) return Report(inst.error());

  if (invoke.empty()) {
    wasm::FuncInst* start = wasm::ExportedFunc(*inst, "_start");
    if (!start) {
      std::cerr << "zarn-wasm-run: the module has no _start; use --invoke NAME\n";
      return 2;
    }
    auto r = store.Call(start, {});
    // A normal return from _start means status 0; a failed call goes through Report, which
    // recovers the guest's exit code if there is one.
    return r ? 0 : Report(r.error());
  }
  // A reactor expects _initialize to run once before its other exports. It is optional here, but
  // if it fails the named function is not called.
  if (wasm::FuncInst* init = wasm::ExportedFunc(*inst, "_initialize")) {
    if (auto r = store.Call(init, {}); !r) return Report(r.error());
  }
  wasm::FuncInst* f = wasm::ExportedFunc(*inst, invoke);
  if (!f) {
    std::cerr << "zarn-wasm-run: the module exports no function " << invoke << "\n";
    return 2;
  }
  auto r = store.Call(f, {});
  if (!r) return Report(r.error());
  // Prints one result per line in order; a function without results prints nothing and still gives
  // status 0.
  for (const wasm::Value& v : *r) {
    switch (v.type) {
      case wasm::ValType::I32: std::cout << v.i32() << "\n"; break;
      case wasm::ValType::I64: std::cout << v.i64() << "\n"; break;
      case wasm::ValType::F32: std::cout << v.f32() << "\n"; break;
      case wasm::ValType::F64: std::cout << v.f64() << "\n"; break;
      default: std::cout << fmt::format("ref:{:#x}", v.bits) << "\n"; break;
    }
  }
  return 0;
}
