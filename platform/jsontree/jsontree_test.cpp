/*
 * Runs JSON text through the reader and writer and compares the results with fixed expected text.
 * Documents go through Parse and back out through Write and WriteIndent, escapes are checked in
 * both directions, malformed inputs are matched against full messages with positions, and a
 * Tokenizer is drained token by token. The expected strings are spelled out in full, so a change
 * in wording, escaping or column counting fails here.
 */
#include "platform/jsontree/jsontree.h"

#include <gtest/gtest.h>

namespace zarn::platform::jsontree {
namespace {

TEST(JSONTree, KeepsKeyOrderDuplicatesAndNumberText) {
  // These numbers would change if they passed through a double: 1.50 would lose its zero and the
  // 23-digit integer its low digits.
  std::string in = R"( {"b": 1.50, "a": [1e3, -0, 12345678901234567890123, {"z": null, "z": true}], "s": "x<y>&"} )";
  auto v = Parse(in);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(Write(*v), R"({"b":1.50,"a":[1e3,-0,12345678901234567890123,{"z":null,"z":true}],"s":"x\u003cy\u003e\u0026"})");
  EXPECT_EQ(WriteIndent(*v),
            "{\n"
            "  \"b\": 1.50,\n"
            "  \"a\": [\n"
            "    1e3,\n"
            "    -0,\n"
            "    12345678901234567890123,\n"
            "    {\n"
            "      \"z\": null,\n"
            "      \"z\": true\n"
            "    }\n"
            "  ],\n"
            "  \"s\": \"x\\u003cy\\u003e\\u0026\"\n"
            "}");
  // A reader that keeps one of the duplicates keeps the last.
  EXPECT_EQ(v->Find("a")->elems[3].Find("z")->text, "true");
  EXPECT_EQ(*Parse(Write(*v)), *v);
  // Empty arrays and objects stay on one line at any depth; only those with content are broken up.
  EXPECT_EQ(WriteIndent(*Parse("[[], {}, [{}]]")), "[\n  [],\n  {},\n  [\n    {}\n  ]\n]");
}

TEST(JSONTree, DecodesAndEncodesStrings) {
  auto v = Parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\ud800x\udc00")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text, "a\"\\/\b\f\n\r\t\u00e9\U0001F600\uFFFDx\uFFFD");
  EXPECT_EQ(Parse("\"bad\xff\"")->text, "bad\uFFFD");
  EXPECT_EQ(Quote("a\"\\\n\x01<>&\u2028é\xff"), R"("a\"\\\n\u0001\u003c\u003e\u0026\u2028é\ufffd")");
}

TEST(JSONTree, ReportsErrorsWithPosition) {
  struct Case {
    // Columns count characters, and an early end is reported one past the last character: a quote
    // followed by é is three bytes but ends at column 3. In "[01]" the 0 is already a whole
    // number, so the 1 counts as a second element without a comma.
    std::string in, msg;
  } cases[] = {
      {"", "unexpected end of JSON input at line 1, column 1"},
      {"hello", "invalid character 'h' looking for beginning of value at line 1, column 1"},
      {"{\n  \"a\": tru }", "invalid character ' ' in literal true (expecting 'e') at line 2, column 11"},
      {"[1,]", "invalid character ']' looking for beginning of value at line 1, column 4"},
      {"{\"a\" 1}", "invalid character '1' after object key at line 1, column 6"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair at line 1, column 8"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string at line 1, column 2"},
      {"[1 2]", "invalid character '2' after array element at line 1, column 4"},
      {"[01]", "invalid character '1' after array element at line 1, column 3"},
      {"1.", "unexpected end of JSON input at line 1, column 3"},
      {"-x", "invalid character 'x' in numeric literal at line 1, column 2"},
      {"1e+", "unexpected end of JSON input at line 1, column 4"},
      {"\"a\nb\"", "invalid character '\\n' in string literal at line 1, column 3"},
      {"\"\\x\"", "invalid character 'x' in string escape code at line 1, column 3"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape at line 1, column 6"},
      {"\"é", "unexpected end of JSON input at line 1, column 3"},
      {"{} {}", "invalid character '{' after top-level value at line 1, column 4"},
      {"[", "unexpected end of JSON input at line 1, column 2"},
  };
  for (auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().message(), c.msg) << c.in;
    EXPECT_NE(errors::As<SyntaxError>(v.error()), nullptr);
  }
  // The brackets are never closed, so this also shows that the depth limit is reported before the
  // missing end of input.
  auto deep = Parse(std::string(Tokenizer::kMaxDepth + 1, '['));
  ASSERT_FALSE(deep);
  EXPECT_EQ(errors::As<SyntaxError>(deep.error())->msg, "exceeded max depth");
}

TEST(JSONTree, TokenizerStreamsValuesWithoutSeparators) {
  // A second top-level value is fine for the Tokenizer, whereas Parse rejects "{} {}" above.
  Tokenizer tz(R"({"k": [1, "two"]} 3)");
  std::vector<std::string> seen;
  while (true) {
    auto t = tz.Next();
    ASSERT_TRUE(t) << t.error().message();
    // Success with an empty optional is the clean end; an error has already stopped the test at
    // the assertion.
    if (!*t) break;
    seen.push_back(std::string(KindName((*t)->kind)) + ":" + ((*t)->kind == TokenKind::Delim ? std::string(1, (*t)->delim) : (*t)->text));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"delimiter:{", "string:k", "delimiter:[", "number:1", "string:two",
                                            "delimiter:]", "delimiter:}", "number:3"}));
}

}  // namespace
}  // namespace zarn::platform::jsontree
