/*
 * Runs the file helpers against real files, links and FIFOs on a POSIX system and checks both the
 * results and what is left on disk. Tests that need files make a TempDir, whose destructor clears
 * them away, and inspect the outcome mainly through slurp and modeOf, which do not depend on the
 * helpers under test. The ReadFileBeneath and File tests do their opens in std::async with a
 * ten-second limit, so a blocked open becomes a failure. The umask, the file-size limit, a signal
 * handler and environment variables belong to the whole process, so the tests that change them set
 * them back and must not run beside others in threads.
 */
#include "platform/fsutil/fsutil.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <future>

namespace fs = std::filesystem;
using namespace zarn::platform::fsutil;
using zarn::platform::errors::Is;

namespace {

struct TempDir {
  fs::path dir;
  TempDir() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/zarn-fsutil-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  // remove_all deletes symbolic links themselves and does not enter them, so a test may link to
  // /dev/zero or to another folder.
  ~TempDir() { fs::remove_all(dir); }
};

// A file that cannot be opened gives an empty string, so a wrong path shows up as a content
// mismatch.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned modeOf(const fs::path& p) {
  // Zeroed first, so a path that stat cannot describe gives mode 0 instead of stray stack bytes.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file-type bits and keeps the permission, set-id and sticky bits: a regular
  // file's 0100600 becomes 0600.
  return st.st_mode & 07777;
}

