#include "cli/policyfile/resolver/solver.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/errors/text.h"

namespace zarn::cli::policyfile::resolver {
namespace {

using platform::errors::As;

Candidate cand(const char* version, std::vector<Dependency> deps = {}) { return Candidate{*ParseVersion(version), deps}; }
Demand demand(const char* name, const char* constraint) { return Demand{name, *ParseConstraint(constraint)}; }

std::string show(const zarn::Result<Solution>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const auto& [name, v] : *r) out += name + "@" + v.String() + " ";
  return out;
}

// app 2.0.0 wants db >= 2.0 and web ~> 1.0; web 1.2.0 only runs on db < 2.0.
Universe webUniverse() {
  return Universe{
      {"app", {cand("1.0.0", {{"db", "~> 1.0"}}), cand("2.0.0", {{"db", ">= 2.0"}, {"web", "~> 1.0"}})}},
      {"db", {cand("1.5.0"), cand("2.1.0"), cand("2.0.0"), cand("3.0.0-rc.1")}},
      {"web", {cand("2.0.0"), cand("1.1.0", {{"db", ">= 1.0"}}), cand("1.2.0", {{"db", "< 2.0"}})}},
  };
}

TEST(Solve, NewestThatFitsAndBacktracksAcrossLevels) {
  struct Case {
    const char* name;
    std::vector<Demand> demands;
    const char* want;
  } cases[] = {
      {"newest that fits", {demand("app", ">= 0.0.0")}, "app@2.0.0 db@2.1.0 web@1.1.0 "},
      // web 1.2.0 rejects every db that app 2.0.0 allows, so app falls back to 1.0.0.
      {"backtrack to an older root",
       {demand("app", ">= 0.0.0"), demand("web", "= 1.2.0")},
       "app@1.0.0 db@1.5.0 web@1.2.0 "},
      {"pre-release only when asked", {demand("db", ">= 3.0.0-rc.1")}, "db@3.0.0-rc.1 "},
      {"empty demand list", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(Solve(webUniverse(), c.demands)), c.want) << c.name;
  }
}

TEST(Solve, FailuresNameTheCookbook) {
  struct Case {
    const char* name;
    Universe universe;
    std::vector<Demand> demands;
    const char* cookbook;
    const char* message;
  } cases[] = {
      {"not provided",
       webUniverse(),
       {demand("nginx", ">= 0.0.0")},
       "nginx",
       "cookbook \"nginx\" is required but is not provided by any source"},
      {"transitively not provided",
       Universe{{"a", {cand("1.0.0", {{"zlib", "~> 1.0"}})}}},
       {demand("a", ">= 0.0.0")},
       "zlib",
       "cookbook \"zlib\" is required but is not provided by any source"},
      {"no candidate fits",
       webUniverse(),
       {demand("db", "> 5"), demand("web", ">= 0.0.0")},
       "db",
       "no version of cookbook \"db\" satisfies all constraints: > 5"},
      // zlib is chosen after a, so the clash shows on zlib with both constraints.
      {"dependency on a later cookbook",
       Universe{{"a", {cand("1.0.0", {{"zlib", "~> 2.0"}})}}, {"zlib", {cand("3.1.0")}}},
       {demand("a", "= 1.0.0"), demand("zlib", "= 3.1.0")},
       "zlib",
       "no version of cookbook \"zlib\" satisfies all constraints: = 3.1.0, ~> 2.0"},
      // apt is chosen before web, so web's candidate is rejected and web is named.
      {"dependency on an earlier cookbook",
       Universe{{"apt", {cand("3.1.0")}}, {"web", {cand("1.0.0", {{"apt", "~> 2.0"}})}}},
       {demand("apt", "= 3.1.0"), demand("web", "= 1.0.0")},
       "web",
       "no version of cookbook \"web\" satisfies all constraints: = 1.0.0"},
  };
  for (const auto& c : cases) {
    auto r = Solve(c.universe, c.demands);
    ASSERT_FALSE(r) << c.name << ": " << show(r);
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    auto* ns = As<NoSolutionError>(r.error());
    ASSERT_NE(ns, nullptr) << c.name;
    EXPECT_EQ(ns->Cookbook, c.cookbook) << c.name;
  }
}

TEST(Solve, InvalidDependencyConstraintEndsOnlyItsOwnLevel) {
  Universe u{
      {"a", {cand("1.0.0", {{"b", "bogus"}}), cand("0.9.0")}},
      {"b", {cand("1.0.0")}},
      {"x", {cand("2.0.0", {{"a", ">= 0.0.0"}}), cand("1.0.0")}},
  };
  // a's older candidate is never tried, but x falls back to a version without a.
  EXPECT_EQ(show(Solve(u, {demand("x", ">= 0.0.0")})), "x@1.0.0 ");
  auto r = Solve(u, {demand("a", ">= 0.0.0")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "zarn: cookbook \"a\" depends on \"b\" with invalid constraint \"bogus\": invalid version constraint "
            "\"bogus\"");
  EXPECT_EQ(As<NoSolutionError>(r.error()), nullptr);
}

// Whether the versions chosen meet every demand and every dependency of every chosen
// version; "" when they do, else what fails.
std::string unmet(const Universe& u, const std::vector<Demand>& demands, const Solution& chosen) {
  for (const auto& d : demands) {
    auto it = chosen.find(d.Name);
    if (it == chosen.end() || !Satisfies(d.Constraint, it->second)) return "demand " + d.Name + " " + d.Constraint.Raw;
  }
  for (const auto& [name, version] : chosen) {
    auto it = u.find(name);
    if (it == u.end()) return "unknown cookbook " + name;
    // Any candidate of that version whose dependencies all hold will do.
    bool met = false;
    for (const auto& c : it->second) {
      if (Compare(c.Version, version) != 0) continue;
      bool all = true;
      for (const auto& dep : c.Dependencies) {
        auto k = ParseConstraint(dep.Constraint);
        auto have = chosen.find(dep.Name);
        all = all && k && have != chosen.end() && Satisfies(*k, have->second);
      }
      met = met || all;
    }
    if (!met) return "dependencies of " + name + "@" + version.String();
  }
  return "";
}

// Whether any choice at all (each cookbook left out or given one of its versions) meets
// every demand and dependency: small universes only.
bool anySolution(const Universe& u, const std::vector<Demand>& demands) {
  std::vector<std::pair<std::string, const std::vector<Candidate>*>> names;
  for (const auto& [name, cands] : u) names.emplace_back(name, &cands);
  std::vector<size_t> pick(names.size(), 0);  // 0: left out, i: candidate i-1
  for (;;) {
    Solution chosen;
    for (size_t i = 0; i < names.size(); i++) {
      if (pick[i]) chosen[names[i].first] = (*names[i].second)[pick[i] - 1].Version;
    }
    if (unmet(u, demands, chosen).empty()) return true;
    size_t i = 0;
    while (i < names.size() && ++pick[i] > names[i].second->size()) pick[i++] = 0;
    if (i == names.size()) return false;
  }
}

// Random small universes, checked against properties any right answer has: a solution meets
// every demand and dependency, holds only cookbooks something asks for, and "no solution"
// agrees with trying every choice. Remembering failures may not change an answer.
TEST(Solve, AnswersHoldOnRandomUniverses) {
  std::mt19937 rng(12);
  const char* ops[] = {">=", "<", "~>", "=", "!=", ">"};
  size_t hits = 0, solved = 0, unsolved = 0;
  for (int round = 0; round < 400; round++) {
    int names = 3 + static_cast<int>(rng() % 3);
    Universe u;
    for (int n = 0; n < names; n++) {
      std::string name = std::string(1, static_cast<char>('a' + n));
      int versions = 1 + static_cast<int>(rng() % 3);
      for (int v = 0; v < versions; v++) {
        Candidate c{*ParseVersion(fmt::format("{}.{}.0", rng() % 3, rng() % 3)), {}};
        int deps = static_cast<int>(rng() % 3);
        for (int d = 0; d < deps; d++) {
          // Dependencies may point anywhere, including backwards, at themselves, or nowhere.
          std::string target(1, static_cast<char>('a' + rng() % (names + 1)));
          c.Dependencies.push_back({target, fmt::format("{} {}.{}", ops[rng() % 6], rng() % 3, rng() % 3)});
        }
        u[name].push_back(c);
      }
    }
    std::vector<Demand> demands{demand("a", ">= 0.0.0")};
    if (rng() % 2) demands.push_back(Demand{"b", *ParseConstraint(fmt::format("< {}.0", 1 + rng() % 2))});
    SolveStats with;
    auto a = Solve(u, demands, SolveOptions{true}, &with);
    auto b = Solve(u, demands, SolveOptions{false});
    ASSERT_EQ(show(a), show(b)) << "round " << round;
    hits += with.MemoHits;
    if (a) {
      ++solved;
      EXPECT_EQ(unmet(u, demands, *a), "") << "round " << round << ": " << show(a);
      for (const auto& [name, v] : *a) {
        bool asked = false;
        for (const auto& d : demands) asked = asked || d.Name == name;
        for (const auto& [other, ov] : *a) {
          for (const auto& c : u.at(other)) {
            if (Compare(c.Version, ov) != 0) continue;
            for (const auto& dep : c.Dependencies) asked = asked || dep.Name == name;
          }
        }
        EXPECT_TRUE(asked) << "round " << round << ": nothing asks for " << name;
      }
    } else {
      ++unsolved;
      EXPECT_NE(As<NoSolutionError>(a.error()), nullptr) << "round " << round << ": " << a.error().message();
      EXPECT_FALSE(anySolution(u, demands)) << "round " << round << ": " << a.error().message();
    }
  }
  EXPECT_GT(solved, 50u);    // both kinds of answer were checked
  EXPECT_GT(unsolved, 50u);
  EXPECT_GT(hits, 0u);       // and remembered failures were used
}

// A chain whose last link can never be met: without remembering failures this is 20^n
// paths; with it, each cookbook is tried under each distinct constraint only once.
TEST(Solve, UnsatisfiableChainStaysPolynomial) {
  constexpr int n = 40;
  Universe u;
  for (int i = 0; i < n; i++) {
    std::string name = fmt::format("c{:03}", i);
    for (int v = 0; v < 20; v++) {
      Candidate c{*ParseVersion(fmt::format("{}.0.0", v)), {}};
      if (i + 1 < n) c.Dependencies.push_back({fmt::format("c{:03}", i + 1), fmt::format(">= {}.0", v / 2)});
      u[name].push_back(c);
    }
  }
  SolveStats stats;
  auto r = Solve(u, {demand("c000", ">= 0.0.0"), demand(fmt::format("c{:03}", n - 1).c_str(), "> 50")}, {}, &stats);
  ASSERT_FALSE(r);
  auto* ns = As<NoSolutionError>(r.error());
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(ns->Cookbook, "c039");
  EXPECT_LE(stats.States, static_cast<size_t>(n * 20 * 20));
}

}  // namespace
}  // namespace zarn::cli::policyfile::resolver
