// One keystroke in the explorer's node list (update and view) with 10,000 nodes loaded, next
// to the same keystroke with 100 nodes in the same run. Only the rows in the visible window
// are drawn, so the ratio should stay near 1; every keystroke should take well under 2 ms.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cli/explore/explore.h"
#include "platform/tui/key.h"

namespace {

namespace explore = zarn::cli::explore;
using zarn::platform::tui::KeyFromString;
using zarn::platform::tui::WindowSizeMsg;

// A node list that is never asked for more than its rows: every command the model returns
// (summary timers) is dropped.
class nodes final : public explore::Kind, public explore::Summarizable, public explore::Searchable {
 public:
  std::string Title() const override { return "Nodes"; }
  std::vector<std::string> Columns() const override { return {"NAME"}; }
  zarn::Result<std::vector<explore::Row>> List(const explore::Context&, const explore::Client&) const override {
    return std::vector<explore::Row>{};
  }
  zarn::Result<explore::summaryView> Summary(const explore::Context&, const explore::Client&,
                                             const std::string&) const override {
    return explore::summaryView{};
  }
  std::string SearchIndex() const override { return "node"; }
};

std::unique_ptr<explore::model> loaded(int n) {
  explore::Options o;
  o.Profiles["default"].ServerURL = "https://zarn.example";
  auto kind = std::make_shared<nodes>();
  auto m = std::make_unique<explore::model>(explore::Context(), o, std::vector<explore::KindPtr>{kind}, nullptr,
                                            "default", true);
  m->Update(WindowSizeMsg{120, 40});
  m->cur = kind;
  m->scr = explore::screenList;
  m->reqID = 1;
  std::vector<explore::Row> rows;
  for (int i = 0; i < n; i++) {
    std::string name = fmt::format("node-{:05}.prod.example.com", i);
    rows.push_back(explore::Row{name, {name}});
  }
  m->Update(explore::listLoadedMsg{1, std::move(rows), {}});
  return m;
}

// median of runs timed steps; reset runs untimed before each.
double medianMicros(int runs, const std::function<void()>& reset, const std::function<void()>& step) {
  std::vector<double> t;
  for (int i = 0; i < runs; i++) {
    reset();
    auto start = std::chrono::steady_clock::now();
    step();
    t.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void key(explore::model& m, const char* k) {
  m.Update(KeyFromString(k));
  if (m.View().empty()) std::abort();
}

struct Scenario {
  const char* name;
  std::function<void(explore::model&)> prepare;
  std::function<void(explore::model&)> reset;
  const char* key;
};

}  // namespace

int main() {
  Scenario scenarios[] = {
      {"cursor down", [](explore::model&) {},
       [](explore::model& m) {
         if (m.cursor >= static_cast<int>(m.rows.size()) - 1) m.cursor = 0;
       },
       "down"},
      {"cursor up", [](explore::model& m) { m.cursor = static_cast<int>(m.rows.size()) - 1; },
       [](explore::model& m) {
         if (m.cursor == 0) m.cursor = static_cast<int>(m.rows.size()) - 1;
       },
       "up"},
      {"filter character", [](explore::model& m) { key(m, "/"); },
       [](explore::model& m) {
         m.filter.Reset();
         m.cursor = 0;
         m.filteredRows();  // what the screen showed before the key
       },
       "7"},
      {"filter narrowing", [](explore::model& m) { key(m, "/"); },
       [](explore::model& m) {
         m.filter.SetValue("node-0");
         m.cursor = 0;
         m.filteredRows();
       },
       "9"},
  };
  fmt::print("{:<18} {:>14} {:>16} {:>8}\n", "keystroke", "100 nodes (us)", "10,000 nodes (us)", "ratio");
  double worst = 0;
  for (auto& s : scenarios) {
    double times[2];
    for (int which = 0; which < 2; which++) {
      auto m = loaded(which ? 10000 : 100);
      s.prepare(*m);
      times[which] = medianMicros(1001, [&] { s.reset(*m); }, [&] { key(*m, s.key); });
    }
    worst = std::max(worst, times[1]);
    fmt::print("{:<18} {:>14.1f} {:>16.1f} {:>8.2f}\n", s.name, times[0], times[1], times[1] / times[0]);
  }
  fmt::print("\nslowest keystroke with 10,000 nodes: {:.2f} ms (target: under 2 ms)\n", worst / 1000);
  return 0;
}
