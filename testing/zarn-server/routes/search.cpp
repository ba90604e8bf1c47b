// Search over the objects the server holds: node, role, environment, client and every data
// bag. Queries are a small part of the real syntax, enough for tests and the demo:
// "*:*", "field:glob" (with * and ?), joined by AND / OR from left to right.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/zarn-server/common.h"

namespace zarn::testing::routes {

namespace {

// Matches greedily with one point to return to: star is the place of the last '*' in pat, and mark
// is where the text after its run begins in s. On a mismatch the '*' takes one more character and
// matching resumes behind it. For "a*c" on "abcc" the first c matches too early, so mark moves
// from 2 to 3 and the last c completes the match.
bool glob(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == s[i])) {
      p++, i++;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++, mark = i;
    } else if (star != std::string_view::npos) {
      p = star + 1, i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') p++;
  // The text is used up here; stars left over stand for nothing, but another leftover character
  // means the pattern wanted more.
  return p == pat.size();
}

// Strings are taken bare because dump() would put quotes around them; other values use their JSON
// text, so the number 5 matches "5" and true matches "true".
std::string text(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

bool valueMatches(const Value& v, std::string_view pat) {
  // An array matches when one of its elements does, at whatever depth of nested arrays; an empty
  // array matches nothing, not even "*".
  if (v.is_array()) return std::any_of(v.begin(), v.end(), [&](const Value& e) { return valueMatches(e, pat); });
  if (v.is_null() || v.is_object()) return false;
  return glob(pat, text(v));
}

// lookup finds a field of an indexed document: a top-level member, a run-list role or
// recipe, then the node attribute levels (automatic first) by key or dotted path.
std::vector<Value> lookup(const Value& doc, const std::string& field) {
  std::vector<Value> found;
  if (!doc.is_object()) return found;
  if (doc.contains(field)) found.push_back(doc[field]);
  if ((field == "role" || field == "recipe") && doc.contains("run_list") && doc["run_list"].is_array()) {
    std::string prefix = field + "[";
    for (const auto& item : doc["run_list"]) {
      if (!item.is_string()) continue;
      std::string s = item;
      // The prefix and the closing bracket are cut off: "recipe[web::db]" has 15 characters and a
      // prefix of 7, so substr(7, 7) gives "web::db". An empty item fails the prefix test first,
      // so back() is not called on it.
      if (s.rfind(prefix, 0) == 0 && s.back() == ']') found.push_back(s.substr(prefix.size(), s.size() - prefix.size() - 1));
    }
  }
  // Values are collected rather than merged, in order of precedence. termMatches accepts a hit at
  // one level even if a higher level holds another value, while partialData takes the first, so
  // this order decides its result.
  for (const char* level : {"automatic", "override", "normal", "default"}) {
    if (!doc.contains(level) || !doc[level].is_object()) continue;
    const Value* at = &doc[level];
    size_t start = 0;
    bool ok = true;
    // Goes down one segment per turn: "kernel.name" steps to the level's "kernel" and then to
    // "name" inside it. A segment that is absent, or a value that is not an object, drops this
    // level only.
    while (ok) {
      size_t dot = field.find('.', start);
      std::string seg = field.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (!at->is_object() || !at->contains(seg)) ok = false;
      else at = &(*at)[seg];
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (ok) found.push_back(*at);
  }
  return found;
}

bool termMatches(const Value& doc, const std::string& term) {
  // Handled ahead of the split, which would otherwise look for a field named "*".
  if (term == "*:*") return true;
  auto colon = term.find(':');
  if (colon == std::string::npos) return false;
  // Only the first colon separates, so "recipe:web::db" asks field "recipe" for the pattern
  // "web::db".
  std::string field = term.substr(0, colon), pat = term.substr(colon + 1);
  for (const auto& v : lookup(doc, field)) {
    if (valueMatches(v, pat)) return true;
  }
  return false;
}

bool queryMatches(const Value& doc, const std::string& q) {
  std::vector<std::string> words;
  for (size_t i = 0; i < q.size();) {
    size_t j = q.find(' ', i);
    if (j == std::string::npos) j = q.size();
    if (j > i) words.push_back(q.substr(i, j - i));
    i = j + 1;
  }
  // A query that is empty or only spaces selects nothing; "*:*" is the way to ask for all
  // documents.
  if (words.empty()) return false;
  bool result = termMatches(doc, words[0]);
  // Words alternate between term and operator, with no precedence: "a:1 OR b:2 AND c:3" is read as
  // (a:1 OR b:2) AND c:3.
  for (size_t i = 1; i + 1 < words.size(); i += 2) {
    bool next = termMatches(doc, words[i + 1]);
    result = words[i] == "OR" ? (result || next) : (result && next);
  }
  return result;
}

// partialData follows each requested path through the document (and its attribute levels).
Value partialData(const Value& doc, const Value& want) {
  Value data = Value::object();
  for (auto it = want.begin(); it != want.end(); ++it) {
    // The path is joined with dots so that lookup can serve both kinds of request: ["kernel",
    // "name"] becomes "kernel.name".
    std::string dotted;
    if (it.value().is_array()) {
      for (const auto& seg : it.value()) {
        if (!dotted.empty()) dotted += ".";
        dotted += seg.is_string() ? seg.get<std::string>() : seg.dump();
      }
    }
    auto found = lookup(doc, dotted);
    // The first find has the highest precedence. A path that leads nowhere gives null, so each
    // requested key still appears in the row.
    data[it.key()] = found.empty() ? Value() : found.front();
  }
  return data;
}

// A candidate for the search. doc and row are equal except for data bag items, whose row wraps the
// item in an envelope.
struct indexed {
  std::string url;
  Value doc;  // what queries see
  Value row;  // what a full search returns
};

}  // namespace

// Works in two stages: inside WithState the documents of the index are copied into docs, then the
// filtering, paging and rendering run on those copies after the callback has returned.
void search(ZarnServer& s) {
  auto handle = [&s](const Request& req, Reply& r) {
    const std::string& index = req.params.at("index");
    const std::string& orgName = req.params.at("org");
    std::string base = s.ServerURL(orgName);
    std::vector<indexed> docs;
    bool known = true;
    bool orgFound = s.WithState([&](State& st) {
      auto it = st.orgs.find(orgName);
      if (it == st.orgs.end()) return false;
      Org& org = it->second;
      auto kind = [&](const std::string& plural) {
        for (auto& [name, v] : org.objects[plural]) docs.push_back({base + "/" + plural + "/" + name, v, v});
      };
      if (index == "node") kind("nodes");
      else if (index == "role") kind("roles");
      else if (index == "environment") kind("environments");
      else if (index == "client") {
        for (auto& [name, id] : org.clients) {
          Value v{{"name", name}, {"validator", id.validator}, {"public_key", id.publicKeyPEM}};
          docs.push_back({base + "/clients/" + name, v, v});
        }
      } else {
        // An index that is none of the four fixed names is taken as a data bag, so a bag called
        // "node" cannot be reached here. An unknown bag only clears known and still returns true,
        // which keeps its 404 apart from the one for an unknown organisation.
        auto bags = org.objects.find("data");
        auto bag = bags == org.objects.end() ? nullptr : &bags->second;
        if (!bag || !bag->count(index)) {
          known = false;
        } else {
          for (auto& [id, item] : (*bag)[index].items()) {
            Value row{{"name", "data_bag_item_" + index + "_" + id},
                      {"json_class", "Hulo::DataBagItem"},
                      {"hulo_type", "data_bag_item"},
                      {"data_bag", index},
                      {"raw_data", item}};
            // Queries see the bare item, so they name its fields directly, while a full search
            // returns the wrapped row.
            docs.push_back({base + "/data/" + index + "/" + id, item, row});
          }
        }
      }
      return true;
    });
    if (!orgFound) {
      r.Error(404, "organization '" + orgName + "' does not exist");
      return;
    }
    if (!known) {
      r.Error(404, "I don't know how to search for " + index + " data objects.");
      return;
    }
    std::string q = req.QueryParam("q");
    long long start = std::atoll(req.QueryParam("start").c_str());
    std::string rowsText = req.QueryParam("rows");
    long long rows = rowsText.empty() ? 1000 : std::atoll(rowsText.c_str());
    if (start < 0 || rows < 0) {
      r.Error(400, "start and rows must not be negative");
      return;
    }
    Value want;
    if (req.method == "POST") {
      want = req.JSON();
      if (!want.is_object()) {
        r.Error(400, "a partial search takes a JSON object of paths");
        return;
      }
    }
    // Points into docs, which must not grow or move from here on.
    std::vector<const indexed*> hits;
    for (const auto& d : docs) {
      if (queryMatches(d.doc, q)) hits.push_back(&d);
    }
    Value out = Value::array();
    // A window over the hits: with 25 hits, start=20 and rows=10 give hits 20 to 24. A start past
    // the end gives an empty array, and total reports all 25 either way.
    for (long long i = start; i < static_cast<long long>(hits.size()) && i < start + rows; i++) {
      const indexed& d = *hits[static_cast<size_t>(i)];
      if (req.method == "POST") {
        out.push_back(Value{{"url", d.url}, {"data", partialData(d.doc, want)}});
      } else {
        out.push_back(d.row);
      }
    }
    r.SetJSON(200, Value{{"total", hits.size()}, {"start", start}, {"rows", out}});
  };
  s.Route("GET", "/organizations/{org}/search/{index}", handle);
  s.Route("POST", "/organizations/{org}/search/{index}", handle);
}

}  // namespace zarn::testing::routes
