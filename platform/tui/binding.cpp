/*
 * Compares keys with bindings by name and renders help lines. A key matches when its String()
 * equals a listed name exactly, so modifiers must be spelled in the order String() writes them.
 */
#include "platform/tui/binding.h"

namespace zarn::platform::tui {

bool Binding::Matches(const KeyMsg& k) const {
  if (!enabled_) return false;
  std::string s = k.String();
  for (auto& key : keys_) {
    if (key == s) return true;
  }
  return false;
}

bool Matches(const KeyMsg& k, std::initializer_list<const Binding*> bindings) {
  for (auto* b : bindings) {
    if (b->Matches(k)) return true;
  }
  return false;
}

std::string HelpLine(const std::vector<Binding>& bindings, const HelpStyles& styles) {
  std::vector<HelpText> items;
  for (auto& b : bindings) {
    // A binding without keys counts as disabled here; help that has no keys goes through the
    // overload below.
    if (b.Enabled() && !b.Help().key.empty()) items.push_back(b.Help());
  }
  return HelpLine(items, styles);
}

std::string HelpLine(const std::vector<HelpText>& items, const HelpStyles& styles) {
  std::string out;
  for (const auto& h : items) {
    // The separator goes before every item but the first, so none trails at the end.
    if (!out.empty()) out += styles.separator.Inline(styles.sep);
    out += styles.key.Inline(h.key) + " " + styles.desc.Inline(h.desc);
  }
  return out;
}

}  // namespace zarn::platform::tui
