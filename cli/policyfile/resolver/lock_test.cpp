/*
 * Checks the lock printer, the revision id and the run-list and attribute readers against literal
 * expected text. fixture builds a LockInput whose attributes come from a raw JSON string, and the
 * lock tests pass it through BuildLock and FinishLock to compare the text, the id or both. The
 * remaining tests call AttributesFromRaw, the run-list functions and yajlEncode directly with
 * tables of cases.
 */
#include "cli/policyfile/resolver/lock.h"

#include <gtest/gtest.h>

#include "platform/buildinfo/buildinfo.h"
#include "platform/process/process.h"

namespace zarn::cli::policyfile::resolver {
namespace {

// BuildLock copies identifiers and their dotted forms without comparing them, so fixed text is
// enough here and no cookbook directories are needed.
constexpr char kAppID[] = "0123456789abcdef0123456789abcdef01234567";
constexpr char kNginxID[] = "fedcba9876543210fedcba9876543210fedcba98";

// nginx stands before app in both the cookbooks and the declared dependencies, so the expected
// text, which lists app first, also tests BuildLock's sorting. The run list has a bare name, a
// versioned recipe and a role, three different ways through NormalizeRunListItem.
LockInput fixture(std::string_view raw) {
  LockInput in;
  in.Name = "web-app";
  in.RunList = {"nginx", "recipe[app::deploy@2.0]", "role[base]"};
  in.NamedRunLists = {{"update", {"app::update"}}, {"db", {"recipe[db]"}}};
  in.PolicyfileDependencies = {{"nginx", ">= 0.0.0"}, {"app", "= 1.2.0"}};
  in.Cookbooks = {
      {"nginx", "2.7.6", kNginxID, "71737214940037650.3944.2614", "cookbooks/nginx", {{"ohai", ">= 4.0.0"}}},
      {"app", "1.2.0", kAppID, "320255973501901.6023.1163", "../shared/app", {}},
  };
  auto attrs = AttributesFromRaw(raw);
  EXPECT_TRUE(attrs) << attrs.error().message();
  in.DefaultAttributes = attrs->first;
  in.OverrideAttributes = attrs->second;
  return in;
}

constexpr char kRaw[] =
    R"({"name":"web-app","default_attributes":{"z":1,"a":{"msg":"say \"hi\"","ratio":1.50,)"
    R"("list":[1,"x/y",true,null,-2e+3],"\u00e9":"\u0001\t"}},"override_attributes":{}})";

TEST(Lock, PrintsEveryKeyInOrderByteForByte) {
  auto [text, id] = FinishLock(BuildLock(fixture(kRaw)));
  // The id is taken from the output and spliced in, so this comparison can't show a wrong id; the
  // digest check below does that. The second literal needs the LOCK delimiter because `"app
  // (1.2.0)"` contains the `)"` that would end a plain raw string.
  std::string want = R"({
  "revision_id": ")" + id + R"LOCK(",
  "name": "web-app",
  "run_list": [
    "recipe[nginx::default]",
    "recipe[app::deploy]",
    "recipe[base::default]"
  ],
  "named_run_lists": {
    "db": [
      "recipe[db::default]"
    ],
    "update": [
      "recipe[app::update]"
    ]
  },
  "included_policy_locks": [

  ],
  "cookbook_locks": {
    "app": {
      "version": "1.2.0",
      "identifier": "0123456789abcdef0123456789abcdef01234567",
      "dotted_decimal_identifier": "320255973501901.6023.1163",
      "source": "../shared/app",
      "cache_key": null,
      "scm_info": null,
      "source_options": {
        "path": "../shared/app"
      }
    },
    "nginx": {
      "version": "2.7.6",
      "identifier": "fedcba9876543210fedcba9876543210fedcba98",
      "dotted_decimal_identifier": "71737214940037650.3944.2614",
      "source": "cookbooks/nginx",
      "cache_key": null,
      "scm_info": null,
      "source_options": {
        "path": "cookbooks/nginx"
      }
    }
  },
  "default_attributes": {
    "z": 1,
    "a": {
      "msg": "say \"hi\"",
      "ratio": 1.50,
      "list": [
        1,
        "x/y",
        true,
        null,
        -2e+3
      ],
      "é": "\u0001\t"
    }
  },
  "override_attributes": {

  },
  "solution_dependencies": {
    "Policyfile": [
      [
        "app",
        "= 1.2.0"
      ],
      [
        "nginx",
        ">= 0.0.0"
      ]
    ],
    "dependencies": {
      "app (1.2.0)": [

      ],
      "nginx (2.7.6)": [
        [
          "ohai",
          ">= 4.0.0"
        ]
      ]
    }
  }
}
)LOCK";
  EXPECT_EQ(text, want);

  // The same id from sha256sum over the lines written out by hand: strings unescaped,
  // keys sorted, numbers as the evaluation wrote them.
  std::string lines = std::string("name:web-app\n") +
                      "run-list-item:recipe[nginx::default]\n"
                      "run-list-item:recipe[app::deploy]\n"
                      "run-list-item:recipe[base::default]\n"
                      "named-run-list:db;run-list-item:recipe[db::default]\n"
                      "named-run-list:update;run-list-item:recipe[app::update]\n"
                      "cookbook:app;id:0123456789abcdef0123456789abcdef01234567\n"
                      "cookbook:nginx;id:fedcba9876543210fedcba9876543210fedcba98\n"
                      "default_attributes:{\"a\":{\"list\":[1,\"x/y\",true,null,-2e+3],\"msg\":\"say \"hi\"\","
                      "\"ratio\":1.50,\"\xC3\xA9\":\"\x01\t\"},\"z\":1}\n"
                      "override_attributes:{}\n";
  if (platform::buildinfo::OS() != "windows") {  // the cross-check runs the build machine's sha256sum
    platform::process::Options opts;
    opts.stdinText = lines;
    auto sum = platform::process::Run({"sha256sum"}, opts);
    ASSERT_TRUE(sum && sum->exitCode == 0);
    // sha256sum prints 64 hex digits and then a file name; only the digits are compared.
    EXPECT_EQ(id, sum->out.substr(0, 64));
  }
}

