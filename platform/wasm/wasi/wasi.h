// WASI preview 1 for the WebAssembly runtime: arguments, environment, standard streams,
// directory mounts confined to their host directories, clocks, random bytes and exit.
//
// By default the guest sees nothing of the host: an empty standard input, discarded standard
// output, standard error kept in memory, a clock that starts at a fixed instant and advances
// only as the guest reads it, and a fixed random sequence. Mounts expose host directories
// read-only or read-write; no guest path resolves outside them (not through "..", absolute
// paths, or symbolic links, including links the guest creates).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/wasm/runtime.h"

namespace zarn::platform::wasm::wasi {

struct Mount {
  std::string guest_path;  // for example "/work"
  std::string host_path;   // an existing directory
  bool read_only = true;
};

enum class Output { Discard, Capture, Inherit };

struct Config {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // exactly these variables
  std::vector<Mount> mounts;
  std::string stdin_data;
  Output stdout_mode = Output::Discard;
  Output stderr_mode = Output::Capture;
  size_t capture_limit = 8u << 20;  // bytes kept per captured stream
  bool host_clock = false;   // give the guest the host's clocks (and real sleeping)
  bool host_random = false;  // give the guest the host's random source
};

// ExitError ends a run when the guest calls proc_exit.
class ExitError : public errors::ErrorBase {
 public:
  explicit ExitError(uint32_t code) : code_(code) {}
  uint32_t code() const { return code_; }
  std::string Message() const override;

 private:
  uint32_t code_;
};

// ExitCode reports the status of a proc_exit error anywhere in err's chain.
std::optional<uint32_t> ExitCode(const Error& err);

// What a guest keeps in the WASI layer between calls, so an instance image can be restored
// with it: the clock and random positions, the captured output, and the preopened directories
// (by guest path; the mounts of the restoring Wasi supply the host directories).
struct Image {
  uint64_t clock_ns = 0;
  std::string random_state;
  std::string out, err;
  size_t stdin_pos = 0;
  std::vector<std::string> preopens;
};

class Wasi {
 public:
  ~Wasi();
  // New opens the mounts. The object belongs to one instance (it keeps the file table).
  static Result<std::unique_ptr<Wasi>> New(Config config);

  // Define adds every wasi_snapshot_preview1 function to the imports, created in the store.
  void Define(Store& store, Imports& imports);

  // Capture fails while the guest holds descriptors open beyond the standard streams and
  // the preopened directories. Restore needs mounts at the same guest paths, in order.
  Result<Image> Capture() const;
  Status Restore(const Image& image);

  const std::string& captured_stdout() const;
  const std::string& captured_stderr() const;

  struct State;

 private:
  Wasi();
  std::unique_ptr<State> s_;
};

// DefineMissingAsTraps gives every import of the module that `imports` does not resolve a
// function that traps when called (functions only; other kinds stay unresolved).
void DefineMissingAsTraps(Store& store, Imports& imports, const CompiledModule& mod);

}  // namespace zarn::platform::wasm::wasi
