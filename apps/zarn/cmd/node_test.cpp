/*
 * Checks how node records become text: the age of a check-in, the status table and its JSON, the
 * view of one node, and the splitting of list entries. Cases that depend on an age pass a fixed
 * now, so results don't move with the clock. The status test builds rows with statusRow and sorts
 * them with sortStatus, and its later checks index the sorted rows.
 */
#include "apps/zarn/cmd/node.h"

#include <gtest/gtest.h>

namespace zarn::cmd {
namespace {

using namespace std::chrono;

// Whole seconds convert exactly: near 1.7e18 a double steps by 256 and 1e9 is a multiple of 512,
// so the 60 and 3600 cases land right on their boundaries.
api::CheckinTime at(double secondsSinceEpoch) {
  return api::CheckinTime(nanoseconds(static_cast<int64_t>(secondsSinceEpoch * 1e9)));
}

TEST(NodeStatus, RelativeCheckin) {
  const system_clock::time_point now{seconds(1'700'000'000)};
  struct Case {
    // nullopt is a node with no check-in, a negative value a check-in later than now. Ages round
    // down to their unit: 3599 s gives 59m, not 1h.
    std::optional<double> elapsed;
    const char* want;
  } cases[] = {
      {std::nullopt, "never"}, {-30, "0s ago"},  // a node clock ahead of ours
      {0, "0s ago"},           {59.9, "59s ago"},   {60, "1m ago"},      {3599, "59m ago"},
      {3600, "1h ago"},        {86399, "23h ago"},  {86400, "1d ago"},   {10 * 86400 + 5, "10d ago"},
  };
  for (const auto& c : cases) {
    std::optional<api::CheckinTime> t;
    if (c.elapsed) t = at(1'700'000'000 - *c.elapsed);
    // -1 stands for nullopt in the failure message; no case uses it as an age.
    EXPECT_EQ(relativeCheckin(t, now), c.want) << (c.elapsed ? *c.elapsed : -1);
  }
}

api::Node node(const std::string& name, platform::json::Value automatic) {
  api::Node n;
  n.Name = name;
  n.Automatic = std::move(automatic);
  return n;
}

TEST(NodeStatus, RowsSortNewestFirstAndNeverLast) {
  const system_clock::time_point now{seconds(1'700'000'000)};
  // old is 10000 s before now, hence 2h, and new is 9.75 s before, hence 9s. The input isn't in
  // the expected order, so a sort that did nothing would fail.
  std::vector<api::Node> nodes = {
      node("never-a", {{"platform", "ubuntu"}}),
      node("old", {{"vuma_time", 1'699'990'000}, {"platform", "ubuntu"}, {"platform_version", "22.04"},
                   {"fqdn", "old.example"}, {"ipaddress", "10.0.0.1"}}),
      node("never-b", platform::json::Value::object()),
      node("new", {{"vuma_time", 1'699'999'990.25}, {"platform", "windows"}}),
  };
  std::vector<nodeStatus> rows;
  for (const auto& n : nodes) rows.push_back(statusRow(n, now));
  sortStatus(rows);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Name, "new");
  EXPECT_EQ(rows[1].Name, "old");
  EXPECT_EQ(rows[2].Name, "never-a");
  EXPECT_EQ(rows[3].Name, "never-b");
  EXPECT_DOUBLE_EQ(rows[0].VumaTime, 1'699'999'990.25);

  // empty cells keep the columns aligned, but no row ends in blanks
  EXPECT_EQ(statusTable(rows), "new      9s ago  windows\n"
                               "old      2h ago  ubuntu 22.04  old.example  10.0.0.1\n"
                               "never-a  never   ubuntu\n"
                               "never-b  never\n");
  // vuma_time only for nodes that checked in
  EXPECT_EQ(platform::json::Marshal(platform::json::ToJSON(rows[0])),
            R"({"name":"new","checkin_ago":"9s ago","platform":"windows","vuma_time":1699999990.25})");
  // never-b has no attributes at all, so platform is left out along with vuma_time.
  EXPECT_EQ(platform::json::Marshal(platform::json::ToJSON(rows[3])), R"({"name":"never-b","checkin_ago":"never"})");
}

TEST(NodeShow, HumanLayout) {
  auto plain = [](const std::string& s) { return s; };
  api::Node bare;
  bare.Name = "web01";
  EXPECT_EQ(showText(bare, plain),
            "web01\n"
            "Run List     (none)\n"
            "Environment  _default\n");

  api::Node full = node("web02", {{"platform", "ubuntu"}, {"platform_version", "22.04"}});
  full.RunList = {"recipe[a]", "role[b]"};
  full.Environment = "prod";
  full.PolicyName = "web";
  full.PolicyGroup = "live";
  // The style function reaches the name alone. Labels are padded to the longest one present plus
  // two: 18 columns with "Platform Version", 13 above with "Environment".
  EXPECT_EQ(showText(full, [](const std::string& s) { return "\33[1m" + s + "\33[0m"; }),
            "\33[1mweb02\33[0m\n"
            "Platform          ubuntu\n"
            "Platform Version  22.04\n"
            "Run List          recipe[a], role[b]\n"
            "Environment       prod\n"
            "Policy Name       web\n"
            "Policy Group      live\n");
}

TEST(NodeListField, SplitEntries) {
  // Bare names aren't rewritten, so ntp and recipe[ntp] both stay, in the order given.
  EXPECT_EQ(splitEntries({"ntp, role[web]", "recipe[ntp]"}),
            (std::vector<std::string>{"ntp", "role[web]", "recipe[ntp]"}));
  EXPECT_TRUE(splitEntries({","}).empty());
  EXPECT_EQ(splitEntries({" a ,, b", "", "c,"}), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace zarn::cmd
