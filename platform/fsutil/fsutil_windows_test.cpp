// The Windows side of fsutil: owner-only access lists on private files and folders (read back
// from the file system), atomic replacement, the profile folders, and confined reads that
// refuse every name Windows would take somewhere else.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/fsutil/fsutil.h"
#include "platform/win/win.h"

namespace fs = std::filesystem;
using zarn::platform::fsutil::PathOf;
using zarn::platform::fsutil::TextOf;
using namespace zarn::platform::fsutil;
using zarn::platform::errors::Is;
using zarn::platform::win::DaclAllowsOnlyOwner;

namespace {

// Gives a test its own folder and deletes it with its contents when the test ends, also on an
// early return from ASSERT or GTEST_SKIP. Declare it first: locals made later are destroyed
// earlier, so their handles are closed before the removal. The error_code keeps a failed removal
// from throwing out of the destructor.
struct TempDir {
  fs::path dir;
  TempDir() { dir = PathOf(*MkdirTemp("", "zarn-fsutil-")); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The empty case is separate because dir / "" would add a trailing separator.
  std::string str(const std::string& rel = "") const { return rel.empty() ? TextOf(dir) : TextOf(dir / rel); }
};

// Binary mode keeps "\r\n" as two characters, so tests compare exact bytes. A file that can't be
// opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WindowsFsutil, PrivateFilesAndFoldersCarryAnOwnerOnlyAccessList) {
  TempDir t;
  // Two levels of answer: an error fails the test, while a plain false skips it.
  auto keeps = zarn::platform::win::KeepsAccessLists(t.str());
  ASSERT_TRUE(keeps) << keeps.error().message();
  if (!*keeps) GTEST_SKIP() << "this file system does not keep an access list given at creation (Wine)";
  ASSERT_TRUE(WriteFileAtomic(t.str("credentials"), "secret", 0600));
  ASSERT_TRUE(WriteFileAtomic(t.str("key.pem"), "first", 0600));
  ASSERT_TRUE(WriteFileAtomic(t.str("key.pem"), "second", 0600));  // replaces an existing file
  ASSERT_TRUE(MkdirAll(t.str("private/nested"), 0700));
  // MkdirAll creates both levels of private/nested, so the parent is checked as well as the leaf.
  for (auto rel : {"credentials", "key.pem", "private", "private/nested"}) {
    auto owner = DaclAllowsOnlyOwner(t.str(rel));
    ASSERT_TRUE(owner) << owner.error().message();
    EXPECT_TRUE(*owner) << rel;
  }
  EXPECT_TRUE(*DaclAllowsOnlyOwner(t.str()));  // MkdirTemp's own folder
  EXPECT_EQ(slurp(t.dir / "key.pem"), "second");
  // A shared file keeps what its folder passes on.
  ASSERT_TRUE(MkdirAll(t.str("shared"), 0755));
  // The shared folder also proves that DaclAllowsOnlyOwner can answer false, which gives weight to
  // the true answers above.
  ASSERT_TRUE(WriteFileAtomic(t.str("shared/readme"), "hi", 0644));
  EXPECT_FALSE(*DaclAllowsOnlyOwner(t.str("shared")));
  // Nothing but the two files and two folders is left behind.
  int entries = 0;
  // Only top-level names without a leading dot count: credentials, key.pem, private and shared
  // make 4. Dot names are passed over here, so the ReadDir loop below looks for temporary ones.
  for (auto& e : fs::directory_iterator(t.dir)) entries += TextOf(e.path().filename())[0] != '.';
  EXPECT_EQ(entries, 4);
  auto hidden = ReadDir(t.str());
  ASSERT_TRUE(hidden);
  for (auto& e : *hidden) EXPECT_EQ(e.name.find(".tmp-"), std::string::npos) << e.name;
}

TEST(WindowsFsutil, AtomicWriteIntoAMissingFolderIsNotExist) {
  TempDir t;
  auto st = WriteFileAtomic(t.str("missing/file"), "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNotExist)) << st.error().message();
}

TEST(WindowsFsutil, DirsComeFromTheProfile) {
  // SetEnvironmentVariableW changes the process environment that Win32 calls read; the C runtime's
  // own copy, used by getenv, does not follow it.
  SetEnvironmentVariableW(L"USERPROFILE", L"C:\\Users\\probe");
  SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\Users\\probe\\AppData\\Local");
  EXPECT_EQ(*HomeDir(), "C:\\Users\\probe");
  EXPECT_EQ(*CacheDir(), "C:\\Users\\probe\\AppData\\Local");
  // A null value deletes the variable. USERPROFILE is still set, so this also shows that CacheDir
  // fails rather than deriving a folder from the profile.
  SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
  EXPECT_FALSE(CacheDir());
}

TEST(WindowsFsutil, ConfinedReadRefusesNamesThatLeaveOrAreNotFiles) {
  TempDir t;
  ASSERT_TRUE(MkdirAll(t.str("root/sub"), 0700));
  ASSERT_TRUE(WriteFileAtomic(t.str("root/sub/file"), "inside", 0600));
  ASSERT_TRUE(WriteFileAtomic(t.str("outside"), "outside", 0600));
  auto ok = ReadFileBeneath(t.str("root"), "sub/file", 100);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "inside");
  // "inside" is 6 bytes and the cap is 3: the read must fail, not return a shortened text.
  EXPECT_FALSE(ReadFileBeneath(t.str("root"), "sub/file", 3));  // over the cap
  // Several of these name something that exists, so the refusal can't be put down to a missing
  // file: "../outside" reaches a real file, "sub\\file" and "sub/file::$DATA" are other spellings
  // of the readable one, and "sub" is a folder. Device names count with an extension too, hence
  // "aux.txt".
  const std::string refused[] = {
      "../outside", "sub/../../outside", t.str("outside"), "C:\\Windows\\win.ini", "\\\\?\\C:\\x",
      "sub\\file", "sub/file:stream", "sub/file::$DATA", "CON", "NUL", "COM1", "aux.txt", "sub", "missing",
  };
  for (auto& rel : refused) EXPECT_FALSE(ReadFileBeneath(t.str("root"), rel, 100)) << rel;
}

TEST(WindowsFsutil, ConfinedReadRefusesAJunctionPointingOut) {
  TempDir t;
  ASSERT_TRUE(MkdirAll(t.str("root"), 0700));
  ASSERT_TRUE(MkdirAll(t.str("elsewhere"), 0700));
  ASSERT_TRUE(WriteFileAtomic(t.str("elsewhere/file"), "outside", 0600));
  auto made = zarn::platform::win::MakeJunction(t.str("root\\out"), t.str("elsewhere"));
  // Only ErrNotSupported skips; another failure to make the junction reaches the ASSERT below and
  // fails the test.
  if (!made && Is(made.error(), zarn::platform::win::ErrNotSupported)) {
    GTEST_SKIP() << "this file system plants no junctions (Wine): " << made.error().message();
  }
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(slurp(t.dir / "root" / "out" / "file"), "outside");  // the junction works for others
  auto r = ReadFileBeneath(t.str("root"), "out/file", 100);
  ASSERT_FALSE(r);
  // Matching the message ties the refusal to the link itself and not to some unrelated read error.
  EXPECT_NE(r.error().message().find("symbolic link"), std::string::npos) << r.error().message();
}

}  // namespace

