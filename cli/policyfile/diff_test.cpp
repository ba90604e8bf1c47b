/*
 * Checks the value formatter and the policy comparison by parsing small JSON revisions, running
 * Diff on them and matching the exact text and JSON that come out. The expected strings fix the
 * order of the sections and entries as well as their content, so a change to sorting or to null
 * handling shows up here. The helper that parses revisions is shared by the Diff tests, which are
 * otherwise independent of each other.
 */
#include <gtest/gtest.h>

#include "cli/policyfile/policyfile.h"

namespace zarn::cli::policyfile {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A parse failure is
// recorded and the test goes on with an empty revision.
PolicyRevision revision(const std::string& text) {
  auto v = json::Decode<PolicyRevision>(text);
  EXPECT_TRUE(v) << v.error().message();
  return v ? *v : PolicyRevision{};
}

TEST(FormatValue, PlainTextForms) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"("plain")", "plain"},
      {"8080", "8080"},
      {"-3", "-3"},
      {"0.5", "0.5"},
      {"1e21", "1e+21"},
      {"true", "true"},
      {"null", "<nil>"},
      {R"([1, "a", [true]])", "[1 a [true]]"},
      {"[]", "[]"},
      {R"({"b": 2, "a": {"y": null, "x": "s"}})", "map[a:map[x:s y:<nil>] b:2]"},
  };
  // Streaming the JSON source names the failing row, as the rows share one assertion.
  for (const auto& c : cases) EXPECT_EQ(FormatValue(json::Value::parse(c.json)), c.text) << c.json;
}

// Each lock takes a different branch of Diff: `app` changes version, `base` changes only its
// identifier, `gone` has no version and is shown by its identifier, `added` is new and `same` must
// not appear.
TEST(Diff, CookbooksRunListAndAttributes) {
  auto from = revision(R"({
    "revision_id": "r1", "name": "app",
    "run_list": ["recipe[base::default]", "recipe[app::default]", "recipe[old::default]"],
    "cookbook_locks": {
      "app": {"version": "1.0.0", "identifier": "a1"},
      "base": {"version": "2.0.0", "identifier": "b1"},
      "gone": {"version": "", "identifier": "g1"},
      "same": {"version": "1.0.0", "identifier": "s1"}
    },
    "default_attributes": {"app": {"port": 80, "tags": ["a", "b"], "deep": {"x": 1}}, "keep": "k"},
    "override_attributes": {"mode": "blue"}
  })");
  // `x` goes from 1 to 1.0 and must stay out of the result, while `y` is new with a null value and
  // must be in it. Leaving out the override attributes makes `mode` a removal.
  auto to = revision(R"({
    "revision_id": "r2", "name": "app",
    "run_list": ["recipe[app::default]", "recipe[base::default]", "recipe[new::default]"],
    "cookbook_locks": {
      "app": {"version": "1.1.0", "identifier": "a2"},
      "base": {"version": "2.0.0", "identifier": "b2"},
      "added": {"version": "0.1.0", "identifier": "n1"},
      "same": {"version": "1.0.0", "identifier": "s1"}
    },
    "default_attributes": {"app": {"port": 8080, "tags": ["a", "b"], "deep": {"x": 1.0, "y": null}}, "keep": "k"}
  })");
  auto d = Diff("app", {"staging", "r1"}, from, {"production", "r2"}, to);
  EXPECT_FALSE(d.Empty());
  EXPECT_EQ(d.Text(),
            "app: staging (r1) -> production (r2)\n"
            "\n"
            "  cookbook  added  + 0.1.0\n"
            "  cookbook  app  1.0.0 -> 1.1.0\n"
            "  cookbook  base  b1 -> b2\n"
            "  cookbook  gone  - g1\n"
            "  run_list  + recipe[new::default]\n"
            "  run_list  - recipe[old::default]\n"
            "  attr  default['app']['deep']['y']  + <nil>\n"
            "  attr  default['app']['port']  80 -> 8080\n"
            "  attr  override['mode']  - blue\n");
  // A missing side is left out of the JSON, whereas an added null is written as `"to":null`, so
  // the two stay distinguishable.
  EXPECT_EQ(json::Marshal(json::ToJSON(d)),
            R"({"policy":"app","from":{"ref":"staging","revision_id":"r1"},"to":{"ref":"production","revision_id":"r2"},)"
            R"("cookbooks":[{"name":"added","to":"0.1.0"},{"name":"app","from":"1.0.0","to":"1.1.0"},)"
            R"({"name":"base","from":"b1","to":"b2"},{"name":"gone","from":"g1"}],)"
            R"("run_list":{"added":["recipe[new::default]"],"removed":["recipe[old::default]"]},)"
            R"("attributes":[{"path":"default['app']['deep']['y']","to":null},)"
            R"({"path":"default['app']['port']","from":80,"to":8080},{"path":"override['mode']","from":"blue"}]})");
}

// Both lists hold the same items, so membership in each direction finds nothing although the order
// differs.
TEST(Diff, ReorderedRunListIsNoDifference) {
  auto a = revision(R"({"revision_id": "r1", "name": "app", "run_list": ["recipe[a::default]", "recipe[b::default]"]})");
  auto b = revision(R"({"revision_id": "r2", "name": "app", "run_list": ["recipe[b::default]", "recipe[a::default]"]})");
  auto d = Diff("app", {"A", "r1"}, a, {"B", "r2"}, b);
  EXPECT_TRUE(d.Empty());
  EXPECT_EQ(d.Text(), "app: A (r1) -> B (r2)\n\nNo differences.\n");
  // Unset cookbooks and attributes become null, while the run list keeps its two empty arrays.
  EXPECT_EQ(json::Marshal(json::ToJSON(d)),
            R"({"policy":"app","from":{"ref":"A","revision_id":"r1"},"to":{"ref":"B","revision_id":"r2"},)"
            R"("cookbooks":null,"run_list":{"added":[],"removed":[]},"attributes":null})");
}

}  // namespace
}  // namespace zarn::cli::policyfile
