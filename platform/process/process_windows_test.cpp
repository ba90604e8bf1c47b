/*
 * Exercises process on real Windows programs and on the live environment of the test process. It
 * covers captured and inherited runs, the lookup failure text, and the conversion of environment
 * entries to UTF-8.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/process/process.h"

namespace zarn::platform::process {
namespace {

TEST(WindowsProcess, RunCapturesStreamsStatusEnvAndFolder) {
  Options o;
  o.stdinText = std::string(200000, 'x') + "\r\n";  // larger than a pipe buffer
  o.extraEnv["ZARN_PROBE"] = "v1";
  o.dir = "C:\\windows";
  // The & signs pass because cmd resolves to an .exe, not a batch file. more consumes the whole
  // input before echo and cd write.
  auto r = process::Run({"cmd", "/c", "more >nul & echo %ZARN_PROBE% 1>&2 & cd & exit /b 3"}, o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 3);
  // Only the prefix is compared, since echo also writes the blank before the redirection and a
  // line end.
  EXPECT_EQ(r->err.substr(0, 2), "v1");
  EXPECT_NE(r->out.find("C:\\"), std::string::npos) << r->out;
}

TEST(WindowsProcess, MissingProgramIsAnErrorAndInheritedRunsReportStatus) {
  auto r = process::Run({"zarn-no-such-program"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exec: \"zarn-no-such-program\": executable file not found in %PATH%");
  auto code = process::RunInherited({"cmd", "/c", "exit /b 7"});
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 7);
  EXPECT_TRUE(Alive(CurrentPID()));
}

// Names and values come out as UTF-8; the per-drive folder entries ("=C:=C:\dir") stay out.
TEST(WindowsProcess, EnvironListsVariablesInUtf8) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"ZARN_ENVIRON_PROBE", L"a=b \u00e9\u4e2d"));
  SetEnvironmentVariableW(L"=Z:", L"Z:\\");
  auto env = Environ();
  // U+00E9 becomes the bytes C3 A9 and U+4E2D becomes E4 B8 AD.
  EXPECT_EQ(std::count(env.begin(), env.end(), "ZARN_ENVIRON_PROBE=a=b \xc3\xa9\xe4\xb8\xad"), 1);
  for (const auto& e : env) EXPECT_NE(e.front(), '=') << e;
  // A null value deletes the variable, so later tests do not see it.
  SetEnvironmentVariableW(L"ZARN_ENVIRON_PROBE", nullptr);
  SetEnvironmentVariableW(L"=Z:", nullptr);
}

}  // namespace
}  // namespace zarn::platform::process
