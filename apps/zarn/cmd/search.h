// The search command's pieces that tests reach directly.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "zarn-api/search.h"

namespace zarn::cmd {

// searchColumn is one column of the result table.
struct searchColumn {
  std::string header;
  std::function<std::string(const api::Value&)> cell;
};

// cellString is the table text of one JSON value; listCell of a list ("-" when empty).
std::string cellString(const api::Value& v);
std::string listCell(const api::Value& v);
std::string rowIdentity(const api::Value& row);
std::string nodePlatform(const api::Value& row);

// searchColumns are the columns for an index, or NAME plus one per requested attribute.
std::vector<searchColumn> searchColumns(const std::string& index, const std::vector<std::string>& attributes);

// searchTable renders the rows (already unwrapped) with the no-match, Showing and matched lines.
std::string searchTable(const std::string& index, const std::vector<std::string>& attributes,
                        const api::SearchResult& result);

}  // namespace zarn::cmd
