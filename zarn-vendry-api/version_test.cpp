/*
 * Pins down the version functions with tables of inputs and expected results. The ordering table
 * runs each pair in both directions, while the URL table covers accepted spellings as well as
 * texts that must give an empty string.
 */
#include "zarn-vendry-api/version.h"

#include <gtest/gtest.h>

namespace zarn::vendry_api {
namespace {

TEST(CompareVersions, Ordering) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.10.0", "1.9.0", 1},
      {"1.0", "1.0.0", 0},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-rc.2", "1.0.0-rc.10", -1},
      {"1.0.0-2", "1.0.0-alpha", -1},
      {"1.0.0-rc.1", "1.0.0-rc.1.1", -1},
      {"1.0.0+build.9", "1.0.0+build.1", 0},
      {"", "0.0.1", -1},
      {"", "", 0},
      {"2", "10", -1},
      {"1.0.a", "1.0.1", 1},
      {"1.0.abc", "1.0.abd", -1},
      {"01.2", "1.2", 0},
  };
  for (const auto& c : cases) {
    // The comparison is against exactly -1, 0 or 1, so a result with the right sign but another
    // magnitude would fail.
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, which catches a rule applied to only one side.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(LatestVersion, HighestFirstAmongEquals) {
  EXPECT_EQ(LatestVersion({}), "");
  // Text order would put 1.9.0 first; the release must also beat its own release candidate.
  EXPECT_EQ(LatestVersion({"1.9.0", "1.10.0", "1.10.0-rc.1"}), "1.10.0");
  EXPECT_EQ(LatestVersion({"1.0", "1.0.0", "0.9"}), "1.0") << "the first of equal versions";
}

TEST(VersionFromURL, Forms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://site/api/v1/cookbooks/nginx/versions/1_2_0", "1.2.0"},
      {"https://site/api/v1/cookbooks/nginx/versions/1.2.0/download", "1.2.0"},
      {"https://site/api/v1/cookbooks/nginx/versions/2_0_0-rc.1?x=1", "2.0.0-rc.1"},
      {"https://site/versions/a/versions/3_1#frag", "3.1"},
      {"1.2.0", "1.2.0"},
      {"1.2.0+build-7", "1.2.0+build-7"},
      {"latest", ""},
      {"https://site/api/v1/cookbooks/nginx/versions/latest", ""},
      {"https://site/api/v1/cookbooks/nginx", ""},
      {"host:1.2.0", ""},
      {"1..2", ""},
      {"1.2-", ""},
      {"", ""},
  };
  // The input is printed on failure because the loop reports the same source line for every case.
  for (const auto& c : cases) EXPECT_EQ(VersionFromURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zarn::vendry_api
