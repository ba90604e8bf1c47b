// zarn-wasm-conformance: runs WebAssembly core test scripts (.wast) against the runtime.
//
//   zarn-wasm-conformance [-v] SUITE_DIR WORK_DIR [NAME...]
//
// Each script is converted with wast2json into WORK_DIR and its commands are executed:
// modules, registrations, invocations and every kind of assertion on binary modules. Scripts
// that wast2json cannot convert are reported as skipped. Exit status 0 when nothing failed.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/wasm/runtime.h"

namespace fs = std::filesystem;
namespace wasm = zarn::platform::wasm;
using json = nlohmann::json;

namespace {

// A file that cannot be opened gives an empty vector, not an error, so callers learn of it only
// through what Compile makes of zero bytes.
std::vector<uint8_t> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Inside single quotes the shell expands nothing, but a single quote cannot appear there either.
// Each one therefore closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// An unlisted type such as v128 throws. Run catches that, so only the command using it fails and
// the script goes on.
wasm::ValType TypeFromName(const std::string& t) {
  if (t == "i32") return wasm::ValType::I32;
  if (t == "i64") return wasm::ValType::I64;
  if (t == "f32") return wasm::ValType::F32;
  if (t == "f64") return wasm::ValType::F64;
  if (t == "funcref") return wasm::ValType::FuncRef;
  if (t == "externref") return wasm::ValType::ExternRef;
  throw std::runtime_error("unsupported value type " + t);
}

// Numbers arrive as the decimal form of their bit pattern, floats included, so no float parsing or
// rounding takes place: f32 1.0 is "1065353216" (0x3F800000) and i32 -1 is "4294967295".
wasm::Value ParseValue(const json& v) {
  wasm::ValType t = TypeFromName(v.at("type").get<std::string>());
  std::string s = v.value("value", "");
  if (wasm::IsRef(t)) {
    if (s == "null") return wasm::Value::Ref(t, 0);
    // The script's external references start at 0; ours reserve 0 for null.
    return wasm::Value::Ref(t, std::stoull(s) + 1);
  }
  return wasm::Value{t, std::stoull(s)};
}

// Compares types first, then raw bits, so f32 -0.0 (2147483648) does not match +0.0 (0). Only the
// NaN classes and a reference given without a value accept more than one bit pattern.
bool Matches(const json& want, const wasm::Value& got) {
  wasm::ValType t = TypeFromName(want.at("type").get<std::string>());
  if (t != got.type) return false;
  std::string s = want.value("value", "");
  if (t == wasm::ValType::F32 || t == wasm::ValType::F64) {
    bool is32 = t == wasm::ValType::F32;
    uint64_t exp_mask = is32 ? 0x7F800000ull : 0x7FF0000000000000ull;
    uint64_t quiet = is32 ? 0x00400000ull : 0x0008000000000000ull;
    uint64_t frac = is32 ? 0x007FFFFFull : 0x000FFFFFFFFFFFFFull;
    uint64_t bits = got.bits;
    // A NaN has every exponent bit set and a nonzero fraction; with a zero fraction the same
    // exponent means infinity.
    bool nan = (bits & exp_mask) == exp_mask && (bits & frac) != 0;
    // The sign is masked out, so 0x7FC00000 and 0xFFC00000 are both canonical. 0x7FC00001 has an
    // extra fraction bit and passes only as arithmetic, which just needs the quiet bit.
    if (s == "nan:canonical") return nan && (bits & frac) == quiet;
    if (s == "nan:arithmetic") return nan && (bits & quiet) != 0;
  }
  if (wasm::IsRef(t)) {
    // An expected reference with no value accepts any reference except null.
    if (s.empty()) return got.bits != 0;
    if (s == "null") return got.bits == 0;
    // Must use the same shift by one as ParseValue: external reference 0 in the script is 1 here.
    return got.bits == std::stoull(s) + 1;
  }
  return got.bits == std::stoull(s);
}

std::string ValueText(const wasm::Value& v) { return fmt::format("{}:{}", wasm::ValTypeName(v.type), v.bits); }

struct Counts {
  int passed = 0;
  int failed = 0;
};

// Holds the state of one script. Commands build on earlier ones through the shared store, the
// import table and the current and named instances, so they must run in order. main makes a new
// runner for each script, which keeps registrations from leaking into the next.
class ScriptRunner {
 public:
  // The spectest entries go in before any command runs, because suite modules import them when
  // instantiated.
  ScriptRunner(fs::path dir, bool verbose) : dir_(std::move(dir)), verbose_(verbose) { DefineSpectest(); }

