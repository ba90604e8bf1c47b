#include "apps/zarn/cmd/search.h"

#include <gtest/gtest.h>

namespace zarn::cmd {
namespace {

using api::Value;

TEST(SearchCells, CellString) {
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {Value(), ""},
      {true, "true"},
      {3, "3"},
      {-4, "-4"},
      {2.0, "2"},
      {1.5, "1.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1234567.5, "1.2345675e+06"},
      {Value{{"a", 1}, {"b", 2}}, "2"},
      {Value::array(), "-"},
      {Value{"x", 1, Value()}, "x, 1, "},
      {"web", "web"},
  };
  for (const auto& c : cases) EXPECT_EQ(cellString(c.v), c.want) << c.v.dump();
  EXPECT_EQ(listCell("not a list"), "-");
}

TEST(SearchCells, IdentityAndPlatform) {
  EXPECT_EQ(rowIdentity(Value{{"name", ""}, {"id", "item1"}}), "item1");
  EXPECT_EQ(rowIdentity(Value{{"name", "web01"}, {"id", "x"}}), "web01");
  EXPECT_EQ(rowIdentity(Value::array()), "");
  // automatic wins over normal; the version follows the platform
  EXPECT_EQ(nodePlatform(Value{{"normal", {{"platform", "centos"}}},
                               {"automatic", {{"platform", "ubuntu"}, {"platform_version", "22.04"}}}}),
            "ubuntu 22.04");
  EXPECT_EQ(nodePlatform(Value{{"normal", {{"platform_version", "1"}}}}), "-");
}

api::SearchResult result(int64_t total, std::vector<Value> rows) {
  api::SearchResult r;
  r.Total = total;
  r.Rows = std::move(rows);
  return r;
}

TEST(SearchTable, Layouts) {
  struct Case {
    const char* name;
    std::string index;
    std::vector<std::string> attributes;
    api::SearchResult result;
    std::string want;
  } cases[] = {
      {"nodes sorted by name, a page of a larger total",
       "node",
       {},
       result(12, {Value{{"name", "web2"}, {"run_list", Value::array()}},
                   Value{{"name", "web1"},
                         {"hulo_environment", "prod"},
                         {"run_list", {"role[web]", "recipe[ntp]"}},
                         {"automatic", {{"platform", "ubuntu"}}}}}),
       "NAME  ENVIRONMENT  PLATFORM  RUN LIST\n"
       "web1  prod         ubuntu    role[web], recipe[ntp]\n"
       "web2               -         -\n"
       "\n"
       "Showing 2 of 12 nodes\n"},
      {"no roles", "role", {}, result(0, {}), "No roles matched.\n"},
      {"one data bag item: the singular noun, bookkeeping keys left out",
       "users",
       {},
       result(1, {Value{{"id", "alice"}, {"shell", "zsh"}, {"data_bag", "users"}, {"hulo_type", "data_bag_item"},
                        {"uid", 1000}}}),
       "ID     KEYS\n"
       "alice  shell, uid\n"
       "\n"
       "1 result matched\n"},
      {"attributes become columns",
       "node",
       {"kernel.machine", "ipaddress"},
       result(2, {Value{{"name", "b"}, {"kernel.machine", "arm64"}, {"ipaddress", Value()}},
                  Value{{"name", "a"}, {"kernel.machine", "x86_64"}, {"ipaddress", "10.0.0.1"}}}),
       "NAME  KERNEL.MACHINE  IPADDRESS\n"
       "a     x86_64          10.0.0.1\n"
       "b     arm64           \n"
       "\n"
       "2 nodes matched\n"},
      {"environments count their cookbooks",
       "environment",
       {},
       result(1, {Value{{"name", "prod"}, {"cookbook_versions", {{"ntp", "= 1.0"}, {"web", "~> 2"}}}}}),
       "NAME  DESCRIPTION  COOKBOOKS\n"
       "prod               2\n"
       "\n"
       "1 environment matched\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(searchTable(c.index, c.attributes, c.result), c.want) << c.name;
}

}  // namespace
}  // namespace zarn::cmd
