// Cookbook version texts as the site uses them: ordering, the latest of a list, and the
// version named by a version URL.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarn::vendry_api {

// CompareVersions orders two version texts: negative when a is lower, 0 when equal,
// positive when higher. Build metadata (from "+") is ignored; a pre-release ("-...")
// is lower than its release.
int CompareVersions(std::string_view a, std::string_view b);

// LatestVersion is the highest of the list (the first among equals); "" for an empty list.
std::string LatestVersion(const std::vector<std::string>& versions);

// VersionFromURL reads the version out of ".../versions/1_2_3" (or a bare "1.2.3"); "" when
// the text names no plain version.
std::string VersionFromURL(std::string_view text);

}  // namespace zarn::vendry_api