  Counts Run(const json& script) {
    for (const json& cmd : script.at("commands")) {
      // Set before the command runs so that every message it prints, even one for an exception,
      // carries the right script line.
      line_ = cmd.value("line", 0);
      try {
        Command(cmd);
      } catch (const std::exception& e) {
        Failed(fmt::format("exception: {}", e.what()));
      }
    }
    return counts_;
  }

 private:
  void Passed() { counts_.passed++; }
  void Failed(const std::string& why) {
    counts_.failed++;
    std::cout << fmt::format("  FAIL line {}: {}\n", line_, why);
  }

  // Provides the host module that the core test scripts expect under the name spectest. Names,
  // signatures, values and limits must stay as the suite assumes, or its modules fail to link or
  // return other results.
  void DefineSpectest() {
    using wasm::ValType;
    auto noop = [](wasm::Caller&, uint64_t*) { return zarn::Error(); };
    imports_.Func(store_, "spectest", "print", {{}, {}}, noop);
    imports_.Func(store_, "spectest", "print_i32", {{ValType::I32}, {}}, noop);
    imports_.Func(store_, "spectest", "print_i64", {{ValType::I64}, {}}, noop);
    imports_.Func(store_, "spectest", "print_f32", {{ValType::F32}, {}}, noop);
    imports_.Func(store_, "spectest", "print_f64", {{ValType::F64}, {}}, noop);
    imports_.Func(store_, "spectest", "print_i32_f32", {{ValType::I32, ValType::F32}, {}}, noop);
    imports_.Func(store_, "spectest", "print_f64_f64", {{ValType::F64, ValType::F64}, {}}, noop);
    // The global's type is taken from its value, so the two cannot disagree.
    auto global = [&](const char* name, wasm::Value v) {
      imports_.Define("spectest", name,
                      {wasm::ExternKind::Global, store_.NewGlobal({v.type, false}, v)});
    };
    global("global_i32", wasm::Value::I32(666));
    global("global_i64", wasm::Value::I64(666));
    global("global_f32", wasm::Value::F32(666.6f));
    global("global_f64", wasm::Value::F64(666.6));
    wasm::TableType tt{ValType::FuncRef, {10, 20, true}};
    imports_.Define("spectest", "table", {wasm::ExternKind::Table, store_.NewTable(tt)});
    imports_.Define("spectest", "memory", {wasm::ExternKind::Memory, store_.NewMemory({1, 2, true})});
  }

  // Links against whatever imports_ holds at this moment, so a module sees only the instances
  // registered before it. Compile and instantiation errors both come back to the caller.
  zarn::Result<wasm::Instance*> Instantiate(const std::string& file) {
    auto mod = wasm::Compile(ReadFile(dir_ / file));
    if (!mod) return zarn::Fail(mod.error());
    return store_.Instantiate(*mod, imports_);
  }

  // A null result means an unknown name or no current module; Act turns it into an error.
  wasm::Instance* Target(const json& action) {
    if (action.contains("module")) {
      auto it = named_.find(action["module"].get<std::string>());
      return it == named_.end() ? nullptr : it->second;
    }
    return current_;
  }

