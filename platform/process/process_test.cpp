#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

namespace zarn::platform::process {
namespace {

TEST(Process, RunCapturesStreamsStatusAndEnv) {
  Options o;
  o.stdinText = std::string(200000, 'x');  // larger than a pipe buffer
  o.extraEnv["ZARN_PROBE"] = "v1";
  o.dir = "/tmp";
  auto r = process::Run({"sh", "-c", "wc -c; echo \"$ZARN_PROBE\" >&2; pwd; exit 3"}, o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->out, "200000\n/tmp\n");
  EXPECT_EQ(r->err, "v1\n");
}

TEST(Process, MissingProgramIsAnError) {
  auto r = process::Run({"zarn-no-such-program"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exec: \"zarn-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(*RunInherited({"true"}), 0);
}

// A value may hold "=" and need not be UTF-8; the entry is what the system keeps, byte for byte.
TEST(Process, EnvironListsEntriesAsTheSystemHasThem) {
  ASSERT_EQ(::setenv("ZARN_ENVIRON_PROBE", "a=b\xff c", 1), 0);
  auto env = Environ();
  EXPECT_EQ(std::count(env.begin(), env.end(), "ZARN_ENVIRON_PROBE=a=b\xff c"), 1);
  ::unsetenv("ZARN_ENVIRON_PROBE");
  env = Environ();
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("ZARN_ENVIRON_PROBE=", 0) == 0; }), 0);
}

}  // namespace
}  // namespace zarn::platform::process
