// The backtracking search that picks one version per cookbook so that every constraint of
// the Policyfile and of every chosen cookbook's dependencies holds.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "cli/policyfile/resolver/version.h"
#include "platform/errors/errors.h"

namespace zarn::cli::policyfile::resolver {

struct Dependency {
  std::string Name;
  std::string Constraint;  // text; parsed when the search takes the dependency in
};

struct Candidate {
  resolver::Version Version;
  std::vector<Dependency> Dependencies;
};

// Universe maps a cookbook name to the versions some source can provide.
using Universe = std::map<std::string, std::vector<Candidate>>;

struct Demand {
  std::string Name;
  resolver::Constraint Constraint;
};

// NoSolutionError says which cookbook could not be given a version, and under which
// constraints.
class NoSolutionError final : public platform::errors::ErrorBase {
 public:
  NoSolutionError(std::string cookbook, std::vector<std::string> constraints, std::string detail = "")
      : Cookbook(std::move(cookbook)), Constraints(std::move(constraints)), Detail(std::move(detail)) {}
  std::string Message() const override;

  std::string Cookbook;
  std::vector<std::string> Constraints;
  std::string Detail;
};

struct SolveOptions {
  // A failed sub-search depends only on the constraints still open and on the chosen
  // versions it can reach, so remembering failures keeps every result and bounds the
  // search. Off only to measure what it buys.
  bool RememberFailures = true;
};

struct SolveStats {
  size_t States = 0;    // sub-searches entered
  size_t MemoHits = 0;  // sub-searches answered from remembered failures
};

using Solution = std::map<std::string, Version>;

// Solve searches newest versions first; the first complete assignment wins.
zarn::Result<Solution> Solve(const Universe& universe, const std::vector<Demand>& demands,
                             const SolveOptions& opts = {}, SolveStats* stats = nullptr);

}  // namespace zarn::cli::policyfile::resolver