  // Runs one action, either reading an exported global or calling an exported function. A missing
  // module or export is returned as an ordinary error, which lets assert_trap tell it from a real
  // trap.
  zarn::Result<std::vector<wasm::Value>> Act(const json& action) {
    wasm::Instance* inst = Target(action);
    if (!inst) return zarn::Failf("no module for the action");
    std::string field = action.at("field").get<std::string>();
    std::string type = action.at("type").get<std::string>();
    if (type == "get") {
      const wasm::Extern* e = wasm::ExportOf(inst, field);
      if (!e || !e->global()) return zarn::Failf("no global export {}", field);
      return std::vector<wasm::Value>{wasm::GlobalValue(e->global())};
    }
    wasm::FuncInst* f = wasm::ExportedFunc(inst, field);
    if (!f) return zarn::Failf("no function export {}", field);
    std::vector<wasm::Value> args;
    for (const json& a : action.value("args", json::array())) args.push_back(ParseValue(a));
    // Set anew for each call, so time spent in earlier calls does not count against this one.
    store_.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    return store_.Call(f, args);
  }

  // Each command adds at most one pass or failure. Successful registrations and skipped text
  // modules add nothing.
  void Command(const json& cmd) {
    std::string type = cmd.at("type").get<std::string>();
    if (type == "module") {
      auto inst = Instantiate(cmd.at("filename").get<std::string>());
      if (!inst) {
        // Without this, later actions that name no module would run against the previous one and
        // give misleading results.
        current_ = nullptr;
        return Failed(fmt::format("module {}: {}", cmd["filename"].get<std::string>(), inst.error().message()));
      }
      current_ = *inst;
      if (cmd.contains("name")) named_[cmd["name"].get<std::string>()] = current_;
      return Passed();
    }
    if (type == "register") {
      // Looking up an unknown name inserts a null entry, which the next check reports.
      wasm::Instance* inst = cmd.contains("name") ? named_[cmd["name"].get<std::string>()] : current_;
      if (!inst) return Failed("register without a module");
      imports_.DefineInstance(cmd.at("as").get<std::string>(), inst);
      return;
    }
    if (type == "action") {
      auto r = Act(cmd.at("action"));
      if (!r) return Failed(fmt::format("action failed: {}", r.error().message()));
      return Passed();
    }
    if (type == "assert_return") {
      auto r = Act(cmd.at("action"));
      if (!r) return Failed(fmt::format("{}: {}", cmd["action"].value("field", ""), r.error().message()));
      const json& expected = cmd.at("expected");
      // Checked before the loop because expected is indexed by the result count.
      if (expected.size() != r->size()) return Failed("result count differs");
      for (size_t i = 0; i < r->size(); i++) {
        if (!Matches(expected[i], (*r)[i]))
          return Failed(fmt::format("{}: result {} is {}, want {}", cmd["action"].value("field", ""), i,
                                    ValueText((*r)[i]), expected[i].dump()));
      }
      return Passed();
    }
    if (type == "assert_trap" || type == "assert_exhaustion") {
      if (cmd.contains("filename")) {
        auto inst = Instantiate(cmd["filename"].get<std::string>());
        if (inst) return Failed("module instantiated, expected a trap");
        return Passed();
      }
      auto r = Act(cmd.at("action"));
      if (r) return Failed(fmt::format("{} returned, expected trap \"{}\"", cmd["action"].value("field", ""),
                                       cmd.value("text", "")));
      // An error alone is not enough: a missing export also makes Act fail, but it carries no Trap
      // and so counts as a failure.
      const auto* trap = zarn::platform::errors::As<wasm::Trap>(r.error());
      if (!trap) return Failed(fmt::format("failed without a trap: {}", r.error().message()));
      std::string text = cmd.value("text", "");
      // Differing trap wording never fails the test and is only noted with -v.
      if (r.error().message().find(text) == std::string::npos && verbose_)
        std::cout << fmt::format("  note line {}: trap \"{}\", script says \"{}\"\n", line_, r.error().message(), text);
      return Passed();
    }
    if (type == "assert_invalid" || type == "assert_malformed") {
      if (cmd.value("module_type", "binary") != "binary") return;  // text-format parser tests
      auto mod = wasm::Compile(ReadFile(dir_ / cmd.at("filename").get<std::string>()));
      if (mod) return Failed(fmt::format("{} accepted, expected \"{}\"", cmd["filename"].get<std::string>(), cmd.value("text", "")));
      if (verbose_) std::cout << fmt::format("  ok line {}: {} (script: {})\n", line_, mod.error().message(), cmd.value("text", ""));
      return Passed();
    }
    if (type == "assert_unlinkable" || type == "assert_uninstantiable") {
      // Compiled apart from instantiation, unlike in Instantiate, because the module must be valid
      // here and fail only in the second step.
      auto mod = wasm::Compile(ReadFile(dir_ / cmd.at("filename").get<std::string>()));
      if (!mod) return Failed(fmt::format("module does not compile: {}", mod.error().message()));
      auto inst = store_.Instantiate(*mod, imports_);
      if (inst) return Failed("module instantiated, expected failure");
      return Passed();
    }
    Failed("unknown command " + type);
  }

