// Key bindings: the keys that trigger an action and the help text that names them.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "platform/tui/key.h"
#include "platform/tui/style.h"

namespace zarn::platform::tui {

struct HelpText {
  std::string key;   // how the key is shown ("↑/k")
  std::string desc;  // what it does ("up")
};

class Binding {
 public:
  Binding() = default;
  Binding(std::vector<std::string> keys, HelpText help = {}) : keys_(std::move(keys)), help_(std::move(help)) {}

  bool Matches(const KeyMsg& k) const;
  bool Enabled() const { return enabled_ && !keys_.empty(); }
  void SetEnabled(bool on) { enabled_ = on; }
  void SetKeys(std::vector<std::string> keys) { keys_ = std::move(keys); }
  const std::vector<std::string>& Keys() const { return keys_; }
  const HelpText& Help() const { return help_; }

 private:
  std::vector<std::string> keys_;
  HelpText help_;
  bool enabled_ = true;
};

// Matches reports whether any enabled binding matches the key.
bool Matches(const KeyMsg& k, std::initializer_list<const Binding*> bindings);
inline bool Matches(const KeyMsg& k, const Binding& b) { return b.Matches(k); }

// HelpLine renders the help of the enabled bindings on one line: "key desc • key desc".
struct HelpStyles {
  Style key = Style().Foreground(250);
  Style desc = Style().Foreground(244);
  Style separator = Style().Foreground(240);
  std::string sep = " • ";
};
std::string HelpLine(const std::vector<Binding>& bindings, const HelpStyles& styles = {});
// The same for help texts that belong to no binding.
std::string HelpLine(const std::vector<HelpText>& items, const HelpStyles& styles = {});

}  // namespace zarn::platform::tui
