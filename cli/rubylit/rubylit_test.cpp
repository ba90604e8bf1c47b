/*
 * Checks Parse from source text to finished statements: which arguments count as literal, which
 * forms are refused, what method and assignment hold, and how lines are folded. The first two
 * tests run tables of one-line sources. The others index into the statements of a longer text, and
 * their expected counts include the empty statement after the final newline.
 */
#include "cli/rubylit/rubylit.h"

#include <gtest/gtest.h>

namespace zarn::cli::rubylit {
namespace {

using Strings = std::vector<std::string>;

TEST(RubyLit, LiteralArguments) {
  struct Case {
    const char* src;
    std::vector<Literal> want;
  };
  // Strings are built as std::string because a char pointer also converts to bool, another
  // alternative of Literal.
  const Case cases[] = {
      {"name 'apt'", {std::string("apt")}},
      {"name('apt')", {std::string("apt")}},
      {"name  ( 'apt' )  # trailing", {std::string("apt")}},
      {"depends \"apt\", '~> 2.0'", {std::string("apt"), std::string("~> 2.0")}},
      {"privacy true", {true}},
      {"privacy false", {false}},
      {"supports :ubuntu", {std::string("ubuntu")}},
      {"supports :'red hat', :\"x y\"", {std::string("red hat"), std::string("x y")}},
      {R"(description 'it\'s a \\ and \n')", {std::string(R"(it's a \ and \n)")}},
      {R"(description "say \"hi\" \\")", {std::string(R"(say "hi" \)")}},
      {"description 'a # not a comment'", {std::string("a # not a comment")}},
      {"eager_load_libraries ['a', :b,]", {Strings{"a", "b"}}},
      {"eager_load_libraries []", {Strings{}}},
  };
  for (const auto& c : cases) {
    auto st = Parse(c.src);
    ASSERT_EQ(st.size(), 1u) << c.src;
    EXPECT_TRUE(st[0].literal) << c.src;
    EXPECT_EQ(st[0].args, c.want) << c.src;
  }
}

TEST(RubyLit, NotLiteral) {
  for (const char* src : {
           "version IO.read('VERSION')",
           "description \"tab\\t\"",
           "description \"#{name}\"",
           "name",
           "name 'a' + 'b'",
           "name('a'",
           "depends 'a', ",
           "privacy trueish",
           "list [1, 2]",
           "name 'unterminated",
           "Name 'upper'",
       }) {
    auto st = Parse(src);
    // Refused sources still come back as one statement; only the flag differs.
    ASSERT_EQ(st.size(), 1u) << src;
    EXPECT_FALSE(st[0].literal) << src;
  }
}

TEST(RubyLit, MethodAndAssignment) {
  auto st = Parse("version = File.read('V')\nversion == '1'\nversion\nversion.strip\n");
  ASSERT_EQ(st.size(), 5u);
  EXPECT_EQ(st[0].method, "version");
  EXPECT_TRUE(st[0].assignment);
  EXPECT_FALSE(st[1].assignment);
  // A comparison is read as a call of version whose argument isn't a literal.
  EXPECT_EQ(st[1].method, "version");
  EXPECT_EQ(st[2].method, "version");
  // The dot right after the name means version itself isn't the call here.
  EXPECT_EQ(st[3].method, "");
}

TEST(RubyLit, ContinuationLines) {
  auto st = Parse(
      "depends 'apt',\n"
      "        '>= 1.0' # why\n"
      "gem(\n"
      "  'a',\n"
      "  'b'\n"
      ")\n"
      "eager_load_libraries [\n"
      "  'x'\n"
      "]\r\n"
      "name 'n'\n"
      "  'not joined'\n");
  ASSERT_EQ(st.size(), 6u);
  EXPECT_EQ(st[0].line, 1);
  EXPECT_TRUE(st[0].literal);
  EXPECT_EQ(st[0].args, (std::vector<Literal>{std::string("apt"), std::string(">= 1.0")}));
  EXPECT_EQ(st[1].line, 3);
  EXPECT_EQ(st[1].args, (std::vector<Literal>{std::string("a"), std::string("b")}));
  EXPECT_EQ(st[2].line, 7);
  EXPECT_EQ(st[2].args, (std::vector<Literal>{Strings{"x"}}));
  EXPECT_EQ(st[3].line, 10);
  // `name 'n'` ends in a quote with no bracket open, so the indented string becomes a statement of
  // its own.
  EXPECT_EQ(st[4].line, 11);
  EXPECT_FALSE(st[4].literal);
}

TEST(RubyLit, NextCallIsNeverJoined) {
  // a dangling comma must not swallow the following call
  auto st = Parse("depends 'a',\ndepends 'b'\n");
  ASSERT_EQ(st.size(), 3u);
  EXPECT_FALSE(st[0].literal);
  EXPECT_TRUE(st[1].literal);
}

}  // namespace
}  // namespace zarn::cli::rubylit
