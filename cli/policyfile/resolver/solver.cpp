#include "cli/policyfile/resolver/solver.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>

#include "platform/errors/text.h"

namespace zarn::cli::policyfile::resolver {

using platform::errors::Errorf;
using platform::errors::Make;
using platform::errors::Quote;

std::string NoSolutionError::Message() const {
  if (!Detail.empty()) return Detail;
  return fmt::format("no version of cookbook {} satisfies all constraints: {}", Quote(Cookbook),
                     fmt::join(Constraints, ", "));
}

namespace {

using Assignment = std::map<std::string, const Version*>;

struct State {
  std::map<std::string, std::vector<ConstraintRecord>> records;
  Assignment assigned;
};

std::vector<std::string> rawTexts(const State& s, const std::string& name) {
  std::vector<std::string> out;
  auto it = s.records.find(name);
  if (it == s.records.end()) return out;
  for (const auto& r : it->second) out.push_back(r.Constraint.Raw);
  return out;
}

class Searcher {
 public:
  Searcher(const Universe& u, const SolveOptions& opts, SolveStats& stats) : u_(u), opts_(opts), stats_(stats) {
    for (const auto& [name, cands] : u_) {
      auto& sorted = newestFirst_[name];
      for (const auto& c : cands) sorted.push_back(&c);
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const Candidate* a, const Candidate* b) { return Compare(a->Version, b->Version) > 0; });
      std::set<std::string> names;
      for (const auto& c : cands) {
        for (const auto& d : c.Dependencies) names.insert(d.Name);
      }
      targets_[name].assign(names.begin(), names.end());
    }
  }

  zarn::Result<Assignment> search(const State& s) {
    stats_.States++;
    std::string key;
    if (opts_.RememberFailures) {
      key = failureKey(s);
      auto hit = failed_.find(key);
      if (hit != failed_.end()) {
        stats_.MemoHits++;
        return zarn::Fail(hit->second);
      }
    }
    const std::string* next = nullptr;
    for (const auto& [name, recs] : s.records) {
      if (!s.assigned.count(name)) {
        next = &name;
        break;
      }
    }
    if (!next) return s.assigned;
    auto r = choose(s, *next);
    if (!r && opts_.RememberFailures) failed_.emplace(std::move(key), r.error());
    return r;
  }

 private:
  zarn::Result<Assignment> choose(const State& s, const std::string& name) {
    auto cands = newestFirst_.find(name);
    if (cands == newestFirst_.end()) {
      return zarn::Fail(Make<NoSolutionError>(
          name, rawTexts(s, name), fmt::format("cookbook {} is required but is not provided by any source", Quote(name))));
    }
    const auto& recs = s.records.at(name);
    Error last;
    bool tried = false;
    for (const Candidate* cand : cands->second) {
      bool ok = std::all_of(recs.begin(), recs.end(),
                            [&](const ConstraintRecord& r) { return Satisfies(r.Constraint, cand->Version); });
      if (!ok) continue;
      tried = true;
      State next = s;
      next.assigned[name] = &cand->Version;
      std::string by = name + "-" + cand->Version.Raw;
      bool rejected = false;
      for (const auto& dep : cand->Dependencies) {
        auto c = ParseConstraint(dep.Constraint);
        if (!c) {
          return zarn::Failf("zarn: cookbook {} depends on {} with invalid constraint {}: {}", Quote(name),
                             Quote(dep.Name), Quote(dep.Constraint), c.error());
        }
        next.records[dep.Name].push_back(ConstraintRecord{*c, by});
        auto have = next.assigned.find(dep.Name);
        if (have != next.assigned.end() && !Satisfies(*c, *have->second)) {
          last = Make<NoSolutionError>(name, rawTexts(next, name));
          rejected = true;
          break;
        }
      }
      if (rejected) continue;
      auto r = search(next);
      if (r) return r;
      last = r.error();
    }
    if (!tried) return zarn::Fail(Make<NoSolutionError>(name, rawTexts(s, name)));
    return zarn::Fail(last);
  }

  // failureKey names everything the rest of the search can observe: the constraints on
  // the cookbooks still open (and on those their candidates could reach), and the chosen
  // versions those candidates could check a dependency against. Who imposed a
  // constraint is never observed, so it is left out.
  std::string failureKey(const State& s) const {
    std::set<std::string_view> open;
    std::set<std::string_view> boundary;
    std::deque<std::string_view> queue;
    for (const auto& [name, recs] : s.records) {
      if (!s.assigned.count(name) && open.insert(name).second) queue.push_back(name);
    }
    while (!queue.empty()) {
      auto t = targets_.find(std::string(queue.front()));
      queue.pop_front();
      if (t == targets_.end()) continue;
      for (const auto& d : t->second) {
        if (s.assigned.count(d)) {
          boundary.insert(d);
        } else if (open.insert(d).second) {
          queue.push_back(d);
        }
      }
    }
    std::string key;
    for (auto name : open) {
      auto it = s.records.find(std::string(name));
      if (it == s.records.end()) continue;
      key.append(name);
      for (const auto& r : it->second) {
        key.push_back('\0');
        key.append(r.Constraint.Raw);
      }
      key.push_back('\1');
    }
    key.push_back('\2');
    for (auto name : boundary) {
      key.append(name);
      key.push_back('=');
      key.append(s.assigned.at(std::string(name))->String());
      key.push_back('\1');
    }
    return key;
  }

  const Universe& u_;
  const SolveOptions& opts_;
  SolveStats& stats_;
  std::map<std::string, std::vector<const Candidate*>> newestFirst_;
  std::map<std::string, std::vector<std::string>> targets_;
  std::unordered_map<std::string, Error> failed_;
};

}  // namespace

zarn::Result<Solution> Solve(const Universe& universe, const std::vector<Demand>& demands, const SolveOptions& opts,
                             SolveStats* stats) {
  SolveStats local;
  Searcher searcher(universe, opts, stats ? *stats : local);
  State start;
  for (const auto& d : demands) start.records[d.Name].push_back(ConstraintRecord{d.Constraint, "Policyfile"});
  auto r = searcher.search(start);
  if (!r) return zarn::Fail(r.error());
  Solution out;
  for (const auto& [name, v] : *r) out.emplace(name, *v);
  return out;
}

}  // namespace zarn::cli::policyfile::resolver
