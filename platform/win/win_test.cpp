#include "platform/win/win.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <vector>

namespace zarn::platform::win {
namespace {

TEST(Win, PlainNames) {
  struct Case {
    const wchar_t* name;
    bool plain;
  };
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
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(argc, static_cast<int>(args.size()) + 1);
  for (size_t i = 0; i < args.size(); i++) EXPECT_EQ(argv[i + 1], args[i]) << "argument " << i;
  LocalFree(argv);
}

TEST(Win, TextRoundTripsThroughUtf16) {
  for (std::string s : {"", "ascii", "ünïcødé", "emoji \xF0\x9F\x98\x80 pair"}) EXPECT_EQ(Narrow(Widen(s)), s);
  EXPECT_EQ(Widen("\xF0\x9F\x98\x80").size(), 2u);  // a surrogate pair
}

}  // namespace
}  // namespace zarn::platform::win
