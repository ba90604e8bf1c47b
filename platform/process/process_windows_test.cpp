#include <gtest/gtest.h>

#include "platform/process/process.h"

namespace zarn::platform::process {
namespace {

TEST(WindowsProcess, RunCapturesStreamsStatusEnvAndFolder) {
  Options o;
  o.stdinText = std::string(200000, 'x') + "\r\n";  // larger than a pipe buffer
  o.extraEnv["ZARN_PROBE"] = "v1";
  o.dir = "C:\\windows";
  auto r = process::Run({"cmd", "/c", "more >nul & echo %ZARN_PROBE% 1>&2 & cd & exit /b 3"}, o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 3);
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

}  // namespace
}  // namespace zarn::platform::process
