// The object types: text rules, summary fields, and what each type sends to a real
// (local) server.
#include <gtest/gtest.h>

#include "cli/explore/kinds.h"
#include "platform/json/json.h"
#include "testing/zarn-server/server.h"

namespace zarn::cli::explore {
namespace {

using api::Value;
using Clock = std::chrono::system_clock;

// Pins down the text, summaries and requests that the explorer's object types produce. The first
// four tests work on plain values and on the registry alone, asking a type for its capabilities
// with As and comparing the answers by position. The other three build a Server, which starts a
// local server with alice as its client, and then follow objects through create, list, summary,
// save and delete. Two of those also read the server's request log, so a needless or misaddressed
// request fails the test even when the returned text is right.
TEST(ExploreText, Rules) {
  std::vector<std::string> ten{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  struct Case {
    std::string got, want;
  };
  // A limit below the item count shortens the list: ten letters with limit 8 print eight and then
  // +2 more. A limit equal to the count, zero or negative leaves the list whole.
  const std::vector<Case> cases = {
      {list({}), "—"},
      {list({"x"}, 8), "x"},
      {list(ten, 0), "a, b, c, d, e, f, g, h, i, j"},
      {list(ten, 10), "a, b, c, d, e, f, g, h, i, j"},
      {list(ten, 8), "a, b, c, d, e, f, g, h, +2 more"},
      {list(ten, -1), "a, b, c, d, e, f, g, h, i, j"},
      {blank(""), "—"},
      {blank(" \t\n"), "—"},
      {blank(" x "), " x "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // A fixed now of 1000000 seconds after the epoch makes the ages below plain arithmetic, whatever
  // the machine's clock says.
  auto now = Clock::time_point(std::chrono::seconds(1'000'000));
  struct Time {
    double at;
    std::string want;
  };
  // Units are cut, not rounded: 3599 seconds is 59m because 3599 / 60 is 59.98, 3600 turns into
  // 1h, and 25 hours is still 1d. Zero and negative stamps count as never.
  const std::vector<Time> times = {
      {0, "never"},          {-5, "never"},
      {1'000'000, "just now"}, {1'000'100, "just now"},  // in the future
      {999'999.9, "1s ago"},  // the stamp is truncated to 999999 first
      {999'990, "10s ago"},  {1'000'000 - 90, "1m ago"},
      {1'000'000 - 3599, "59m ago"}, {1'000'000 - 3600, "1h ago"},
      {1'000'000 - (23 * 3600 + 59 * 60), "23h ago"}, {1'000'000 - 86400, "1d ago"},
      {1'000'000 - 25 * 3600, "1d ago"},
  };
  for (const auto& t : times) EXPECT_EQ(relativeTime(now, t.at), t.want) << t.at;
}

TEST(ExploreText, NodeTitleAndFields) {
  auto node = [](Value automatic) {
    api::Node n;
    n.Name = "web01";
    n.Automatic = api::Attributes(std::move(automatic));
    return n;
  };
  EXPECT_EQ(nodeTitle(node(Value::object())), "web01");
  EXPECT_EQ(nodeTitle(node(Value{{"platform", "ubuntu"}})), "web01 - ubuntu");
  EXPECT_EQ(nodeTitle(node(Value{{"platform", "ubuntu"}, {"platform_version", "24.04"}})), "web01 - ubuntu 24.04");

  auto now = Clock::now();
  // The stamp is derived from the same now that nodeFields receives. Cutting its fraction adds
  // less than a second to the 90, so the age stays at 1m.
  double secs = std::chrono::duration<double>(now.time_since_epoch()).count();
  api::Node n = node(Value{{"vuma_time", secs - 90}, {"hulo_packages", {{"hulo", {{"version", "18.2.1"}}}}}});
  n.Environment = "prod";
  n.RunList = {"recipe[base]", "role[web]"};
  auto f = nodeFields(n, now);
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& x : f) got.push_back({x.Label, x.Value});
  // Pairs check label, value and position in a single comparison. The absent policy group keeps
  // its line and shows a dash.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"Environment", "prod"},
                                                                    {"Policy Group", "—"},
                                                                    {"Run List", "recipe[base], role[web]"},
                                                                    {"Client Version", "18.2.1"},
                                                                    {"Last Scan", "1m ago"}}));
  // A stamp that is text instead of a number counts as missing and does not spoil the summary.
  EXPECT_EQ(nodeFields(node(Value{{"vuma_time", "yesterday"}}), now).back().Value, "never");
  EXPECT_EQ(nodeFields(node(Value::object()), now)[2].Value, "—");
}

TEST(ExploreText, CookbookAndItemFields) {
  api::Cookbook cb;
  cb.Metadata.Description = "Base setup";
  // A constraint of >= 0.0.0 or an empty one admits any version, so just the cookbook name is
  // printed, while yum keeps its ~> 3.0. The output is in name order, not in the order given here.
  cb.Metadata.Dependencies = {{"yum", "~> 3.0"}, {"apt", ">= 0.0.0"}, {"line", ""}};
  auto f = cookbookIdentity(cb);
  ASSERT_EQ(f.size(), 7u);
  EXPECT_EQ(f[0].Value, "Base setup");
  EXPECT_EQ(f[1].Value, "—");
  EXPECT_EQ(f[6].Label, "Dependencies");
  EXPECT_EQ(f[6].Value, "apt, line, yum ~> 3.0");

  Value item = Value::object();
  for (char c = 'j'; c >= 'a'; c--) item[std::string(1, c) + "key"] = 1;
  item["id"] = "ten";  // replaces nothing: eleven members
  // Ten members remain: the nine from akey to ikey, plus id. The first eight in name order are
  // akey to hkey, which leaves id and ikey for the +2 more.
  item.erase("jkey");
  auto i = itemFields(item);
  EXPECT_EQ(i[0].Value, "ten");
  EXPECT_EQ(i[1].Value, "10");
  EXPECT_EQ(i[2].Value, "akey, bkey, ckey, dkey, ekey, fkey, gkey, hkey, +2 more");
  // An id that is a number is not taken as the item's identity, so the dash stands in its place.
  EXPECT_EQ(itemFields(Value{{"id", 5}})[0].Value, "—");
}

// Compares the registry with a table by position, so moving a type in the menu or changing its
// capabilities has to be matched here. The letters are appended in the order of the ifs below, and
// the expected strings must be written in that same order.
TEST(ExploreKinds, RegistryOrderAndCapabilities) {
  auto reg = Registry();
  struct Want {
    std::string title, index, caps;  // V view, E edit, C create, N named, X delete, L download, R drill
  };
  const std::vector<Want> want = {
      {"Nodes", "node", "VECX"},  {"Roles", "role", "VECX"},     {"Environments", "environment", "VECX"},
      {"Clients", "client", "VECX"}, {"Groups", "", "VENX"},     {"Users", "", "VECX"},
      {"Data Bags", "", "NXR"},   {"Cookbooks", "", "R"},        {"Policies", "", "XR"},
      {"Policy Groups", "", "XR"},
  };
  // This has to stop the test on failure, because the loop uses positions of reg to index want.
  ASSERT_EQ(reg.size(), want.size());
  for (size_t i = 0; i < reg.size(); i++) {
    const Kind* k = reg[i].get();
    SCOPED_TRACE(want[i].title);
    EXPECT_EQ(k->Title(), want[i].title);
    EXPECT_EQ(searchIndexOf(k), want[i].index);
    std::string caps;
    if (As<Viewable>(k)) caps += "V";
    if (As<Editable>(k)) caps += "E";
    if (As<Creatable>(k)) caps += "C";
    if (As<NamedCreatable>(k)) caps += "N";
    if (As<Deletable>(k)) caps += "X";
    if (As<Downloadable>(k)) caps += "L";
    if (As<DrillDown>(k)) caps += "R";
    EXPECT_EQ(caps, want[i].caps);
    EXPECT_TRUE(As<Summarizable>(k));
  }
  struct Child {
    size_t parent;
    std::string caps, columns;
  };
  // The first number is the parent's position in the registry: 6 is Data Bags, 7 Cookbooks, 8
  // Policies and 9 Policy Groups. Download shows up here, on a cookbook's versions, and on no
  // top-level type.
  for (const auto& c : std::vector<Child>{{6, "VECX", "ID"}, {7, "VXL", "VERSION"}, {8, "VX", "REVISION"},
                                          {9, "VX", "POLICY REVISION"}}) {
    // Child needs no server and gives the new type the name as its title. The shared pointer is
    // kept in a variable because k is a bare pointer to the object it owns.
    auto child = As<DrillDown>(reg[c.parent].get())->Child("x");
    const Kind* k = child.get();
    EXPECT_EQ(k->Title(), "x");
    std::string caps, cols;
    if (As<Viewable>(k)) caps += "V";
    if (As<Editable>(k)) caps += "E";
    if (As<Creatable>(k)) caps += "C";
    if (As<Deletable>(k)) caps += "X";
    if (As<Downloadable>(k)) caps += "L";
    for (const auto& h : k->Columns()) cols += (cols.empty() ? "" : " ") + h;
    EXPECT_EQ(caps, c.caps);
    EXPECT_EQ(cols, c.columns);
  }
  // The items of a bag are searched in an index named after the bag. The temporary child lives to
  // the end of the full expression, which is long enough for the bare pointer.
  EXPECT_EQ(searchIndexOf(As<DrillDown>(reg[6].get())->Child("secrets").get()), "secrets");

  // Only nodes bring their own form; for edits it is seeded with the node's JSON.
  auto form = As<CustomForm>(reg[0].get())->NewForm(editActionEdit, R"({"name":"web01","run_list":["recipe[a]"]})");
  ASSERT_TRUE(form) << form.error().message();
  ASSERT_TRUE(*form);
  (*form)->SetSize(80, 24);
  EXPECT_NE((*form)->View().find("web01"), std::string::npos);
  // Roles implement CustomForm but answer with success and a null editor. That differs from an
  // error, so the result and the pointer inside it are checked separately.
  auto none = As<CustomForm>(reg[1].get())->NewForm(editActionEdit, "{}");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Templates: indented JSON, no trailing newline.
  auto tpl = As<Creatable>(reg[0].get())->NewTemplate();
  EXPECT_NE(tpl.back(), '\n');
  auto v = platform::json::Parse(tpl);
  ASSERT_TRUE(v);
  // Comparing parsed values ignores spacing, so the check after it looks in the raw text for the
  // two-space indent.
  EXPECT_EQ(*v, (Value{{"name", "new-node"}, {"hulo_environment", "_default"}, {"run_list", Value::array()}}));
  EXPECT_NE(tpl.find("\n  \"run_list\": []"), std::string::npos);
}

// A local server with the organisation acme and the client alice.
struct Server {
  std::unique_ptr<testing::ZarnServer> srv;
  std::shared_ptr<api::Client> c;
  std::vector<KindPtr> reg = Registry();
  Context ctx;
  // The server gets the public key and the client the private key of one pair, so the two must be
  // generated together. The organisation is added before the client that belongs to it.
  Server() {
    auto s = testing::ZarnServer::Start();
    EXPECT_TRUE(s);
    srv = std::move(*s);
    srv->AddOrg("acme", "Acme Corporation");
    auto pair = api::GenerateKeyPair();
    srv->AddClient("acme", "alice", pair->PublicKeyPEM);
    auto key = api::ParseKey(pair->PrivateKeyPEM);
    c = *api::NewClient(srv->URL(), "acme", "alice", *key);
  }
  ~Server() { srv->Stop(); }
  // Finds a type by its title. The pointer is owned by reg, so it must not outlive the Server; an
  // unknown title gives null.
  const Kind* kind(const std::string& title) {
    for (auto& k : reg) {
      if (k->Title() == title) return k.get();
    }
    return nullptr;
  }
};

TEST(ExploreKinds, RecordTypesAgainstTheServer) {
  Server s;
  const Kind* roles = s.kind("Roles");
  // Feeding the template straight back shows that it is an acceptable body as it stands and that
  // the new name is taken from the JSON.
  auto made = As<Creatable>(roles)->Create(s.ctx, *s.c, As<Creatable>(roles)->NewTemplate());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->Name, "new-role");
  EXPECT_EQ(made->Secret, "");
  auto rows = roles->List(s.ctx, *s.c);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Cells, std::vector<std::string>{"new-role"});

