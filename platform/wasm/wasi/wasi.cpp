/*
 * Implements the WASI preview 1 host functions for a guest module. Wasi::New opens the configured
 * mounts and fills a descriptor table with the three standard streams followed by one folder per
 * mount; Define then registers functions that share that table, the clock, the random generator
 * and the captured output through State. A call takes its arguments from slots, checks guest
 * pointers through Mem, turns a guest path into components beneath a mount root with Resolve, and
 * acts through hostfs, with failures returned to the guest as ABI error numbers.
 * DefineMissingAsTraps must run after Define, since it fills whatever names are still undefined.
 */
#include "platform/wasm/wasi/wasi.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/wasm/wasi/hostfs.h"

namespace zarn::platform::wasm::wasi {

namespace {

// errno values of the preview 1 ABI.
enum Errno : uint32_t {
  kSuccess = 0, k2Big = 1, kAcces = 2, kAgain = 6, kBadf = 8, kBusy = 10, kExist = 20, kFault = 21,
  kFbig = 22, kIntr = 27, kInval = 28, kIo = 29, kIsdir = 31, kLoop = 32, kMfile = 33, kMlink = 34,
  kNametoolong = 37, kNfile = 41, kNodev = 43, kNoent = 44, kNomem = 48, kNospc = 51, kNosys = 52,
  kNotdir = 54, kNotempty = 55, kNotsup = 58, kNotty = 59, kNxio = 60, kOverflow = 61, kPerm = 63,
  kPipe = 64, kRange = 68, kRofs = 69, kSpipe = 70, kTxtbsy = 74, kXdev = 75, kNotcapable = 76,
};

// Also fixed by the ABI. 5 and 6 are its socket types, which this layer does not offer.
enum FileType : uint8_t {
  kUnknown = 0, kBlockDevice = 1, kCharDevice = 2, kDirectory = 3, kRegular = 4, kSymlink = 7,
};

constexpr uint64_t kRightFdRead = 1ull << 1;
constexpr uint64_t kRightFdWrite = 1ull << 6;
constexpr uint64_t kRightFdAllocate = 1ull << 8;
constexpr uint64_t kRightFdReaddir = 1ull << 14;
constexpr uint64_t kRightFdFilestatSetSize = 1ull << 22;
constexpr uint64_t kAllRights = (1ull << 29) - 1;

constexpr uint16_t kFdflagAppend = 1;
constexpr uint16_t kOflagCreat = 1, kOflagDirectory = 2, kOflagExcl = 4, kOflagTrunc = 8;
constexpr uint32_t kLookupFollow = 1;
constexpr uint16_t kFstAtim = 1, kFstAtimNow = 2, kFstMtim = 4, kFstMtimNow = 8;

// The fixed instant the deterministic wall clock starts at: 2024-01-01T00:00:00Z.
constexpr uint64_t kFixedEpochNs = 1704067200ull * 1000000000ull;

uint32_t FromHostErrno(int e) {
  switch (e) {
    case E2BIG: return k2Big;
    case EACCES: return kAcces;
    case EAGAIN: return kAgain;
    case EBADF: return kBadf;
    case EBUSY: return kBusy;
    case EEXIST: return kExist;
    case EFAULT: return kFault;
    case EFBIG: return kFbig;
    case EINTR: return kIntr;
    case EINVAL: return kInval;
    case EISDIR: return kIsdir;
    case ELOOP: return kLoop;
    case EMFILE: return kMfile;
    case EMLINK: return kMlink;
    case ENAMETOOLONG: return kNametoolong;
    case ENFILE: return kNfile;
    case ENODEV: return kNodev;
    case ENOENT: return kNoent;
    case ENOMEM: return kNomem;
    case ENOSPC: return kNospc;
    case ENOSYS: return kNosys;
    case ENOTDIR: return kNotdir;
    case ENOTEMPTY: return kNotempty;
    case ENOTSUP: return kNotsup;
    case ENOTTY: return kNotty;
    case ENXIO: return kNxio;
    case EOVERFLOW: return kOverflow;
    case EPERM: return kPerm;
    case EPIPE: return kPipe;
    case ERANGE: return kRange;
    case EROFS: return kRofs;
    case ESPIPE: return kSpipe;
    case ETXTBSY: return kTxtbsy;
    case EXDEV: return kXdev;
    default: return kIo;
  }
}

uint8_t FileTypeOf(hostfs::Type t) {
  switch (t) {
    case hostfs::Type::Directory: return kDirectory;
    case hostfs::Type::Regular: return kRegular;
    case hostfs::Type::Symlink: return kSymlink;
    case hostfs::Type::CharDevice: return kCharDevice;
    case hostfs::Type::BlockDevice: return kBlockDevice;
    default: return kUnknown;
  }
}

// The mount root is an empty list and becomes ".", because an empty path is an error for the *at
// functions.
std::string JoinRel(const std::vector<std::string>& rel) {
  if (rel.empty()) return ".";
  std::string s;
  for (const auto& c : rel) {
    if (!s.empty()) s += '/';
    s += c;
  }
  return s;
}

// Keeps empty parts: "a//b/" gives a, "", b and "". Resolve skips them, and its test for the last
// component allows for trailing ones.
std::vector<std::string> SplitPath(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

struct HostMount {
  std::string guest;
  // Stays open for the life of State, as path operations are made relative to it, not to the
  // guest's folder descriptor.
  int root = -1;  // directory descriptor of the host directory
  bool read_only = true;
};

// One slot of the guest's descriptor table. host is -1 for the standard streams; otherwise the
// slot owns it, and whoever empties or overwrites the slot closes it first. mount is an index into
// State::mounts, or -1 for the streams.
struct FdEntry {
  enum Kind { Stdin, Stdout, Stderr, Dir, File } kind;
  explicit FdEntry(Kind k) : kind(k) {}
  int host = -1;
  int mount = -1;
  std::vector<std::string> rel;  // from the mount root
  std::string preopen;           // guest path of a preopened directory
  bool readable = false;
  bool writable = false;
  bool append = false;
  // A directory listing taken when reading from cookie 0.
  struct DirEntry {
    std::string name;
    uint64_t ino;
    uint8_t type;
  };
  // Cookies handed to the guest are positions in this list, so it is kept between calls rather
  // than read again.
  std::vector<DirEntry> listing;
};

}  // namespace

std::string ExitError::Message() const { return fmt::format("wasi: exit status {}", code_); }

// Tells a guest's own exit, raised by proc_exit, from any other error, for which there is no
// value. An exit status of 0 is still a value, so test for presence, not for zero.
std::optional<uint32_t> ExitCode(const Error& err) {
  if (const auto* e = errors::As<ExitError>(err)) return e->code();
  return std::nullopt;
}

// Everything the host functions share. It lives behind a pointer, so its address holds for the
// functions that Define registers with it.
struct Wasi::State {
  Config config;
  std::vector<HostMount> mounts;
  std::vector<std::unique_ptr<FdEntry>> fds;
  std::string out, err;
  // Must not pass the end of config.stdin_data: do_read subtracts it from that size without a
  // check.
  size_t stdin_pos = 0;
  uint64_t fake_ns = 0;  // deterministic clock: advances a microsecond per reading
  std::mt19937_64 rng{0x7a61726e};  // fixed seed
  std::random_device host_rng;

