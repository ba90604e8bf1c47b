// The Windows side of process: CreateProcessW with each argument quoted the way the C runtime
// splits a command line, a UTF-16 environment block, and PATHEXT lookup.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <thread>

#include "platform/errors/text.h"
#include "platform/process/process.h"
#include "platform/win/win.h"

namespace zarn::platform::process {

using errors::Quote;
using win::Handle;
using win::Narrow;
using win::Widen;

namespace {

// The first call returns the size with the terminator, the second the length without it: a value
// of "C:\a" gives 5, then 4. An unset variable and an empty one both come out as an empty string.
std::string getenvUtf8(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  v.resize(GetEnvironmentVariableW(name, v.data(), n));
  return Narrow(v);
}

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for the negative values that bytes above 127 take in a
  // signed char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Empty pieces are kept, so "a;;b" gives "a", "" and "b", and an empty string gives one empty
// piece; the callers skip them.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

bool isFile(const std::string& p) {
  DWORD a = GetFileAttributesW(Widen(p).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The extensions come back in PATHEXT's order, lower-cased and with a leading dot, so "EXE"
// becomes ".exe"; findExecutable relies on that form.
std::vector<std::string> pathExts() {
  std::string v = getenvUtf8(L"PATHEXT");
  if (v.empty()) v = ".com;.exe;.bat;.cmd";
  std::vector<std::string> out;
  for (auto& e : split(lower(v), ';')) {
    if (!e.empty()) out.push_back(e[0] == '.' ? e : "." + e);
  }
  return out;
}

// findExecutable: p itself when it names one of PATHEXT's types, else p plus each extension.
std::optional<std::string> findExecutable(const std::string& p, const std::vector<std::string>& exts) {
  std::string l = lower(p);
  for (auto& e : exts) {
    // The strict size test demands something before the extension, so a file named just ".exe"
    // does not match.
    if (l.size() > e.size() && l.compare(l.size() - e.size(), e.size(), e) == 0 && isFile(p)) return p;
  }
  // The order of exts decides between neighbours: with .com listed before .exe, "tool" finds
  // tool.com even if tool.exe exists. A plain file "tool" is not accepted.
  for (auto& e : exts) {
    if (isFile(p + e)) return p + e;
  }
  return std::nullopt;
}

}  // namespace

// The current folder is not searched: a program dropped there must not shadow one on PATH.
Result<std::string> LookPath(const std::string& name) {
  auto exts = pathExts();
  // A colon counts as a path too, so "C:tool" is tried directly and not joined to the PATH
  // folders.
  if (name.find_first_of("/\\:") != std::string::npos) {
    if (auto f = findExecutable(name, exts)) return *f;
    return Failf("exec: {}: not an executable file", Quote(name));
  }
  for (auto& dir : split(getenvUtf8(L"PATH"), ';')) {
    // An empty element would turn into "\name", the root of the current drive.
    if (dir.empty()) continue;
    // PATH elements may be written in quotes, which are not part of the folder's name.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (auto f = findExecutable(dir + "\\" + name, exts)) return *f;
  }
  return Failf("exec: {}: executable file not found in %PATH%", Quote(name));
}

namespace {

// Names compare without regard to case, as Windows does, and the block is sorted that way.
struct NoCase {
  // The map treats two names as equal when neither is less, so "Path" and "PATH" share one entry.
  // Assigning through the other spelling changes the value and keeps the first spelling.
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_LESS_THAN;
  }
};

// The base is opts.env or our own environment; extraEnv then overrides it and unsetEnv has the
// last word.
std::wstring envBlock(const Options& opts) {
  std::map<std::wstring, std::wstring, NoCase> env;
  if (opts.env) {
    for (auto& [k, v] : *opts.env) env[Widen(k)] = Widen(v);
  } else {
    wchar_t* block = GetEnvironmentStringsW();
    for (wchar_t* e = block; *e; e += wcslen(e) + 1) {
      std::wstring kv = e;
      // "=C:=C:\dir" entries keep the per-drive folders; their name starts with '='.
      size_t eq = kv.find(L'=', 1);
      // The search for '=' started at index 1, so "=C:=C:\dir" splits at index 3 into the name
      // "=C:" and the value "C:\dir".
      if (eq != std::wstring::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (auto& [k, v] : opts.extraEnv) env[Widen(k)] = Widen(v);
  for (auto& k : opts.unsetEnv) env.erase(Widen(k));
  std::wstring out;
  for (auto& [k, v] : env) out += k + L"=" + v + L'\0';
  // Each entry has its own terminator and one more ends the block: A=1, null, B=2, null, null.
  out.push_back(L'\0');
  return out;
}

// Batch files run through cmd.exe, whose parsing no quoting survives; we refuse arguments that
// it would treat as commands or variables rather than pass them on.
bool batchSafe(const std::string& path, const std::vector<std::string>& argv) {
  // The resolved path decides, not argv[0], since PATHEXT may have turned "build" into build.cmd.
  // The argument "a&b" is then refused, while an .exe would receive it.
  std::string l = lower(path);
  bool batch = l.size() > 4 && (l.compare(l.size() - 4, 4, ".bat") == 0 || l.compare(l.size() - 4, 4, ".cmd") == 0);
  if (!batch) return true;
  for (size_t i = 1; i < argv.size(); i++) {
    if (argv[i].find_first_of("\"%!^&|<>()\r\n") != std::string::npos) return false;
  }
  return true;
}

// spawn starts argv with the three given handles as its standard streams; only those handles
// are inherited, so a concurrent start cannot leak ours.
Result<Handle> spawn(const std::vector<std::string>& argv, const Options& opts, HANDLE in, HANDLE out, HANDLE err) {
  if (argv.empty()) return Failf("exec: no program");
  ZARN_TRY(path, LookPath(argv[0]));
  if (!batchSafe(path, argv)) return Failf("exec: {}: an argument cmd.exe would interpret", Quote(argv[0]));
  // The resolved path takes the place of argv[0], so the child sees the full name of what was
  // started.
  std::wstring cmdline;
  for (size_t i = 0; i < argv.size(); i++) {
    if (i) cmdline += L' ';
    cmdline += win::QuoteArg(Widen(i == 0 ? path : argv[i]));
  }
  std::wstring env = envBlock(opts);
  std::wstring dir = Widen(opts.dir);

  HANDLE handles[3] = {in, out, err};
  size_t count = 0;
  HANDLE unique[3];
  for (HANDLE h : handles) {
    // Null and invalid handles are left out and a repeated one is listed once: in and out both h
    // with a null err give count 1.
    if (h && h != INVALID_HANDLE_VALUE && std::find(unique, unique + count, h) == unique + count) unique[count++] = h;
  }
  SIZE_T size = 0;
  // This call is expected to fail; it only reports the size the buffer needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return Failf("exec: {}", win::Message(GetLastError()));
  if (count) {
    // The attribute list keeps a pointer to unique and does not copy it, so the array must live
    // until the list is deleted.
    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, unique, count * sizeof(HANDLE), nullptr,
                              nullptr);
  }
  STARTUPINFOEXW si{};
  // cb has to cover the extended structure, matching EXTENDED_STARTUPINFO_PRESENT below; otherwise
  // the attribute list is not honoured.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, hence the mutable buffer. Inheritance is
  // switched on only when the handle list has entries to limit it.
  BOOL ok = CreateProcessW(Widen(path).c_str(), cmdline.data(), nullptr, nullptr, count > 0,
                           CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, env.data(),
                           dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  // The error code is saved first because the cleanup call could overwrite it.
  DWORD e = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!ok) return Failf("exec: {}: {}", Quote(argv[0]), win::Message(e));
  // The thread handle is not needed; the process handle goes to the caller, who waits on it.
  CloseHandle(pi.hThread);
  return Handle(pi.hProcess);
}

int waitExit(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return -1;
  // Codes above 0x7FFFFFFF turn negative: 0xC0000005 becomes -1073741819.
  return static_cast<int>(code);
}

// inheritable is a copy of h the child may inherit (ours stay private).
Handle inheritable(HANDLE h) {
  HANDLE dup = nullptr;
  // A missing or failed handle becomes an empty Handle, which spawn leaves out of its list.
  if (!h || h == INVALID_HANDLE_VALUE) return Handle();
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Handle();
  }
  return Handle(dup);
}

bool pipe(Handle& read, Handle& write) {
  HANDLE r = nullptr, w = nullptr;
  // Null security attributes make both ends private to us; the child gets only the copies made by
  // inheritable.
  if (!CreatePipe(&r, &w, nullptr, 0)) return false;
  read.reset(r);
  write.reset(w);
  return true;
}

}  // namespace

Result<Output> Run(const std::vector<std::string>& argv, const Options& opts) {
  Handle inR, inW, outR, outW, errR, errW;
  if (!pipe(inR, inW) || !pipe(outR, outW) || !pipe(errR, errW)) {
    return Failf("exec: pipe: {}", win::Message(GetLastError()));
  }
  Handle childIn = inheritable(inR.get()), childOut = inheritable(outW.get()), childErr = inheritable(errW.get());
  inR.reset();
  outW.reset();
  errW.reset();
  auto proc = spawn(argv, opts, childIn.get(), childOut.get(), childErr.get());
  // Both the originals and these copies of the child's ends must be gone, or the pipes never
  // report their end after the child exits.
  childIn.reset();
  childOut.reset();
  childErr.reset();
  if (!proc) return Fail(proc.error());
  // feed input and drain both outputs without blocking on either
  Output result;
  std::string input = opts.stdinText.value_or("");
  // Writing has its own thread, so a child that fills its output before reading all its input
  // cannot deadlock with us.
  std::thread feeder([&] {
    size_t off = 0;
    while (off < input.size()) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(input.size() - off, 1 << 16));
      if (!WriteFile(inW.get(), input.data() + off, chunk, &n, nullptr)) break;
      off += n;
    }
    // This ends the child's input, at once when the input is empty and also after a failed write.
    inW.reset();
  });
  auto drain = [](HANDLE h, std::string* dst) {
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) dst->append(buf, n);
  };
  // Standard error gets a thread while this one reads standard output, each filling its own
  // string. Both threads use locals of this function, so they are joined before it returns.
  std::thread errReader(drain, errR.get(), &result.err);
  drain(outR.get(), &result.out);
  errReader.join();
  feeder.join();
  result.exitCode = waitExit(proc->get());
  return result;
}

Result<int> RunInherited(const std::vector<std::string>& argv, const Options& opts) {
  Handle in = inheritable(GetStdHandle(STD_INPUT_HANDLE)), out = inheritable(GetStdHandle(STD_OUTPUT_HANDLE)),
         err = inheritable(GetStdHandle(STD_ERROR_HANDLE));
  ZARN_TRY(proc, spawn(argv, opts, in.get(), out.get(), err.get()));
  // The inheritable copies stay open until the child has exited.
  return waitExit(proc.get());
}

int CurrentPID() { return static_cast<int>(GetCurrentProcessId()); }

bool Alive(int pid) {
  if (pid <= 0) return false;
  Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) return GetLastError() == ERROR_ACCESS_DENIED;  // it exists, it just isn't ours
  // An exited process can still be opened while someone holds a handle to it, so existence is not
  // enough; a zero wait that times out means it is still running.
  return WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  for (wchar_t* e = block; e && *e; e += wcslen(e) + 1) {
    if (*e != L'=') out.push_back(Narrow(e));
  }
  if (block) FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace zarn::platform::process
