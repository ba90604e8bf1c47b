// Versions and version constraints as the resolver reads them: pre-releases allowed,
// build text accepted and ignored, the pessimistic operator bounded by what was written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace zarn::cli::policyfile::resolver {

struct Version {
  // Parsed numbers never exceed 2^63-1, so one more still fits (the upper bound of ~>).
  uint64_t Major = 0;
  uint64_t Minor = 0;
  uint64_t Patch = 0;
  std::string PreRelease;
  std::string Raw;  // the text as given

  // "1.2.3" or "1.2.3-rc.1".
  std::string String() const;
  bool IsZero() const { return Major == 0 && Minor == 0 && Patch == 0 && PreRelease.empty(); }
};

struct Constraint {
  std::string Operator;  // =, !=, >, <, >=, <=, ~>, ~
  resolver::Version Version;
  bool MinorGiven = false;
  bool PatchGiven = false;
  std::string Raw;

  // Normalized is the form stored for metadata.json dependencies: "= 1.2.0", "~> 1.2".
  std::string Normalized() const;
};

zarn::Result<Version> ParseVersion(std::string_view text);
zarn::Result<Constraint> ParseConstraint(std::string_view text);

// Compare orders versions: numbers first, then a release above its pre-releases, then the
// pre-release parts (numeric parts numerically and below non-numeric ones).
int Compare(const Version& a, const Version& b);

bool Satisfies(const Constraint& c, const Version& v);

}  // namespace zarn::cli::policyfile::resolver
