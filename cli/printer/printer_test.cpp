/*
 * Pins the exact bytes the printer writes, newlines included, and the spellings and error text of
 * ParseFormat.
 */
#include "cli/printer/printer.h"

#include <gtest/gtest.h>

namespace zarn::cli::printer {
namespace {

TEST(Printer, ListAndValueInBothFormats) {
  struct Case {
    Format format;
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {Format::Human, {}, ""},
      {Format::JSON, {}, "[]\n"},
      {Format::Human, {"web", "db"}, "web\ndb\n"},
      {Format::JSON, {"web", "<db>"}, "[\n  \"web\",\n  \"\\u003cdb\\u003e\"\n]\n"},
  };
  // A fresh writer per case keeps one case's output out of the next comparison.
  for (const auto& c : cases) {
    platform::io::StringWriter w;
    ASSERT_TRUE(New(w, c.format).List(c.names));
    EXPECT_EQ(w.str(), c.want);
  }
  platform::io::StringWriter w;
  // Human format still gives JSON here, and b stays ahead of a: keys keep their insertion order
  // and are not sorted.
  ASSERT_TRUE(New(w, Format::Human).Value(platform::json::Value::parse(R"({"b":1,"a":[true]})")));
  EXPECT_EQ(w.str(), "{\n  \"b\": 1,\n  \"a\": [\n    true\n  ]\n}\n");
}

TEST(Printer, ParseFormatIsExact) {
  EXPECT_EQ(*ParseFormat("json"), Format::JSON);
  EXPECT_EQ(*ParseFormat("human"), Format::Human);
  // Case matters, and the message quotes the input as it was given.
  EXPECT_EQ(ParseFormat("JSON").error().message(), "printer: unknown output format \"JSON\" (want human or json)");
  EXPECT_FALSE(ParseFormat(""));
}

}  // namespace
}  // namespace zarn::cli::printer
