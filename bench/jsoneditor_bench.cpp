// One keystroke in the JSON tree editor (update and view) on a 5 MB document, next to the
// same keystroke on a 5 KB document in the same run. The editor draws only the window
// around the selection, so the ratio should stay near 1 for keys that do not change the
// tree's shape.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cli/jsoneditor/jsoneditor.h"
#include "platform/tui/key.h"

namespace {

using zarn::cli::jsoneditor::Model;
using zarn::platform::tui::KeyFromString;
using zarn::platform::tui::WindowSizeMsg;

// An array of node-like records, about `bytes` long once laid out.
std::string document(size_t bytes) {
  std::string doc = "[";
  for (int i = 0; doc.size() < bytes; i++) {
    if (i) doc += ",";
    doc += fmt::format(
        R"({{"name": "node-{0}", "chef_environment": "prod", "run_list": ["recipe[base]", "role[web-{1}]"],)"
        R"( "normal": {{"uptime": {0}.50, "tags": ["a", "b"], "owner": {{"team": "ops", "pager": null}}}},)"
        R"( "enabled": true}})",
        i, i % 7);
  }
  return doc + "]";
}

double medianMicros(int runs, const std::function<void()>& step) {
  std::vector<double> t;
  for (int i = 0; i < runs; i++) {
    auto start = std::chrono::steady_clock::now();
    step();
    t.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

Model open(const std::string& doc) {
  Model m = Model::New(doc, [](std::string_view) -> zarn::Status { return {}; });
  m.Update(WindowSizeMsg{120, 40});
  return m;
}

void key(Model& m, const char* k) {
  m.Update(KeyFromString(k));
  std::string v = m.View();
  if (v.empty()) std::abort();
}

struct Scenario {
  const char* name;
  std::function<void(Model&)> prepare;
  const char* key;
  int runs;
};

}  // namespace

int main() {
  std::string small = document(5 * 1024), big = document(5 * 1024 * 1024);
  fmt::print("documents: {} bytes and {} bytes\n", small.size(), big.size());

  auto t0 = std::chrono::steady_clock::now();
  Model probe = open(big);
  fmt::print("opening the large document (parse, layout, first view): {:.1f} ms\n",
             std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());

  t0 = std::chrono::steady_clock::now();
  key(probe, "tab");
  fmt::print("switching it to raw text: {:.1f} ms\n",
             std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  t0 = std::chrono::steady_clock::now();
  key(probe, "tab");
  fmt::print("and back to the tree: {:.1f} ms\n\n",
             std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());

  Scenario scenarios[] = {
      {"move down", [](Model&) {}, "down", 2001},
      {"move up", [](Model& m) { for (int i = 0; i < 3000; i++) m.Update(KeyFromString("down")); }, "up", 2001},
      {"type into a value", [](Model& m) { key(m, "down"); key(m, "enter"); }, "x", 2001},
      {"type in raw mode", [](Model& m) { key(m, "tab"); }, "x", 2001},
      {"apply a value edit", [](Model& m) { key(m, "down"); key(m, "enter"); }, "enter", 31},
  };
  fmt::print("{:<22} {:>12} {:>12} {:>8}\n", "keystroke", "5 KB (us)", "5 MB (us)", "ratio");
  for (auto& s : scenarios) {
    double times[2];
    for (int which = 0; which < 2; which++) {
      Model m = open(which ? big : small);
      s.prepare(m);
      if (std::string(s.key) == "enter") {
        // Each run applies one edit and opens the next.
        times[which] = medianMicros(s.runs, [&] {
          key(m, "enter");
          key(m, "enter");
        }) / 2;
      } else {
        times[which] = medianMicros(s.runs, [&] { key(m, s.key); });
      }
    }
    fmt::print("{:<22} {:>12.1f} {:>12.1f} {:>8.2f}\n", s.name, times[0], times[1], times[1] / times[0]);
  }
  return 0;
}
