/*
 * Pins down the exact text the JSON writer produces and how the reader maps documents onto
 * records, using two small record types that mix plain, optional, map, nested and free-form
 * fields. The writer tests compare whole strings, so a change in member order, escaping or number
 * layout shows up at once. The reader tests go through Decode, and so through parsing and field
 * matching together, and they check error messages word for word.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

namespace zarn::platform::json {
namespace {

struct Inner {
  std::string kind;
  int weight = 0;
  ZARN_JSON_FIELDS(F("kind", &Inner::kind), F("weight", &Inner::weight, kOmitEmpty))
};

// Some fields carry kOmitEmpty and others do not, so a nearly empty Sample shows both outcomes:
// description, attrs and flag vanish, while run_list and maybe are still written.
struct Sample {
  std::string name;
  std::string description;
  std::vector<std::string> run_list;
  std::map<std::string, std::string> tags;
  std::optional<std::vector<std::string>> maybe;
  Value attrs;
  bool flag = false;
  double score = 0;
  Inner inner;
  ZARN_JSON_FIELDS(F("name", &Sample::name), F("description", &Sample::description, kOmitEmpty),
                   F("run_list", &Sample::run_list), F("tags", &Sample::tags),
                   F("maybe", &Sample::maybe), F("attrs", &Sample::attrs, kOmitEmpty),
                   F("flag", &Sample::flag, kOmitEmpty), F("score", &Sample::score),
                   F("inner", &Sample::inner))
};

TEST(Writer, RecordsMapsEscapesAndIndent) {
  Sample s;
  s.name = "<a&b>";
  // The keys go in unsorted; the map yields them in byte order, so the capital in "Alpha" puts it
  // first.
  s.tags = {{"zeta", "1"}, {"Alpha", "2"}, {"beta", "3"}};
  s.score = 1.7e9 + 0.25;
  s.inner.kind = "x";
  EXPECT_EQ(MarshalIndent(ToJSON(s)),
            "{\n"
            "  \"name\": \"\\u003ca\\u0026b\\u003e\",\n"
            "  \"run_list\": [],\n"
            "  \"tags\": {\n"
            "    \"Alpha\": \"2\",\n"
            "    \"beta\": \"3\",\n"
            "    \"zeta\": \"1\"\n"
            "  },\n"
            "  \"maybe\": null,\n"
            "  \"score\": 1700000000.25,\n"
            "  \"inner\": {\n"
            "    \"kind\": \"x\"\n"
            "  }\n"
            "}");
  // A parsed Value keeps "b" ahead of "a", unlike a map, and the empty object inside the array
  // stays on one piece as {}.
  EXPECT_EQ(Marshal(Value::parse(R"({"b":[1,{}],"a":"q\"\\\n\t\u0001\u2028"})")),
            "{\"b\":[1,{}],\"a\":\"q\\\"\\\\\\n\\t\\u0001\\u2028\"}");
  EXPECT_EQ(Marshal(Value(std::string("bad\xff"))), "\"bad\\ufffd\"");
}

TEST(Writer, Numbers) {
  struct Case {
    // The cases sit on both sides of each switch in notation: 1e20 and 1e-6 are the plain side,
    // 1e21 and 1e-7 the exponent side.
    double v;
    const char* want;
  } cases[] = {{1e21, "1e+21"}, {1e20, "100000000000000000000"}, {1e-7, "1e-7"}, {1e-6, "0.000001"},
               {0.1, "0.1"},    {1.7e9 + 0.25, "1700000000.25"}, {5, "5"}, {-2.5e-300, "-2.5e-300"},
               {123456789012345680000.0, "123456789012345680000"}, {1.5e300, "1.5e+300"}};
  for (const auto& c : cases) EXPECT_EQ(Marshal(Value(c.v)), c.want) << c.want;
  // The last number is the largest uint64_t. A double could not hold it exactly, so this shows
  // that integers are written without passing through one.
  EXPECT_EQ(Marshal(Value::parse("[12, -3, 18446744073709551615]")), "[12,-3,18446744073709551615]");
}

TEST(Reader, LenientCaseInsensitiveUnknownIgnoredLastWins) {
  // "NAME" and "name" both land in the same field. Members are applied in document order, so the
  // later "web" replaces "first"; the exact-name preference decides between fields, not between
  // members.
  auto s = Decode<Sample>(R"({"NAME":"first","name":"web","Run_List":["recipe[a]"],
    "unknown":{"deep":1},"tags":{"k":"v"},"maybe":["m"],"inner":{"KIND":"k","weight":3},
    "score":2,"flag":true})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->name, "web");
  EXPECT_EQ(s->run_list, std::vector<std::string>{"recipe[a]"});
  EXPECT_EQ(s->tags.at("k"), "v");
  ASSERT_TRUE(s->maybe);
  EXPECT_EQ(s->inner.kind, "k");
  EXPECT_EQ(s->inner.weight, 3);
  EXPECT_TRUE(s->flag);
  EXPECT_EQ(s->score, 2);
  // A record read back writes the same text.
  auto again = Decode<Sample>(Marshal(ToJSON(*s)));
  ASSERT_TRUE(again);
  EXPECT_EQ(Marshal(ToJSON(*again)), Marshal(ToJSON(*s)));
}

TEST(Reader, Errors) {
  struct Case {
    const char* text;
    Mode mode;
    const char* want;
  } cases[] = {
      {R"({"name": 5})", Mode::Lenient, "json: cannot unmarshal number 5 into field name of type string"},
      {R"({"inner": {"weight": 1.5}})", Mode::Lenient,
       "json: cannot unmarshal number 1.5 into field weight of type integer"},
      {R"({"run_list": "x"})", Mode::Lenient, "json: cannot unmarshal string into field run_list of type array"},
      {R"({"extra": 1})", Mode::Strict, "json: unknown field \"extra\""},
      {R"([1])", Mode::Lenient, "json: cannot unmarshal array into a value of type object"},
  };
  for (const auto& c : cases) {
    auto r = Decode<Sample>(c.text, c.mode);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The document refused above in strict mode is accepted here, since Lenient is the default.
  EXPECT_TRUE(Decode<Sample>(R"({"extra": 1})"));
  auto bad = Parse("{\"a\": tru}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("json: parse error at line 1", 0), 0u) << bad.error().message();
  // Anything but blanks after the first value is an error, and so is an empty text.
  EXPECT_FALSE(Parse("{} x"));
  EXPECT_FALSE(Parse(""));
}

TEST(Reader, NestingIsCappedAndWritingHasNoDepthLimit) {
  auto nested = [](size_t n, std::string_view inner = "") {
    return std::string(n, '[') + std::string(inner) + std::string(n, ']');
  };
  // Exactly kMaxDepth levels still pass; the loop below starts one level above.
  EXPECT_TRUE(Parse(nested(kMaxDepth)));
  EXPECT_TRUE(Parse(R"({"a": ")" + std::string(2000, '[') + R"("})"));  // brackets inside a string
  // The third text mixes kinds: one object around 600 arrays, since both count towards the same
  // limit.
  for (const std::string& text : {nested(kMaxDepth + 1), nested(100000), "{\"a\":" + nested(600, "1") + "}"}) {
    auto r = Parse(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("json: nesting deeper than 512 levels at byte ", 0), 0u) << r.error().message();
    EXPECT_FALSE(Decode<Sample>(text));
  }

  // A document built in memory may be deeper than any we read; writing it must not recurse.
  Value deep = Value::array();
  // Each round moves the previous array into a new one, so nothing is copied however deep it gets.
  for (int i = 0; i < 200000; i++) {
    Value outer = Value::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  std::string text = Marshal(deep);
  // The 200000 wraps plus the starting array make 200001 arrays of two brackets each.
  EXPECT_EQ(text.size(), 2u * 200001);
  EXPECT_EQ(MarshalIndent(Value{{"a", Value::array({1, Value::object()})}}), "{\n  \"a\": [\n    1,\n    {}\n  ]\n}");
}

TEST(Reader, NullLeavesValuesAndClearsOptionals) {
  // Null leaves name at its default and resets maybe, while attrs takes the object as it stands.
  auto s = Decode<Sample>(R"({"name": null, "maybe": null, "attrs": {"b": 1, "a": 2}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "");
  EXPECT_FALSE(s->maybe);
  EXPECT_EQ(Marshal(s->attrs), R"({"b":1,"a":2})");  // document order kept
}

}  // namespace
}  // namespace zarn::platform::json
