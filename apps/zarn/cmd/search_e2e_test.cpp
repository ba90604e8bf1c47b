// zarn search as a user runs it, against the local server.
#include <fmt/format.h>

#include <algorithm>

#include "testing/e2e.h"

namespace {

using zarn::testing::e2e::ServerHome;
using Value = zarn::platform::json::Value;

const std::string kSearch = "/organizations/acme/search/node";

TEST(SearchE2E, AllMatchesOverThreePages) {
  ServerHome h;
  ASSERT_TRUE(h.server);
  std::vector<Value> nodes;
  for (int i = 0; i < 2500; i++) {
    nodes.push_back(Value{{"name", fmt::format("web{:04}", i)},
                          {"hulo_environment", "prod"},
                          {"run_list", {"role[web]"}},
                          {"automatic", {{"platform", "ubuntu"}, {"platform_version", "22.04"}}}});
  }
  for (const char* db : {"db1", "db2"}) nodes.push_back(Value{{"name", db}, {"run_list", Value::array()}});
  h.seed("nodes", nodes);

  auto r = h.run({"search", "node", "name:web*"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(h.server->Count("GET", kSearch), 3);
  EXPECT_EQ(r.out.rfind("NAME     ENVIRONMENT  PLATFORM      RUN LIST\n"
                        "web0000  prod         ubuntu 22.04  role[web]\n"
                        "web0001  prod         ubuntu 22.04  role[web]\n",
                        0),
            0u)
      << r.out.substr(0, 300);
  EXPECT_NE(r.out.find("web2499  prod         ubuntu 22.04  role[web]\n\n2500 nodes matched\n"), std::string::npos);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2503);

  auto ids = h.run({"search", "node", "name:web*", "-i"});
  EXPECT_EQ(std::count(ids.out.begin(), ids.out.end(), '\n'), 2500);
  EXPECT_EQ(ids.out.substr(0, 16), "web0000\nweb0001\n");

  auto j = h.run({"search", "node", "name:web*", "-i", "--format", "json"});  // json wins over -i
  auto doc = zarn::platform::json::Parse(j.out);
  ASSERT_TRUE(doc) << j.out.substr(0, 200);
  EXPECT_EQ((*doc)["total"], 2500);
  EXPECT_EQ((*doc)["start"], 0);
  EXPECT_EQ((*doc)["rows"].size(), 2500u);
  EXPECT_EQ((*doc)["rows"][0]["name"], "web0000");
  EXPECT_EQ(h.server->Count("GET", kSearch), 9);
}

TEST(SearchE2E, PagesAttributesAndErrors) {
  ServerHome h;
  ASSERT_TRUE(h.server);
  std::vector<Value> nodes;
  for (int i = 0; i < 12; i++) {
    nodes.push_back(Value{{"name", fmt::format("n{:02}", i)},
                          {"run_list", i < 6 ? Value{"role[web]"} : Value::array()},
                          {"automatic", {{"kernel", {{"machine", i % 2 ? "arm64" : "x86_64"}}}, {"ipaddress", "10.0.0." + std::to_string(i)}}}});
  }
  h.seed("nodes", nodes);

  auto rows5 = h.run({"search", "node", "*:*", "--rows", "5"});
  EXPECT_EQ(rows5.out.substr(rows5.out.size() - 23), "\nShowing 5 of 12 nodes\n") << rows5.out;
  EXPECT_EQ(std::count(rows5.out.begin(), rows5.out.end(), '\n'), 8);

  auto tail = h.run({"search", "node", "*:*", "--start", "10"});
  EXPECT_EQ(tail.out,
            "NAME  ENVIRONMENT  PLATFORM  RUN LIST\n"
            "n10                -         -\n"
            "n11                -         -\n"
            "\n"
            "Showing 2 of 12 nodes\n");

  auto before = h.server->Requests().size();
  auto attrs = h.run({"search", "node", "role:web", "-a", "kernel.machine", "-a", "ipaddress"});
  EXPECT_EQ(attrs.out,
            "NAME  KERNEL.MACHINE  IPADDRESS\n"
            "n00   x86_64          10.0.0.0\n"
            "n01   arm64           10.0.0.1\n"
            "n02   x86_64          10.0.0.2\n"
            "n03   arm64           10.0.0.3\n"
            "n04   x86_64          10.0.0.4\n"
            "n05   arm64           10.0.0.5\n"
            "\n"
            "6 nodes matched\n")
      << attrs.err;
  auto sent = h.server->Requests();
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back().method, "POST");
  EXPECT_EQ(sent.back().target, kSearch + "?q=role%3Aweb&rows=1000&start=0");
  EXPECT_EQ(zarn::platform::json::Parse(sent.back().body).value(),
            Value::parse(R"({"id":["id"],"ipaddress":["ipaddress"],"kernel.machine":["kernel","machine"],"name":["name"]})"));

  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {{"search", "node", "name:nobody"}, "No nodes matched.\n", "", 0},
      {{"search", "node", "name:nobody", "--format", "json"}, "{\n  \"total\": 0,\n  \"start\": 0,\n  \"rows\": []\n}\n", "", 0},
      {{"search", "node", "*:*", "--rows", "-1"},
       "",
       "Error: --rows can't be negative (got -1). Pass a page size, or leave it off to get every match\n",
       1},
      {{"search", "node", "*:*", "--start", "-3"},
       "",
       "Error: --start can't be negative (got -3). It's the offset of the first match to return, starting at 0\n",
       1},
      {{"search", "nosuchbag", "*:*"},
       "",
       "Error: zarn: GET /organizations/acme/search/nosuchbag?q=%2A%3A%2A&rows=1000&start=0: 404: I don't know how "
       "to search for nosuchbag data objects.\n",
       1},
  };
  auto requests = h.server->Requests().size();
  for (const auto& c : cases) {
    auto r = h.run(c.args);
    EXPECT_EQ(r.out, c.out) << c.args[2];
    EXPECT_EQ(r.err, c.err) << c.args[2];
    EXPECT_EQ(r.exitCode, c.status) << c.args[2];
  }
  // the flag checks come before any request
  EXPECT_EQ(h.server->Requests().size(), requests + 3);
}

}  // namespace
