// Object logic that needs no server: JSON shapes, run lists, tags, attributes, check-in,
// member kinds, permissions, ACL targets and search rows.
#include <gtest/gtest.h>

#include "zarn-api/client.h"

namespace zarn::api {
namespace {

using platform::json::Marshal;
using platform::json::ToJSON;
using Strings = std::vector<std::string>;

// A parse failure is reported but does not stop the test: the caller gets a default Value and
// carries on, so the optional is dereferenced only when it holds something.
Value parse(std::string_view text) {
  auto v = platform::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// Comparing whole strings pins down both the key order and which empty fields are left out. A node
// or role keeps an empty run_list and a client keeps "validator":false, while an environment with
// just a name encodes as that name alone and an empty User as "{}".
TEST(Records, EncodeInDeclarationOrderWithOmissionRules) {
  struct Case {
    std::string got, want;
  };
  Node bare;
  bare.Name = "web";
  Role role;
  role.Name = "base";
  role.EnvRunLists["prod"] = {"recipe[a]"};
  Environment env;
  env.Name = "prod";
  Node full;
  full.Name = "db";
  full.Environment = "prod";
  full.RunList = {"recipe[pg]"};
  full.Normal = parse(R"({"z":1,"a":{"y":true,"b":"<&>"}})");
  full.Automatic = parse(R"({"vuma_time":1.5})");
  full.PolicyGroup = "g";
  APIClient cl;
  cl.Name = "ci";
  Key key;
  key.Name = "default";
  key.CreateKey = true;
  // One actor is set on one permission, yet the expected text holds all five permissions, each
  // with both of its arrays, even when they are empty.
  ACL acl;
  acl.Read.Actors = {"alice"};
  Case cases[] = {
      {Marshal(ToJSON(bare)), R"({"name":"web","run_list":[]})"},
      {Marshal(ToJSON(role)), R"({"name":"base","run_list":[],"env_run_lists":{"prod":["recipe[a]"]}})"},
      {Marshal(ToJSON(env)), R"({"name":"prod"})"},
      {Marshal(ToJSON(full)),
       R"({"name":"db","hulo_environment":"prod","run_list":["recipe[pg]"],)"
       R"("normal":{"a":{"b":"\u003c\u0026\u003e","y":true},"z":1},"automatic":{"vuma_time":1.5},"policy_group":"g"})"},
      {Marshal(ToJSON(cl)), R"({"name":"ci","validator":false})"},
      {Marshal(ToJSON(key)), R"({"name":"default","create_key":true})"},
      {Marshal(ToJSON(acl)),
       R"({"create":{"actors":[],"groups":[]},"read":{"actors":["alice"],"groups":[]},"update":{"actors":[],"groups":[]},)"
       R"("delete":{"actors":[],"groups":[]},"grant":{"actors":[],"groups":[]}})"},
      {Marshal(ToJSON(User{})), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Keys match whatever their case ("NAME", "Run_List"), and the unknown key "extra" is ignored
// instead of failing the decode.
TEST(Records, DecodeLeniently) {
  auto n = platform::json::Decode<Node>(R"({"NAME":"web","Run_List":["recipe[a]"],"extra":1,"normal":{"tags":["x"]}})");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->Name, "web");
  EXPECT_EQ(n->RunList, Strings{"recipe[a]"});
  EXPECT_EQ(n->Tags(), Strings{"x"});

  auto c = platform::json::Decode<APIClient>(R"({"name":"ci","hulo_key":{"name":"default","private_key":"PEM"}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->HuloKey.PrivateKey, "PEM");
}

// Top-level entries come first and those under "actors" are appended without duplicates: ["bob"]
// merged with ["alice","bob"] gives bob, alice. An "actors" value that is an array or a blank
// string adds nothing and is not an error.
TEST(Records, GroupActorsMergeAfterTopLevelEntries) {
  struct Case {
    std::string body;
    Strings users, clients, groups;
  };
  Case cases[] = {
      {R"({"groupname":"ops","users":["bob"],"actors":{"users":["alice","bob"],"clients":["ci"],"groups":["admins"]}})",
       {"bob", "alice"}, {"ci"}, {"admins"}},
      {R"({"users":["bob"],"actors":["alice"]})", {"bob"}, {}, {}},
      {R"({"users":["bob"],"actors":"  "})", {"bob"}, {}, {}},
  };
  for (const auto& c : cases) {
    auto g = platform::json::Decode<Group>(c.body);
    ASSERT_TRUE(g) << c.body << ": " << g.error().message();
    EXPECT_EQ(g->Users, c.users) << c.body;
    EXPECT_EQ(g->Clients, c.clients) << c.body;
    EXPECT_EQ(g->Groups, c.groups) << c.body;
  }
  // Once "actors" is an object its lists must be arrays; a plain string under "users" fails the
  // whole decode.
  auto bad = platform::json::Decode<Group>(R"({"actors":{"users":"alice"}})");
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the JSON error text free to vary.
  EXPECT_EQ(bad.error().message().rfind("zarn: group actors: ", 0), 0u) << bad.error().message();

  // Encoding does not mirror decoding: no "actors" object is written, and the empty client and
  // group lists are left out.
  Group g;
  g.GroupName = "ops";
  g.Users = {"a"};
  EXPECT_EQ(Marshal(ToJSON(g)), R"({"groupname":"ops","users":["a"]})");
}

// A bare name is wrapped as recipe[name] first and duplicates are dropped afterwards, keeping the
// first, so "nginx" and "recipe[nginx]" become one entry. The prefix test is case-sensitive, which
// is why "Role[db]" is wrapped as a recipe name. Blanks are not trimmed and an empty name is still
// wrapped.
TEST(RunList, Normalize) {
  struct Case {
    Strings in, want;
  };
  Case cases[] = {
      {{"nginx", "recipe[nginx]", "role[web]", "role[web]", "Role[db]"}, {"recipe[nginx]", "role[web]", "recipe[Role[db]]"}},
      {{"ntp", "recipe[ntp]"}, {"recipe[ntp]"}},
      {{""}, {"recipe[]"}},
      {{" a"}, {"recipe[ a]"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeRunList(c.in), c.want);
}

TEST(RunList, EditsOnANode) {
  Node n;
  // Removal compares normalised forms, so "ntp" takes out "recipe[ntp]". The entries that stay are
  // normalised as well: the two "base" items end up as one recipe[base].
  n.RunList = {"recipe[ntp]", "base", "base"};
  n.RemoveRunListItems({"ntp"});
  EXPECT_EQ(n.RunList, Strings{"recipe[base]"});

  // Adding rewrites the existing items too. "a" becomes recipe[a] in its old place, the incoming
  // recipe[a] is then a duplicate, and only b is appended.
  n.RunList = {"a", "role[web]"};
  n.AddRunListItems({"recipe[a]", "b"});
  EXPECT_EQ(n.RunList, (Strings{"recipe[a]", "role[web]", "recipe[b]"}));

  n.SetRunList({"x", "x"});
  EXPECT_EQ(n.RunList, Strings{"recipe[x]"});
}

TEST(Tags, ReadAddSetRemove) {
  Node n;
  EXPECT_TRUE(n.Tags().empty());
  // The number 3 in the array is skipped on reading, so only string elements count as tags.
  n.Normal = parse(R"({"tags":["web",3,"db"]})");
  EXPECT_EQ(n.Tags(), (Strings{"web", "db"}));
  // "db" is already present and "x" is given twice, so a single "x" is appended and the existing
  // order is kept.
  n.AddTags({"db", "x", "x"});
  EXPECT_EQ(n.Tags(), (Strings{"web", "db", "x"}));
  n.RemoveTags({"web", "nope"});
  EXPECT_EQ(n.Tags(), (Strings{"db", "x"}));
  // Unlike AddTags, SetTags stores the list as given, duplicates included. The check looks at the
  // raw tree so that no filtering in Tags() can hide this.
  n.SetTags({"a", "a"});
  EXPECT_EQ(n.Normal.Tree()["tags"], parse(R"(["a","a"])"));

  // Removing from a node that has no tags still writes an empty "tags" array into Normal, so the
  // call changes the node.
  Node fresh;
  fresh.RemoveTags({"a"});
  EXPECT_EQ(fresh.Normal.Tree(), parse(R"({"tags":[]})"));

  // A "tags" value that is not an array reads as no tags; a lone string is not taken as one tag.
  Node odd;
  odd.Normal = parse(R"({"tags":"web"})");
  EXPECT_TRUE(odd.Tags().empty());
}

// "ip" is in all four trees and the automatic value wins; the other paths sit in one tree each and
// must be found there. Numbers come back in plain decimal without an exponent, so 1e-7 gives
// "0.0000001". An array gives its first element, while an empty array, an object, a null or a path
// that goes on below a string gives no value.
TEST(Attributes, LookupOrderAndScalars) {
  Node n;
  n.Automatic = parse(R"({"ip":"10.0.0.1","when":1700000000.25,"big":1e21,"tiny":1e-7,"n":42,"neg":-1.5})");
  n.Override = parse(R"({"ip":"override","only":{"o":true}})");
  n.Normal = parse(R"({"ip":"normal","addrs":["10.1.1.1","10.1.1.2"],"empty":[],"obj":{"k":1},"nul":null})");
  n.Default = parse(R"({"ip":"default","d":{"e":"deep"}})");

  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  Case cases[] = {
      {"ip", "10.0.0.1"},
      {"only.o", "true"},
      {"d.e", "deep"},
      {"when", "1700000000.25"},
      {"big", "1000000000000000000000"},
      {"tiny", "0.0000001"},
      {"n", "42"},
      {"neg", "-1.5"},
      {"addrs", "10.1.1.1"},
      {"empty", std::nullopt},
      {"obj", std::nullopt},
      {"nul", std::nullopt},
      {"missing", std::nullopt},
      {"ip.deeper", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(n.AttributeScalar(c.path), c.want) << c.path;

  // a null value is still found, and stops the search in later trees
  auto nul = n.Attribute("nul");
  ASSERT_TRUE(nul);
  EXPECT_TRUE(nul->is_null());

  EXPECT_EQ(n.Default.GetString({"d", "e"}), "deep");
  // GetString returns "" for a value that is not a string, just as for a missing path, so a caller
  // cannot tell the two apart.
  EXPECT_EQ(n.Automatic.GetString({"n"}), "");
  EXPECT_EQ(n.Automatic.GetString({"nope", "x"}), "");
}

TEST(Attributes, LastCheckin) {
  using namespace std::chrono;
  struct Case {
    std::string automatic;
    std::optional<int64_t> seconds, nanos;
  };
  // The fractions .25 and .5 are exact in binary floating point, which lets the nanoseconds be
  // compared for equality. Zero, a negative number, a numeric string and a missing key all mean
  // that there is no check-in time.
  Case cases[] = {
      {R"({"vuma_time":1700000000.25})", 1700000000, 250000000},
      {R"({"vuma_time":1700000000})", 1700000000, 0},
      {R"({"vuma_time":1.5})", 1, 500000000},
      {R"({"vuma_time":0})", std::nullopt, std::nullopt},
      {R"({"vuma_time":-5})", std::nullopt, std::nullopt},
      {R"({"vuma_time":"1700000000"})", std::nullopt, std::nullopt},
      {R"({})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Node n;
    n.Automatic = parse(c.automatic);
    auto t = n.LastCheckin();
    ASSERT_EQ(t.has_value(), c.seconds.has_value()) << c.automatic;
    if (!t) continue;
    auto since = t->time_since_epoch();
    // duration_cast cuts off the fraction, and the remainder is counted in the time point's own
    // ticks. The expected values therefore need nanosecond ticks: 1.5 gives 1 second and
    // 500000000.
    auto secs = duration_cast<seconds>(since);
    EXPECT_EQ(secs.count(), *c.seconds) << c.automatic;
    EXPECT_EQ((since - secs).count(), *c.nanos) << c.automatic;
  }
}

TEST(Names, MemberKindsPermsAndTargets) {
  struct Kind {
    std::string in;
    std::string want;  // "" for an error
  };
  // Singular and plural forms map to the singular. Matching is case-sensitive, so "Users" is an
  // error, as is the empty string.
  Kind kinds[] = {{"user", "user"}, {"users", "user"}, {"clients", "client"}, {"group", "group"}, {"Users", ""}, {"", ""}};
  for (const auto& k : kinds) {
    auto got = ParseMemberKind(k.in);
    if (k.want.empty()) {
      ASSERT_FALSE(got) << k.in;
      EXPECT_EQ(got.error().message(), "zarn: unknown member kind \"" + k.in + "\": want user, client, or group");
    } else {
      ASSERT_TRUE(got) << k.in;
      EXPECT_EQ(*got, k.want);
    }
  }

  // The order matters as well as the content, since "all" is compared as a list. A single
  // permission expands to a list of one.
  EXPECT_EQ(*ExpandPerm("all"), (Strings{"create", "read", "update", "delete", "grant"}));
  EXPECT_EQ(*ExpandPerm("grant"), Strings{"grant"});
  EXPECT_EQ(ExpandPerm("write").error().message(),
            "zarn: unknown permission \"write\": want one of create, read, update, delete, grant, or all");
  // Perm picks one permission and so rejects "all", with a message that points to ExpandPerm
  // instead of offering "all" as a choice.
  const ACL acl;
  EXPECT_EQ(acl.Perm("all").error().message(),
            "zarn: unknown permission \"all\": want one of create, read, update, delete, or grant (expand \"all\" with "
            "ExpandPerm)");

  EXPECT_EQ(ObjectACL("nodes", "web").String(), "nodes/web");
  EXPECT_EQ(OrgACL().String(), "organization");
  // A user target with an empty name still prints its "users/" prefix, which keeps it distinct
  // from the default-constructed target below.
  EXPECT_EQ(UserACL("").String(), "users/");
  EXPECT_EQ(ACLTarget{}.String(), "(no ACL target)");

  // The third argument lists permissions changed before the failure, so the message shows how far
  // a multi-step change got. With an empty list the parenthesis is dropped.
  ACLChangeError partial(ObjectACL("nodes", "web"), "update", {"create", "read"}, platform::errors::New("boom"));
  EXPECT_EQ(partial.Message(), "zarn: set update permission on nodes/web: boom (already changed: create, read)");
  ACLChangeError first(OrgACL(), "create", {}, platform::errors::New("boom"));
  EXPECT_EQ(first.Message(), "zarn: set create permission on organization: boom");
}

// A row is unwrapped only when its shape matches: exactly a string "url" plus "data", or a data
// bag item whose "raw_data" is an object. An extra key, a numeric "url" or a string "raw_data"
// returns the row whole, with its keys in their original order. Rows that are not objects pass
// through unchanged.
TEST(Search, UnwrapSearchRow) {
  struct Case {
    std::string row, want;
  };
  Case cases[] = {
      {R"({"url":"u","data":{"a":1}})", R"({"a":1})"},
      {R"({"url":"u","data":{"a":1},"x":2})", R"({"url":"u","data":{"a":1},"x":2})"},
      {R"({"url":1,"data":{"a":1}})", R"({"url":1,"data":{"a":1}})"},
      {R"({"json_class":"Hulo::DataBagItem","hulo_type":"data_bag_item","raw_data":{"id":"x"}})", R"({"id":"x"})"},
      {R"({"json_class":"Hulo::DataBagItem","hulo_type":"data_bag_item","raw_data":"x"})",
       R"({"json_class":"Hulo::DataBagItem","hulo_type":"data_bag_item","raw_data":"x"})"},
      {R"([1,2])", R"([1,2])"},
      {R"("text")", R"("text")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(UnwrapSearchRow(parse(c.row))), c.want) << c.row;
}

}  // namespace
}  // namespace zarn::api
