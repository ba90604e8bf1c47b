#include "zarn-api/nodes.h"

#include <algorithm>
#include <cmath>

#include "platform/errors/text.h"
#include "zarn-api/crud.h"

namespace zarn::api {

using platform::errors::Errorf;
using platform::errors::New;
using platform::errors::Quote;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

Value stringList(const std::vector<std::string>& items) {
  Value arr = Value::array();
  for (const auto& s : items) arr.push_back(s);
  return arr;
}

detail::crud<Node> nodes(const Client* c) { return {*c, "/nodes"}; }

}  // namespace

std::vector<std::string> NormalizeRunList(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    std::string norm = item.rfind("role[", 0) == 0 || item.rfind("recipe[", 0) == 0 ? item : "recipe[" + item + "]";
    if (!contains(out, norm)) out.push_back(std::move(norm));
  }
  return out;
}

// ---- tags ----

std::vector<std::string> Node::Tags() const {
  std::vector<std::string> out;
  const Value* tags = Normal.Find({"tags"});
  if (!tags || !tags->is_array()) return out;
  for (const auto& t : *tags) {
    if (t.is_string()) out.push_back(t.get<std::string>());
  }
  return out;
}

void Node::SetTags(const std::vector<std::string>& tags) { Normal["tags"] = stringList(tags); }

void Node::AddTags(const std::vector<std::string>& tags) {
  auto cur = Tags();
  for (const auto& t : tags) {
    if (!contains(cur, t)) cur.push_back(t);
  }
  SetTags(cur);
}

void Node::RemoveTags(const std::vector<std::string>& tags) {
  std::vector<std::string> kept;
  for (auto& t : Tags()) {
    if (!contains(tags, t)) kept.push_back(std::move(t));
  }
  SetTags(kept);
}

// ---- run list ----

void Node::AddRunListItems(const std::vector<std::string>& items) {
  auto all = RunList;
  all.insert(all.end(), items.begin(), items.end());
  RunList = NormalizeRunList(all);
}

void Node::RemoveRunListItems(const std::vector<std::string>& items) {
  auto drop = NormalizeRunList(items);
  std::vector<std::string> kept;
  for (auto& entry : NormalizeRunList(RunList)) {
    if (!contains(drop, entry)) kept.push_back(std::move(entry));
  }
  RunList = std::move(kept);
}

void Node::SetRunList(const std::vector<std::string>& items) { RunList = NormalizeRunList(items); }

// ---- attributes ----

std::optional<CheckinTime> Node::LastCheckin() const {
  const Value* v = Automatic.Find({"vuma_time"});
  if (!v || !v->is_number()) return std::nullopt;
  double t = v->get<double>();
  // beyond what a nanosecond clock holds there is no sensible time either
  if (!(t > 0) || t >= 9.2e9) return std::nullopt;
  double whole = std::trunc(t);
  auto nanos = static_cast<int64_t>(std::round((t - whole) * 1e9));
  return CheckinTime(std::chrono::seconds(static_cast<int64_t>(whole)) + std::chrono::nanoseconds(nanos));
}

std::optional<Value> Node::Attribute(std::string_view dotted) const {
  auto path = SplitPath(dotted);
  for (const Attributes* tree : {&Automatic, &Override, &Normal, &Default}) {
    if (const Value* v = tree->Find(path)) return *v;
  }
  return std::nullopt;
}

std::optional<std::string> Node::AttributeScalar(std::string_view dotted) const {
  auto v = Attribute(dotted);
  if (!v) return std::nullopt;
  return ScalarText(*v);
}

// ---- service ----

Outcome<NameURLs> NodesService::List(const Context& ctx) const { return nodes(c).list(ctx); }

Outcome<Node> NodesService::Get(const Context& ctx, std::string_view name) const { return nodes(c).get(ctx, name); }

Outcome<Nothing> NodesService::Create(const Context& ctx, const Node& node) const {
  return detail::reshape<Nothing>(nodes(c).create(ctx, node));
}

Outcome<Node> NodesService::Update(const Context& ctx, const Node& node) const {
  return nodes(c).update(ctx, node.Name, node);
}

Outcome<Nothing> NodesService::Delete(const Context& ctx, std::string_view name) const {
  return nodes(c).remove(ctx, name);
}

Outcome<ModifyResult> NodesService::Modify(const Context& ctx, std::string_view name,
                                           const std::function<Status(Node&)>& fn) const {
  if (!fn) return detail::failed<ModifyResult>(New("zarn: Nodes.Modify needs a non-nil fn"));
  auto got = Get(ctx, name);
  if (got.err) return detail::reshape<ModifyResult>(std::move(got));
  Node node = std::move(got.value);

  auto encode = [](const Node& n) -> Result<std::string> {
    try {
      return platform::json::Marshal(platform::json::ToJSON(n));
    } catch (const std::exception& e) {
      return Fail(New(e.what()));
    }
  };
  auto before = encode(node);
  if (!before) {
    return detail::failed<ModifyResult>(Errorf("zarn: encoding modified node {}: {}", Quote(name), before.error()));
  }
  if (auto st = fn(node); !st) return detail::failed<ModifyResult>(st.error());
  if (node.Name != name) {
    return detail::failed<ModifyResult>(Errorf(
        "zarn: Nodes.Modify cannot rename node {} to {}; create the new node and delete the old one instead",
        Quote(name), Quote(node.Name)));
  }
  auto after = encode(node);
  if (!after) {
    return detail::failed<ModifyResult>(Errorf("zarn: encoding modified node {}: {}", Quote(name), after.error()));
  }
  if (*before == *after) {
    Outcome<ModifyResult> out;
    out.response = std::move(got.response);
    out.value = ModifyResult{std::move(node), false};
    return out;
  }
  auto put = Update(ctx, node);
  Node saved = std::move(put.value);
  return detail::reshape<ModifyResult>(std::move(put), ModifyResult{std::move(saved), true});
}

}  // namespace zarn::api