  // The preopened folders hold duplicates of the mount roots, so closing both sets closes no
  // descriptor twice.
  ~State() {
    for (auto& f : fds)
      if (f && f->host >= 0) hostfs::Close(f->host);
    for (auto& m : mounts)
      if (m.root >= 0) hostfs::Close(m.root);
  }

  // Null covers both a number beyond the table and a closed slot. The entries are held by pointer,
  // so the result stays good when the table grows, until that slot is closed or replaced.
  FdEntry* Get(uint32_t fd) { return fd < fds.size() ? fds[fd].get() : nullptr; }

  // Takes the lowest free slot from 3 up, or grows the table. Slots 0 to 2 are skipped even when
  // closed, so a file never becomes a standard stream this way: with 4 closed and 5 open, the next
  // file gets 4.
  uint32_t Alloc(std::unique_ptr<FdEntry> e) {
    for (uint32_t i = 3; i < fds.size(); i++) {
      if (!fds[i]) {
        fds[i] = std::move(e);
        return i;
      }
    }
    fds.push_back(std::move(e));
    return static_cast<uint32_t>(fds.size() - 1);
  }

  // Resolve walks a guest path relative to a directory entry, expanding symbolic links
  // itself, and yields the components from the mount root. Nothing above the root is
  // reachable; absolute paths and absolute link targets are refused.
  uint32_t Resolve(const FdEntry* dir, std::string_view path, bool follow_final, std::vector<std::string>& out) {
    // dir may come straight from Get, so callers need not test it; once this returns kSuccess, dir
    // is a folder entry with a mount.
    if (!dir) return kBadf;
    if (dir->kind != FdEntry::Dir) return kNotdir;
    if (path.empty()) return kNoent;
    // The path later goes to the host as a C string, which would end at the NUL.
    if (path.find('\0') != std::string_view::npos) return kInval;
    if (path.front() == '/') return kNotcapable;
    int root = mounts[static_cast<size_t>(dir->mount)].root;
    // Starting from the folder's place beneath the mount lets ".." leave that folder but not the
    // mount: from a/b, "../c" gives a/c, while "../../../c" finds cur empty and is refused.
    std::vector<std::string> cur = dir->rel;
    std::deque<std::string> todo;
    for (auto& c : SplitPath(path)) todo.push_back(std::move(c));
    int links = 0;
    while (!todo.empty()) {
      std::string comp = std::move(todo.front());
      todo.pop_front();
      if (comp.empty() || comp == ".") continue;
      if (comp == "..") {
        if (cur.empty()) return kNotcapable;
        cur.pop_back();
        continue;
      }
      // Trailing slashes and dots do not count as components, so in "dir/link/" link is the last
      // one.
      bool last = std::all_of(todo.begin(), todo.end(), [](const std::string& c) { return c.empty() || c == "."; });
      cur.push_back(comp);
      // The caller wants the link itself, as unlink and rename do.
      if (last && !follow_final) break;
      hostfs::Stat st;
      std::string rel = JoinRel(cur);
      // A name that cannot be described is kept as it is: it may be about to be created, and if it
      // is missing on the way the final operation reports the error.
      if (hostfs::StatAt(root, rel, st) != 0 || st.type != hostfs::Type::Symlink) continue;
      // The count covers the whole path; the 33rd link ends it, which also stops links that point
      // at each other.
      if (++links > 32) return kLoop;
      std::string target;
      if (hostfs::ReadlinkAt(root, rel, target) != 0) return FromHostErrno(errno);
      if (target.empty()) return kNoent;
      if (target.front() == '/') return kNotcapable;
      cur.pop_back();
      auto parts = SplitPath(target);
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front(*it);
    }
    out = std::move(cur);
    return kSuccess;
  }

  // Like Root, it uses dir without a check, so call it only after Resolve has succeeded with dir.
  bool ReadOnly(const FdEntry* dir) const { return mounts[static_cast<size_t>(dir->mount)].read_only; }
  int Root(const FdEntry* dir) const { return mounts[static_cast<size_t>(dir->mount)].root; }

  uint64_t Now(uint32_t clock) {
    if (config.host_clock) {
      if (clock == 0)
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
      return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
    }
    // Both clocks share one counter and each reading moves it, so time never stands still for a
    // guest that waits in a loop. The first reading is 1000 ns, or the fixed epoch plus 1000 ns
    // for clock 0.
    fake_ns += 1000;
    return clock == 0 ? kFixedEpochNs + fake_ns : fake_ns;
  }

  void Random(uint8_t* p, size_t n) {
    if (config.host_random) {
      for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(host_rng());
      return;
    }
    // Each step draws 8 bytes and drops what it does not need, so 10 bytes take two draws and use
    // 2 bytes of the second. The same seed and the same sequence of requests give the same bytes.
    for (size_t i = 0; i < n; i += 8) {
      uint64_t v = rng();
      std::memcpy(p + i, &v, std::min<size_t>(8, n - i));
    }
  }