  fs::path dir_;
  bool verbose_;
  wasm::Store store_;
  wasm::Imports imports_;
  wasm::Instance* current_ = nullptr;
  std::map<std::string, wasm::Instance*> named_;
  Counts counts_;
  int line_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-v") verbose = true;
    else args.push_back(a);
  }
  if (args.size() < 2) {
    std::cerr << "usage: zarn-wasm-conformance [-v] SUITE_DIR WORK_DIR [NAME...]\n";
    return 2;
  }
  fs::path suite = args[0], work = args[1];
  std::vector<std::string> names(args.begin() + 2, args.end());
  std::error_code ec;
  // The error_code overload returns false instead of throwing when the path cannot be examined.
  if (!fs::is_directory(suite, ec)) {
    // 77: the test harness reports the run as skipped, with this line, rather than passed.
    std::cerr << "zarn-wasm-conformance: no test suite at " << suite.string() << "; skipped\n";
    return 77;
  }
  if (names.empty()) {
    for (const auto& e : fs::directory_iterator(suite))
      if (e.path().extension() == ".wast") names.push_back(e.path().stem().string());
  }
  // Directory iteration has no fixed order, so sorting keeps the output comparable between runs.
  std::sort(names.begin(), names.end());
  // Without the converter every script would look skipped; that is a broken setup, not a pass.
  if (std::system("wast2json --version >/dev/null 2>&1") != 0) {
    std::cerr << "zarn-wasm-conformance: wast2json (Debian's wabt) is required\n";
    return 2;
  }

  int passed = 0, failed = 0, skipped = 0, failed_scripts = 0;
  for (const std::string& name : names) {
    // The converter writes a script's modules beside its JSON, and the runner looks them up in
    // this same directory.
    fs::path out = work / name;
    fs::create_directories(out);
    fs::path json_path = out / (name + ".json");
    std::string cmd = "wast2json " + ShellQuote((suite / (name + ".wast")).string()) + " -o " +
                      ShellQuote(json_path.string()) + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::cout << fmt::format("{}: skipped (wast2json cannot convert it)\n", name);
      skipped++;
      continue;
    }
    json script;
    try {
      std::ifstream in(json_path);
      script = json::parse(in);
    } catch (const std::exception& e) {
      std::cout << fmt::format("{}: FAILED to read converted script: {}\n", name, e.what());
      failed++;
      continue;
    }
    ScriptRunner runner(out, verbose);
    Counts c = runner.Run(script);
    std::cout << fmt::format("{}: {} passed, {} failed\n", name, c.passed, c.failed);
    passed += c.passed;
    failed += c.failed;
    if (c.failed) failed_scripts++;
  }
  std::cout << fmt::format("scripts: {} run, {} with failures, {} skipped\n", names.size() - skipped, failed_scripts,
                           skipped);
  std::cout << fmt::format("{} passed, {} failed, {} skipped\n", passed, failed, skipped);
  // A run with no passes also exits with 1, so one where all 12 scripts were skipped is not taken
  // for success.
  return failed || passed == 0 ? 1 : 0;
}
