// The object services against the local server: what goes over the wire, and the results.
#include <gtest/gtest.h>

#include <algorithm>

#include "testing/zarn-server/server.h"
#include "zarn-api/client.h"

namespace zarn::api {
namespace {

using platform::errors::As;
using platform::errors::Is;
using zarn::testing::Fault;
using zarn::testing::RecordedRequest;
using zarn::testing::ZarnServer;
using Strings = std::vector<std::string>;

const PrivateKey& adminKey() {
  // Generated on first use and kept for the whole process, because making a 2048-bit key for each
  // test would be slow. The admin client and the pivotal user are both registered with it.
  static PrivateKey k = *PrivateKey::Generate(2048);
  return k;
}

// The text must be valid JSON, since the result is dereferenced without a check.
Value parse(std::string_view text) { return *platform::json::Parse(text); }

// Gives each test a fresh local server with the organisation acme and two clients for it: one
// signs as the API client admin, the other as the user pivotal, for calls on users and their
// associations.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ZarnServer::Start();
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    server->AddOrg("acme");
    server->AddClient("acme", "admin", adminKey().PublicKeyPEM());
    server->AddUser("pivotal", adminKey().PublicKeyPEM());
    // The sleep hook returns at once, so a wait the client makes through it costs the test no
    // time.
    auto c = NewClient(server->URL(), "acme", "admin", adminKey(), {WithSleep([](const Context&, auto) { return true; })});
    ASSERT_TRUE(c) << c.error().message();
    client = *c;
    auto su = NewClient(server->URL(), "acme", "pivotal", adminKey());
    ASSERT_TRUE(su);
    superuser = *su;
  }

  // since returns the requests logged after the first `from`.
  std::vector<RecordedRequest> since(size_t from) {
    auto all = server->Requests();
    // The mark is clamped to the log's size, so one past the end gives an empty list instead of an
    // invalid iterator.
    return std::vector<RecordedRequest>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
  }
  // Reduces each request to its method and target, so one comparison checks the number, order and
  // query strings of the calls; bodies are left out.
  static Strings lines(const std::vector<RecordedRequest>& reqs) {
    Strings out;
    for (const auto& r : reqs) out.push_back(r.method + " " + r.target);
    return out;
  }

  // Writes the nodes straight into the server's state, so seeding adds nothing to the request log
  // and tests can count requests from the start.
  void seedNodes(int n) {
    server->WithState([&](zarn::testing::State& st) {
      auto& nodes = st.orgs["acme"].objects["nodes"];
      for (int i = 0; i < n; ++i) {
        // Names begin at n10000 and keep one width for the sizes used here: 2500 nodes run from
        // n10000 to n12499, so all of them match n1*.
        std::string name = "n" + std::to_string(10000 + i);
        nodes[name] = Value{{"name", name}, {"run_list", Value::array()}, {"automatic", {{"ip", "10.0.0.1"}}}};
      }
    });
  }

  Context ctx;
  // Declared before the two clients, so it is destroyed after them.
  std::unique_ptr<ZarnServer> server;
  std::shared_ptr<Client> client;
  std::shared_ptr<Client> superuser;
};