  // Sends guest output where mode says; any mode other than Capture and Inherit discards it.
  void Emit(Output mode, std::string& sink, int host_fd, const uint8_t* p, size_t n) {
    if (mode == Output::Capture) {
      // The comparison keeps the unsigned subtraction from wrapping if sink is already past the
      // limit, as restored output may be. With a limit of 10 and 8 held, a 5-byte write keeps 2.
      size_t room = config.capture_limit > sink.size() ? config.capture_limit - sink.size() : 0;
      sink.append(reinterpret_cast<const char*>(p), std::min(room, n));
    } else if (mode == Output::Inherit) {
      size_t done = 0;
      while (done < n) {
        int64_t w = hostfs::Write(host_fd, p + done, n - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
      }
    }
  }
};

Wasi::Wasi() : s_(std::make_unique<State>()) {}
Wasi::~Wasi() = default;
const std::string& Wasi::captured_stdout() const { return s_->out; }
const std::string& Wasi::captured_stderr() const { return s_->err; }

// Succeeds only when the descriptor table is as New built it, since the image stores no open
// files. It then copies the clock, random state, output and input position, for Restore to load
// into a Wasi with the same mounts.
Result<Image> Wasi::Capture() const {
  const State& s = *s_;
  Image img;
  // Slots past the preopened folders may exist but must be empty, as closing a file leaves its
  // slot in the table.
  if (s.fds.size() < 3 + s.mounts.size() ||
      std::any_of(s.fds.begin() + 3 + static_cast<ptrdiff_t>(s.mounts.size()), s.fds.end(), [](const auto& f) { return f != nullptr; }))
    return Failf("wasi: the guest holds files open");
  for (size_t i = 0; i < s.mounts.size(); i++) {
    const FdEntry* e = s.fds[3 + i].get();
    // The guest may have closed a folder and had its number reused, or moved another over it with
    // fd_renumber, so each slot is compared with its mount.
    if (!e || e->kind != FdEntry::Dir || e->mount != static_cast<int>(i) || !e->rel.empty() ||
        e->preopen != s.mounts[i].guest)
      return Failf("wasi: the guest holds files open");
    img.preopens.push_back(e->preopen);
  }
  for (int i = 0; i < 3; i++)
    if (!s.fds[static_cast<size_t>(i)]) return Failf("wasi: the guest closed a standard stream");
  img.clock_ns = s.fake_ns;
  std::ostringstream rng;
  rng << s.rng;
  img.random_state = rng.str();
  img.out = s.out;
  img.err = s.err;
  img.stdin_pos = s.stdin_pos;
  return img;
}

// All checks come before the first change, so a refused image leaves State as it was. The
// descriptor table is not touched: it should be the one New made.
Status Wasi::Restore(const Image& img) {
  State& s = *s_;
  if (img.preopens.size() != s.mounts.size()) return Failf("wasi: the image has other mounts");
  for (size_t i = 0; i < s.mounts.size(); i++)
    if (img.preopens[i] != s.mounts[i].guest) return Failf("wasi: the image has other mounts");
  std::istringstream rng(img.random_state);
  std::mt19937_64 restored;
  if (!(rng >> restored)) return Failf("wasi: the image's random state is damaged");
  s.rng = restored;
  s.fake_ns = img.clock_ns;
  s.out = img.out;
  s.err = img.err;
  // This Wasi may have shorter input than the one captured; the clamp keeps stdin_pos within it.
  s.stdin_pos = std::min(img.stdin_pos, s.config.stdin_data.size());
  return Ok();
}

// The order of the table is part of the interface: streams at 0, 1 and 2, then mounts from 3 in
// the order configured. Guests look for preopened folders from 3 on.
Result<std::unique_ptr<Wasi>> Wasi::New(Config config) {
  std::unique_ptr<Wasi> w(new Wasi());
  State& s = *w->s_;
  s.config = std::move(config);
  s.fds.push_back(std::make_unique<FdEntry>(FdEntry::Stdin));
  s.fds.push_back(std::make_unique<FdEntry>(FdEntry::Stdout));
  s.fds.push_back(std::make_unique<FdEntry>(FdEntry::Stderr));
  for (const Mount& m : s.config.mounts) {
    int root = hostfs::OpenDir(m.host_path);
    // Returning here destroys w, which closes the mounts already opened.
    if (root < 0) return Failf("wasi: we couldn't open the mount {}: {}", m.host_path, std::strerror(errno));
    std::string guest = m.guest_path;
    while (guest.size() > 1 && guest.back() == '/') guest.pop_back();
    s.mounts.push_back(HostMount{guest, root, m.read_only});
    auto e = std::make_unique<FdEntry>(FdEntry::Dir);
    // A duplicate, so that a guest closing its preopened folder leaves the mount root open for
    // files and folders opened beneath it.
    e->host = hostfs::Dup(root);
    e->mount = static_cast<int>(s.mounts.size() - 1);
    e->preopen = guest;
    e->readable = true;
    s.fds.push_back(std::move(e));
  }
  return w;
}

namespace {

// Guest memory access for one host call; every pointer is checked against the memory.
struct Mem {
  Memory m;
  // Null means the range does not fit in guest memory. Callers with a length that may be 0 accept
  // null in that case, since nothing is then read or written.
  uint8_t* At(uint32_t ptr, uint64_t len) const { return m.Range(ptr, len); }
  bool Put32(uint32_t ptr, uint32_t v) const {
    uint8_t* p = At(ptr, 4);
    if (!p) return false;
    std::memcpy(p, &v, 4);
    return true;
  }
  bool Put64(uint32_t ptr, uint64_t v) const {
    uint8_t* p = At(ptr, 8);
    if (!p) return false;
    std::memcpy(p, &v, 8);
    return true;
  }
  bool Get32(uint32_t ptr, uint32_t& v) const {
    uint8_t* p = At(ptr, 4);
    if (!p) return false;
    std::memcpy(&v, p, 4);
    return true;
  }
  // out points into guest memory and is not a copy, and it has no terminator.
  bool Str(uint32_t ptr, uint32_t len, std::string_view& out) const {
    uint8_t* p = At(ptr, len);
    if (!p) return false;
    out = std::string_view(reinterpret_cast<const char*>(p), len);
    return true;
  }
};

struct Iov {
  uint8_t* p;
  uint32_t n;
};

bool ReadIovs(const Mem& mem, uint32_t iovs, uint32_t count, std::vector<Iov>& out) {
  if (count > 1024) return false;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t buf, len;
    // Each guest record is 8 bytes, a 32-bit address followed by a 32-bit length.
    if (!mem.Get32(iovs + i * 8, buf) || !mem.Get32(iovs + i * 8 + 4, len)) return false;
    uint8_t* p = mem.At(buf, len);
    if (!p && len) return false;
    out.push_back({p, len});
  }
  return true;
}

void WriteFilestat(uint8_t* p, const hostfs::Stat& st) {
  std::memset(p, 0, 64);
  std::memcpy(p + 0, &st.dev, 8);
  std::memcpy(p + 8, &st.ino, 8);
  p[16] = FileTypeOf(st.type);
  std::memcpy(p + 24, &st.nlink, 8);
  std::memcpy(p + 32, &st.size, 8);
  std::memcpy(p + 40, &st.atim, 8);
  std::memcpy(p + 48, &st.mtim, 8);
  std::memcpy(p + 56, &st.ctim, 8);
}

using V = ValType;

FuncType Sig(std::string_view params, std::string_view results) {
  auto conv = [](char c) { return c == 'I' ? V::I64 : V::I32; };
  FuncType t;
  for (char c : params) t.params.push_back(conv(c));
  for (char c : results) t.results.push_back(conv(c));
  return t;
}

}  // namespace

void Wasi::Define(Store& store, Imports& imports) {
  // The registered functions keep this plain pointer, so the Wasi must outlive every use of the
  // imports.
  State* s = s_.get();
  const std::string mod = "wasi_snapshot_preview1";
  // Each function reads its arguments from slots and returns an errno in slots[0].
  using Body = std::function<uint32_t(State& s, const Mem& mem, const uint64_t* a)>;
  // Registers body under name with one i32 result. A guest's mistake comes back as an errno in
  // that result; the returned Error is kept for faults that should stop the guest, such as a
  // module without memory.
  auto def = [&](const char* name, const char* params, Body body) {
    imports.Func(store, mod, name, Sig(params, "i"), [s, body = std::move(body)](Caller& c, uint64_t* slots) {
      Mem mem{c.memory()};
      if (!mem.m.valid()) return errors::New("wasi: the calling module has no memory");
      // slots holds both the arguments and the result, so it is written only once body has
      // finished reading.
      slots[0] = body(*s, mem, slots);
      return Error();
    });
  };
  auto u32 = [](uint64_t v) { return static_cast<uint32_t>(v); };

  // ---- arguments and environment ----
  auto list_sizes = [](const std::vector<std::string>& items, const Mem& mem, uint32_t count_ptr, uint32_t size_ptr) {
    uint64_t size = 0;
    // The extra byte is the NUL that list_get writes after each string: "a" and "bc" need 5 bytes.
    for (const auto& i : items) size += i.size() + 1;
    if (!mem.Put32(count_ptr, static_cast<uint32_t>(items.size())) || !mem.Put32(size_ptr, static_cast<uint32_t>(size)))
      return uint32_t{kFault};
    return uint32_t{kSuccess};
  };
  auto list_get = [](const std::vector<std::string>& items, const Mem& mem, uint32_t ptrs, uint32_t buf) {
    for (size_t i = 0; i < items.size(); i++) {
      uint8_t* p = mem.At(buf, items[i].size() + 1);
      // Each pointer is the guest address of its string. For "a" and "bc" at buf 100 they are 100
      // and 102.
      if (!p || !mem.Put32(ptrs + static_cast<uint32_t>(i) * 4, buf)) return uint32_t{kFault};
      std::memcpy(p, items[i].c_str(), items[i].size() + 1);
      buf += static_cast<uint32_t>(items[i].size() + 1);
    }
    return uint32_t{kSuccess};
  };
  auto env_list = [](const State& st) {
    std::vector<std::string> v;
    for (const auto& [k, val] : st.config.env) v.push_back(k + "=" + val);
    return v;
  };
  def("args_sizes_get", "ii", [=](State& st, const Mem& mem, const uint64_t* a) {
    return list_sizes(st.config.args, mem, u32(a[0]), u32(a[1]));
  });
  def("args_get", "ii", [=](State& st, const Mem& mem, const uint64_t* a) {
    return list_get(st.config.args, mem, u32(a[0]), u32(a[1]));
  });
  def("environ_sizes_get", "ii", [=](State& st, const Mem& mem, const uint64_t* a) {
    return list_sizes(env_list(st), mem, u32(a[0]), u32(a[1]));
  });
  def("environ_get", "ii", [=](State& st, const Mem& mem, const uint64_t* a) {
    return list_get(env_list(st), mem, u32(a[0]), u32(a[1]));
  });

  // ---- clocks, randomness, scheduling ----
  def("clock_res_get", "ii", [=](State&, const Mem& mem, const uint64_t* a) {
    if (u32(a[0]) > 3) return uint32_t{kInval};
    return mem.Put64(u32(a[1]), 1000) ? uint32_t{kSuccess} : uint32_t{kFault};
  });
  def("clock_time_get", "iIi", [=](State& st, const Mem& mem, const uint64_t* a) {
    if (u32(a[0]) > 3) return uint32_t{kInval};
    return mem.Put64(u32(a[2]), st.Now(u32(a[0]))) ? uint32_t{kSuccess} : uint32_t{kFault};
  });
  def("random_get", "ii", [=](State& st, const Mem& mem, const uint64_t* a) {
    uint8_t* p = mem.At(u32(a[0]), u32(a[1]));
    if (!p && u32(a[1])) return uint32_t{kFault};
    st.Random(p, u32(a[1]));
    return uint32_t{kSuccess};
  });
  def("sched_yield", "", [](State&, const Mem&, const uint64_t*) { return uint32_t{kSuccess}; });
  def("poll_oneoff", "iiii", [=](State& st, const Mem& mem, const uint64_t* a) {
    uint32_t in = u32(a[0]), out = u32(a[1]), n = u32(a[2]);
    if (n == 0) return uint32_t{kInval};
    // A subscription is 48 bytes and an event 32; checking both arrays whole here means the At
    // calls in the loop cannot return null. The 64-bit product keeps the size from wrapping.
    if (n > 4096 || !mem.At(in, uint64_t{n} * 48) || !mem.At(out, uint64_t{n} * 32)) return uint32_t{kFault};
    uint64_t longest = 0;
    for (uint32_t i = 0; i < n; i++) {
      const uint8_t* sub = mem.At(in + i * 48, 48);
      uint8_t* ev = mem.At(out + i * 32, 32);
      std::memset(ev, 0, 32);
      std::memcpy(ev, sub, 8);  // userdata
      uint8_t tag = sub[8];
      ev[10] = tag;
      if (tag == 0) {
        uint64_t timeout;
        std::memcpy(&timeout, sub + 24, 8);
        uint16_t flags;
        std::memcpy(&flags, sub + 40, 2);
        if (flags & 1) {  // absolute time
          uint64_t now = st.Now(1);
          timeout = timeout > now ? timeout - now : 0;
        }
        // Every subscription is answered in this call, so the wait must cover the longest of the
        // timeouts.
        longest = std::max(longest, timeout);
      } else if (tag == 1 || tag == 2) {
        // Reads and writes count as ready at once; only a descriptor that is not open gets an
        // error.
        uint32_t fd;
        std::memcpy(&fd, sub + 16, 4);
        if (!st.Get(fd)) {
          uint16_t e = kBadf;
          std::memcpy(ev + 8, &e, 2);
        }
      } else {
        uint16_t e = kInval;
        std::memcpy(ev + 8, &e, 2);
      }
    }
    // Sleeping advances the guest's own clock; real sleeping only with the host clock.
    if (st.config.host_clock) std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<uint64_t>(longest, 10'000'000'000ull)));
    else st.fake_ns += longest;
    return mem.Put32(u32(a[3]), n) ? uint32_t{kSuccess} : uint32_t{kFault};
  });
  // Registered without def, as it has no result. The error returned here unwinds the guest, and
  // ExitCode gets the status out of it.
  imports.Func(store, mod, "proc_exit", Sig("i", ""), [](Caller&, uint64_t* slots) {
    return errors::Make<ExitError>(static_cast<uint32_t>(slots[0]));
  });
  def("proc_raise", "i", [](State&, const Mem&, const uint64_t*) { return uint32_t{kNosys}; });

  // ---- descriptors ----
  def("fd_prestat_get", "ii", [=](State& st, const Mem& mem, const uint64_t* a) {
    FdEntry* e = st.Get(u32(a[0]));
    if (!e) return uint32_t{kBadf};
    // Guests commonly ask from 3 upward and stop at the first kBadf, so files opened by the guest
    // must answer the same as a closed number.
    if (e->preopen.empty()) return uint32_t{kBadf};
    uint8_t* p = mem.At(u32(a[1]), 8);
    if (!p) return uint32_t{kFault};
    std::memset(p, 0, 8);
    uint32_t len = static_cast<uint32_t>(e->preopen.size());
    std::memcpy(p + 4, &len, 4);
    return uint32_t{kSuccess};
  });
  def("fd_prestat_dir_name", "iii", [=](State& st, const Mem& mem, const uint64_t* a) {
    FdEntry* e = st.Get(u32(a[0]));
    if (!e || e->preopen.empty()) return uint32_t{kBadf};
    if (u32(a[2]) < e->preopen.size()) return uint32_t{kNametoolong};
    uint8_t* p = mem.At(u32(a[1]), e->preopen.size());
    if (!p) return uint32_t{kFault};
    std::memcpy(p, e->preopen.data(), e->preopen.size());
    return uint32_t{kSuccess};
  });
  def("fd_fdstat_get", "ii", [=](State& st, const Mem& mem, const uint64_t* a) {
    FdEntry* e = st.Get(u32(a[0]));
    if (!e) return uint32_t{kBadf};
    uint8_t* p = mem.At(u32(a[1]), 24);
    if (!p) return uint32_t{kFault};
    std::memset(p, 0, 24);
    uint8_t type = e->kind == FdEntry::Dir ? kDirectory : e->kind == FdEntry::File ? kRegular : kCharDevice;
    p[0] = type;
    uint16_t flags = e->append ? kFdflagAppend : 0;
    std::memcpy(p + 2, &flags, 2);
    // Streams and folders report all rights; a file loses those its open mode does not give. One
    // opened for reading lacks bits 6, 8 and 22.
    uint64_t rights = kAllRights;
    if (e->kind == FdEntry::File) {
      if (!e->readable) rights &= ~(kRightFdRead | kRightFdReaddir);
      if (!e->writable) rights &= ~(kRightFdWrite | kRightFdAllocate | kRightFdFilestatSetSize);
    }
    std::memcpy(p + 8, &rights, 8);
    std::memcpy(p + 16, &kAllRights, 8);
    return uint32_t{kSuccess};
  });
  def("fd_fdstat_set_flags", "ii", [=](State& st, const Mem&, const uint64_t* a) {
    FdEntry* e = st.Get(u32(a[0]));
    if (!e) return uint32_t{kBadf};
    bool append = (u32(a[1]) & kFdflagAppend) != 0;
    if (e->kind == FdEntry::File) {
      // The host is asked only on a change. On Windows SetAppend always fails, so repeating the
      // current setting must not reach it.
      if (append != e->append && hostfs::SetAppend(e->host, append) != 0) return FromHostErrno(errno);
      e->append = append;
    }
    return uint32_t{kSuccess};
  });
  def("fd_close", "i", [=](State& st, const Mem&, const uint64_t* a) {
    uint32_t fd = u32(a[0]);
    FdEntry* e = st.Get(fd);
    if (!e) return uint32_t{kBadf};
    if (e->host >= 0) hostfs::Close(e->host);
    st.fds[fd].reset();
    return uint32_t{kSuccess};
  });
  def("fd_renumber", "ii", [=](State& st, const Mem&, const uint64_t* a) {
    uint32_t from = u32(a[0]), to = u32(a[1]);
    if (!st.Get(from) || !st.Get(to)) return uint32_t{kBadf};
    // Must come before the close below, which would otherwise close the descriptor being kept.
    if (from == to) return uint32_t{kSuccess};
    if (st.fds[to]->host >= 0) hostfs::Close(st.fds[to]->host);
    st.fds[to] = std::move(st.fds[from]);
    return uint32_t{kSuccess};
  });
  def("fd_sync", "i", [=](State& st, const Mem&, const uint64_t* a) {
    return st.Get(u32(a[0])) ? uint32_t{kSuccess} : uint32_t{kBadf};
  });
  def("fd_datasync", "i", [=](State& st, const Mem&, const uint64_t* a) {
    return st.Get(u32(a[0])) ? uint32_t{kSuccess} : uint32_t{kBadf};
  });
  def("fd_advise", "iIIi", [=](State& st, const Mem&, const uint64_t* a) {
    return st.Get(u32(a[0])) ? uint32_t{kSuccess} : uint32_t{kBadf};
  });
  def("fd_allocate", "iII", [=](State& st, const Mem&, const uint64_t* a) {
    FdEntry* e = st.Get(u32(a[0]));
    if (!e) return uint32_t{kBadf};
    if (e->kind != FdEntry::File || !e->writable) return uint32_t{kBadf};
    hostfs::Stat sb;
    if (hostfs::FStat(e->host, sb) != 0) return FromHostErrno(errno);
    uint64_t want = a[1] + a[2];
    // Only ever grows the file: with 100 bytes, offset 50 and length 20 change nothing, while
    // offset 90 and length 20 extend it to 110.
    if (want > sb.size && hostfs::Truncate(e->host, want) != 0) return FromHostErrno(errno);
    return uint32_t{kSuccess};
  });

  // Fills the buffers in turn and leaves the byte count in total; a count of 0 with kSuccess is
  // how the guest sees the end of the input.
  auto do_read = [](State& st, FdEntry* e, const std::vector<Iov>& iovs, bool positioned, uint64_t offset,
                    uint64_t& total) -> uint32_t {
    total = 0;
    if (e->kind == FdEntry::Stdin) {
      for (const Iov& v : iovs) {
        size_t n = std::min<size_t>(v.n, st.config.stdin_data.size() - st.stdin_pos);
        if (n) std::memcpy(v.p, st.config.stdin_data.data() + st.stdin_pos, n);
        st.stdin_pos += n;
        total += n;
      }
      return kSuccess;
    }
    if (e->kind != FdEntry::File) return e->kind == FdEntry::Dir ? kIsdir : kBadf;
    if (!e->readable) return kBadf;
    for (const Iov& v : iovs) {
      if (!v.n) continue;
      int64_t r = positioned ? hostfs::PRead(e->host, v.p, v.n, offset + total) : hostfs::Read(e->host, v.p, v.n);
      if (r < 0) return FromHostErrno(errno);
      total += static_cast<uint64_t>(r);
      // A short read ends the call. With buffers of 4 and 8 bytes and 6 left in the file, it reads
      // 4, then 2, and total is 6.
      if (static_cast<uint32_t>(r) < v.n) break;
    }
    return kSuccess;
  };
  auto do_write = [](State& st, FdEntry* e, const std::vector<Iov>& iovs, bool positioned, uint64_t offset,
                     uint64_t& total) -> uint32_t {
    total = 0;
    if (e->kind == FdEntry::Stdout || e->kind == FdEntry::Stderr) {
      bool out = e->kind == FdEntry::Stdout;
      for (const Iov& v : iovs) {
        st.Emit(out ? st.config.stdout_mode : st.config.stderr_mode, out ? st.out : st.err, out ? 1 : 2, v.p, v.n);
        // Counts the full length even when Emit keeps less, so the guest does not see the capture
        // limit.
        total += v.n;
      }
      return kSuccess;
    }
    if (e->kind != FdEntry::File) return e->kind == FdEntry::Dir ? kIsdir : kBadf;
    if (!e->writable) return kBadf;
    for (const Iov& v : iovs) {
      if (!v.n) continue;
      int64_t r = positioned ? hostfs::PWrite(e->host, v.p, v.n, offset + total) : hostfs::Write(e->host, v.p, v.n);
      if (r < 0) return FromHostErrno(errno);
      total += static_cast<uint64_t>(r);
      // As with reads, a short transfer ends the call; writing on would leave a gap in the data.
      if (static_cast<uint32_t>(r) < v.n) break;
    }
    return kSuccess;
  };
  // fd_read, fd_pread, fd_write and fd_pwrite differ only in direction and in the offset
  // argument that the positioned forms take before the result pointer.
  auto transfer = [=](bool writing, bool positioned) {
    return [=](State& st, const Mem& mem, const uint64_t* a) {
      FdEntry* e = st.Get(u32(a[0]));
      if (!e) return uint32_t{kBadf};
      if (positioned && e->kind != FdEntry::File) return uint32_t{kSpipe};
      std::vector<Iov> iovs;
      if (!ReadIovs(mem, u32(a[1]), u32(a[2]), iovs)) return uint32_t{kFault};
      uint64_t offset = positioned ? a[3] : 0, total;
      uint32_t r = writing ? do_write(st, e, iovs, positioned, offset, total)
                           : do_read(st, e, iovs, positioned, offset, total);
      if (r != kSuccess) return r;
      // The positioned forms have their offset in a[3], which moves the result pointer to a[4].
      return mem.Put32(u32(a[positioned ? 4 : 3]), static_cast<uint32_t>(total)) ? uint32_t{kSuccess}
                                                                                 : uint32_t{kFault};
    };
  };
  def("fd_read", "iiii", transfer(false, false));
  def("fd_pread", "iiiIi", transfer(false, true));
  def("fd_write", "iiii", transfer(true, false));
  def("fd_pwrite", "iiiIi", transfer(true, true));
  def("fd_seek", "iIii", [=](State& st, const Mem& mem, const uint64_t* a) {
    FdEntry* e = st.Get(u32(a[0]));
    if (!e) return uint32_t{kBadf};
    if (e->kind != FdEntry::File) return e->kind == FdEntry::Dir ? uint32_t{kBadf} : uint32_t{kSpipe};
    int whence = static_cast<int>(u32(a[2]));
    if (whence > 2) return uint32_t{kInval};
    int64_t r = hostfs::Seek(e->host, static_cast<int64_t>(a[1]), whence);
    if (r < 0) return FromHostErrno(errno);
    return mem.Put64(u32(a[3]), static_cast<uint64_t>(r)) ? uint32_t{kSuccess} : uint32_t{kFault};
  });
  def("fd_tell", "ii", [=](State& st, const Mem& mem, const uint64_t* a) {
    FdEntry* e = st.Get(u32(a[0]));
    if (!e) return uint32_t{kBadf};
    if (e->kind != FdEntry::File) return uint32_t{kSpipe};
    int64_t r = hostfs::Seek(e->host, 0, 1);
    if (r < 0) return FromHostErrno(errno);
    return mem.Put64(u32(a[1]), static_cast<uint64_t>(r)) ? uint32_t{kSuccess} : uint32_t{kFault};
  });
  def("fd_filestat_get", "ii", [=](State& st, const Mem& mem, const uint64_t* a) {
    FdEntry* e = st.Get(u32(a[0]));
    if (!e) return uint32_t{kBadf};
    uint8_t* p = mem.At(u32(a[1]), 64);
    if (!p) return uint32_t{kFault};
    if (e->host < 0) {
      std::memset(p, 0, 64);
      p[16] = kCharDevice;
      return uint32_t{kSuccess};
    }
    hostfs::Stat sb;
    if (hostfs::FStat(e->host, sb) != 0) return FromHostErrno(errno);
    WriteFilestat(p, sb);
    return uint32_t{kSuccess};
  });
  def("fd_filestat_set_size", "iI", [=](State& st, const Mem&, const uint64_t* a) {
    FdEntry* e = st.Get(u32(a[0]));
    if (!e) return uint32_t{kBadf};
    if (e->kind != FdEntry::File || !e->writable) return uint32_t{kBadf};
    if (hostfs::Truncate(e->host, a[1]) != 0) return FromHostErrno(errno);
    return uint32_t{kSuccess};
  });
  // A Now bit sets the time by itself and wins over a given one. Under the deterministic clock
  // each reading advances it, so setting both this way makes mtim 1000 ns later than atim.
  auto times = [](State& st, uint64_t atim, uint64_t mtim, uint32_t flags) {
    hostfs::Times t;
    t.setAtim = flags & (kFstAtim | kFstAtimNow);
    t.atim = (flags & kFstAtimNow) ? st.Now(0) : atim;
    t.setMtim = flags & (kFstMtim | kFstMtimNow);
    t.mtim = (flags & kFstMtimNow) ? st.Now(0) : mtim;
    return t;
  };
  def("fd_filestat_set_times", "iIIi", [=](State& st, const Mem&, const uint64_t* a) {
    FdEntry* e = st.Get(u32(a[0]));
    if (!e) return uint32_t{kBadf};
    if (e->host < 0) return uint32_t{kBadf};
    if (e->mount >= 0 && st.mounts[static_cast<size_t>(e->mount)].read_only) return uint32_t{kRofs};
    if (hostfs::SetTimes(e->host, times(st, a[1], a[2], u32(a[3]))) != 0) return FromHostErrno(errno);
    return uint32_t{kSuccess};
  });
  def("fd_readdir", "iiiIi", [=](State& st, const Mem& mem, const uint64_t* a) {
    FdEntry* e = st.Get(u32(a[0]));
    if (!e) return uint32_t{kBadf};
    if (e->kind != FdEntry::Dir) return uint32_t{kNotdir};
    uint32_t buf = u32(a[1]), len = u32(a[2]);
    uint64_t cookie = a[3];
    if (!mem.At(buf, len) && len) return uint32_t{kFault};
    // Cookie 0 takes a fresh listing; other cookies continue in the stored one, so files added or
    // removed meanwhile do not shift the positions.
    if (cookie == 0 || e->listing.empty()) {
      e->listing.clear();
      std::vector<hostfs::DirEntry> entries;
      if (hostfs::ReadDir(e->host, entries) != 0) return FromHostErrno(errno);
      for (auto& de : entries) e->listing.push_back({std::move(de.name), de.ino, FileTypeOf(de.type)});
      // Host order differs between file systems; sorting makes it the same for each run.
      std::sort(e->listing.begin(), e->listing.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
    }
    uint32_t used = 0;
    for (uint64_t i = cookie; i < e->listing.size() && used < len; i++) {
      const auto& ent = e->listing[i];
      uint8_t rec[24] = {};
      uint64_t next = i + 1;
      uint32_t namelen = static_cast<uint32_t>(ent.name.size());
      std::memcpy(rec, &next, 8);
      std::memcpy(rec + 8, &ent.ino, 8);
      std::memcpy(rec + 16, &namelen, 4);
      rec[20] = ent.type;
      std::string bytes(reinterpret_cast<const char*>(rec), 24);
      bytes += ent.name;
      // The last record is cut to fit, and a full buffer tells the guest there may be more. With
      // "." and ".." and 40 bytes, it gets the 25-byte first record and 15 bytes of the second,
      // then calls again with cookie 1.
      uint32_t n = std::min<uint32_t>(len - used, static_cast<uint32_t>(bytes.size()));
      std::memcpy(mem.At(buf + used, n), bytes.data(), n);
      used += n;
    }
    return mem.Put32(u32(a[4]), used) ? uint32_t{kSuccess} : uint32_t{kFault};
  });

  // ---- paths ----
  // Each path function resolves the guest path within its mount first.
  auto path_arg = [](const Mem& mem, uint64_t ptr, uint64_t len, std::string_view& out) {
    return mem.Str(static_cast<uint32_t>(ptr), static_cast<uint32_t>(len), out);
  };
  def("path_open", "iiiiiIIii", [=](State& st, const Mem& mem, const uint64_t* a) {
    FdEntry* dir = st.Get(u32(a[0]));
    std::string_view path;
    if (!path_arg(mem, a[2], a[3], path)) return uint32_t{kFault};
    uint32_t oflags = u32(a[4]);
    uint64_t rights = a[5];
    uint32_t fdflags = u32(a[7]);
    std::vector<std::string> rel;
    // dir may be null here; Resolve tests it before ReadOnly and Root use it below.
    uint32_t r = st.Resolve(dir, path, (u32(a[1]) & kLookupFollow) != 0, rel);
    if (r != kSuccess) return r;
    bool want_dir = oflags & kOflagDirectory;
    // The rights asked for choose the host's access mode: bits 1 and 6 together open for reading
    // and writing. With the directory flag it is opened for reading whatever the rights.
    bool write = !want_dir && (rights & (kRightFdWrite | kRightFdAllocate | kRightFdFilestatSetSize));
    bool read = want_dir || (rights & (kRightFdRead | kRightFdReaddir)) || !write;
    // Creating, truncating and appending count as changes even when no write right is asked for,
    // so a read-only mount refuses them too.
    bool mutate = write || (oflags & (kOflagCreat | kOflagTrunc)) || (fdflags & kFdflagAppend);
    if (mutate && st.ReadOnly(dir)) return uint32_t{kRofs};
    int flags = (read ? hostfs::kRead : 0) | (write ? hostfs::kWrite : 0);
    if (want_dir) flags |= hostfs::kDirectory;
    if (oflags & kOflagCreat) flags |= hostfs::kCreate;
    if (oflags & kOflagExcl) flags |= hostfs::kExcl;
    if (oflags & kOflagTrunc) flags |= hostfs::kTrunc;
    if (fdflags & kFdflagAppend) flags |= hostfs::kAppend;
    // Opened from the mount root, not from dir, because rel counts from there. Links are already
    // expanded, and hostfs refuses one in the last place, so a link left by a lookup without
    // following fails.
    int fd = hostfs::OpenAt(st.Root(dir), JoinRel(rel), flags);
    if (fd < 0) return FromHostErrno(errno);
    hostfs::Stat sb;
    if (hostfs::FStat(fd, sb) != 0) {
      int e = errno;
      hostfs::Close(fd);
      return FromHostErrno(e);
    }
    // A folder may be opened without the directory flag, so the kind comes from the host and not
    // from oflags.
    auto e = std::make_unique<FdEntry>(sb.type == hostfs::Type::Directory ? FdEntry::Dir : FdEntry::File);
    e->host = fd;
    e->mount = dir->mount;
    e->rel = std::move(rel);
    e->readable = read;
    e->writable = write;
    e->append = fdflags & kFdflagAppend;
    uint32_t guest_fd = st.Alloc(std::move(e));
    return mem.Put32(u32(a[8]), guest_fd) ? uint32_t{kSuccess} : uint32_t{kFault};
  });
  def("path_filestat_get", "iiiii", [=](State& st, const Mem& mem, const uint64_t* a) {
    FdEntry* dir = st.Get(u32(a[0]));
    std::string_view path;
    if (!path_arg(mem, a[2], a[3], path)) return uint32_t{kFault};
    std::vector<std::string> rel;
    uint32_t r = st.Resolve(dir, path, (u32(a[1]) & kLookupFollow) != 0, rel);
    if (r != kSuccess) return r;
    uint8_t* p = mem.At(u32(a[4]), 64);
    if (!p) return uint32_t{kFault};
    hostfs::Stat sb;
    if (hostfs::StatAt(st.Root(dir), JoinRel(rel), sb) != 0) return FromHostErrno(errno);
    WriteFilestat(p, sb);
    return uint32_t{kSuccess};
  });
  def("path_filestat_set_times", "iiiiIIi", [=](State& st, const Mem& mem, const uint64_t* a) {
    FdEntry* dir = st.Get(u32(a[0]));
    std::string_view path;
    if (!path_arg(mem, a[2], a[3], path)) return uint32_t{kFault};
    std::vector<std::string> rel;
    uint32_t r = st.Resolve(dir, path, (u32(a[1]) & kLookupFollow) != 0, rel);
    if (r != kSuccess) return r;
    if (st.ReadOnly(dir)) return uint32_t{kRofs};
    if (hostfs::SetTimesAt(st.Root(dir), JoinRel(rel), times(st, a[4], a[5], u32(a[6]))) != 0)
      return FromHostErrno(errno);
    return uint32_t{kSuccess};
  });
  // Mutations share the shape: resolve without following the final link, refuse read-only
  // mounts, then act relative to the mount root.
  auto mutate1 = [=](const char* name, std::function<int(int root, const std::string& rel)> act) {
    def(name, "iii", [=](State& st, const Mem& mem, const uint64_t* a) {
      FdEntry* dir = st.Get(u32(a[0]));
      std::string_view path;
      if (!path_arg(mem, a[1], a[2], path)) return uint32_t{kFault};
      std::vector<std::string> rel;
      uint32_t r = st.Resolve(dir, path, false, rel);
      if (r != kSuccess) return r;
      if (rel.empty()) return uint32_t{kNotcapable};  // the mount root itself
      if (st.ReadOnly(dir)) return uint32_t{kRofs};
      if (act(st.Root(dir), JoinRel(rel)) != 0) return FromHostErrno(errno);
      return uint32_t{kSuccess};
    });
  };
  mutate1("path_create_directory", [](int root, const std::string& rel) { return hostfs::MkdirAt(root, rel); });
  mutate1("path_remove_directory", [](int root, const std::string& rel) { return hostfs::UnlinkAt(root, rel, true); });
  mutate1("path_unlink_file", [](int root, const std::string& rel) { return hostfs::UnlinkAt(root, rel, false); });
  def("path_rename", "iiiiii", [=](State& st, const Mem& mem, const uint64_t* a) {
    FdEntry* from = st.Get(u32(a[0]));
    FdEntry* to = st.Get(u32(a[3]));
    std::string_view p1, p2;
    if (!path_arg(mem, a[1], a[2], p1) || !path_arg(mem, a[4], a[5], p2)) return uint32_t{kFault};
    std::vector<std::string> r1, r2;
    uint32_t r = st.Resolve(from, p1, false, r1);
    if (r != kSuccess) return r;
    r = st.Resolve(to, p2, false, r2);
    if (r != kSuccess) return r;
    // Both entries are known to be there only after both Resolve calls. One mount also means the
    // read-only test on from covers to.
    if (from->mount != to->mount) return uint32_t{kXdev};
    if (r1.empty() || r2.empty()) return uint32_t{kNotcapable};
    if (st.ReadOnly(from)) return uint32_t{kRofs};
    if (hostfs::RenameAt(st.Root(from), JoinRel(r1), st.Root(to), JoinRel(r2)) != 0) return FromHostErrno(errno);
    return uint32_t{kSuccess};
  });
  def("path_link", "iiiiiii", [=](State& st, const Mem& mem, const uint64_t* a) {
    FdEntry* from = st.Get(u32(a[0]));
    FdEntry* to = st.Get(u32(a[4]));
    std::string_view p1, p2;
    if (!path_arg(mem, a[2], a[3], p1) || !path_arg(mem, a[5], a[6], p2)) return uint32_t{kFault};
    std::vector<std::string> r1, r2;
    // Only the source may be followed; the new name must be the entry itself.
    uint32_t r = st.Resolve(from, p1, (u32(a[1]) & kLookupFollow) != 0, r1);
    if (r != kSuccess) return r;
    r = st.Resolve(to, p2, false, r2);
    if (r != kSuccess) return r;
    if (from->mount != to->mount) return uint32_t{kXdev};
    if (r1.empty() || r2.empty()) return uint32_t{kNotcapable};
    if (st.ReadOnly(from)) return uint32_t{kRofs};
    if (hostfs::LinkAt(st.Root(from), JoinRel(r1), st.Root(to), JoinRel(r2)) != 0) return FromHostErrno(errno);
    return uint32_t{kSuccess};
  });
  def("path_symlink", "iiiii", [=](State& st, const Mem& mem, const uint64_t* a) {
    std::string_view target, path;
    // The target comes first in the arguments and is stored as text, not resolved; only the place
    // of the new link is.
    if (!path_arg(mem, a[0], a[1], target) || !path_arg(mem, a[3], a[4], path)) return uint32_t{kFault};
    FdEntry* dir = st.Get(u32(a[2]));
    std::vector<std::string> rel;
    uint32_t r = st.Resolve(dir, path, false, rel);
    if (r != kSuccess) return r;
    if (rel.empty()) return uint32_t{kNotcapable};
    if (st.ReadOnly(dir)) return uint32_t{kRofs};
    // Only downward relative targets: checking a target with `..` as text is not enough, since
    // the links it passes through (or a later rename) can take it above the mount. A downward
    // target stays inside wherever the link sits. Host code still reads guest-written folders
    // without following links, as this alone does not protect a host program that follows them.
    if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) return uint32_t{kNotcapable};
    for (const auto& c : SplitPath(target))
      if (c == "..") return uint32_t{kNotcapable};
    if (hostfs::SymlinkAt(std::string(target), st.Root(dir), JoinRel(rel)) != 0) return FromHostErrno(errno);
    return uint32_t{kSuccess};
  });
  def("path_readlink", "iiiiii", [=](State& st, const Mem& mem, const uint64_t* a) {
    FdEntry* dir = st.Get(u32(a[0]));
    std::string_view path;
    if (!path_arg(mem, a[1], a[2], path)) return uint32_t{kFault};
    std::vector<std::string> rel;
    uint32_t r = st.Resolve(dir, path, false, rel);
    if (r != kSuccess) return r;
    uint8_t* buf = mem.At(u32(a[3]), u32(a[4]));
    if (!buf && u32(a[4])) return uint32_t{kFault};
    std::string target;
    if (hostfs::ReadlinkAt(st.Root(dir), JoinRel(rel), target) != 0) return FromHostErrno(errno);
    // A target longer than the buffer is cut without an error, and no NUL is written; k tells the
    // guest how much it got.
    uint32_t k = std::min<uint32_t>(static_cast<uint32_t>(target.size()), u32(a[4]));
    if (k) std::memcpy(buf, target.data(), k);
    return mem.Put32(u32(a[5]), k) ? uint32_t{kSuccess} : uint32_t{kFault};
  });

  // ---- sockets: none are offered ----
  def("sock_accept", "iii", [](State&, const Mem&, const uint64_t*) { return uint32_t{kNotsup}; });
  def("sock_recv", "iiiiii", [](State&, const Mem&, const uint64_t*) { return uint32_t{kNotsup}; });
  def("sock_send", "iiiii", [](State&, const Mem&, const uint64_t*) { return uint32_t{kNotsup}; });
  def("sock_shutdown", "ii", [](State&, const Mem&, const uint64_t*) { return uint32_t{kNotsup}; });
}

// Lets a module that imports unknown functions be linked: it fails only if it calls one. Names
// defined already are left alone.
void DefineMissingAsTraps(Store& store, Imports& imports, const CompiledModule& mod) {
  const Module& m = mod.module();
  uint32_t func_index = 0;
  for (const Import& im : m.imports) {
    if (im.kind != ExternKind::Func) continue;
    // Counted before the skip below, as function indices count every function import: for a
    // memory, then f, then g, g has index 1.
    uint32_t idx = func_index++;
    if (imports.Find(im.module, im.name)) continue;
    std::string what = im.module + "." + im.name;
    imports.Func(store, im.module, im.name, mod.FuncTypeOf(idx), [what](Caller&, uint64_t*) {
      return errors::Make<Trap>(TrapKind::Host, "wasm trap: unsupported import " + what + " was called");
    });
  }
}

}  // namespace zarn::platform::wasm::wasi