namespace {

TEST(WindowsFsutil, FilesReadBackAndAtomicFilesAppearOnCommitOnly) {
  TempDir t;
  std::string p = t.str("default.rb");
  // The temporary stream closes at the end of this statement, so no handle of the test's own is
  // open on the file when Commit replaces it.
  std::ofstream(p, std::ios::binary) << "old";
  {
    auto f = AtomicFile::Create(p, 0644);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->Write("new\r\ncontent"));
    EXPECT_EQ(slurp(p), "old");
    ASSERT_TRUE(f->Commit());
  }
  {
    // Leaves scope without Commit, so its destructor has to drop the half-written text and leave
    // the target as it was.
    auto abandoned = AtomicFile::Create(p, 0644);
    ASSERT_TRUE(abandoned);
    ASSERT_TRUE(abandoned->Write("half"));
  }
  // Unlike a count that passes over dot names, this one takes in every entry, so a leftover
  // temporary file would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.dir), fs::directory_iterator()), 1);

  auto file = File::Open(p);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_TRUE(file->Regular());
  // "new" is 3 bytes, "\r\n" 2 and "content" 7, which makes 12. Newline translation on the way in
  // would change the sum.
  EXPECT_EQ(file->Size(), 12u);
  EXPECT_EQ(Stat(p)->size, 12u);
  std::string got;
  char buf[5];
  // Five bytes at a time forces at least three reads for 12 bytes; a read of 0 marks the end.
  for (size_t n; (n = *file->Read(buf, sizeof buf)) > 0;) got.append(buf, n);
  EXPECT_EQ(got, "new\r\ncontent");

