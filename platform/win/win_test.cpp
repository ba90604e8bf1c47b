/*
 * Checks the Windows helpers, partly against fixed expectations and partly against the system
 * itself. Quoted arguments go through CommandLineToArgvW, and text written by narrow C library
 * calls is read back through wide or explicitly UTF-8 ones. The tests share no state, though the
 * last sets a process environment variable and creates a file in the temporary folder, which it
 * then removes.
 */
#include "platform/win/win.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace zarn::platform::win {
namespace {

TEST(Win, PlainNames) {
  struct Case {
    const wchar_t* name;
    bool plain;
  };
  // A device name counts only as the whole stem: CONSOLE and lpt pass, while nul.txt and "AUX
  // .txt" fail because an extension or padding doesn't hide the device. The superscript digit in
  // COM¹ is refused like COM1.
  const Case cases[] = {
      {L"metadata.rb", true}, {L"a b", true}, {L"comet", true}, {L"CONSOLE", true}, {L"lpt", true},
      {L".hidden", true}, {L"", false}, {L".", false}, {L"..", false}, {L"a\\b", false}, {L"a/b", false},
      {L"C:", false}, {L"name:stream", false}, {L"name::$DATA", false}, {L"CON", false}, {L"con", false},
      {L"NUL", false}, {L"nul.txt", false}, {L"COM1", false}, {L"aux.txt", false}, {L"AUX .txt", false},
      {L"LPT9.log", false}, {L"COM\u00b9", false}, {L"CONIN$", false}, {L"trailing.", false},
      {L"trailing ", false}, {L"wild*", false}, {L"q?", false}, {L"tab\t", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPlainName(c.name), c.plain) << Narrow(c.name);
}

// Every argument must come back unchanged from the system's own command-line splitter.
TEST(Win, QuotedArgumentsSplitBackUnchanged) {
  const std::vector<std::wstring> args = {
      L"plain", L"", L"two words", L"tab\there", L"quote\"inside", L"trailing\\", L"trailing space\\",
      L"\\\\server\\share\\", L"back\\\\\"slash", L"\"", L"\\\"", L"ünïcødé ✓", L"a\nb",
  };
  std::wstring line = L"prog.exe";
  for (auto& a : args) line += L" " + QuoteArg(a);
  int argc = 0;
  // The first word is the program name, so argument i comes back at argv[i + 1]; the count is
  // asserted first to keep that index in range.
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(argc, static_cast<int>(args.size()) + 1);
  for (size_t i = 0; i < args.size(); i++) EXPECT_EQ(argv[i + 1], args[i]) << "argument " << i;
  // The pointer array and its strings are one allocation, so a single LocalFree releases both.
  LocalFree(argv);
}

TEST(Win, TextRoundTripsThroughUtf16) {
  for (std::string s : {"", "ascii", "ünïcødé", "emoji \xF0\x9F\x98\x80 pair"}) EXPECT_EQ(Narrow(Widen(s)), s);
  EXPECT_EQ(Widen("\xF0\x9F\x98\x80").size(), 2u);  // a surrogate pair
}

// The program's manifest makes the C library's narrow calls speak UTF-8, so text reaching
// getenv or fopen is the same as what the wide calls see.
TEST(Win, NarrowCallsSpeakUtf8) {
  EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
  const std::string text = "Jos\u00e9 \u4e2d\u6587";
  // _putenv_s updates the C library's environment and the process's, which lets the wide Win32
  // call below see the value.
  ASSERT_EQ(_putenv_s("ZARN_WIN_TEST_TEXT", text.c_str()), 0);
  wchar_t wide[64] = {};
  ASSERT_GT(GetEnvironmentVariableW(L"ZARN_WIN_TEST_TEXT", wide, 64), 0u);
  EXPECT_EQ(Narrow(wide), text);
  EXPECT_EQ(std::string(std::getenv("ZARN_WIN_TEST_TEXT")), text);

  auto dir = std::filesystem::temp_directory_path();
  std::FILE* f = std::fopen((dir.string() + "\\zarn-" + "\u00e9\u4e2d.txt").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(std::filesystem::exists(dir / std::filesystem::u8path("zarn-\u00e9\u4e2d.txt")));
  std::filesystem::remove(dir / std::filesystem::u8path("zarn-\u00e9\u4e2d.txt"));
}

}  // namespace
}  // namespace zarn::platform::win
