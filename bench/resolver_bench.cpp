// How the resolver's search grows with the size of the universe: chains of 50, 100 and 200
// cookbooks with 20 versions each, solvable and unsolvable. The peer is the same search with
// the memory of failed states turned off, run side by side on universes small enough for it
// to finish.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "cli/policyfile/resolver/solver.h"

namespace {

using namespace zarn::cli::policyfile::resolver;

// Three padded digits make alphabetical order match chain order for the sizes used here: c002
// sorts before c010.
std::string name(int i) { return fmt::format("c{:03}", i); }

// c_i@v needs c_{i+1} >= v and c_{i+2} < v+8; only versions below 5 of the last cookbook
// are wanted, so every newer choice along the chain must be undone.
Universe chain(int n) {
  Universe u;
  for (int i = 0; i < n; i++) {
    for (int v = 0; v < 20; v++) {
      Candidate c{*ParseVersion(fmt::format("{}.0.0", v)), {}};
      if (i + 1 < n) c.Dependencies.push_back({name(i + 1), fmt::format(">= {}.0", v)});
      // From v = 12 on, the bound is 20 or more and excludes none of the 20 versions.
      if (i + 2 < n) c.Dependencies.push_back({name(i + 2), fmt::format("< {}.0", v + 8)});
      u[name(i)].push_back(std::move(c));
    }
  }
  return u;
}

// The first cookbook may take any version; last constrains the far end, so the conflict lies a
// whole chain away from the start. It must be a valid constraint, since the parse result is
// dereferenced unchecked.
std::vector<Demand> demands(int n, const char* last) {
  return {Demand{name(0), *ParseConstraint(">= 0.0.0")}, Demand{name(n - 1), *ParseConstraint(last)}};
}

struct Run {
  double ms = 0;
  SolveStats stats;
  std::string outcome;
};

// Solves the same universe repeats times, at least once, and reports the median time. The stats
// and the outcome are those of the last repeat.
Run measure(const Universe& u, const std::vector<Demand>& d, bool memo, int repeats) {
  std::vector<double> times;
  Run out;
  for (int r = 0; r < repeats; r++) {
    // Fresh counters for each repeat, so the reported states and memo hits belong to one search
    // and are not a sum.
    SolveStats stats;
    auto start = std::chrono::steady_clock::now();
    auto res = Solve(u, d, SolveOptions{memo}, &stats);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    out.stats = stats;
    if (res) {
      out.outcome = fmt::format("solved, {}@{}", name(0), res->at(name(0)).String());
    } else {
      // Having no solution is an expected outcome here and names the cookbook; another kind of
      // error is reported by its message.
      auto* ns = zarn::platform::errors::As<NoSolutionError>(res.error());
      out.outcome = ns ? fmt::format("NoSolutionError for {}", ns->Cookbook) : res.error().message();
    }
  }
  std::sort(times.begin(), times.end());
  out.ms = times[times.size() / 2];
  return out;
}

void growth(const char* title, const char* last, int repeats) {
  fmt::print("{} (median of {} runs)\n", title, repeats);
  fmt::print("  {:>5} {:>12} {:>10} {:>10} {:>16}  {}\n", "size", "time ms", "states", "memo hits", "time vs previous",
             "outcome");
  double prev = 0;
  int prevN = 0;
  for (int n : {50, 100, 200}) {
    // The universe and demands are built before measure starts its clock, so only solving is
    // timed.
    Run r = measure(chain(n), demands(n, last), true, repeats);
    // Each size doubles the one before, so time in proportion to size shows about 2x and quadratic
    // time about 4x. The first row has nothing to compare with and shows a dash.
    std::string ratio = prev > 0 ? fmt::format("{:.2f}x for {}x size", r.ms / prev, n / prevN) : "-";
    fmt::print("  {:>5} {:>12.2f} {:>10} {:>10} {:>16}  {}\n", n, r.ms, r.stats.States, r.stats.MemoHits, ratio,
               r.outcome);
    prev = r.ms;
    prevN = n;
  }
}

void peer(const char* title, const char* last, double budgetMs) {
  fmt::print("{}: remembering failed states (ours) next to the same search without it (peer)\n", title);
  fmt::print("  {:>5} {:>12} {:>12} {:>12} {:>12} {:>10}\n", "size", "ours ms", "ours states", "peer ms", "peer states",
             "peer/ours");
  // Three is the smallest chain in which a cookbook also constrains the one two places on.
  for (int n = 3; n <= 12; n++) {
    auto u = chain(n);
    auto d = demands(n, last);
    Run ours = measure(u, d, true, 5);
    // One run only, as the search without memory can take very long.
    Run theirs = measure(u, d, false, 1);
    // The times compare only if both searches give the same answer, down to the version chosen for
    // c000 or the cookbook named in the error.
    if (ours.outcome != theirs.outcome) {
      fmt::print(stderr, "bench: outcomes differ at size {}: {} / {}\n", n, ours.outcome, theirs.outcome);
      std::exit(1);
    }
    // The floor keeps the division defined if the clock reads zero.
    fmt::print("  {:>5} {:>12.3f} {:>12} {:>12.3f} {:>12} {:>9.1f}x\n", n, ours.ms, ours.stats.States, theirs.ms,
               theirs.stats.States, theirs.ms / std::max(ours.ms, 1e-6));
    // Checked after the row is printed: the first size over budget still appears and is the last
    // one tried. A running search is not interrupted.
    if (theirs.ms > budgetMs) break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The first argument sets the repeats of the growth tables only, the second the peer's budget in
  // milliseconds.
  int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  double budget = argc > 2 ? std::atof(argv[2]) : 3000;
  fmt::print("Chains of cookbooks with 20 versions each: c_i@v needs c_(i+1) >= v and c_(i+2) < v+8.\n\n");
  growth("Solvable (the last cookbook must stay below 5.0)", "< 5.0", repeats);
  fmt::print("\n");
  // Versions run from 0 to 19, so no candidate of the last cookbook can match.
  growth("Unsolvable (the last cookbook must be above 50)", "> 50", repeats);
  fmt::print("\n");
  peer("Solvable, small sizes", "< 5.0", budget);
  fmt::print("\n");
  peer("Unsolvable, small sizes", "> 50", budget);
}
