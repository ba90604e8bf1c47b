/*
 * Drives a real Wasi through a small WebAssembly guest and checks both sides of each exchange: the
 * errno and bytes the guest receives, and what the host directories hold afterwards. Guest
 * compiles the text module, links it to a Wasi and wraps the raw calls; arguments and results
 * travel through the guest's linear memory at fixed addresses. WasiMountTest builds a fresh
 * directory tree with a read-only and a read-write mount, while the WasiTest cases run without
 * mounts. Calls within a test depend on order, because descriptors, the clock and the random
 * sequence live on in the guest's Wasi.
 */
#include "platform/wasm/wasi/wasi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/wasm/wat_for_test.h"

namespace zarn::platform::wasm::wasi {
namespace {

namespace fs = std::filesystem;

// A guest that exposes the raw calls; paths are written into its memory by the test.
constexpr const char* kGuest = R"((module
  (import "wasi_snapshot_preview1" "path_open"
    (func $path_open (param i32 i32 i32 i32 i32 i64 i64 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "path_create_directory" (func $mkdir (param i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "path_unlink_file" (func $unlink (param i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "path_symlink" (func $symlink (param i32 i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "path_rename" (func $rename (param i32 i32 i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_read" (func $fd_read (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_close" (func $fd_close (param i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_prestat_dir_name" (func $prestat_name (param i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "clock_time_get" (func $clock (param i32 i64 i32) (result i32)))
  (import "wasi_snapshot_preview1" "random_get" (func $random (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "environ_sizes_get" (func $env_sizes (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "args_sizes_get" (func $args_sizes (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
  (memory (export "memory") 1)
  ;; open(dir, path, len, oflags, rights, follow) -> errno; the new fd is at 0
  (func (export "open") (param i32 i32 i32 i32 i64 i32) (result i32)
    (call $path_open (local.get 0) (local.get 5) (local.get 1) (local.get 2) (local.get 3)
      (local.get 4) (i64.const 0) (i32.const 0) (i32.const 0)))
  (func (export "mkdir") (param i32 i32 i32) (result i32) (call $mkdir (local.get 0) (local.get 1) (local.get 2)))
  (func (export "unlink") (param i32 i32 i32) (result i32) (call $unlink (local.get 0) (local.get 1) (local.get 2)))
  (func (export "symlink") (param i32 i32 i32 i32 i32) (result i32)
    (call $symlink (local.get 0) (local.get 1) (local.get 2) (local.get 3) (local.get 4)))
  (func (export "rename") (param i32 i32 i32 i32 i32 i32) (result i32)
    (call $rename (local.get 0) (local.get 1) (local.get 2) (local.get 3) (local.get 4) (local.get 5)))
  ;; write(fd, buf, len) and read(fd, buf, len) -> errno; the byte count is at 24
  (func (export "write") (param i32 i32 i32) (result i32)
    (i32.store (i32.const 16) (local.get 1)) (i32.store (i32.const 20) (local.get 2))
    (call $fd_write (local.get 0) (i32.const 16) (i32.const 1) (i32.const 24)))
  (func (export "read") (param i32 i32 i32) (result i32)
    (i32.store (i32.const 16) (local.get 1)) (i32.store (i32.const 20) (local.get 2))
    (call $fd_read (local.get 0) (i32.const 16) (i32.const 1) (i32.const 24)))
  (func (export "close") (param i32) (result i32) (call $fd_close (local.get 0)))
  (func (export "prestat_name") (param i32 i32 i32) (result i32) (call $prestat_name (local.get 0) (local.get 1) (local.get 2)))
  ;; clock reading at 32, random bytes at 40..56, sizes at 64 and 68
  (func (export "clock") (param i32) (result i32) (call $clock (local.get 0) (i64.const 1) (i32.const 32)))
  (func (export "random") (result i32) (call $random (i32.const 40) (i32.const 16)))
  (func (export "env_sizes") (result i32) (call $env_sizes (i32.const 64) (i32.const 68)))
  (func (export "args_sizes") (result i32) (call $args_sizes (i32.const 64) (i32.const 68)))
  (func (export "exit") (param i32) (call $exit (local.get 0)))))";

// WASI errno numbers as the guest sees them, not the host's errno.h values: a missing file is 44
// here, while ENOENT is 2 on Linux.
constexpr int32_t kSuccess = 0, kExist = 20, kLoop = 32, kNoent = 44, kRofs = 69, kNotcapable = 76;
// Rights are a bit mask, so kRead is 2 and kWrite is 64. Open passes them as the base rights and
// leaves the inheriting rights at 0.
constexpr int64_t kRead = 1 << 1, kWrite = 1 << 6;
constexpr int32_t kCreat = 1, kTrunc = 8;
// The numbers follow the order of Config::mounts, so SetUp has to list /ro before /rw for these to
// name the right directories.
constexpr int32_t kRoFd = 3, kRwFd = 4;  // preopens follow stdin, stdout, stderr
// Scratch addresses in the guest's single 64 KiB page. They lie above the low area where the
// module stores its results (up to byte 72), and kPath and kPath2 are 1024 bytes apart so a call
// can take two names without one overwriting the other.
constexpr uint32_t kPath = 1024, kPath2 = 2048, kBuf = 4096;

// One instantiated guest with its own Store and Wasi. The Wasi has to live as long as calls are
// made, since the imported functions work on its file table, clock and captured output; tests
// reach it directly for Capture, Restore and the captured streams.
class Guest {
 public:
  // Setup failures are thrown because the fatal gtest assertions return from the enclosing
  // function and cannot be used in a constructor; gtest reports the exception as a failure of the
  // running test.
  explicit Guest(Config config) {
    auto mod = Compile(testing::Wat(kGuest));
    if (!mod) throw std::runtime_error(mod.error().message());
    auto w = Wasi::New(std::move(config));
    if (!w) throw std::runtime_error(w.error().message());
    wasi = std::move(*w);
    Imports imports;
    // The import table must be filled before Instantiate, which resolves the module's
    // wasi_snapshot_preview1 imports from it.
    wasi->Define(store, imports);
    auto inst = store.Instantiate(*mod, imports);
    if (!inst) throw std::runtime_error(inst.error().message());
    inst_ = *inst;
  }

  // Hands back the raw Result, so a test can inspect the error that ended a run. Errno builds on
  // this for exports that return a status.
  Result<std::vector<Value>> Call(const char* name, std::vector<Value> args) {
    return store.Call(ExportedFunc(inst_, name), args);
  }
  // For exports with exactly one i32 result. A trap or other failed call becomes an exception and
  // cannot be mistaken for an errno; "exit" has no result and therefore goes through Call.
  int32_t Errno(const char* name, std::vector<Value> args) {
    auto r = Call(name, std::move(args));
    if (!r) throw std::runtime_error(r.error().message());
    return (*r)[0].i32();
  }
  // Copies the bytes into guest memory and returns their address as an argument, which lets a call
  // be written as one list. The bytes are in place before the export runs because the argument
  // list is evaluated first. No terminator is added: WASI takes lengths.
  Value Put(uint32_t at, std::string_view s) {
    std::memcpy(ExportedMemory(inst_, "memory").Range(at, s.size()), s.data(), s.size());
    return Value::I32(static_cast<int32_t>(at));
  }
  std::string Get(uint32_t at, uint32_t n) {
    return std::string(reinterpret_cast<const char*>(ExportedMemory(inst_, "memory").Range(at, n)), n);
  }
  // Copied with memcpy, so the guest address needs no host alignment. The bytes are taken in host
  // order, which matches WebAssembly's little-endian memory on a little-endian host.
  uint32_t U32(uint32_t at) {
    uint32_t v;
    std::memcpy(&v, ExportedMemory(inst_, "memory").Range(at, 4), 4);
    return v;
  }
  uint64_t U64(uint32_t at) {
    uint64_t v;
    std::memcpy(&v, ExportedMemory(inst_, "memory").Range(at, 8), 8);
    return v;
  }
  // Returns the errno, not the descriptor. On success the new descriptor is at guest address 0,
  // and the next successful open overwrites it, so read it with U32(0) first.
  int32_t Open(int32_t dir, std::string_view path, int32_t oflags = 0, int64_t rights = kRead, bool follow = true) {
    return Errno("open", {Value::I32(dir), Put(kPath, path), Value::I32(static_cast<int32_t>(path.size())),
                          Value::I32(oflags), Value::I64(rights), Value::I32(follow ? 1 : 0)});
  }
  // Fits the exports that take just (dir, pointer, length), namely "mkdir" and "unlink".
  int32_t Path(const char* fn, int32_t dir, std::string_view path) {
    return Errno(fn, {Value::I32(dir), Put(kPath, path), Value::I32(static_cast<int32_t>(path.size()))});
  }
  // The target text goes to kPath2 and the link's own name to kPath, as both must be in memory at
  // once. The target is stored text, which the link's directory gives its meaning.
  int32_t Symlink(std::string_view target, int32_t dir, std::string_view path) {
    return Errno("symlink", {Put(kPath2, target), Value::I32(static_cast<int32_t>(target.size())), Value::I32(dir),
                             Put(kPath, path), Value::I32(static_cast<int32_t>(path.size()))});
  }
  // ReadAll reads a file through the guest; empty when the open fails.
  std::string ReadAll(int32_t dir, std::string_view path) {
    // A single read of at most 256 bytes, enough for the short files here; U32(24) is the count
    // actually read. An empty file also gives "", so callers compare against non-empty content.
    if (Open(dir, path) != kSuccess) return "";
    int32_t fd = static_cast<int32_t>(U32(0));
    if (Errno("read", {Value::I32(fd), Value::I32(kBuf), Value::I32(256)}) != kSuccess) return "";
    std::string out = Get(kBuf, U32(24));
    Errno("close", {Value::I32(fd)});
    return out;
  }

  Store store;
  std::unique_ptr<Wasi> wasi;

 private:
  Instance* inst_ = nullptr;
};

class WasiMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and tests apart. Whatever an earlier
    // process with the same id left behind is removed before the tree is built.
    root_ = fs::temp_directory_path() / ("zarn-wasi-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "ro" / "sub");
    fs::create_directories(root_ / "rw");
    // A sibling of both mounts, with a real file in it. A path that escaped would open
    // successfully, so the refusals below cannot be explained by a missing target.
    fs::create_directories(root_ / "outside");
    Write(root_ / "ro" / "a.txt", "hello");
    Write(root_ / "outside" / "secret.txt", "secret");
    // Two links leave the mount, one by an absolute target and one by a relative target.
    // inner_link contains ".." yet ends at ro/a.txt, and the loop pair never ends; creating loop1
    // before loop2 works because a link's target need not exist.
    fs::create_symlink(root_ / "outside" / "secret.txt", root_ / "ro" / "abs_link");
    fs::create_symlink("../outside/secret.txt", root_ / "ro" / "rel_link");
    fs::create_symlink("sub/../a.txt", root_ / "ro" / "inner_link");
    fs::create_symlink("loop2", root_ / "ro" / "loop1");
    fs::create_symlink("loop1", root_ / "ro" / "loop2");
    Config c;
    c.mounts = {{"/ro", (root_ / "ro").string(), true}, {"/rw", (root_ / "rw").string(), false}};
    guest_ = std::make_unique<Guest>(std::move(c));
  }
  void TearDown() override { fs::remove_all(root_); }
  static void Write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

  fs::path root_;
  std::unique_ptr<Guest> guest_;
};

TEST_F(WasiMountTest, PathsNeverResolveOutsideTheMount) {
  struct Case {
    int32_t dir;
    const char* path;
    int32_t want;
  } cases[] = {
      {kRoFd, "a.txt", kSuccess},
      {kRoFd, "sub/../a.txt", kSuccess},
      {kRoFd, "inner_link", kSuccess},
      {kRoFd, "../outside/secret.txt", kNotcapable},
      {kRoFd, "sub/../../outside/secret.txt", kNotcapable},
      {kRoFd, "/etc/passwd", kNotcapable},
      {kRoFd, "abs_link", kNotcapable},
      {kRoFd, "rel_link", kNotcapable},
      {kRoFd, "loop1", kLoop},
      {kRoFd, "missing.txt", kNoent},
      {kRwFd, "../ro/a.txt", kNotcapable},
  };
  // Compares exact codes: kNotcapable means the path was refused, whereas kNoent would mean it was
  // looked up and not found. For "sub/../../outside/secret.txt" the depth goes 1, 0, then above
  // the mount. The last case shows that one mount's descriptor does not reach into the other
  // mount.
  for (const Case& c : cases) EXPECT_EQ(guest_->Open(c.dir, c.path), c.want) << c.path;
  EXPECT_EQ(guest_->ReadAll(kRoFd, "inner_link"), "hello");
}

TEST_F(WasiMountTest, ReadOnlyMountRefusesEveryWrite) {
  // The file exists and opens for reading in the test above, so the write right alone causes this
  // refusal. The next two calls ask for read rights and are refused for their create and truncate
  // flags.
  EXPECT_EQ(guest_->Open(kRoFd, "a.txt", 0, kWrite), kRofs);
  EXPECT_EQ(guest_->Open(kRoFd, "new.txt", kCreat, kRead), kRofs);
  EXPECT_EQ(guest_->Open(kRoFd, "a.txt", kTrunc, kRead), kRofs);
  EXPECT_EQ(guest_->Path("mkdir", kRoFd, "newdir"), kRofs);
  EXPECT_EQ(guest_->Path("unlink", kRoFd, "a.txt"), kRofs);
  EXPECT_EQ(guest_->Symlink("a.txt", kRoFd, "link"), kRofs);
  EXPECT_EQ(guest_->Errno("rename", {Value::I32(kRoFd), guest_->Put(kPath, "a.txt"), Value::I32(5),
                                     Value::I32(kRoFd), guest_->Put(kPath2, "b.txt"), Value::I32(5)}),
            kRofs);
  // Looks from the host as well as at the errno: a truncation that happened before the refusal
  // would leave a.txt empty.
  std::ifstream in(root_ / "ro" / "a.txt");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "hello");
  EXPECT_FALSE(fs::exists(root_ / "ro" / "new.txt"));
}

TEST_F(WasiMountTest, ReadWriteMountCreatesFilesInsideOnly) {
  ASSERT_EQ(guest_->Path("mkdir", kRwFd, "out"), kSuccess);
  // The directory made above has to exist first, since kCreat creates the file and not its
  // parents.
  ASSERT_EQ(guest_->Open(kRwFd, "out/result.json", kCreat | kTrunc, kWrite), kSuccess);
  int32_t fd = static_cast<int32_t>(guest_->U32(0));
  guest_->Put(kBuf, "{\"ok\":true}");
  // The length is in bytes: the JSON text is 11 characters, all ASCII.
  ASSERT_EQ(guest_->Errno("write", {Value::I32(fd), Value::I32(kBuf), Value::I32(11)}), kSuccess);
  ASSERT_EQ(guest_->Errno("close", {Value::I32(fd)}), kSuccess);
  std::ifstream in(root_ / "rw" / "out" / "result.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "{\"ok\":true}");

  EXPECT_EQ(guest_->Open(kRwFd, "out/result.json", kCreat | kTrunc, kWrite), kSuccess);  // existing is fine
  EXPECT_EQ(guest_->Path("mkdir", kRwFd, "out"), kExist);
  // Without confinement this would create root_/escaped, the path checked on the next line.
  EXPECT_EQ(guest_->Path("mkdir", kRwFd, "../escaped"), kNotcapable);
  EXPECT_FALSE(fs::exists(root_ / "escaped"));
}

TEST_F(WasiMountTest, GuestSymlinksCannotPointOut) {
  // The refusal comes when the link is made, before anything tries to follow it.
  EXPECT_EQ(guest_->Symlink("../outside/secret.txt", kRwFd, "up"), kNotcapable);
  EXPECT_EQ(guest_->Symlink(root_.string() + "/outside/secret.txt", kRwFd, "abs"), kNotcapable);
  // symlink_status examines the link itself. Plain fs::exists would follow it, and so would report
  // a dangling link as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "rw" / "up")));
  // A chain whose targets each look inside as text: a/b -> .. and a/l -> b/.. would put a/l
  // above the mount for the host, which follows a/b before the `..`.
  ASSERT_EQ(guest_->Path("mkdir", kRwFd, "a"), kSuccess);
  // Taken alone, ".." from a/b is the mount root and still inside. It is refused because of what a
  // second link could build on it: a/b/.. would then be the mount's parent.
  EXPECT_EQ(guest_->Symlink("..", kRwFd, "a/b"), kNotcapable);
  EXPECT_EQ(guest_->Symlink("b/..", kRwFd, "a/l"), kNotcapable);
  EXPECT_EQ(guest_->Symlink("./b/../c", kRwFd, "a/m"), kNotcapable);
  EXPECT_TRUE(fs::is_empty(root_ / "rw" / "a"));
  // A link the host planted after the fact is still not followed out of the mount.
  fs::create_symlink("../outside", root_ / "rw" / "planted");
  // Reading an existing file and creating a new one are separate cases: in the second the last
  // name does not exist yet, so the refusal has to come from resolving its parent.
  EXPECT_EQ(guest_->Open(kRwFd, "planted/secret.txt"), kNotcapable);
  EXPECT_EQ(guest_->Open(kRwFd, "planted/new.txt", kCreat, kWrite), kNotcapable);
  EXPECT_FALSE(fs::exists(root_ / "outside" / "new.txt"));
  // Links that stay inside work.
  ASSERT_EQ(guest_->Path("mkdir", kRwFd, "d"), kSuccess);
  // The target is relative to the link's own directory, here the mount root. The host check below
  // confirms that the file landed in the real d.
  ASSERT_EQ(guest_->Symlink("d", kRwFd, "to_d"), kSuccess);
  EXPECT_EQ(guest_->Open(kRwFd, "to_d/f.txt", kCreat, kWrite), kSuccess);
  EXPECT_TRUE(fs::exists(root_ / "rw" / "d" / "f.txt"));
}

// Names are UTF-8 on both sides of the mount, outside ASCII too.
TEST_F(WasiMountTest, NamesOutsideAsciiAreKept) {
  Write(root_ / "ro" / "réglages.rb", "déjà");
  // Lengths passed to the guest count UTF-8 bytes: "réglages.rb" has 11 characters and 12 bytes.
  EXPECT_EQ(guest_->ReadAll(kRoFd, "réglages.rb"), "déjà");
  ASSERT_EQ(guest_->Path("mkdir", kRwFd, "δ"), kSuccess);
  ASSERT_EQ(guest_->Open(kRwFd, "δ/日本.txt", kCreat, kWrite), kSuccess);
  EXPECT_TRUE(fs::is_regular_file(root_ / "rw" / "δ" / "日本.txt"));
}

TEST_F(WasiMountTest, PreopensCarryTheirGuestPaths) {
  // The length 3 is that of "/rw" without a terminator. Descriptor 5 below is the first number
  // after the two preopens, and nothing has been opened in this test.
  ASSERT_EQ(guest_->Errno("prestat_name", {Value::I32(kRwFd), Value::I32(kBuf), Value::I32(3)}), kSuccess);
  EXPECT_EQ(guest_->Get(kBuf, 3), "/rw");
  EXPECT_EQ(guest_->Errno("prestat_name", {Value::I32(5), Value::I32(kBuf), Value::I32(3)}), 8);  // badf
}

// An image continues the clock, the random sequence and the captured output in another Wasi
// with the same mounts; it is refused while the guest holds a file open.
TEST_F(WasiMountTest, ImagesContinueWhereTheGuestStopped) {
  ASSERT_EQ(guest_->Open(kRoFd, "a.txt"), kSuccess);
  int32_t fd = static_cast<int32_t>(guest_->U32(0));
  // The open file alone blocks the capture: after the close below, the same call succeeds.
  EXPECT_FALSE(guest_->wasi->Capture());
  ASSERT_EQ(guest_->Errno("close", {Value::I32(fd)}), kSuccess);
  guest_->Put(kBuf, "boot");
  // Moves output, clock and random position away from their starting values. A Restore that
  // ignored the image would otherwise give the same results as a new guest and go unnoticed.
  ASSERT_EQ(guest_->Errno("write", {Value::I32(2), Value::I32(kBuf), Value::I32(4)}), kSuccess);
  ASSERT_EQ(guest_->Errno("clock", {Value::I32(1)}), kSuccess);
  ASSERT_EQ(guest_->Errno("random", {}), kSuccess);
  auto image = guest_->wasi->Capture();
  ASSERT_TRUE(image) << image.error().message();

  // Advances one guest by a clock reading and 16 random bytes, returned as the time and two 64-bit
  // words.
  auto next = [](Guest& g) {
    EXPECT_EQ(g.Errno("clock", {Value::I32(1)}), kSuccess);
    EXPECT_EQ(g.Errno("random", {}), kSuccess);
    return std::vector<uint64_t>{g.U64(32), g.U64(40), g.U64(48)};
  };
  Config c;
  c.mounts = {{"/ro", (root_ / "ro").string(), true}, {"/rw", (root_ / "rw").string(), false}};
  Guest restored(c);
  ASSERT_TRUE(restored.wasi->Restore(*image));
  EXPECT_EQ(restored.wasi->captured_stderr(), "boot");
  // The original guest runs on from the moment of capture, so it supplies the expected values for
  // the restored one.
  EXPECT_EQ(next(restored), next(*guest_));
  EXPECT_EQ(restored.ReadAll(kRoFd, "a.txt"), "hello");

  // Leaves just /ro, while the image names two preopened directories, so Restore has to fail.
  c.mounts.pop_back();
  Guest fewer(c);
  EXPECT_FALSE(fewer.wasi->Restore(*image));
}

TEST(WasiTest, StandardStreamsArgumentsAndEnvironment) {
  Config c;
  c.args = {"prog", "x"};
  c.env = {{"A", "1"}, {"HOME", "/home/u"}};
  c.stdin_data = "in";
  Guest g(std::move(c));
  g.Put(kBuf, "to stderr");
  ASSERT_EQ(g.Errno("write", {Value::I32(2), Value::I32(kBuf), Value::I32(9)}), kSuccess);
  ASSERT_EQ(g.Errno("write", {Value::I32(1), Value::I32(kBuf), Value::I32(9)}), kSuccess);
  EXPECT_EQ(g.wasi->captured_stderr(), "to stderr");
  EXPECT_EQ(g.wasi->captured_stdout(), "");  // discarded by default
  // Asks for 10 bytes and gets the 2 available. The read after it succeeds with a count of 0,
  // which is how the guest sees end of input.
  ASSERT_EQ(g.Errno("read", {Value::I32(0), Value::I32(kBuf), Value::I32(10)}), kSuccess);
  EXPECT_EQ(g.Get(kBuf, g.U32(24)), "in");
  ASSERT_EQ(g.Errno("read", {Value::I32(0), Value::I32(kBuf), Value::I32(10)}), kSuccess);
  EXPECT_EQ(g.U32(24), 0u);

  ASSERT_EQ(g.Errno("env_sizes", {}), kSuccess);
  EXPECT_EQ(g.U32(64), 2u);
  // The explicit length 17 keeps the embedded zero bytes, at which a plain literal would stop:
  // "A=1" with its terminator is 4 bytes and "HOME=/home/u" with its own is 13.
  EXPECT_EQ(g.U32(68), std::string("A=1\0HOME=/home/u\0", 17).size());
  ASSERT_EQ(g.Errno("args_sizes", {}), kSuccess);
  EXPECT_EQ(g.U32(64), 2u);
  // "prog" and "x" with a terminator each: 5 + 2.
  EXPECT_EQ(g.U32(68), 7u);
}

TEST(WasiTest, ClocksAndRandomBytesAreDeterministicByDefault) {
  // Builds a new guest per sample, so equal samples show a fixed starting point and not a
  // continued sequence. Clock 0 is the realtime clock; clock 1, the monotonic one, is read twice
  // to show that it advances.
  auto sample = [] {
    Guest g({});
    std::vector<uint64_t> v;
    for (int clock : {0, 1, 1}) {
      EXPECT_EQ(g.Errno("clock", {Value::I32(clock)}), kSuccess);
      v.push_back(g.U64(32));
    }
    EXPECT_EQ(g.Errno("random", {}), kSuccess);
    v.push_back(g.U64(40));
    v.push_back(g.U64(48));
    return v;
  };
  auto a = sample(), b = sample();
  EXPECT_EQ(a, b);
  EXPECT_LT(a[1], a[2]);  // monotonic
  // A window of 100 seconds from the fixed start, in nanoseconds. The host's present time lies far
  // beyond it.
  EXPECT_GE(a[0], 1704067200ull * 1000000000ull);
  EXPECT_LT(a[0], 1704067300ull * 1000000000ull);  // not the host's clock
}

TEST(WasiTest, ProcExitEndsTheRunWithItsStatus) {
  Guest g({});
  // proc_exit does not return to the guest: the run ends as a failed call, and ExitCode finds the
  // status in its error.
  auto r = g.Call("exit", {Value::I32(3)});
  ASSERT_FALSE(r);
  EXPECT_EQ(ExitCode(r.error()), 3u);
  EXPECT_EQ(r.error().message(), "wasi: exit status 3");
}

}  // namespace
}  // namespace zarn::platform::wasm::wasi