  auto sum = As<Summarizable>(roles)->Summary(s.ctx, *s.c, "new-role");
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->Title, "");
  ASSERT_EQ(sum->Fields.size(), 3u);
  EXPECT_EQ(sum->Fields[0].Value, "—");
  EXPECT_EQ(sum->Fields[1].Label, "Run List");
  EXPECT_EQ(sum->Fields[1].Value, "—");
  EXPECT_EQ(sum->Fields[2].Value, "0");

  auto json = As<Editable>(roles)->Describe(s.ctx, *s.c, "new-role");
  ASSERT_TRUE(json);
  // The explorer opens the detail view and the editor from a cached summary's JSON when it has
  // one, so that text has to equal what Describe fetches.
  EXPECT_EQ(*json, sum->JSON);
  std::string edited = R"({"name":"new-role","description":"web tier","run_list":["recipe[nginx]"]})";
  // For roles the name inside the JSON picks the record, not the name argument: the change lands
  // on new-role, as the next summary shows.
  ASSERT_TRUE(As<Editable>(roles)->Save(s.ctx, *s.c, "ignored", edited));
  EXPECT_EQ(As<Summarizable>(roles)->Summary(s.ctx, *s.c, "new-role")->Fields[1].Value, "recipe[nginx]");

  int before = static_cast<int>(s.srv->Requests().size());
  auto bad = As<Editable>(roles)->Save(s.ctx, *s.c, "new-role", "{not json");
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the parser's own wording after it free.
  EXPECT_EQ(bad.error().message().rfind("parse edited Roles: ", 0), 0u) << bad.error().message();
  // This is valid JSON but an array, so syntax alone is not enough to pass.
  auto badNew = As<Creatable>(roles)->Create(s.ctx, *s.c, "[1]");
  ASSERT_FALSE(badNew);
  EXPECT_EQ(badNew.error().message().rfind("parse new Roles: ", 0), 0u);
  EXPECT_EQ(static_cast<int>(s.srv->Requests().size()), before);  // refused before any request