TEST(Lock, AttributeKeyOrderChangesBytesNotRevision) {
  auto a = FinishLock(BuildLock(fixture(R"({"default_attributes":{"b":{"y":2,"x":1},"a":"q\"q"}})")));
  // The same members as in a, in another order at both depths: the printed text differs, but the
  // canonical form has a before b and x before y in both.
  auto b = FinishLock(BuildLock(fixture(R"({"default_attributes":{"a":"q\"q","b":{"x":1,"y":2}}})")));
  EXPECT_NE(a.first, b.first);
  EXPECT_EQ(a.second, b.second);
  // One nested value goes from 2 to 3, which shows that the equal ids above don't come from
  // ignoring nested values.
  auto c = FinishLock(BuildLock(fixture(R"({"default_attributes":{"a":"q\"q","b":{"x":1,"y":3}}})")));
  EXPECT_NE(a.second, c.second);
  // Only override attributes differ from an empty default: the two trees are hashed apart.
  auto d = FinishLock(BuildLock(fixture(R"({"override_attributes":{"a":"q\"q","b":{"x":1,"y":2}}})")));
  EXPECT_NE(b.second, d.second);
}

TEST(Lock, NamedRunListsOnlyWhenPresent) {
  LockInput in = fixture("{}");
  in.NamedRunLists.clear();
  auto [text, id] = FinishLock(BuildLock(in));
  EXPECT_EQ(text.find("named_run_lists"), std::string::npos);
  // The evaluation gave no attributes, yet the key is printed, over three lines; the two spaces
  // before the closing brace pin it to the top level.
  EXPECT_NE(text.find("  \"default_attributes\": {\n\n  },\n"), std::string::npos) << text;
}

TEST(Lock, AttributesFromRawDocument) {
  struct Case {
    const char* raw;
    const char* defaults;   // compact
    const char* overrides;
  } cases[] = {
      {"{}", "{}", "{}"},
      {"[1,2]", "{}", "{}"},
      {R"({"default_attributes":null,"override_attributes":{"n":10.0}})", "{}", R"({"n":10.0})"},
      // A repeated key keeps its first place and its last value, as a reader would.
      {R"({"default_attributes":{"a":1,"b":2,"a":{"c":3}}})", R"({"a":{"c":3},"b":2})", "{}"},
      {R"({"default_attributes":{"x":1},"default_attributes":{"y":2}})", R"({"y":2})", "{}"},
  };
  for (const auto& c : cases) {
    auto r = AttributesFromRaw(c.raw);
    ASSERT_TRUE(r) << c.raw;
    // Comparing compact text checks key order and number text, such as 10.0, along with the
    // values.
    EXPECT_EQ(platform::jsontree::Write(r->first), c.defaults) << c.raw;
    EXPECT_EQ(platform::jsontree::Write(r->second), c.overrides) << c.raw;
  }
  auto bad = AttributesFromRaw("{\"default_attributes\":");
  ASSERT_FALSE(bad);
  // rfind with position 0 matches only at the start, so this pins the prefix and leaves the
  // parser's own wording free.
  EXPECT_EQ(bad.error().message().rfind("zarn: parse evaluation output: ", 0), 0u) << bad.error().message();
}

// Items as the Policyfile evaluation lets them through: a malformed one (Role[db], "",
// recipe[x) is refused there and never reaches the lock.
TEST(Lock, RunListItems) {
  struct Case {
    const char* item;
    const char* cookbook;
    const char* normal;
  } cases[] = {
      {"nginx", "nginx", "recipe[nginx::default]"},
      {"nginx::server", "nginx", "recipe[nginx::server]"},
      {"recipe[nginx@1.0]", "nginx", "recipe[nginx::default]"},
      {"recipe[nginx::server@1.0.0]", "nginx", "recipe[nginx::server]"},
      {"role[web]", "web", "recipe[web::default]"},
      {"db@2", "db", "recipe[db::default]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunListItemCookbook(c.item), c.cookbook) << c.item;
    EXPECT_EQ(NormalizeRunListItem(c.item), c.normal) << c.item;
  }
}

TEST(Lock, PrinterStrings) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a/b <&> é \xE2\x80\xA8", "\"a/b <&> é \xE2\x80\xA8\"\n"},
      {"\b\f\n\r\t\x1f\x7f", "\"\\b\\f\\n\\r\\t\\u001f\x7f\"\n"},
      {"q\"\\", "\"q\\\"\\\\\"\n"},
      {"bad\xFF\xC3", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(yajlEncode(JSON::String(c.in)), c.out) << c.in;
  EXPECT_EQ(yajlEncode(JSON::Array()), "[\n\n]\n");
}

}  // namespace
}  // namespace zarn::cli::policyfile::resolver
