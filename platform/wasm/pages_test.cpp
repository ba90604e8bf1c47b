#include "platform/wasm/pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/scratch_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace zarn::platform::wasm {
namespace {

constexpr uint64_t kPage = 65536;

// Reserved, writable memory the way a linear memory is made, so a mapping may replace it.
struct Region {
  explicit Region(size_t n) : size(n) {
#ifdef _WIN32
    data = static_cast<uint8_t*>(VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
#else
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
#endif
  }
  ~Region() {
#ifdef _WIN32
    if (data) VirtualFree(data, 0, MEM_RELEASE);
#else
    if (data) munmap(data, size);
#endif
  }
  uint8_t* data = nullptr;
  size_t size;
};

// Two pages after a one-page head, each filled with its own byte.
std::string writeImage(const zarn::testing::ScratchDir& dir) {
  std::string path = dir.str("image");
  std::ofstream out(path, std::ios::binary);
  for (char fill : {'h', 'a', 'b'}) out << std::string(kPage, fill);
  return path;
}

TEST(PageFile, ViewAndMapOverShowTheRangeAndLeaveTheFileAlone) {
  zarn::testing::ScratchDir dir("zarn-pages");
  std::string path = writeImage(dir);
  auto f = PageFile::Open(path, kPage, 2 * kPage);
  ASSERT_TRUE(f) << f.error().message();
  const uint8_t* view = (*f)->View();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view[0], 'a');
  EXPECT_EQ(view[2 * kPage - 1], 'b');

  // The memory a restore maps over: written to afterwards, as a guest would.
  Region memory(2 * kPage);
  ASSERT_NE(memory.data, nullptr);
  uint8_t* at = memory.data;
  ASSERT_TRUE((*f)->MapOver(at));
  EXPECT_EQ(at[kPage - 1], 'a');
  EXPECT_EQ(at[kPage], 'b');
  at[0] = 'z';
  EXPECT_EQ(view[0], 'a');

  // The file may be renamed into place while it is open, as a saved image is.
  std::filesystem::rename(path, dir.str("renamed"));
  auto again = PageFile::Open(dir.str("renamed"), kPage, 2 * kPage);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->View()[kPage], 'b');
}

TEST(PageFile, RefusesRangesTheFileCannotBack) {
  zarn::testing::ScratchDir dir("zarn-pages");
  std::string path = writeImage(dir);
  struct Case {
    std::string path;
    uint64_t offset, length;
  } cases[] = {
      {path, kPage, 3 * kPage},  // past the end
      {path, 100, kPage},        // unaligned
      {dir.str("missing"), 0, kPage},
      {dir.str(), 0, kPage},     // a folder
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(PageFile::Open(c.path, c.offset, c.length)) << c.path << " " << c.offset << "+" << c.length;
  }
}

// Every size is given whole, zeroed and writable to its last byte, whatever large pages the
// system rounds the memory to, whether its pages are brought in at once or when first used.
TEST(PageBuffer, GivesZeroedWritableMemoryOfTheSizeAsked) {
  for (bool bringIn : {false, true}) {
    for (uint64_t size : {uint64_t{0}, uint64_t{1}, 3 * kPage + 5, uint64_t{5} << 20}) {
      auto b = PageBuffer::Make(size, bringIn);
      ASSERT_NE(b, nullptr) << size << " " << bringIn;
      EXPECT_EQ(b->size(), size);
      if (size == 0) continue;
      uint8_t* p = b->data();
      ASSERT_NE(p, nullptr) << size << " " << bringIn;
      EXPECT_EQ(p[0], 0) << size << " " << bringIn;
      EXPECT_EQ(p[size / 2], 0) << size << " " << bringIn;
      EXPECT_EQ(p[size - 1], 0) << size << " " << bringIn;
      p[size - 1] = 2;
      p[0] = 1;
      EXPECT_EQ(p[size - 1], size == 1 ? 1 : 2) << size << " " << bringIn;
    }
  }
}

// A page the program wrote is never reported untouched (that would drop its bytes from an
// image); pages left alone are, where the system can tell.
TEST(UntouchedPages, ReportsOnlyPagesNeverBroughtIn) {
  Region memory(5 * kPage);
  ASSERT_NE(memory.data, nullptr);
  uint8_t* at = memory.data;
  at[kPage + 7] = 1;           // page 1: written
  at[3 * kPage - 1] = 2;       // page 2: its last system page only
  at[3 * kPage] = 3;           // page 3: written, then cleared
  at[3 * kPage] = 0;
  volatile uint8_t seen = at[4 * kPage + 100];  // page 4: only read (either answer is true to it)
  (void)seen;
  std::vector<bool> untouched;
  if (!UntouchedPages(at, 5, &untouched)) {
#ifdef __linux__
    FAIL() << "the page map could not be read";
#else
    GTEST_SKIP() << "this system does not tell";
#endif
  }
  ASSERT_EQ(untouched.size(), 5u);
  EXPECT_TRUE(untouched[0]);
  EXPECT_FALSE(untouched[1]);
  EXPECT_FALSE(untouched[2]);
  EXPECT_FALSE(untouched[3]);
}

}  // namespace
}  // namespace zarn::platform::wasm