TEST_F(ServicesTest, NodeCollectionAndModify) {
  Node web;
  web.Name = "web";
  // This tag makes the later AddTags({"a"}) a change without effect.
  web.Normal = parse(R"({"tags":["a"]})");
  ASSERT_TRUE(client->Nodes.Create(ctx, web).ok());
  auto again = client->Nodes.Create(ctx, web);
  EXPECT_TRUE(Is(again.err, ErrConflict)) << again.err.message();
  // An outcome that failed on a server reply carries both the error and the reply, so the status
  // can still be read.
  ASSERT_TRUE(again.response);
  EXPECT_EQ(again.response->StatusCode, 409);
  // The first logged request is the successful create. An empty run list is sent as [], while
  // attribute levels that were not set are absent.
  EXPECT_EQ(server->Requests().front().body, R"({"name":"web","run_list":[],"normal":{"tags":["a"]}})");

  auto list = client->Nodes.List(ctx);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value.count("web"), 1u);

  // nothing changed: one GET, no PUT
  size_t mark = server->Requests().size();
  auto same = client->Nodes.Modify(ctx, "web", [](Node& n) {
    n.AddTags({"a"});
    return Ok();
  });
  ASSERT_TRUE(same.ok()) << same.err.message();
  EXPECT_FALSE(same.value.Changed);
  EXPECT_EQ(lines(since(mark)), Strings{"GET /organizations/acme/nodes/web"});

  mark = server->Requests().size();
  auto changed = client->Nodes.Modify(ctx, "web", [](Node& n) {
    n.AddTags({"b"});
    n.AddRunListItems({"ntp"});
    return Ok();
  });
  ASSERT_TRUE(changed.ok()) << changed.err.message();
  EXPECT_TRUE(changed.value.Changed);
  // The new tag joins the one stored at creation, which shows that Modify edits the fetched node
  // and does not start from a blank one.
  EXPECT_EQ(changed.value.Node.Tags(), (Strings{"a", "b"}));
  EXPECT_EQ(lines(since(mark)), (Strings{"GET /organizations/acme/nodes/web", "PUT /organizations/acme/nodes/web"}));

  // renaming, a failing change and no function send nothing after the GET
  mark = server->Requests().size();
  auto renamed = client->Nodes.Modify(ctx, "web", [](Node& n) {
    n.Name = "db";
    return Ok();
  });
  EXPECT_EQ(renamed.err.message(),
            "zarn: Nodes.Modify cannot rename node \"web\" to \"db\"; create the new node and delete the old one instead");
  const Error boom = platform::errors::New("boom");
  auto failed = client->Nodes.Modify(ctx, "web", [&](Node& n) {
    n.AddTags({"c"});
    return Status(Fail(boom));
  });
  EXPECT_EQ(failed.err, boom);
  EXPECT_EQ(client->Nodes.Modify(ctx, "web", nullptr).err.message(), "zarn: Nodes.Modify needs a non-nil fn");
  // Counted over the whole test: the single PUT is the earlier one that added tag b.
  EXPECT_EQ(server->Count("PUT", "/organizations/acme/nodes/web"), 1);
  // One GET for the rename and one for the failing change. The null function is refused before any
  // request, so it adds none.
  EXPECT_EQ(since(mark).size(), 2u);

  auto missing = client->Nodes.Modify(ctx, "nope", [](Node&) { return Ok(); });
  EXPECT_TRUE(Is(missing.err, ErrNotFound));

  ASSERT_TRUE(client->Nodes.Delete(ctx, "web").ok());
  EXPECT_TRUE(Is(client->Nodes.Get(ctx, "web").err, ErrNotFound));
}

TEST_F(ServicesTest, NamesAreEscapedAsOnePathSegment) {
  // The slash would split the name into two segments, and the dot names could be resolved away as
  // relative path parts, so each would reach another resource if sent raw.
  for (std::string name : {"a b/c", "..", "."}) {
    size_t mark = server->Requests().size();
    auto got = client->Roles.Get(ctx, name);
    EXPECT_TRUE(Is(got.err, ErrNotFound)) << name << ": " << got.err.message();
    auto reqs = since(mark);
    ASSERT_EQ(reqs.size(), 1u);
    // A space becomes %20 and the slash %2F, and even the dots are encoded, although they are
    // normally legal in a path.
    std::string want = name == "a b/c" ? "a%20b%2Fc" : name == ".." ? "%2E%2E" : "%2E";
    EXPECT_EQ(reqs[0].target, "/organizations/acme/roles/" + want);
  }
}

TEST_F(ServicesTest, SearchPagesAndSequences) {
  seedNodes(2500);
  auto rows = client->Search.SearchAll(ctx, "node", "name:n*");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->size(), 2500u);
  // The pages hold 1000, 1000 and 500 rows. After the third, 2000 + 500 reaches the total of 2500,
  // so no fourth request is needed to find the end.
  EXPECT_EQ(lines(server->Requests()), (Strings{
                                           "GET /organizations/acme/search/node?q=name%3An%2A&rows=1000&start=0",
                                           "GET /organizations/acme/search/node?q=name%3An%2A&rows=1000&start=1000",
                                           "GET /organizations/acme/search/node?q=name%3An%2A&rows=1000&start=2000",
                                       }));

  // a consumer that stops after one row costs one request
  size_t mark = server->Requests().size();
  int seen = 0;
  // Starting the loop already fetches the first page of 10 rows; leaving during the first row
  // means that the second page is not requested.
  for (auto& [row, err] : client->Search.All(ctx, "node", "*:*", {WithRows(10)})) {
    ASSERT_FALSE(err);
    EXPECT_TRUE(row.is_object());
    if (++seen == 1) break;
  }
  EXPECT_EQ(since(mark).size(), 1u);

  // a partial option makes Nodes refuse before any request
  mark = server->Requests().size();
  auto seq = client->Search.Nodes(ctx, "*:*", {WithPartialPaths({"name"})});
  auto first = seq.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second.message(),
            "zarn: Search.Nodes returns whole nodes, so it can't take a partial search (WithPartial/WithPartialPaths); "
            "use Search.All with UnwrapSearchRow instead");
  // The refusal is delivered once, then the sequence is over.
  EXPECT_FALSE(seq.Next());
  EXPECT_EQ(since(mark).size(), 0u);

  // whole nodes, starting late, in pages of 400
  mark = server->Requests().size();
  int count = 0;
  // All 2500 seeded nodes match. From offset 2000 the pages hold 400 and then 100 rows, which
  // gives the 500 nodes and two requests checked below.
  for (auto& [node, err] : client->Search.Nodes(ctx, "name:n1*", {WithStart(2000), WithRows(400)})) {
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(node.Automatic.GetString({"ip"}), "10.0.0.1");
    ++count;
  }
  EXPECT_EQ(count, 500);
  EXPECT_EQ(since(mark).size(), 2u);
}

