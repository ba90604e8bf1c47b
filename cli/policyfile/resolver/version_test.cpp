/*
 * Table-driven checks of parsing, normalised output, ordering and constraint matching, all made
 * through the public functions. Each loop prints the case's own text on failure, so a broken row
 * can be found without a debugger. Parse results are asserted before they are dereferenced in the
 * table loops.
 */
#include "cli/policyfile/resolver/version.h"

#include <gtest/gtest.h>

namespace zarn::cli::policyfile::resolver {
namespace {

// The rows cover missing parts filled with zero, outer spaces, a leading zero, a pre-release
// straight after two numbers, and a hyphen inside the pre-release.
TEST(ParseVersion, ReadsNumbersPreReleaseAndDropsBuild) {
  struct Case {
    const char* in;
    const char* text;
  } cases[] = {
      {"1", "1.0.0"},
      {"1.2", "1.2.0"},
      {" 01.2.3 ", "1.2.3"},
      {"1.0.0-alpha.1+build.5", "1.0.0-alpha.1"},
      {"2.0-rc-1", "2.0.0-rc-1"},
      {"3.1.0+20240101", "3.1.0"},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().message();
    EXPECT_EQ(v->String(), c.text) << c.in;
    // Raw keeps the input untouched, including the spaces that parsing trims.
    EXPECT_EQ(v->Raw, c.in);
  }
  // 9223372036854775808 is 2^63, one past the largest number accepted. "1.0.0-a_b" fails because
  // the underscore ends the identifier and leaves text behind.
  for (const char* bad : {"", "1.", "a", "1.2.3.4", "1.0.0-", "1..2", "-1", "1.0.0+", "1.0.0-a_b",
                          "9223372036854775808"}) {
    auto v = ParseVersion(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().message(), "invalid version \"" + std::string(bad) + "\"");
  }
}

// Missing parts are filled with zeros for the plain operators but stay out for ~> and ~, where
// they decide the upper bound.
TEST(ParseConstraint, NormalisedFormKeepsWhatWasWritten) {
  struct Case {
    const char* in;
    const char* op;
    const char* normal;
  } cases[] = {
      {"1.2", "=", "= 1.2.0"},
      {"~> 1.2", "~>", "~> 1.2"},
      {">= 1", ">=", ">= 1.0.0"},
      {"~>1", "~>", "~> 1"},
      {" ~> 1.2.3 ", "~>", "~> 1.2.3"},
      {"~ 2", "~", "~ 2"},
      {"!=1.0.0-rc.1+b7", "!=", "!= 1.0.0-rc.1"},
      {"< 2.0", "<", "< 2.0.0"},
      {"<=3", "<=", "<= 3.0.0"},
      {"> 0.1", ">", "> 0.1.0"},
  };
  for (const auto& c : cases) {
    auto k = ParseConstraint(c.in);
    ASSERT_TRUE(k) << c.in << ": " << k.error().message();
    EXPECT_EQ(k->Operator, c.op) << c.in;
    EXPECT_EQ(k->Normalized(), c.normal) << c.in;
    EXPECT_EQ(k->Raw, c.in);
  }
  // "=> 1" and "==1" match "=" first and then leave "> 1" and "=1", which are not versions. The
  // two rows with a second bound fail because one constraint holds a single operator and version.
  for (const char* bad : {"", ">= ", "=> 1", "~> 1.x", ">= 1 < 2", ">= 1, < 2", "==1"}) {
    auto k = ParseConstraint(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().message(), "invalid version constraint \"" + std::string(bad) + "\"");
  }
}

TEST(Compare, OrdersReleasesAndPreReleases) {
  // Ascending; every pair is checked both ways.
  const char* order[] = {
      "0.9.9",         "1.0.0-1",       "1.0.0-2",    "1.0.0-10",  "1.0.0-alpha", "1.0.0-alpha.1",
      "1.0.0-alpha.2", "1.0.0-alpha.10", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0", "1.2.0",
      "1.10.0",        "2.0.0-rc1",     "2.0.0",
  };
  constexpr size_t n = sizeof(order) / sizeof(order[0]);
  for (size_t i = 0; i < n; i++) {
    for (size_t j = 0; j < n; j++) {
      // The position in the list is the expected order, so a new entry must go in its sorted place
      // and must not equal another one. Where i equals j, the version is compared with itself and
      // 0 is wanted.
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(Compare(*ParseVersion(order[i]), *ParseVersion(order[j])), want) << order[i] << " vs " << order[j];
    }
  }
  // Different texts can compare equal: a missing patch counts as zero, build text is dropped, and
  // leading zeros in a numeric part are ignored.
  EXPECT_EQ(Compare(*ParseVersion("1.0"), *ParseVersion("1.0.0+build")), 0);
  EXPECT_EQ(Compare(*ParseVersion("1.0.0-rc.007"), *ParseVersion("1.0.0-rc.7")), 0);
}

TEST(Satisfies, OperatorsBoundsAndPreReleases) {
  struct Case {
    const char* constraint;
    const char* version;
    bool want;
  } cases[] = {
      {"~> 1.2", "1.9.0", true},
      {"~> 1.2", "2.0.0", false},
      {"~> 1.2", "1.1.9", false},
      {"~> 1.2.3", "1.2.9", true},
      {"~> 1.2.3", "1.3.0", false},
      {"~> 1.2.3", "1.2.2", false},
      {"~ 1", "1.99.0", true},
      {"~ 1", "2.0.0", false},
      // A pre-release only meets a bound that names one, a bound of zero, or an upper bound.
      {">= 1.0", "2.0.0-rc1", false},
      {"< 2.0", "2.0.0-rc1", true},
      {"<= 2.0", "2.0.0-rc1", true},
      {">= 0.0.0", "1.0.0-rc1", true},
      {"!= 1.0.0", "1.1.0-rc", false},
      {"~> 1.2", "1.5.0-beta", false},
      {">= 1.0.0-rc.1", "1.0.0-rc.2", true},
      {">= 1.0.0-rc.1", "1.0.0-rc.0", false},
      {"~> 1.2.3-rc.1", "1.2.3-rc.2", true},
      {"= 1.0.0", "1.0.0", true},
      {"1.0", "1.0.0", true},
      {"= 1.0.0", "1.0.1", false},
      {"!= 1.0.0", "1.0.1", true},
      {"!= 1.0.0", "1.0.0", false},
      {"> 1.0", "1.0.0", false},
      {"> 1.0", "1.0.1", true},
      {"< 1.0", "0.9.9", true},
      {"<= 1.0", "1.0.0", true},
      {">= 2", "1.99.99", false},
  };
  for (const auto& c : cases) {
    auto k = ParseConstraint(c.constraint);
    auto v = ParseVersion(c.version);
    // Both are checked here because the next line dereferences them.
    ASSERT_TRUE(k && v) << c.constraint << " " << c.version;
    EXPECT_EQ(Satisfies(*k, *v), c.want) << c.constraint << " with " << c.version;
  }
  // The pessimistic bound on the largest minor still has room above it.
  auto big = ParseConstraint("~> 1.9223372036854775807.0");
  // The upper bound becomes 1.9223372036854775808.0, whose minor is 2^63. That fits an unsigned
  // 64-bit number but would overflow a signed one.
  ASSERT_TRUE(big);
  EXPECT_TRUE(Satisfies(*big, *ParseVersion("1.9223372036854775807.5")));
  EXPECT_FALSE(Satisfies(*big, *ParseVersion("2.0.0")));
}

}  // namespace
}  // namespace zarn::cli::policyfile::resolver
