/*
 * Checks the metadata readers and version rules by feeding them small texts and comparing exact
 * results, including whole error messages, so rewording a message breaks a test here. The
 * metadata.rb cases parse strings held in memory, while the loading test writes real files into a
 * scratch directory and rewrites metadata.json between calls. The remaining tests cover constraint
 * and version comparison, and the two JSON forms of one metadata value: the compiled document and
 * the shorter record.
 */
#include "cli/cookbook/metadata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/rubylit/rubylit.h"
#include "platform/fsutil/fsutil.h"
#include "testing/scratch_dir.h"

namespace zarn::cli::cookbook {
namespace {

using platform::errors::Is;
using zarn::platform::fsutil::TextOf;

TEST(MetadataRb, ReadsLiteralCalls) {
  auto md = ParseMetadataRb("m.rb",
                            "name 'web'\n"
                            "version '01.2'\n"
                            "license \"Apache-2.0\" # comment\n"
                            "description 'has # inside'\n"
                            "privacy true\n"
                            "depends 'apt'\n"
                            "depends 'yum', '2.0'\n"
                            "depends 'nginx', '~>2.1'\n"
                            "depends('ssl', '>=  1.0.1')\n"
                            "supports 'ubuntu', '>= 20.04'\n"
                            "provides 'web::default'\n"
                            "recipe 'web::default', 'Installs it'\n"
                            "gem 'toml', '~> 1.0'\n"
                            "hulo_version '>= 15', '< 19', '>= 15'\n"
                            "vuma_version '17.0'\n"
                            "eager_load_libraries ['a.rb', 'b.rb']\n"
                            "attribute 'x', default: 1\n"
                            "issues_url 'https://example.test/issues' if respond_to?(:issues_url)\n");
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ(md->Name, "web");
  // The version is read as numbers and written back with three parts, so '01.2' loses its leading
  // zero and gains a patch of 0.
  EXPECT_EQ(md->Version, "1.2.0");
  EXPECT_EQ(md->License, "Apache-2.0");
  EXPECT_EQ(md->Description, "has # inside");
  EXPECT_TRUE(md->Privacy);
  // A dependency without a constraint gets ">= 0.0.0", a bare '2.0' gains "= ", and the blanks
  // after an operator become exactly one, whether there were none or two.
  EXPECT_EQ(md->Dependencies, (std::map<std::string, std::string>{
                                  {"apt", ">= 0.0.0"}, {"yum", "= 2.0"}, {"nginx", "~> 2.1"}, {"ssl", ">= 1.0.1"}}));
  EXPECT_EQ(md->Platforms.at("ubuntu"), ">= 20.04");
  EXPECT_EQ(md->Providing.at("web::default"), ">= 0.0.0");
  EXPECT_EQ(md->Recipes.at("web::default"), "Installs it");
  EXPECT_EQ(md->Gems, (std::vector<std::vector<std::string>>{{"toml", "~> 1.0"}}));
  // The arguments of one call form one inner list. The repeated '>= 15' is dropped and the rest
  // come out in text order, where '<' sorts before '>'.
  EXPECT_EQ(md->HuloVersions, (std::vector<std::vector<std::string>>{{"< 19", ">= 15"}}));
  EXPECT_EQ(md->VumaVersions, (std::vector<std::vector<std::string>>{{"= 17.0"}}));
  EXPECT_EQ(md->EagerLoadLibraries, Value::parse(R"(["a.rb","b.rb"])"));
  EXPECT_EQ(md->IssuesURL, "");  // a modifier makes the call non-literal
}

TEST(MetadataRb, Errors) {
  struct Case {
    const char* src;
    const char* want;
  };
  const Case cases[] = {
      {"name 'x'\nversion '1.2.3.4'", "zarn: parse m.rb: line 2: version: version \"1.2.3.4\" does not match 'x.y.z' or 'x.y'"},
      {"version '99999999999999999999.0'",
       "zarn: parse m.rb: line 1: version: version \"99999999999999999999.0\": parsing \"99999999999999999999\": value out of range"},
      {"version :sym, 'x'", "zarn: parse m.rb: line 1: version: want one string argument"},
      {"depends 'apt', '>= 1', '< 3'", "zarn: parse m.rb: line 1: depends: \"apt\": only one version constraint is allowed"},
      {"depends 'apt', 'latest'", "zarn: parse m.rb: line 1: depends: invalid version constraint \"latest\""},
      {"depends 'apt', true", "zarn: parse m.rb: line 1: depends: want string arguments"},
      {"name 'apt'\ndepends 'apt'", "zarn: parse m.rb: line 2: depends: cookbook \"apt\" depends on itself"},
      {"privacy 'yes'", "zarn: parse m.rb: line 1: privacy: want true or false"},
      {"recipe 'a'", "zarn: parse m.rb: line 1: recipe: want a recipe name and a description"},
      {"hulo_version 'latest'", "zarn: parse m.rb: line 1: hulo_version: invalid requirement \"latest\""},
      {"eager_load_libraries 'a', 'b'", "zarn: parse m.rb: line 1: eager_load_libraries: want one argument"},
  };
  for (const auto& c : cases) {
    auto md = ParseMetadataRb("m.rb", c.src);
    ASSERT_FALSE(md) << c.src;
    EXPECT_EQ(md.error().message(), c.want);
  }
}

TEST(MetadataRb, ComputedVersion) {
  CookbookMetadata partial;
  auto md = ParseMetadataRb("m.rb", "name 'x'\nversion '1.0.0'\nversion IO.read('VERSION').strip\n", &partial);
  ASSERT_FALSE(md);
  EXPECT_TRUE(Is(md.error(), rubylit::errVersionNotLiteral));
  EXPECT_EQ(md.error().message(),
            "zarn: parse m.rb: line 3: version is not a string literal, so it can't be read without running Ruby");
  EXPECT_EQ(partial.Name, "x");
  EXPECT_EQ(partial.Version, "");

  // a later literal version wins; a local variable named version is not a call
  md = ParseMetadataRb("m.rb", "version = IO.read('V')\nversion IO.read('V')\nversion '2.0.0'\n");
  // A computed version is an error only while no later literal replaces it, so the result here is
  // a plain success.
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ(md->Version, "2.0.0");
}

TEST(Versions, ConstraintsAndOrdering) {
  // An empty second member means the input must be refused. Blanks after the operator are
  // tolerated but a trailing blank is not, and a version may have a suffix such as -RC1-p2 but not
  // four numeric parts.
  const std::pair<const char*, const char*> constraints[] = {
      {"2.0", "= 2.0"},          {"~>2.1", "~> 2.1"},   {">=   1.2.3", ">= 1.2.3"},
      {"< 3", "< 3"},            {"= 1.0.0", "= 1.0.0"}, {"1.0-RC1-p2", "= 1.0-RC1-p2"},
      {">= 1.0.0.0", ""},        {"2.0 ", ""},          {"latest", ""},
      {"!= 1.0", ""},            {"> x", ""},
  };
  for (auto [in, want] : constraints) {
    auto got = NormalizeConstraint(in);
    // Reads the first character of want, which is the terminating zero for an empty string and so
    // selects the failure branch.
    if (*want) {
      ASSERT_TRUE(got) << in;
      EXPECT_EQ(*got, want);
    } else {
      ASSERT_FALSE(got) << in;
      EXPECT_EQ(got.error().message(), "invalid version constraint \"" + std::string(in) + "\"");
    }
  }
  struct Cmp {
    const char* a;
    const char* b;
    int want;
  };
  // Parts compare as numbers: 1.10.0 is above 1.9.0 because 10 > 9, although text order would say
  // the opposite. A missing patch counts as 0, text that is no version ranks below 0.0.1, and two
  // such texts compare with each other as text.
  for (auto c : {Cmp{"1.10.0", "1.9.0", 1}, Cmp{"1.2", "1.2.0", 0}, Cmp{"2.0.0", "10.0.0", -1}, Cmp{"x", "0.0.1", -1},
                 Cmp{"0.0.1", "x", 1}, Cmp{"b", "a", 1}, Cmp{"1.0.0", "1.0.1", -1}}) {
    EXPECT_EQ(CompareCookbookVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(MetadataJSON, DecodeAndLoad) {
  namespace fs = std::filesystem;
  zarn::testing::ScratchDir scratch("md-json");
  const fs::path& dir = scratch.path();
  auto write = [&](const char* name, const std::string& text) { std::ofstream(dir / name) << text; };

  // The directory is still empty, so both lookups fail. The error must keep ErrNotExist in its
  // chain, so that callers can test for it with Is instead of matching the message.
  auto missing = LoadCookbookMetadata(TextOf(dir));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), platform::fsutil::ErrNotExist));
  EXPECT_EQ(missing.error().message(), "zarn: no metadata.json or metadata.rb in " + TextOf(dir) + ": file does not exist");

  // From here on both files exist with different names, so getting "web" below proves that
  // metadata.json takes precedence.
  write("metadata.rb", "name 'from-rb'\n");
  // Also covers lenient decoding: the key NAME matches despite its case, the unknown member is
  // ignored, and a list holding one constraint is accepted in place of a string.
  write("metadata.json",
        R"({"NAME":"web","version":"1.2","dependencies":{"apt":["~> 2.0"],"yum":">= 1.0"},"unknown":1,"privacy":true})");
  auto md = LoadCookbookMetadata(TextOf(dir));
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ(md->Name, "web");
  EXPECT_EQ(md->Version, "1.2");  // as written
  EXPECT_EQ(md->Dependencies, (std::map<std::string, std::string>{{"apt", "~> 2.0"}, {"yum", ">= 1.0"}}));

  write("metadata.json", R"({"name":"web","dependencies":{"apt":["~> 2.0", "< 3"]}})");
  md = LoadCookbookMetadata(TextOf(dir));
  ASSERT_FALSE(md);
  EXPECT_EQ(md.error().message(), "zarn: parse " + TextOf(dir) + "/metadata.json" +
                                      ": dependency \"apt\": want one version constraint, got [~> 2.0 < 3]");
  write("metadata.json", R"({"name":"web","privacy":"yes"})");
  md = LoadCookbookMetadata(TextOf(dir));
  ASSERT_FALSE(md);
  // Calling rfind with position 0 can match only at the start, so this is a prefix test that
  // leaves the decoder's own wording open.
  EXPECT_EQ(md.error().message().rfind("zarn: parse " + TextOf(dir) + "/metadata.json" + ": ", 0), 0u);
}

TEST(MetadataJSON, CompiledDocument) {
  CookbookMetadata md;
  // A default-constructed value has no name, the one member that compiling insists on here; the
  // empty license and version get defaults below.
  EXPECT_EQ(md.CompiledJSON().error().message(), "zarn: cookbook metadata needs a name to compile to metadata.json");
  md.Name = "web";
  md.Description = "a <b> & c";
  md.Dependencies = {{"z", ">= 0.0.0"}, {"a", "= 1.0"}};
  // Attributes appear only in the record form at the end; the compiled document has no member for
  // them.
  md.Attributes = Value::parse(R"({"x":1})");
  md.HuloVersions = {{">= 15"}};
  auto out = md.CompiledJSON();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({
  "name": "web",
  "description": "a <b> & c",
  "long_description": "",
  "maintainer": "",
  "maintainer_email": "",
  "license": "All rights reserved",
  "platforms": {},
  "dependencies": {
    "a": "= 1.0",
    "z": ">= 0.0.0"
  },
  "providing": {},
  "recipes": {},
  "version": "0.0.0",
  "source_url": "",
  "issues_url": "",
  "privacy": false,
  "hulo_versions": [
    [
      ">= 15"
    ]
  ],
  "vuma_versions": [],
  "gems": [],
  "eager_load_libraries": true
}
)");
  // the record form leaves empty members out
  EXPECT_EQ(platform::json::Marshal(platform::json::ToJSON(md)),
            R"({"name":"web","description":"a \u003cb\u003e \u0026 c","dependencies":{"a":"= 1.0","z":"\u003e= 0.0.0"},"attributes":{"x":1},"hulo_versions":[["\u003e= 15"]]})");
}

}  // namespace
}  // namespace zarn::cli::cookbook