TEST_F(ServicesTest, PartialSearchAndShortPages) {
  seedNodes(3);
  // Both options fill the same map: the empty path is dropped, each dotted path is its own key,
  // and id is a chosen key for the name attribute.
  auto page = client->Search.Query(ctx, "node", "name:n10001 OR name:n10002",
                                   {WithPartialPaths({"name", "", "automatic.ip"}), WithPartial({{"id", {"name"}}})});
  ASSERT_TRUE(page.ok()) << page.err.message();
  auto req = server->Requests().back();
  EXPECT_EQ(req.method, "POST");
  // In the query string a space becomes a plus sign, unlike the %20 used in path segments.
  EXPECT_EQ(req.target, "/organizations/acme/search/node?q=name%3An10001+OR+name%3An10002&rows=1000&start=0");
  // The keys come out sorted because the partial map is a std::map, whatever the order of the
  // options.
  EXPECT_EQ(req.body, R"({"automatic.ip":["automatic","ip"],"id":["name"],"name":["name"]})");
  ASSERT_EQ(page.value.Total, 2);
  ASSERT_EQ(page.value.Rows.size(), 2u);
  // The row wraps its values, so it is unwrapped first; the node's name then appears under the
  // requested key id.
  EXPECT_EQ(UnwrapSearchRow(page.value.Rows[0])["id"], "n10001");

  // a partial map left empty keeps the request a GET
  ASSERT_TRUE(client->Search.Query(ctx, "node", "*:*", {WithPartialPaths({""})}).ok());
  EXPECT_EQ(server->Requests().back().method, "GET");

  // an empty page ends the walk even when total claims more
  server->Script("GET", "/organizations/acme/search/role",
                 {Fault{200, R"({"total":5000,"start":0,"rows":[{"name":"r"}]})"},
                  Fault{200, R"({"total":5000,"start":1,"rows":[]})"}});
  // The first page brings one row at offset 0 and claims 5000, so the pager goes on from 1. The
  // second page has no rows and stops it; without that rule the offset would stay at 1 and the
  // request would repeat.
  auto rows = client->Search.SearchAll(ctx, "role", "*:*");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_EQ(server->Count("GET", "/organizations/acme/search/role"), 2);

  // a failed page ends a sequence with its error
  server->Script("GET", "/organizations/acme/search/role", {Fault{400, R"({"error":["bad query"]})"}});
  int items = 0;
  Error last;
  for (auto& [row, err] : client->Search.All(ctx, "role", "((")) {
    ++items;
    last = err;
  }
  // The failed page counts as an item of its own, a pair with an empty row and the error, so the
  // loop body runs once.
  EXPECT_EQ(items, 1);
  EXPECT_TRUE(Is(last, ErrBadRequest));
}

