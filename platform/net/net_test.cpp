#include "platform/net/net.h"

#include <gtest/gtest.h>

namespace zarn::platform::net {
namespace {

TEST(LookupHost, LiteralsResolveAndReservedNamesDoNot) {
  EXPECT_TRUE(LookupHost("127.0.0.1"));
  EXPECT_TRUE(LookupHost("::1"));
  // .invalid is reserved never to resolve.
  auto bad = LookupHost("no-such-host.invalid");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("lookup no-such-host.invalid: ", 0), 0u) << bad.error().message();
}

}  // namespace
}  // namespace zarn::platform::net