TEST(WriteFileAtomic, ReplacesContentAndModeLeavingNoTemporaryFile) {
  TempDir t;
  fs::path p = t.dir / "credentials";
  // The unnamed stream is destroyed at the end of the statement, so the text has reached the file
  // before the next line runs.
  std::ofstream(p) << "old and longer content";
  fs::permissions(p, fs::perms(0644));
  // With no umask in force, the 0600 checked below has to come from the mode the helper asked for,
  // and not from bits the umask removed.
  mode_t old = ::umask(0);
  auto st = WriteFileAtomic(p.string(), "new", 0600);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(slurp(p), "new");
  EXPECT_EQ(modeOf(p), 0600u);
  // The iterator leaves out only "." and "..", so a leftover hidden temporary file would make the
  // count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.dir), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomic, FailedWriteKeepsThePreviousFile) {
  TempDir t;
  fs::path p = t.dir / "credentials";
  std::ofstream(p) << "precious";
  // A file-size limit makes the write fail part-way, the way a full disk does.
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. Once it is ignored, a write past the limit returns an
  // error, which is the path under test.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // The replacement is 25 bytes, so at most 4 fit under the limit before a write fails. Only the
  // soft limit is lowered, so it can be raised again afterwards.
  small.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = WriteFileAtomic(p.string(), "a much longer replacement", 0600);
  // Put back before the assertions: a failed ASSERT returns at once, and the limit would then hold
  // for the rest of the run.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(st);
  // The text must name the write as the failed step, which shows that the temporary file was
  // opened and the limit caused the failure.
  EXPECT_NE(st.error().message().find("write "), std::string::npos) << st.error().message();
  EXPECT_EQ(slurp(p), "precious");
  EXPECT_EQ(std::distance(fs::directory_iterator(t.dir), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomic, MissingDirectoryIsNotExist) {
  TempDir t;
  auto st = WriteFileAtomic((t.dir / "no" / "file").string(), "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNotExist)) << st.error().message();
}

TEST(ReadFile, ErrorsNameThePathAndTheirKind) {
  TempDir t;
  auto missing = ReadFile((t.dir / "nope").string());
  ASSERT_FALSE(missing);
  // The whole text is compared because callers show it to the user: operation, path, then the
  // system's reason.
  EXPECT_EQ(missing.error().message(), "open " + (t.dir / "nope").string() + ": no such file or directory");
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_FALSE(Is(missing.error(), ErrPermission));
  std::ofstream(t.dir / "f") << "body";
  EXPECT_EQ(*ReadFile((t.dir / "f").string()), "body");
}

TEST(ReadFileBeneath, ReadsOnlyRegularFilesReachedWithoutLinks) {
  TempDir t;
  fs::create_directories(t.dir / "work" / "sub");
  fs::create_directories(t.dir / "outside");
  std::ofstream(t.dir / "work" / "sub" / "out.json") << "{}";
  std::ofstream(t.dir / "outside" / "secret") << "TOPSECRET";
  fs::create_symlink(t.dir / "outside" / "secret", t.dir / "work" / "abs");
  fs::create_symlink("../outside/secret", t.dir / "work" / "rel");
  fs::create_symlink("sub", t.dir / "work" / "sublink");
  fs::create_symlink("/dev/zero", t.dir / "work" / "zero");
  fs::create_symlink(t.dir / "outside", t.dir / "work" / "outdir");
  // One byte more than the cap of 100 used below, so it tests the boundary itself.
  std::ofstream(t.dir / "work" / "big") << std::string(101, 'x');
  ASSERT_EQ(::mkfifo((t.dir / "work" / "fifo").c_str(), 0600), 0);

  // The leading "." component is allowed and skipped; the file is reached through a real folder.
  auto ok = ReadFileBeneath((t.dir / "work").string(), "./sub/out.json", 100);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "{}");

  struct Case {
    const char* rel;
    const char* says;
  } cases[] = {
      {"abs", "symbolic link"},          {"rel", "symbolic link"},
      {"sublink/out.json", "symbolic link"}, {"outdir/secret", "symbolic link"},
      {"zero", "symbolic link"},         {"fifo", "not a regular file"},
      {"sub", "not a regular file"},     {"big", "over the 100-byte cap"},
      {"../outside/secret", "open "},    {"missing", "no such file"},
  };
  // "sublink" points inside the work folder and is still refused: the rule is no links at all, not
  // merely no links that lead out.
  for (const auto& c : cases) {
    // A FIFO must not hold the read; a failing read here would wait for a writer forever.
    auto pending = std::async(std::launch::async, [&] { return ReadFileBeneath((t.dir / "work").string(), c.rel, 100); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // The future from std::async waits for its thread when destroyed, so returning with the
      // reader still stuck would hang the test program.
      std::ofstream((t.dir / "work" / "fifo").string()) << "x";  // let the stuck read end
      FAIL() << c.rel << ": the read blocked";
    }
    auto r = pending.get();
    // gtest evaluates the streamed message only when the assertion fails, so *r is read only when
    // there is a value.
    ASSERT_FALSE(r) << c.rel << " read " << *r;
    EXPECT_NE(r.error().message().find(c.says), std::string::npos) << c.rel << ": " << r.error().message();
    // An error text must not carry content from the file it refused to read.
    EXPECT_EQ(r.error().message().find("TOPSECRET"), std::string::npos);
  }
  EXPECT_TRUE(Is(ReadFileBeneath((t.dir / "work").string(), "missing", 100).error(), ErrNotExist));
}

TEST(Dirs, FollowTheEnvironment) {
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  std::string xdg = getenv("XDG_CACHE_HOME") ? getenv("XDG_CACHE_HOME") : "";
  // The variables are process-wide, so the old values are copied first and restored at the end.
  setenv("HOME", "/home/u", 1);
  setenv("XDG_CACHE_HOME", "relative", 1);
  EXPECT_EQ(*HomeDir(), "/home/u");
  EXPECT_EQ(*CacheDir(), "/home/u/.cache");  // a relative XDG path is ignored
  setenv("XDG_CACHE_HOME", "/c", 1);
  EXPECT_EQ(*CacheDir(), "/c");
  unsetenv("HOME");
  // Without HOME there is no fallback to the user database: the caller gets an error.
  EXPECT_FALSE(HomeDir());
  setenv("HOME", home.c_str(), 1);
  if (xdg.empty()) unsetenv("XDG_CACHE_HOME"); else setenv("XDG_CACHE_HOME", xdg.c_str(), 1);
}

}  // namespace

namespace {

TEST(MkdirAll, CreatesMissingParentsWithTheModeAndAcceptsExisting) {
  TempDir t;
  fs::path deep = t.dir / "a" / "b";
  ASSERT_TRUE(MkdirAll(deep.string(), 0700));
  // The parent gets the requested mode too, not a default one.
  EXPECT_EQ(modeOf(t.dir / "a"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
  EXPECT_TRUE(MkdirAll(deep.string(), 0700));
  std::ofstream(t.dir / "file") << "x";
  // A regular file in the middle of the path is an error; it is not replaced by a folder.
  EXPECT_FALSE(MkdirAll((t.dir / "file" / "c").string(), 0700));
}

}  // namespace

namespace {

TEST(StatAndReadDir, DescribeEntriesWithoutFollowingLinksInListings) {
  TempDir t;
  fs::create_directories(t.dir / "sub");
  std::ofstream(t.dir / "b.pem") << "x";
  fs::create_directory_symlink(t.dir / "sub", t.dir / "a-link");
  auto entries = ReadDir(t.dir.string());
  ASSERT_TRUE(entries);
  // Sorted by name the entries are "a-link", "b.pem" and "sub", which fixes the indexes 0 and 2
  // used below.
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a-link");
  EXPECT_FALSE((*entries)[0].isDir);
  EXPECT_EQ((*entries)[2].name, "sub");
  EXPECT_TRUE((*entries)[2].isDir);

  // The same link is a folder to Stat, a link to Lstat and not a folder in the listing.
  EXPECT_TRUE(Stat((t.dir / "a-link").string())->isDir);
  EXPECT_TRUE(Lstat((t.dir / "a-link").string())->isSymlink);
  EXPECT_TRUE(Stat((t.dir / "b.pem").string())->isRegular);
  auto missing = Stat((t.dir / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_FALSE(ReadDir((t.dir / "b.pem").string()));
}

}  // namespace

namespace {

// Stops on an error as well as at the end, so a failed read shows as text that is too short. The
// 12-byte sample needs at least four reads of 3 bytes and one that returns 0.
std::string readAll(File& f) {
  std::string out;
  char buf[3];  // small, so a read ends mid-file
  for (;;) {
    auto n = f.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(File, OpensWithoutWaitingAndTellsWhatItGot) {
  TempDir t;
  std::ofstream(t.dir / "data") << "hello, world";
  ASSERT_EQ(::mkfifo((t.dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(t.dir / "dir");
  struct Case {
    const char* name;
    bool regular;
    uint64_t size;
  } cases[] = {{"data", true, 12}, {"fifo", false, 0}, {"dir", false, 0}};
  for (const auto& c : cases) {
    // A FIFO without a writer would hold a blocking open forever.
    auto f = std::async(std::launch::async, [&] { return File::Open((t.dir / c.name).string()); });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    auto file = f.get();
    ASSERT_TRUE(file) << c.name << ": " << file.error().message();
    EXPECT_EQ(file->Regular(), c.regular) << c.name;
    // A folder often has a size of its own in stat; 0 is expected because Size counts only for
    // regular files.
    EXPECT_EQ(file->Size(), c.size) << c.name;
  }
  auto data = File::Open((t.dir / "data").string());
  EXPECT_EQ(readAll(*data), "hello, world");
  EXPECT_EQ(Stat((t.dir / "data").string())->size, 12u);

  auto missing = File::Open((t.dir / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().message(), "open " + (t.dir / "nope").string() + ": no such file or directory");
}

TEST(AtomicFile, AppearsWholeOnCommitOnly) {
  TempDir t;
  fs::path p = t.dir / "default.rb";
  std::ofstream(p) << "old";
  {
    auto f = AtomicFile::Create(p.string(), 0644);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->Write("new "));
    ASSERT_TRUE(f->Write("content"));
    // Until the commit the old file is in place and the new one is private.
    EXPECT_EQ(slurp(p), "old");
    // The temporary name is random, so it is found as the entry that is not p.
    for (auto& e : fs::directory_iterator(t.dir)) {
      if (e.path() != p) {
        EXPECT_EQ(modeOf(e.path()), 0600u) << e.path();
      }
    }
    ASSERT_TRUE(f->Commit());
  }
  // Read after f is gone, which also shows that the destructor leaves a committed file alone.
  EXPECT_EQ(slurp(p), "new content");
  EXPECT_EQ(modeOf(p), 0644u);
  {
    auto abandoned = AtomicFile::Create(p.string(), 0644);
    ASSERT_TRUE(abandoned);
    ASSERT_TRUE(abandoned->Write("half"));
  }
  // Leaving the block without a Commit removed the temporary file and kept the earlier content.
  EXPECT_EQ(slurp(p), "new content");
  EXPECT_EQ(std::distance(fs::directory_iterator(t.dir), fs::directory_iterator()), 1);

  // The temporary file goes beside the target, so a missing folder already shows in Create, before
  // anything is written.
  auto missing = AtomicFile::Create((t.dir / "no" / "file").string(), 0644);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().message();
}

}  // namespace

namespace {

// The identity stays while the file does, and moves with a change a reader could miss: new
// content of the same size, a new file renamed over the name.
TEST(Identify, TellsTheSameUnchangedFileFromAChangedOne) {
  TempDir t;
  fs::path p = t.dir / "f";
  std::ofstream(p) << "abc";
  // An old modification time, set rather than waited for, so the write below shows in it.
  struct timespec ts[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  auto first = Identify(p.string());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(Identify(p.string())->text, first->text);
  fs::create_symlink(p, t.dir / "link");
  EXPECT_EQ(Identify((t.dir / "link").string())->text, first->text);  // what a read would reach

  // Opening for output truncates the same file, so its number and its size of 3 stay; the times
  // are what tell the two contents apart.
  std::ofstream(p) << "xyz";
  auto rewritten = Identify(p.string());
  ASSERT_TRUE(rewritten);
  EXPECT_NE(rewritten->text, first->text);
  std::ofstream(t.dir / "g") << "xyz";
  // Gives the newcomer the first file's size and modification time, so only its file number and
  // status-change time can tell it from that one.
  ASSERT_EQ(::utimensat(AT_FDCWD, (t.dir / "g").c_str(), ts, 0), 0);
  fs::rename(t.dir / "g", p);
  auto renamed = Identify(p.string());
  ASSERT_TRUE(renamed);
  EXPECT_NE(renamed->text, rewritten->text);
  EXPECT_NE(renamed->text, first->text);

  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  auto id = Identify(p.string());
  EXPECT_LE(id->changedNs, nowNs);
  // Within the last minute, which would fail if the value were in another unit or counted from
  // another year.
  EXPECT_GT(id->changedNs, nowNs - int64_t{60} * 1'000'000'000);

  EXPECT_FALSE(Identify(t.dir.string()));
  auto missing = Identify((t.dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_TRUE(Flush(p.string()));
  EXPECT_FALSE(Flush((t.dir / "missing").string()));
}

TEST(MappedFile, MapsOnlyWhatNobodyElseCanChangeAndKeepsItsBytes) {
  TempDir t;
  std::string content(200000, 'x');
  // A marker far from the start, so the checks reach beyond the first page of a mapping.
  content[123456] = 'y';
  struct Case {
    const char* name;
    unsigned mode;
    bool mapped;
  } cases[] = {
      {"own", 0644, true},
      {"read-only", 0400, true},
      {"group-writable", 0664, false},  // read instead: another user could change it in place
      {"world-writable", 0646, false},
  };
  for (const auto& c : cases) {
    fs::path p = t.dir / c.name;
    std::ofstream(p, std::ios::binary) << content;
    // Set after writing, because 0400 would refuse the stream and the umask could strip the group
    // and world write bits.
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    auto f = MappedFile::Open(p.string());
    ASSERT_TRUE(f) << c.name << ": " << f.error().message();
    EXPECT_EQ((*f)->Mapped(), c.mapped) << c.name;
    ASSERT_EQ((*f)->size(), content.size()) << c.name;
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>((*f)->data()), (*f)->size()), content) << c.name;
    // A file renamed over the name does not change what is in hand.
    std::ofstream(t.dir / "new", std::ios::binary) << "replacement";
    // The name now leads to a new file, while the old one lives on for as long as the mapping
    // refers to it.
    fs::rename(t.dir / "new", p);
    EXPECT_EQ((*f)->data()[123456], 'y') << c.name;
  }

  std::ofstream(t.dir / "empty") << "";
  auto empty = MappedFile::Open((t.dir / "empty").string());
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ((*empty)->size(), 0u);
  EXPECT_FALSE(MappedFile::Open(t.dir.string()));
  ASSERT_EQ(::mkfifo((t.dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(MappedFile::Open((t.dir / "fifo").string()));  // refused, without waiting for a writer
  auto missing = MappedFile::Open((t.dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
}

TEST(SystemTempDir, FollowsTmpdirWithoutATrailingSlash) {
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may overwrite or free the text that getenv pointed to.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/var/tmp/", 1);
  EXPECT_EQ(SystemTempDir(), "/var/tmp");
  ::setenv("TMPDIR", "", 1);
  // An empty TMPDIR counts as unset.
  EXPECT_EQ(SystemTempDir(), "/tmp");
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
}

}  // namespace
