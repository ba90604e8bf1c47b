#include "platform/tabwriter/tabwriter.h"

#include <gtest/gtest.h>

namespace zarn::platform::tabwriter {
namespace {

TEST(Tabwriter, Alignment) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"NAME\tENV\tCHECK-IN\nweb-1\tprod\t5m\nx\t_default\tnever\n",
       "NAME   ENV       CHECK-IN\nweb-1  prod      5m\nx      _default  never\n"},
      // a trailing tab pads the last column too
      {"a\tb\t\nccc\td\t\n", "a    b  \nccc  d  \n"},
      // a line without tabs ends the block
      {"a\tb\nheading\nlonger\tc\n", "a  b\nheading\nlonger  c\n"},
      // columns only align over the lines that have them
      {"a\tb\tc\naaaa\tb\nx\ty\tz\n", "a     b  c\naaaa  b\nx     y  z\n"},
      {"日本\tx\nab\ty\n", "日本  x\nab    y\n"},
      {"", ""},
      {"no newline\tat end", "no newline  at end"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.in), c.want) << c.in;
}

TEST(Tabwriter, TableRows) {
  Table t;
  t.Row({"NAME", "VERSION"});
  t.Row({"apache2", "1.0.0"});
  EXPECT_EQ(t.String(), "NAME     VERSION\napache2  1.0.0\n");
}

}  // namespace
}  // namespace zarn::platform::tabwriter