  // A new client comes back with its one-time private key.
  const Kind* clients = s.kind("Clients");
  auto ci = As<Creatable>(clients)->Create(s.ctx, *s.c, R"({"name":"ci","validator":false})");
  ASSERT_TRUE(ci) << ci.error().message();
  EXPECT_EQ(ci->Name, "ci");
  EXPECT_NE(ci->Secret.find("PRIVATE KEY"), std::string::npos);
  auto cs = As<Summarizable>(clients)->Summary(s.ctx, *s.c, "ci");
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->Fields[0].Value, "Regular");
  EXPECT_EQ(cs->Fields[1].Label, "Public Key");

  ASSERT_TRUE(As<Deletable>(roles)->Delete(s.ctx, *s.c, "new-role"));
  EXPECT_TRUE(roles->List(s.ctx, *s.c)->empty());
}

TEST(ExploreKinds, GroupsKeepTheirNameAndUsersTheirType) {
  Server s;
  const Kind* groups = s.kind("Groups");
  auto made = As<NamedCreatable>(groups)->CreateNamed(s.ctx, *s.c, "ops");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->Name, "ops");
  // Groups work the other way round from roles: the name argument beats both names in the JSON, so
  // the request goes to ops and no group called renamed is touched.
  ASSERT_TRUE(As<Editable>(groups)->Save(s.ctx, *s.c, "ops",
                                         R"({"name":"renamed","groupname":"renamed","users":[],"clients":["alice"]})"));
  EXPECT_EQ(s.srv->Count("PUT", "/organizations/acme/groups/ops"), 1);
  EXPECT_EQ(s.srv->Count("PUT", "/organizations/acme/groups/renamed"), 0);
  auto sum = As<Summarizable>(groups)->Summary(s.ctx, *s.c, "ops");
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(sum->Fields[1].Label, "Clients");
  EXPECT_EQ(sum->Fields[1].Value, "1");

  auto pair = api::GenerateKeyPair();
  s.srv->AddUser("pivotal", pair->PublicKeyPEM);
  auto super = *api::NewClient(s.srv->URL(), "acme", "pivotal", *api::ParseKey(pair->PrivateKeyPEM));
  auto u = As<Summarizable>(s.kind("Users"))->Summary(s.ctx, *super, "pivotal");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->Fields[0].Value, "Superuser");
  // The user's type must be worked out without fetching the admins group.
  EXPECT_EQ(s.srv->Count("GET", "/organizations/acme/groups/admins"), 0);
}

