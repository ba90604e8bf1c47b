// Just enough of the OpenSSH client configuration to find IdentityAgent: Host and Match
// blocks, Include, and the first value obtained. Nothing else is taken from these files.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "cli/remote/remote.h"
#include "platform/fsutil/fsutil.h"

namespace zarn::cli::remote {

namespace fs = std::filesystem;
using platform::fsutil::PathOf;
using platform::fsutil::TextOf;

std::string ExpandHome(const std::string& path, const std::string& home) {
  if (path == "~") return home;
  if (path.rfind("~/", 0) == 0) return home + path.substr(1);
  return path;
}

std::vector<std::string> AgentCandidates(const std::string& flagOrConfig, const std::string& envSocket,
                                         const std::string& home) {
  std::vector<std::string> out;
  auto add = [&](const std::string& p) {
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  add(ExpandHome(flagOrConfig, home));
  add(ExpandHome(envSocket, home));
  if (!home.empty()) {
    add(TextOf(PathOf(home) / ".1password" / "agent.sock"));
    add(TextOf(PathOf(home) / "Library" / "Group Containers" / "2BUA8C4S2C.com.1password" / "t" / "agent.sock"));
  }
  return out;
}

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// glob matches OpenSSH patterns: * and ?, case-insensitively.
bool glob(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == '?' || std::tolower(static_cast<unsigned char>(pat[p])) ==
                                                 std::tolower(static_cast<unsigned char>(s[i])))) {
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
  return p == pat.size();
}

// A pattern list: some positive pattern matches and no negated one does.
bool matchList(const std::vector<std::string>& pats, const std::string& host) {
  bool hit = false;
  for (const auto& p : pats) {
    if (!p.empty() && p[0] == '!') {
      if (glob(std::string_view(p).substr(1), host)) return false;
    } else if (glob(p, host)) {
      hit = true;
    }
  }
  return hit;
}

std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (std::isspace(static_cast<unsigned char>(line[i])))) i++;
    if (i >= line.size()) break;
    std::string w;
    if (line[i] == '"') {
      size_t end = line.find('"', i + 1);
      w = line.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
      i = end == std::string::npos ? line.size() : end + 1;
    } else {
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) w += line[i++];
    }
    out.push_back(w);
  }
  return out;
}

std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(',', start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) return out;
    start = c + 1;
  }
}

struct reader {
  std::string host, user, home;
  std::string found;
  bool done = false;
  int depth = 0;

  // A Match line applies when every criterion it names does; criteria this reader can't
  // judge make it not apply.
  bool match(const std::vector<std::string>& w) const {
    if (w.size() == 2 && lower(w[1]) == "all") return true;
    for (size_t i = 1; i + 1 < w.size(); i += 2) {
      std::string k = lower(w[i]);
      bool neg = !k.empty() && k[0] == '!';
      if (neg) k = k.substr(1);
      bool hit;
      if (k == "host" || k == "originalhost") hit = matchList(splitComma(w[i + 1]), host);
      else if (k == "user" || k == "localuser") hit = matchList(splitComma(w[i + 1]), user);
      else return false;
      if (hit == neg) return false;
    }
    return w.size() >= 3 && w.size() % 2 == 1;
  }

  Status file(const std::string& path, const std::string& relBase) {
    if (done || depth > 16) return {};
    auto text = platform::fsutil::ReadFile(path);
    if (!text) {
      std::error_code ec;
      if (!fs::exists(PathOf(path), ec)) return {};
      return Fail(text.error());
    }
    depth++;
    bool active = true;
    size_t start = 0;
    while (!done && start < text->size()) {
      size_t nl = text->find('\n', start);
      std::string line = text->substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      start = nl == std::string::npos ? text->size() : nl + 1;
      // "Key=value" is the same as "Key value".
      size_t first = line.find_first_not_of(" \t");
      if (first == std::string::npos || line[first] == '#') continue;
      size_t eq = line.find('=', first);
      size_t sp = line.find_first_of(" \t", first);
      if (eq != std::string::npos && (sp == std::string::npos || eq < sp)) line[eq] = ' ';
      auto w = splitWords(line);
      if (w.empty()) continue;
      std::string key = lower(w[0]);
      if (key == "host") {
        active = matchList(std::vector<std::string>(w.begin() + 1, w.end()), host);
      } else if (key == "match") {
        active = match(w);
      } else if (!active) {
        continue;
      } else if (key == "include") {
        for (size_t i = 1; i < w.size(); i++) {
          std::string pat = ExpandHome(w[i], home);
          if (!PathOf(pat).is_absolute()) pat = TextOf(PathOf(relBase) / PathOf(pat));
          for (const auto& p : expandGlob(pat)) {
            if (auto st = file(p, relBase); !st) return st;
          }
        }
      } else if (key == "identityagent" && w.size() >= 2) {
        found = w[1];
        done = true;
      }
    }
    depth--;
    return {};
  }

  // Include takes wildcards in the last path element only, which is all configurations use.
  static std::vector<std::string> expandGlob(const std::string& pat) {
    fs::path p = PathOf(pat);
    std::string leaf = TextOf(p.filename());
    if (leaf.find_first_of("*?") == std::string::npos) return {pat};
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(p.parent_path(), ec)) {
      if (glob(leaf, TextOf(e.path().filename()))) out.push_back(TextOf(e.path()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// expandValue resolves the tokens and variables IdentityAgent may hold.
std::string expandValue(const std::string& v, const reader& r) {
  if (v == "SSH_AUTH_SOCK") {
    const char* e = std::getenv("SSH_AUTH_SOCK");
    return e ? e : "";
  }
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] == '%' && i + 1 < v.size()) {
      char t = v[++i];
      if (t == '%') out += '%';
      else if (t == 'd') out += r.home;
      else if (t == 'h' || t == 'n') out += r.host;
      else if (t == 'u' || t == 'r') out += r.user;
      else out += std::string("%") + t;
    } else if (v[i] == '$' && i + 1 < v.size() && v[i + 1] == '{') {
      size_t end = v.find('}', i);
      if (end == std::string::npos) {
        out += v.substr(i);
        break;
      }
      const char* e = std::getenv(v.substr(i + 2, end - i - 2).c_str());
      out += e ? e : "";
      i = end;
    } else {
      out += v[i];
    }
  }
  return out;
}

}  // namespace

Result<std::string> IdentityAgent(const std::string& host, const std::string& user, const std::string& home,
                                  const std::vector<std::string>& files) {
  reader r{host, user, home, "", false, 0};
  for (const auto& f : files) {
    std::string base = TextOf(PathOf(f).parent_path());
    if (auto st = r.file(f, base); !st) return Fail(st.error());
    if (r.done) break;
  }
  if (!r.done) return std::string();
  return expandValue(r.found, r);
}

}  // namespace zarn::cli::remote
