/*
 * Turns option functions into search requests and walks the result pages. Each entry point folds
 * its options into one searchParams; Query sends a single request, while SearchAll and All drive a
 * pager until a page is empty, the total is reached or a request fails. SearchAll gathers rows at
 * once, All keeps the pager and current page in shared state and fetches on demand, and Nodes
 * decodes what All yields.
 */
#include "zarn-api/search.h"

#include <algorithm>

#include "platform/errors/text.h"
#include "zarn-api/crud.h"

namespace zarn::api {

using platform::errors::Errorf;
using platform::errors::New;

namespace {

// The most rows SearchAll reserves room for up front, whatever Total claims.
constexpr int64_t kMaxReserve = 100000;

searchParams apply(const std::vector<SearchOption>& opts) {
  searchParams p;
  for (const auto& o : opts) {
    // Options run in list order, so a later start or row count wins while partial entries merge.
    // An empty std::function is skipped because calling it would throw.
    if (o) o(p);
  }
  return p;
}

Outcome<SearchResult> page(const Client& c, const Context& ctx, std::string_view index, std::string_view query,
                           const searchParams& p) {
  std::string path = c.orgPath("/search/" + PathSegment(index)) + "?q=" + QueryEscape(query) +
                     "&rows=" + std::to_string(p.rows) + "&start=" + std::to_string(p.start);
  // The partial map is the request body, so only a search that has one becomes a POST.
  if (p.partial.empty()) return Do<SearchResult>(ctx, c, "GET", path);
  return Do<SearchResult>(ctx, c, "POST", path, p.partial);
}

// pager walks the pages of one search, one page per call.
struct pager {
  const Client* c;
  Context ctx;
  // Owned copies, because the pager inside a lazy sequence outlives the call whose string views it
  // was built from.
  std::string index;
  std::string query;
  searchParams params;
  bool done = false;

  // next fetches the following page; nothing once the walk is over.
  std::optional<Outcome<SearchResult>> next() {
    if (done) return std::nullopt;
    auto got = page(*c, ctx, index, query, params);
    if (got.err) {
      done = true;
      return got;
    }
    auto n = static_cast<int64_t>(got.value.Rows.size());
    // An empty page must end the walk: the offset would not move and the same request would
    // repeat. Otherwise, start 2000 with 500 rows and Total 2500 ends it.
    if (n == 0 || params.start + n >= got.value.Total) done = true;
    // Advances by the rows received, not the rows asked for, so a short page skips nothing.
    params.start += n;
    return got;
  }
};

}  // namespace

SearchOption WithStart(int64_t n) {
  return [n](searchParams& p) { p.start = n; };
}

SearchOption WithRows(int64_t n) {
  return [n](searchParams& p) { p.rows = n; };
}

SearchOption WithPartial(std::map<std::string, std::vector<std::string>> partial) {
  return [partial = std::move(partial)](searchParams& p) {
    for (const auto& [k, v] : partial) p.partial[k] = v;
  };
}

SearchOption WithPartialPaths(std::vector<std::string> paths) {
  return [paths = std::move(paths)](searchParams& p) {
    for (const auto& path : paths) {
      // Skipping empty paths means a list of only empty ones leaves the search a plain GET.
      if (!path.empty()) p.partial[path] = SplitPath(path);
    }
  };
}

Outcome<SearchResult> SearchService::Query(const Context& ctx, std::string_view index, std::string_view query,
                                           const std::vector<SearchOption>& opts) const {
  return page(*c, ctx, index, query, apply(opts));
}

Result<std::vector<Value>> SearchService::SearchAll(const Context& ctx, std::string_view index,
                                                    std::string_view query,
                                                    const std::vector<SearchOption>& opts) const {
  pager walk{c, ctx, std::string(index), std::string(query), apply(opts)};
  // Saved before the first page moves params.start.
  const int64_t start = walk.params.start;
  std::vector<Value> rows;
  bool first = true;
  while (auto got = walk.next()) {
    if (got->err) return Fail(got->err);
    if (first) {
      // Total counts from offset 0: with Total 2500 and start 2000, room for 500 is reserved. A
      // start past the end gives a negative number and reserves nothing.
      int64_t want = got->value.Total - start;
      if (want > 0) rows.reserve(static_cast<size_t>(std::min(want, kMaxReserve)));
      first = false;
    }
    for (auto& r : got->value.Rows) rows.push_back(std::move(r));
  }
  return rows;
}

Seq<Value> SearchService::All(const Context& ctx, std::string_view index, std::string_view query,
                              const std::vector<SearchOption>& opts) const {
  struct state {
    pager walk;
    std::vector<Value> rows;
    size_t at = 0;
    bool over = false;
  };
  auto st = std::make_shared<state>(state{pager{c, ctx, std::string(index), std::string(query), apply(opts)}, {}, 0, false});
  return Seq<Value>([st]() -> std::optional<std::pair<Value, Error>> {
    // Loops because a fetched page can be empty; the pager is then done, and the next pass ends
    // the sequence.
    while (!st->over && st->at >= st->rows.size()) {
      auto got = st->walk.next();
      if (!got) {
        st->over = true;
        break;
      }
      if (got->err) {
        st->over = true;
        return std::make_pair(Value(), got->err);
      }
      st->rows = std::move(got->value.Rows);
      st->at = 0;
    }
    if (st->over) return std::nullopt;
    return std::make_pair(std::move(st->rows[st->at++]), Error());
  });
}

Seq<Node> SearchService::Nodes(const Context& ctx, std::string_view query,
                               const std::vector<SearchOption>& opts) const {
  // The options are applied here just to detect a partial search. The refusal travels as the
  // sequence's single item, since Seq has no other place for an error.
  if (!apply(opts).partial.empty()) {
    auto once = std::make_shared<bool>(false);
    return Seq<Node>([once]() -> std::optional<std::pair<Node, Error>> {
      if (*once) return std::nullopt;
      *once = true;
      return std::make_pair(Node(), New("zarn: Search.Nodes returns whole nodes, so it can't take a partial search "
                                        "(WithPartial/WithPartialPaths); use Search.All with UnwrapSearchRow instead"));
    });
  }
  auto rows = std::make_shared<Seq<Value>>(All(ctx, "node", query, opts));
  auto over = std::make_shared<bool>(false);
  return Seq<Node>([rows, over]() -> std::optional<std::pair<Node, Error>> {
    if (*over) return std::nullopt;
    auto item = rows->Next();
    if (!item) return std::nullopt;
    if (item->second) {
      *over = true;
      return std::make_pair(Node(), item->second);
    }
    Node n;
    if (auto st = platform::json::FromJSON(item->first, n); !st) {
      *over = true;
      return std::make_pair(Node(), Errorf("zarn: decode node search row: {}", st.error()));
    }
    return std::make_pair(std::move(n), Error());
  });
}

Value UnwrapSearchRow(const Value& row) {
  if (!row.is_object()) return row;
  // Exactly two keys are required, so a larger object that happens to hold url and data is
  // returned whole.
  if (row.size() == 2) {
    auto url = row.find("url");
    auto data = row.find("data");
    if (url != row.end() && url->is_string() && data != row.end() && data->is_object()) return *data;
  }
  auto cls = row.find("json_class");
  auto type = row.find("hulo_type");
  auto raw = row.find("raw_data");
  if (cls != row.end() && *cls == "Hulo::DataBagItem" && type != row.end() && *type == "data_bag_item" &&
      raw != row.end() && raw->is_object()) {
    return *raw;
  }
  return row;
}

}  // namespace zarn::api