TEST_F(ServicesTest, DataBagIndexes) {
  ASSERT_TRUE(server->PutDataBagItem("acme", "admins", parse(R"({"id":"alice","team":"ops","shell":"zsh"})")));
  ASSERT_TRUE(server->PutDataBagItem("acme", "admins", parse(R"({"id":"bob","team":"dev","shell":"zsh"})")));
  server->AddDataBag("acme", "empty");

  auto rows = client->Search.SearchAll(ctx, "admins", "team:o* AND shell:zsh");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  // Only alice's team starts with o. A full search returns a bag item inside a wrapper, and
  // unwrapping gives back the item as it was stored.
  EXPECT_EQ(UnwrapSearchRow((*rows)[0]), parse(R"({"id":"alice","team":"ops","shell":"zsh"})"));

  auto partial = client->Search.SearchAll(ctx, "admins", "team:dev OR team:nope", {WithPartialPaths({"shell"})});
  ASSERT_TRUE(partial) << partial.error().message();
  ASSERT_EQ(partial->size(), 1u);
  // A partial row names its object by URL and holds the requested values under data, so bob can be
  // identified although only shell was asked for.
  EXPECT_EQ((*partial)[0]["url"], server->ServerURL("acme") + "/data/admins/bob");
  EXPECT_EQ(UnwrapSearchRow((*partial)[0]), parse(R"({"shell":"zsh"})"));

  // A bag without items is still a valid index and gives no rows, whereas the unknown bag below is
  // a not-found error.
  auto none = client->Search.SearchAll(ctx, "empty", "*:*");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(Is(client->Search.Query(ctx, "nosuchbag", "*:*").err, ErrNotFound));
}

TEST_F(ServicesTest, GroupMembership) {
  // Both users must be members of the organisation before they can join a group: the server leaves
  // out names that are not, as zed shows further down.
  for (std::string name : {"alice", "bob"}) {
    User u;
    u.UserName = name;
    u.PublicKey = adminKey().PublicKeyPEM();
    ASSERT_TRUE(superuser->Users.Create(ctx, u).ok());
    ASSERT_TRUE(superuser->Associations.AddMember(ctx, name).ok());
  }
  ASSERT_TRUE(client->Groups.Create(ctx, "ops").ok());
  size_t mark = server->Requests().size();
  // With no names to add there is nothing to do, so the call succeeds without even reading the
  // group.
  auto none = client->Groups.AddMembers(ctx, "ops", "user", {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(since(mark).size(), 0u);

  auto added = client->Groups.AddMembers(ctx, "ops", "user", {"alice", "alice"});
  ASSERT_TRUE(added.ok()) << added.err.message();
  EXPECT_EQ(added.value.Changed, Strings{"alice"});
  auto reqs = since(mark);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].method, "PUT");
  // alice was passed twice but is written once. The client and group lists are sent too, although
  // they are empty.
  EXPECT_EQ(reqs[1].body, R"({"actors":{"users":["alice"],"clients":[],"groups":[]},"groupname":"ops"})");

  // zed is no member of the organisation, so the server leaves it out
  auto again = client->Groups.AddMembers(ctx, "ops", "user", {"alice", "bob", "zed"});
  ASSERT_TRUE(again.ok()) << again.err.message();
  // Each name lands in one list: alice was in the group already, bob is new, and zed was asked for
  // but not kept.
  EXPECT_EQ(again.value.Unchanged, Strings{"alice"});
  EXPECT_EQ(again.value.Changed, Strings{"bob"});
  EXPECT_EQ(again.value.Dropped, Strings{"zed"});

  auto removed = client->Groups.RemoveMembers(ctx, "ops", "user", {"alice", "carol"});
  ASSERT_TRUE(removed.ok()) << removed.err.message();
  EXPECT_EQ(removed.value.Changed, Strings{"alice"});
  // Removing a name that isn't in the group is no error; it is reported as unchanged.
  EXPECT_EQ(removed.value.Unchanged, Strings{"carol"});
  EXPECT_EQ(client->Groups.Get(ctx, "ops").value.Users, Strings{"bob"});

  // One AddMembers call that must be refused, with the exact message expected.
  struct Bad {
    std::string group, kind;
    Strings names;
    std::string want;
  };
  // The kind must match a singular word exactly, so users is refused like robot. In the last row
  // one empty name rejects the call even though the other name is valid.
  Bad bad[] = {
      {"", "user", {"a"}, "zarn: group name must not be empty"},
      {"ops", "robot", {"a"}, "zarn: unknown member kind \"robot\": want user, client, or group"},
      {"ops", "users", {"a"}, "zarn: unknown member kind \"users\": want user, client, or group"},
      {"ops", "user", {"a", ""}, "zarn: member name must not be empty"},
  };
  mark = server->Requests().size();
  for (const auto& b : bad) EXPECT_EQ(client->Groups.AddMembers(ctx, b.group, b.kind, b.names).err.message(), b.want);
  EXPECT_EQ(since(mark).size(), 0u);
  EXPECT_EQ(client->Groups.Update(ctx, Group{}).err.message(), "zarn: group requires a Name or GroupName to update");
}

