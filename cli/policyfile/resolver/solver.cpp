/*
 * Chooses a version for each cookbook the demands lead to, by depth-first search with
 * backtracking. The Searcher constructor numbers the names, parses the constraints and sorts
 * candidates newest first. search passes the smallest open name to choose, which places a
 * candidate, records its dependencies and calls search again. Both work on the same records_,
 * assigned_ and open_, so a failed attempt must undo exactly what it added. On success the
 * assignments stay in place for run to collect.
 */
#include "cli/policyfile/resolver/solver.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>

#include "platform/errors/text.h"

namespace zarn::cli::policyfile::resolver {

using platform::errors::Make;
using platform::errors::Quote;

// Detail, when set, replaces the whole text, as for a cookbook that no source provides.
std::string NoSolutionError::Message() const {
  if (!Detail.empty()) return Detail;
  return fmt::format("no version of cookbook {} satisfies all constraints: {}", Quote(Cookbook),
                     fmt::join(Constraints, ", "));
}

namespace {

// Names are numbered in byte order, so "the first open name" is the smallest open number.
// Who imposed a constraint is never observed by the search, so records hold only the
// constraint.
struct ParsedDep {
  int target = -1;
  const Dependency* dep = nullptr;
  int constraint = -1;  // index into Searcher::constraints_, -1 when the text did not parse
  Error err;
};

// c and each dep point into the caller's Universe, which must stay alive and unchanged while the
// Searcher runs.
struct Cand {
  const Candidate* c = nullptr;
  std::vector<ParsedDep> deps;
};

class Searcher {
 public:
  Searcher(const Universe& u, const std::vector<Demand>& demands, const SolveOptions& opts, SolveStats& stats)
      : opts_(opts), stats_(stats) {
    // Names of dependencies and demands are collected too, because the ids_.at calls below throw
    // on an unknown name.
    std::set<std::string> all;
    for (const auto& [name, cands] : u) {
      all.insert(name);
      for (const auto& c : cands) {
        for (const auto& d : c.Dependencies) all.insert(d.Name);
      }
    }
    for (const auto& d : demands) all.insert(d.Name);
    names_.assign(all.begin(), all.end());
    for (size_t i = 0; i < names_.size(); i++) ids_.emplace(names_[i], static_cast<int>(i));
    size_t n = names_.size();
    provided_.assign(n, false);
    cands_.resize(n);
    targets_.resize(n);
    records_.resize(n);
    assigned_.assign(n, -1);
    stamp_.assign(n, 0);

    for (const auto& [name, cands] : u) {
      int id = ids_.at(name);
      // A name seen just as a dependency or demand stays unprovided. One listed with no candidates
      // counts as provided and fails later for want of a matching version.
      provided_[id] = true;
      std::set<int> targets;
      for (const auto& c : cands) {
        Cand pc{&c, {}};
        for (const auto& d : c.Dependencies) {
          ParsedDep pd;
          pd.target = ids_.at(d.Name);
          pd.dep = &d;
          auto k = ParseConstraint(d.Constraint);
          if (k) {
            pd.constraint = intern(std::move(*k));
          } else {
            // Kept rather than reported, so a bad constraint matters only if the search picks this
            // version.
            pd.err = k.error();
          }
          targets.insert(pd.target);
          pc.deps.push_back(std::move(pd));
        }
        cands_[id].push_back(std::move(pc));
      }
      // Stable, so candidates with equal versions keep the order the universe gave them.
      std::stable_sort(cands_[id].begin(), cands_[id].end(),
                       [](const Cand& a, const Cand& b) { return Compare(a.c->Version, b.c->Version) > 0; });
      targets_[id].assign(targets.begin(), targets.end());
    }
    for (const auto& d : demands) addRecord(ids_.at(d.Name), intern(d.Constraint));
  }

  zarn::Result<Solution> run() {
    auto st = search();
    if (!st) return zarn::Fail(st.error());
    Solution out;
    for (size_t id = 0; id < names_.size(); id++) {
      // Cookbooks the search never needed still hold -1 and are left out.
      if (assigned_[id] >= 0) out.emplace(names_[id], cands_[id][assigned_[id]].c->Version);
    }
    return out;
  }

 private:
  // The state is changed in place and restored on the way back, which gives the same
  // search as copying it at every step without the copies.
  zarn::Status search() {
    stats_.States++;
    std::string key;
    if (opts_.RememberFailures) {
      key = failureKey();
      auto hit = failed_.find(key);
      if (hit != failed_.end()) {
        stats_.MemoHits++;
        return zarn::Fail(hit->second);
      }
    }
    if (open_.empty()) return zarn::Ok();
    auto r = choose(*open_.begin());
    if (!r && opts_.RememberFailures) failed_.emplace(std::move(key), r.error());
    return r;
  }

