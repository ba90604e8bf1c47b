// Search over the server's indexes (nodes, roles, environments, clients, data bags):
// single pages, every row, lazy sequences, and partial search.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "zarn-api/context.h"
#include "zarn-api/nodes.h"
#include "zarn-api/response.h"

namespace zarn::api {

class Client;

struct searchParams {
  int64_t start = 0;
  int64_t rows = 1000;
  // result key -> attribute path segments
  std::map<std::string, std::vector<std::string>> partial;
};

using SearchOption = std::function<void(searchParams&)>;

SearchOption WithStart(int64_t n);
SearchOption WithRows(int64_t n);
// WithPartial asks for only these attributes: result key to path segments.
SearchOption WithPartial(std::map<std::string, std::vector<std::string>> partial);
// WithPartialPaths asks for dotted paths, each under its own text as the key.
SearchOption WithPartialPaths(std::vector<std::string> paths);

// SearchResult is one page.
struct SearchResult {
  int64_t Total = 0;
  int64_t Start = 0;
  std::vector<Value> Rows;

  ZARN_JSON_FIELDS(platform::json::F("total", &SearchResult::Total), platform::json::F("start", &SearchResult::Start),
                   platform::json::F("rows", &SearchResult::Rows))
};

// Seq is a lazy sequence of (value, error) pairs consumed on one task: use Next() or a
// range-for loop. Nothing is fetched before the consumer asks, and a consumer that stops
// causes no further request.
template <typename T>
class Seq {
 public:
  using Item = std::pair<T, Error>;
  using Source = std::function<std::optional<Item>()>;

  explicit Seq(Source next) : next_(std::make_shared<Source>(std::move(next))) {}

  // Next gives the next pair, or nothing once the sequence has ended.
  std::optional<Item> Next() {
    if (!next_ || !*next_) return std::nullopt;
    auto item = (*next_)();
    if (!item) *next_ = nullptr;
    return item;
  }

  class iterator {
   public:
    iterator() = default;
    explicit iterator(Seq* s) : seq_(s) { ++*this; }
    Item& operator*() { return *cur_; }
    Item* operator->() { return &*cur_; }
    iterator& operator++() {
      cur_ = seq_->Next();
      if (!cur_) seq_ = nullptr;
      return *this;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.seq_ == b.seq_; }

   private:
    Seq* seq_ = nullptr;
    std::optional<Item> cur_;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  std::shared_ptr<Source> next_;
};

struct SearchService {
  explicit SearchService(const Client* client) : c(client) {}
  const Client* c;

  // Query fetches one page.
  Outcome<SearchResult> Query(const Context& ctx, std::string_view index, std::string_view query,
                              const std::vector<SearchOption>& opts = {}) const;
  // SearchAll gathers the rows of every page from the start offset on.
  Result<std::vector<Value>> SearchAll(const Context& ctx, std::string_view index, std::string_view query,
                                       const std::vector<SearchOption>& opts = {}) const;
  // All yields every row, fetching pages as the consumer goes; a failed page ends the
  // sequence with one pair that holds its error.
  Seq<Value> All(const Context& ctx, std::string_view index, std::string_view query,
                 const std::vector<SearchOption>& opts = {}) const;
  // Nodes yields whole nodes from the "node" index; a partial search is refused.
  Seq<Node> Nodes(const Context& ctx, std::string_view query, const std::vector<SearchOption>& opts = {}) const;
};

// UnwrapSearchRow gives a row's payload: the "data" of a partial-search row, the
// "raw_data" of a data bag item wrapper, or the row itself.
Value UnwrapSearchRow(const Value& row);

}  // namespace zarn::api
