/*
 * Measures and cuts text in terminal cells. UTF-8 is decoded to code points, these are grouped
 * into grapheme clusters with utf8proc, and each cluster is given a width; string functions step
 * over ANSI escape sequences, which take no cells. Cursor movement and cutting must work on whole
 * clusters, because a letter with its accent or a flag made of two code points is one character on
 * screen.
 */
#include "platform/tui/width.h"

#include <utf8proc.h>

#include "platform/errors/text.h"

namespace zarn::platform::tui {

namespace {

bool isRegionalIndicator(char32_t r) { return r >= 0x1F1E6 && r <= 0x1F1FF; }

// Marks that attach to the character before them.
bool isExtender(char32_t r) {
  // The zero-width joiner and the two variation selectors.
  if (r == 0x200D || r == 0xFE0F || r == 0xFE0E) return true;
  if (r >= 0x1F3FB && r <= 0x1F3FF) return true;  // skin tones
  // Combining marks start at U+0300, so common text skips the table lookup.
  if (r < 0x300) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_MC:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::u32string ToRunes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      out.push_back(c);
      s.remove_prefix(1);
      continue;
    }
    auto d = errors::DecodeRune(s);
    out.push_back(d.rune);
    // Advances at least one byte, so the loop ends even if the decoder reports a width of 0.
    s.remove_prefix(d.width == 0 ? 1 : d.width);
  }
  return out;
}

std::string FromRunes(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) errors::AppendRune(out, r);
  return out;
}

int RuneWidth(char32_t r) {
  // ASCII control characters and DEL take no cells.
  if (r < 0x80) return (r >= 0x20 && r < 0x7F) ? 1 : 0;
  if (r > 0x10FFFF) return 1;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
  return w < 0 ? 0 : w;
}

int GraphemeWidth(std::u32string_view cluster) {
  if (cluster.empty()) return 0;
  char32_t base = cluster[0];
  // A flag is a pair of these and fills two cells together.
  if (isRegionalIndicator(base)) return 2;
  int w = RuneWidth(base);
  // When the first rune has no width, the widest of the others decides.
  if (w == 0) {
    for (char32_t r : cluster.substr(1)) w = std::max(w, RuneWidth(r));
    return w;
  }
  if (w == 1) {
    for (char32_t r : cluster.substr(1)) {
      // U+FE0F asks for the emoji form of the character before it, which widens a one-cell base to
      // two.
      if (r == 0xFE0F) return 2;
    }
  }
  return w;
}

size_t NextGrapheme(std::u32string_view runes, size_t pos) {
  size_t n = runes.size();
  if (pos >= n) return n;
  size_t i = pos + 1;
  // Two ASCII neighbours need no lookup, except that "\r\n" is one cluster. The next rune has to
  // be checked too, since an accent may follow a plain letter.
  if (runes[pos] < 0x80 && (i == n || runes[i] < 0x80) && runes[pos] != '\r') return i;
  // The state carries what came earlier in the cluster, such as the first half of a flag, so pos
  // must be the start of a cluster.
  utf8proc_int32_t state = 0;
  while (i < n && !utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(runes[i - 1]),
                                                    static_cast<utf8proc_int32_t>(runes[i]), &state)) {
    i++;
  }
  return i;
}

size_t PrevGrapheme(std::u32string_view runes, size_t pos) {
  if (pos == 0) return 0;
  if (pos > runes.size()) pos = runes.size();
  // Walk back to a rune that certainly starts a cluster, then segment forward.
  size_t start = pos - 1;
  // Flags pair up from the start of their run, so the whole run is walked back. With four
  // indicators and pos 4, start becomes 0, the forward pass finds clusters at 0 and 2, and the
  // result is 2.
  while (start > 0) {
    char32_t r = runes[start];
    char32_t prev = runes[start - 1];
    if (isExtender(r) || prev == 0x200D || isRegionalIndicator(r) || (r == '\n' && prev == '\r')) {
      start--;
      continue;
    }
    break;
  }
  size_t last = start;
  for (size_t i = start; i < pos;) {
    last = i;
    i = NextGrapheme(runes, i);
  }
  return last;
}

int RunesWidth(std::u32string_view runes) {
  int w = 0;
  for (size_t i = 0; i < runes.size();) {
    size_t j = NextGrapheme(runes, i);
    // Widths are added per cluster, not per rune, so a two-rune flag counts 2 once.
    w += GraphemeWidth(runes.substr(i, j - i));
    i = j;
  }
  return w;
}

// Returns the byte length of the escape sequence at the start of s, or 0 if there is none. An
// unfinished sequence takes the rest of the string.
size_t AnsiLength(std::string_view s) {
  if (s.empty() || s[0] != '\x1b') return 0;
  if (s.size() < 2) return 1;
  if (s[1] == '[') {
    for (size_t i = 2; i < s.size(); i++) {
      auto c = static_cast<unsigned char>(s[i]);
      // A control sequence ends at its first byte from 0x40 to 0x7E: "\x1b[38;5;240m" ends at the
      // "m" and is 11 bytes long.
      if (c >= 0x40 && c <= 0x7E) return i + 1;
    }
    return s.size();
  }
  // These sequences end with a bell or with ESC and a backslash.
  if (s[1] == ']') {
    for (size_t i = 2; i < s.size(); i++) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return s.size();
  }
  return 2;
}

std::string StripAnsi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\x1b', i);
    if (j == std::string_view::npos) j = s.size();
    out.append(s.substr(i, j - i));
    // The length is at least 1 at an escape character, so the loop always moves on.
    if (j < s.size()) j += AnsiLength(s.substr(j));
    i = j;
  }
  return out;
}

// Gives the width of the widest line, not the sum of all lines.
int StringWidth(std::string_view s) {
  int widest = 0;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // For printable ASCII, bytes equal cells. An escape character fails this test, so styled lines
    // take the slower path.
    bool plainAscii = true;
    for (char c : line) {
      auto u = static_cast<unsigned char>(c);
      if (u >= 0x80 || u < 0x20 || u == 0x7F) {
        plainAscii = false;
        break;
      }
    }
    int w = plainAscii ? static_cast<int>(line.size())
                       : RunesWidth(ToRunes(line.find('\x1b') == std::string_view::npos ? std::string(line)
                                                                                         : StripAnsi(line)));
    widest = std::max(widest, w);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return widest;
}

std::string Truncate(std::string_view s, int width) {
  std::string out;
  out.reserve(s.size());
  int used = 0;
  // Once a cluster does not fit, no later text is added, but escape sequences are still copied, so
  // a closing reset survives the cut. Cutting two wide characters to 3 cells keeps one, using 2.
  bool cut = false;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b') {
      size_t n = AnsiLength(s.substr(i));
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    size_t j = s.find('\x1b', i);
    if (j == std::string_view::npos) j = s.size();
    if (!cut) {
      std::u32string runes = ToRunes(s.substr(i, j - i));
      for (size_t k = 0; k < runes.size();) {
        size_t e = NextGrapheme(runes, k);
        std::u32string_view cluster(runes.data() + k, e - k);
        int cw = GraphemeWidth(cluster);
        if (used + cw > width) {
          cut = true;
          break;
        }
        used += cw;
        out += FromRunes(cluster);
        k = e;
      }
    }
    i = j;
  }
  return out;
}

}  // namespace zarn::platform::tui