  zarn::Status choose(int id) {
    const std::string& name = names_[id];
    if (!provided_[id]) {
      return zarn::Fail(Make<NoSolutionError>(
          name, rawTexts(id), fmt::format("cookbook {} is required but is not provided by any source", Quote(name))));
    }
    Error last;
    bool tried = false;
    for (size_t ci = 0; ci < cands_[id].size(); ci++) {
      const Cand& cand = cands_[id][ci];
      bool ok = std::all_of(records_[id].begin(), records_[id].end(),
                            [&](int k) { return Satisfies(constraints_[k], cand.c->Version); });
      if (!ok) continue;
      tried = true;
      // Assigned and closed before the dependencies are recorded, so a cookbook depending on
      // itself is checked against this version and not reopened.
      assigned_[id] = static_cast<int>(ci);
      open_.erase(id);
      size_t added = 0;
      Error rejected;
      Error invalid;
      for (const auto& pd : cand.deps) {
        if (pd.constraint < 0) {
          invalid = platform::errors::Errorf("zarn: cookbook {} depends on {} with invalid constraint {}: {}", Quote(name),
                                             Quote(pd.dep->Name), Quote(pd.dep->Constraint), pd.err);
          break;
        }
        addRecord(pd.target, pd.constraint);
        // Counted before the check below, so that a rejected constraint is undone as well; an
        // unparsed one was never recorded and is not counted.
        added++;
        int have = assigned_[pd.target];
        if (have >= 0 && !Satisfies(constraints_[pd.constraint], cands_[pd.target][have].c->Version)) {
          // Names the cookbook being placed, with the constraints on it, not the dependency that
          // clashed.
          rejected = Make<NoSolutionError>(name, rawTexts(id));
          break;
        }
      }
      zarn::Status r = invalid ? zarn::Status(zarn::Fail(invalid))
                               : (rejected ? zarn::Status(zarn::Fail(rejected)) : search());
      if (r) return r;  // the solution stays in place
      // Undone in reverse, since removeRecord pops the newest record of its target. With two
      // dependencies added, the second goes first.
      for (size_t i = added; i-- > 0;) removeRecord(cand.deps[i].target);
      assigned_[id] = -1;
      open_.insert(id);
      // Older versions of this cookbook are not tried, though a caller further up may still go on
      // to its next candidate.
      if (invalid) return zarn::Fail(invalid);
      last = r.error();
    }
    if (!tried) return zarn::Fail(Make<NoSolutionError>(name, rawTexts(id)));
    // The error of the last candidate tried, which is the oldest one that met the constraints.
    return zarn::Fail(last);
  }

  // Equal text shares one index, so records and failure keys can compare constraints as integers.
  int intern(Constraint c) {
    auto [it, fresh] = constraintIds_.emplace(c.Raw, static_cast<int>(constraints_.size()));
    if (fresh) constraints_.push_back(std::move(c));
    return it->second;
  }

  void addRecord(int id, int constraint) {
    records_[id].push_back(constraint);
    if (assigned_[id] < 0) open_.insert(id);
  }

  void removeRecord(int id) {
    records_[id].pop_back();
    if (records_[id].empty()) open_.erase(id);
  }

  std::vector<std::string> rawTexts(int id) const {
    std::vector<std::string> out;
    for (int k : records_[id]) out.push_back(constraints_[k].Raw);
    return out;
  }

  static void put(std::string& key, int v) { key.append(reinterpret_cast<const char*>(&v), sizeof v); }

  // failureKey names everything the rest of the search can observe: the constraints on
  // the open cookbooks, and the chosen versions that the candidates of cookbooks still
  // reachable from them could check a dependency against.
  std::string failureKey() {
    std::string key;
    generation_++;
    queue_.clear();
    for (int id : open_) {
      stamp_[id] = generation_;
      queue_.push_back(id);
      put(key, id);
      for (int k : records_[id]) put(key, k);
      // Ids and constraint indexes are never negative, so -1 can end each list and -2 the open
      // part without being mistaken for either.
      put(key, -1);
    }
    boundary_.clear();
    for (size_t qi = 0; qi < queue_.size(); qi++) {
      for (int t : targets_[queue_[qi]]) {
        if (stamp_[t] == generation_) continue;
        stamp_[t] = generation_;
        // The walk stops at a chosen cookbook, because its dependencies are already in the
        // records; just its version can still matter.
        if (assigned_[t] >= 0) {
          boundary_.push_back(t);
        } else {
          queue_.push_back(t);
        }
      }
    }
    std::sort(boundary_.begin(), boundary_.end());
    put(key, -2);
    for (int t : boundary_) {
      put(key, t);
      put(key, assigned_[t]);
    }
    return key;
  }

  const SolveOptions& opts_;
  SolveStats& stats_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, int> ids_;
  std::vector<bool> provided_;
  std::vector<std::vector<Cand>> cands_;  // newest first
  std::vector<std::vector<int>> targets_;
  std::vector<Constraint> constraints_;
  std::unordered_map<std::string, int> constraintIds_;

  std::vector<std::vector<int>> records_;
  std::vector<int> assigned_;  // candidate index, -1 when open
  std::set<int> open_;         // names with records and no version yet

  // A name is marked when its stamp equals generation_, which spares clearing the marks for each
  // key.
  std::vector<unsigned> stamp_;
  unsigned generation_ = 0;
  std::vector<int> queue_;
  std::vector<int> boundary_;
  std::unordered_map<std::string, Error> failed_;
};

}  // namespace

zarn::Result<Solution> Solve(const Universe& universe, const std::vector<Demand>& demands, const SolveOptions& opts,
                             SolveStats* stats) {
  SolveStats local;
  Searcher searcher(universe, demands, opts, stats ? *stats : local);
  return searcher.run();
}

}  // namespace zarn::cli::policyfile::resolver
