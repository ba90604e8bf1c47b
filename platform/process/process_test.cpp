#include "platform/process/process.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zarn::platform::process