TEST_F(ServicesTest, ACLGrantAndRevoke) {
  Node web;
  web.Name = "web";
  ASSERT_TRUE(client->Nodes.Create(ctx, web).ok());
  auto target = ObjectACL("nodes", "web");
  // actors the server knows; they never sign here
  server->AddUser("alice", "");
  server->AddUser("bob", "");

  auto granted = client->ACLs.Grant(ctx, target, "all", {"alice"}, {});
  ASSERT_TRUE(granted.ok()) << granted.err.message();
  // The word all expands to five permissions, changed and reported in this order.
  EXPECT_EQ(granted.value, (Strings{"create", "read", "update", "delete", "grant"}));
  // The last write is for grant, the fifth permission. Its body holds the admins group, which was
  // not passed, so a grant keeps the entries already there and adds to them.
  EXPECT_EQ(server->Requests().back().body, R"({"grant":{"actors":["alice"],"groups":["admins"]}})");

  // alice is in every permission already: only the GET
  size_t mark = server->Requests().size();
  auto again = client->ACLs.Grant(ctx, target, "all", {"alice"}, {});
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again.value.empty());
  EXPECT_EQ(lines(since(mark)), Strings{"GET /organizations/acme/nodes/web/_acl"});

  // a group listed twice goes entirely
  server->WithState([](zarn::testing::State& st) {
    st.orgs["acme"].objects["_acls"]["nodes/web"]["read"]["groups"] = Value::array({"ops", "admins", "ops"});
  });
  auto revoked = client->ACLs.Revoke(ctx, target, "read", {}, {"ops"});
  ASSERT_TRUE(revoked.ok()) << revoked.err.message();
  EXPECT_EQ(revoked.value, Strings{"read"});
  auto acl = client->ACLs.GetTarget(ctx, target);
  ASSERT_TRUE(acl.ok());
  // Both copies of ops are gone and admins is left, so removal doesn't stop at the first match.
  EXPECT_EQ(acl.value.Read.Groups, Strings{"admins"});

  // a failure part-way names what was already written
  server->Script("PUT", "/organizations/acme/nodes/web/_acl/update", {Fault{403, R"({"error":["no"]})"}});
  // The create and read writes succeed before the scripted 403 on update. The outcome then has an
  // error and a value at once, and the value lists the two permissions already written.
  auto partial = client->ACLs.Grant(ctx, target, "all", {"bob"}, {});
  const auto* change = As<ACLChangeError>(partial.err);
  ASSERT_NE(change, nullptr) << partial.err.message();
  EXPECT_EQ(change->Perm, "update");
  EXPECT_EQ(partial.value, (Strings{"create", "read"}));
  // The change error wraps the server's error, so a caller can test for the general cause as well
  // as read which permission failed.
  EXPECT_TRUE(Is(partial.err, ErrForbidden));
  EXPECT_EQ(partial.err.message(),
            "zarn: set update permission on nodes/web: zarn: PUT /organizations/acme/nodes/web/_acl/update: 403: no "
            "(already changed: create, read)");

  mark = server->Requests().size();
  EXPECT_EQ(client->ACLs.Grant(ctx, UserACL(""), "read", {"a"}, {}).err.message(),
            "zarn: incomplete ACL target users/: build one with ObjectACL, OrgACL or UserACL, with a name");
  EXPECT_EQ(client->ACLs.Grant(ctx, target, "read", {}, {}).err.message(),
            "zarn: an ACL change needs at least one actor or group");
  // An incomplete target and an empty change are both refused before anything is sent.
  EXPECT_EQ(since(mark).size(), 0u);

  server->WithState([](zarn::testing::State& st) { st.orgs["acme"].objects["groups"]["ops"] = Value::object(); });
  // The group was put into the server's state just above so that the grant names one it knows. The
  // organisation's own ACL lies below the organisation's path.
  ASSERT_TRUE(client->ACLs.Grant(ctx, OrgACL(), "create", {}, {"ops"}).ok());
  EXPECT_EQ(server->Requests().back().target, "/organizations/acme/organizations/_acl/create");
  // A user's ACL lies outside any organisation's path, and pivotal makes this change.
  ASSERT_TRUE(superuser->ACLs.Grant(ctx, UserACL("pivotal"), "read", {"alice"}, {}).ok());
  EXPECT_EQ(server->Requests().back().target, "/users/pivotal/_acl/read");
}