  EXPECT_FALSE(File::Open(t.str())) << "a folder is not a file to read";
  auto missing = File::Open(t.str("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  // A device opens where a folder does not, so callers that need a real file must ask Regular().
  auto nul = File::Open("NUL");
  ASSERT_TRUE(nul);
  EXPECT_FALSE(nul->Regular());
}

}  // namespace

namespace {

// Sets only the last-write time; the null arguments leave creation and access times alone. The
// ticks are split into low and high 32-bit halves as FILETIME wants them. A failed ASSERT returns
// from this helper only, and the calling test runs on.
void setWriteTime(const std::string& path, int64_t ticks) {
  zarn::platform::win::Handle h(CreateFileW(zarn::platform::win::Widen(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(h.valid());
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  ASSERT_TRUE(SetFileTime(h.get(), nullptr, nullptr, &ft));
}

// The identity is the volume and the file's number there, its size and times: stable while
// the file is, different after same-size new content or another file renamed over the name.
TEST(WindowsFsutil, IdentifyTellsTheSameUnchangedFileFromAChangedOne) {
  TempDir t;
  std::string p = t.str("f");
  std::ofstream(p, std::ios::binary) << "abc";
  setWriteTime(p, 130000000000000000);  // an old time, set rather than waited for
  auto first = Identify(p);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(Identify(p)->text, first->text);
  EXPECT_NE(first->text.find("volume "), std::string::npos) << first->text;
  // Rewritten in place with the same 3 bytes of length, so size and file number can't tell the two
  // apart; the times must.
  std::ofstream(p, std::ios::binary) << "xyz";
  auto rewritten = Identify(p);
  ASSERT_TRUE(rewritten);
  EXPECT_NE(rewritten->text, first->text);
  std::ofstream(t.str("g"), std::ios::binary) << "xyz";
  // Gives g the size and write time that f had at first, so after the move the identity can't rest
  // on name, size and write time alone.
  setWriteTime(t.str("g"), 130000000000000000);
  ASSERT_TRUE(MoveFileExW(zarn::platform::win::Widen(t.str("g")).c_str(), zarn::platform::win::Widen(p).c_str(),
                          MOVEFILE_REPLACE_EXISTING));
  auto renamed = Identify(p);
  ASSERT_TRUE(renamed);
  EXPECT_NE(renamed->text, rewritten->text);
  EXPECT_NE(renamed->text, first->text);

  EXPECT_FALSE(Identify(t.str())) << "a folder is not a file";
  auto missing = Identify(t.str("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_TRUE(Flush(p));
  EXPECT_FALSE(Flush(t.str("missing")));

  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // FILETIME counts 100 ns ticks from 1601. Subtracting the ticks up to 1970 and multiplying by
  // 100 gives Unix nanoseconds: 116444736000000001 becomes 100.
  int64_t nowNs = ((static_cast<int64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime) - 116444736000000000) * 100;
  if (renamed->changedNs == 0) GTEST_SKIP() << "this file system gives no change time (Wine)";
  // The accepted window runs from ten minutes back to one second ahead of the system clock.
  EXPECT_LE(renamed->changedNs, nowNs + 1'000'000'000);
  EXPECT_GT(renamed->changedNs, nowNs - int64_t{600} * 1'000'000'000);
}

// While mapped, the file cannot be opened for writing, so its pages stay what was read.
TEST(WindowsFsutil, MappedFileKeepsWritersOut) {
  TempDir t;
  // At 4 KiB a page this spans 49 pages, and the odd byte at 123456 lies in the 31st, so a mapping
  // that got only its start right would fail the comparison.
  std::string content(200000, 'x');
  content[123456] = 'y';
  std::string p = t.str("module");
  std::ofstream(p, std::ios::binary) << content;
  {
    auto f = MappedFile::Open(p);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_TRUE((*f)->Mapped());
    ASSERT_EQ((*f)->size(), content.size());
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>((*f)->data()), (*f)->size()), content);
    // This open shares everything, so a sharing violation must come from the handle kept with the
    // mapping, which does not share writing.
    zarn::platform::win::Handle w(CreateFileW(zarn::platform::win::Widen(p).c_str(), GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(w.valid());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  zarn::platform::win::Handle w(CreateFileW(zarn::platform::win::Widen(p).c_str(), GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(w.valid()) << "closed with the mapping";

  // Windows refuses to create a mapping of a zero-length file, so the empty case needs its own
  // path in Open.
  std::ofstream(t.str("empty"), std::ios::binary) << "";
  auto empty = MappedFile::Open(t.str("empty"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ((*empty)->size(), 0u);
  EXPECT_FALSE(MappedFile::Open(t.str())) << "a folder is not a file";
  EXPECT_TRUE(Is(MappedFile::Open(t.str("missing")).error(), ErrNotExist));
}

// The user's temporary folder, without the separator GetTempPath ends it with.
TEST(WindowsFsutil, SystemTempDirHasNoTrailingSeparator) {
  std::string d = SystemTempDir();
  // Calling back() on an empty string is undefined, so the test must stop here.
  ASSERT_FALSE(d.empty());
  EXPECT_NE(d.back(), '\\');
  EXPECT_TRUE(Stat(d)->isDir) << d;
}

}  // namespace