TEST(ExploreKinds, DataBagItemsAndPolicyGroups) {
  Server s;
  const Kind* bags = s.kind("Data Bags");
  ASSERT_TRUE(As<NamedCreatable>(bags)->CreateNamed(s.ctx, *s.c, "secrets"));
  auto items = As<DrillDown>(bags)->Child("secrets");
  auto made = As<Creatable>(items.get())->Create(s.ctx, *s.c, R"({"id":"db","password":"x"})");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->Name, "db");
  // Items follow the id in their JSON: the save names other but changes db, whose summary then
  // counts id, password and user.
  ASSERT_TRUE(As<Editable>(items.get())->Save(s.ctx, *s.c, "other", R"({"id":"db","password":"y","user":"u"})"));
  auto sum = As<Summarizable>(items.get())->Summary(s.ctx, *s.c, "db");
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(sum->Fields[1].Value, "3");
  EXPECT_EQ(sum->Fields[2].Value, "id, password, user");
  auto bagSum = As<Summarizable>(bags)->Summary(s.ctx, *s.c, "secrets");
  ASSERT_TRUE(bagSum);
  // Still one item, because the save changed db in place and added nothing called other.
  EXPECT_EQ(bagSum->Fields[0].Value, "1");
  auto bad = As<Editable>(items.get())->Save(s.ctx, *s.c, "db", "[]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("parse edited data bag item: ", 0), 0u);

  // A policy group with one policy: removing it from the group leaves the policy.
  std::string lock = R"({"revision_id":"abc123","name":"web","run_list":["recipe[nginx::default]"],"cookbook_locks":{}})";
  // One call both stores the revision and assigns it to prod, which is why the group and the
  // policy can both be listed below.
  auto put = s.c->PolicyGroups.PutPolicy(s.ctx, "prod", "web", lock);
  ASSERT_TRUE(put.ok()) << put.err.message();
  const Kind* pgs = s.kind("Policy Groups");
  auto rows = pgs->List(s.ctx, *s.c);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Cells, (std::vector<std::string>{"prod", "1"}));
  auto pol = As<DrillDown>(pgs)->Child("prod");
  auto prow = pol->List(s.ctx, *s.c);
  ASSERT_TRUE(prow);
  EXPECT_EQ((*prow)[0].Cells, (std::vector<std::string>{"web", "abc123"}));
  auto psum = As<Summarizable>(pol.get())->Summary(s.ctx, *s.c, "web");
  ASSERT_TRUE(psum);
  EXPECT_EQ(psum->Fields[0].Value, "abc123");
  EXPECT_EQ(psum->Fields[1].Value, "recipe[nginx::default]");
  ASSERT_TRUE(As<Deletable>(pol.get())->Delete(s.ctx, *s.c, "web"));
  EXPECT_TRUE(pol->List(s.ctx, *s.c)->empty());
  auto revs = As<DrillDown>(s.kind("Policies"))->Child("web")->List(s.ctx, *s.c);
  ASSERT_TRUE(revs) << revs.error().message();
  EXPECT_EQ(revs->size(), 1u);
}

}  // namespace
}  // namespace zarn::cli::explore