TEST_F(ServicesTest, ClientsAndReregister) {
  APIClient ci;
  ci.Name = "ci";
  auto made = client->Clients.Create(ctx, ci);
  ASSERT_TRUE(made.ok()) << made.err.message();
  // No public key was given, so the request asks the server to create the key pair, and the
  // private half comes back in the reply.
  EXPECT_EQ(server->Requests().back().body, R"({"name":"ci","validator":false,"create_key":true})");
  EXPECT_NE(made.value.HuloKey.PrivateKey.find("PRIVATE KEY"), std::string::npos);

  auto fresh = client->Clients.Reregister(ctx, "ci");
  ASSERT_TRUE(fresh.ok()) << fresh.err.message();
  EXPECT_NE(fresh.value.PrivateKey.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(server->Requests().back().body, R"({"name":"default","expiration_date":"infinity","create_key":true})");

  // without a default key there is nothing to delete, and a failed create is reported as is
  ASSERT_TRUE(client->Keys.Client("ci").Delete(ctx, "default").ok());
  server->Script("POST", "/organizations/acme/clients/ci/keys", {Fault{500, R"({"error":["disk full"]})"}});
  auto failed = client->Clients.Reregister(ctx, "ci");
  // The message is the plain server error with no mention of reregistering, since no key was lost
  // by this attempt.
  EXPECT_EQ(failed.err.message(), "zarn: POST /organizations/acme/clients/ci/keys: 500: disk full");

  // after deleting the old key, the failure says so
  Key again;
  again.Name = "default";
  // The previous attempt left the client without a default key, so one is added back to give the
  // next attempt something to delete.
  ASSERT_TRUE(client->Keys.Client("ci").Create(ctx, again).ok());
  server->Script("POST", "/organizations/acme/clients/ci/keys", {Fault{500, R"({"error":["disk full"]})"}});
  auto lost = client->Clients.Reregister(ctx, "ci");
  // The old key is already gone when the create fails, so the message tells the caller that the
  // client has no default key and how to add one.
  EXPECT_EQ(lost.err.message(),
            "zarn: reregister \"ci\" deleted the old default key but could not create a new one (add one with "
            "Keys.Client(\"ci\").Create): zarn: POST /organizations/acme/clients/ci/keys: 500: disk full");
  // The longer message still wraps the server's reply, so the status code stays available.
  auto* resp = As<ErrorResponse>(lost.err);
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->StatusCode, 500);
}

TEST_F(ServicesTest, UsersOrgsAndAssociations) {
  User u;
  u.UserName = "carol";
  u.Email = "c@example.test";
  auto made = superuser->Users.Create(ctx, u);
  ASSERT_TRUE(made.ok()) << made.err.message();
  EXPECT_EQ(server->Requests().back().body, R"({"username":"carol","email":"c@example.test","create_key":true})");

  ASSERT_TRUE(superuser->Users.SetPassword(ctx, "carol", "s3cret").ok());
  auto put = server->Requests().back();
  EXPECT_EQ(put.method, "PUT");
  auto body = parse(put.body);
  EXPECT_EQ(body["password"], "s3cret");
  // A password change must send no key fields, so that it can't alter the user's keys along the
  // way.
  for (const char* gone : {"public_key", "private_key", "create_key", "hulo_key"}) EXPECT_FALSE(body.contains(gone));

  auto orgs = superuser->Orgs.List(ctx);
  ASSERT_TRUE(orgs.ok()) << orgs.err.message();
  EXPECT_EQ(orgs.value.count("acme"), 1u);

  // The membership is then read from both sides: the organisation lists carol, and carol's own
  // list holds just acme.
  ASSERT_TRUE(superuser->Associations.AddMember(ctx, "carol").ok());
  auto members = client->Associations.ListMembers(ctx);
  ASSERT_TRUE(members.ok()) << members.err.message();
  EXPECT_NE(std::find(members.value.begin(), members.value.end(), "carol"), members.value.end());
  auto userOrgs = superuser->Associations.ListUserOrgs(ctx, "carol");
  ASSERT_TRUE(userOrgs.ok()) << userOrgs.err.message();
  ASSERT_EQ(userOrgs.value.size(), 1u);
  EXPECT_EQ(userOrgs.value[0].Name, "acme");
}

}  // namespace
}  // namespace zarn::api
