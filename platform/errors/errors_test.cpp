/*
 * Checks how errors are wrapped, found again by identity or by type and passed up through results,
 * and pins the exact text that quoting, escaping, duration and float formatting produce. The error
 * tests share one sentinel and a small typed error that can claim to be that sentinel. The text
 * tests walk tables of input and expected output; a failing row prints its input, so a new case
 * needs just a new row.
 */
#include "platform/errors/errors.h"

#include <gtest/gtest.h>

#include "platform/errors/text.h"

namespace zarn::platform::errors {
namespace {

const Error ErrMissing = New("thing: missing");

class statusError final : public ErrorBase {
 public:
  explicit statusError(int code) : code(code) {}
  std::string Message() const override { return fmt::format("status {}", code); }
  // Lets a 404 match the sentinel although ErrMissing is nowhere in its chain; another code, such
  // as 500, does not match.
  bool Is(const Error& target) const override { return code == 404 && target == ErrMissing; }
  int code;
};

TEST(Errors, WrapEmbedsTextAndKeepsIdentityThroughChain) {
  Error inner = Errorf("open {}: {}", "a.txt", ErrMissing);
  Error outer = Errorf("we couldn't read {}: {}", Quote("cfg"), inner);
  EXPECT_EQ(outer.message(), "we couldn't read \"cfg\": open a.txt: thing: missing");
  EXPECT_TRUE(Is(outer, ErrMissing));
  EXPECT_FALSE(Is(outer, New("thing: missing")));  // same text, other identity
  EXPECT_EQ(Unwrap(outer), inner);
  // No argument here is an error, so the result has nothing to unwrap to.
  EXPECT_FALSE(Is(Errorf("no wrap {}", 1), ErrMissing));
}

TEST(Errors, TypedErrorsFoundByTypeAndClaimSentinels) {
  Error e = Errorf("listing: {}", Make<statusError>(404));
  ASSERT_NE(As<statusError>(e), nullptr);
  EXPECT_EQ(As<statusError>(e)->code, 404);
  EXPECT_TRUE(Is(e, ErrMissing));
  EXPECT_FALSE(Is(Make<statusError>(500), ErrMissing));
  EXPECT_EQ(As<statusError>(New("x")), nullptr);
}

Result<int> half(int v) {
  if (v % 2) return Failf("odd value {}", v);
  return v / 2;
}

Result<int> quarter(int v) {
  // Binds h to the value of half(v), or returns its error from quarter at once.
  ZARN_TRY(h, half(v));
  return half(h);
}

TEST(Errors, ResultPropagation) {
  // 8 gives 4, then 2. With 6 the first step gives 3 and the second fails, so the message names 3
  // and not 6.
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().message(), "odd value 3");
}

TEST(Text, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl\r\a\b\f\v", "\"tab\\there\\nnl\\r\\a\\b\\f\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xC2\xA0", "\"\\u00a0\""},                    // no-break space is not printable
      {"\xE2\x80\x8B", "\"\\u200b\""},                // zero-width space (format char)
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},        // language tag
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},   // emoji kept
      {"\xE2\x80", "\"\\xe2\\x80\""},                 // truncated sequence
  };
  // Inputs are std::string because one row holds a NUL byte and needs an explicit length of 5.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Text, EscapeControls) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain \"text\" \\ kept", "plain \"text\" \\ kept"},
      {"line one\n\tline two", "line one\n\tline two"},
      {"clear \x1b[2J screen", "clear \\x1b[2J screen"},
      {"bell\a cr\r nul" + std::string(1, '\0') + " del\x7f", "bell\\x07 cr\\x0d nul\\x00 del\\x7f"},
      {"csi \xC2\x9B" "31m", "csi \\u009b31m"},  // the one-character CSI
      {"raw \x9b byte \xff", "raw \\x9b byte \\xff"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  // The CSI row splits its literal before 31m, since a hex escape would otherwise swallow the
  // digits 3 and 1.
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;
}

TEST(Text, Duration) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {10s, "10s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {hours(2) + minutes(3) + milliseconds(4005), "2h3m4.005s"},
      {-5s, "-5s"},
  };
  // On failure the raw nanosecond count is printed.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Text, FloatLikeV) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{0.1, "0.1"},     {1.5, "1.5"},        {100, "100"},       {1e20, "100000000000000000000"},
               {1e21, "1e+21"},  {1e-4, "0.0001"},    {1e-5, "1e-05"},    {-2.5, "-2.5"}};
  // %v uses the shortest form with exponent below -4 or from 21 up.
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;
  // Eleven significant digits must survive, and exponent 8 is still below the switch to exponent
  // form.
  EXPECT_EQ(FormatFloat(123456789.25), "123456789.25");
}

}  // namespace
}  // namespace zarn::platform::errors
