/*
 * Turns RFC 3339 text into a Timestamp and back into text, a date or an instant. Parse checks the
 * shape first, then the ranges, and only then builds one normalised string, which is all the state
 * a Timestamp holds. String, Date and Time work from that string at fixed positions without
 * checking it again, so they depend on the layout Parse produces. JSON strings go through Parse as
 * well.
 */
#include "zarn-vendry-api/records.h"

#include "platform/errors/text.h"

namespace zarn::vendry_api {

namespace {

bool digitsAt(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Does no checking: the range must already be known to hold digits, through digitsAt or because
// Parse built the text.
int num(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// The month indexes the table, so it must be 1 to 12 before the call. February has 28 days in 1900
// and 29 in 2000.
int daysIn(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

// 2006-01-02T15:04:05.999999999Z07:00
Result<Timestamp> Timestamp::Parse(std::string_view s) {
  auto bad = [&] { return Failf("parsing time {} as RFC 3339", platform::errors::Quote(s)); };
  // The length test must precede the indexing: 19 characters of date and time plus at least one of
  // zone make 20.
  if (!digitsAt(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digitsAt(s, 5, 2) || s[7] != '-' ||
      !digitsAt(s, 8, 2) || (s[10] != 'T' && s[10] != 't') || !digitsAt(s, 11, 2) || s[13] != ':' ||
      !digitsAt(s, 14, 2) || s[16] != ':' || !digitsAt(s, 17, 2)) {
    return bad();
  }
  int month = num(s, 5, 2), day = num(s, 8, 2);
  if (month < 1 || month > 12 || day < 1 || day > daysIn(num(s, 0, 4), month) || num(s, 11, 2) > 23 ||
      num(s, 14, 2) > 59 || num(s, 17, 2) > 59) {
    return bad();
  }
  size_t i = 19;
  std::string frac;
  if (i < s.size() && s[i] == '.') {
    size_t b = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == b) return bad();
    // Digits past the ninth are cut, not rounded, and trailing zeros then go: .120 becomes .12,
    // and .000 leaves no fraction.
    frac = std::string(s.substr(b, std::min<size_t>(i - b, 9)));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
  }
  std::string zone;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    zone = "Z";
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && digitsAt(s, i + 1, 2) && s[i + 3] == ':' &&
             digitsAt(s, i + 4, 2) && num(s, i + 1, 2) < 24 && num(s, i + 4, 2) < 60) {
    zone = std::string(s.substr(i));
    if (zone == "+00:00" || zone == "-00:00") zone = "Z";
  } else {
    return bad();
  }
  Timestamp t;
  t.text_ = std::string(s.substr(0, 10)) + "T" + std::string(s.substr(11, 8)) + (frac.empty() ? "" : "." + frac) + zone;
  // Storing the zero time as empty text makes a parsed one equal to a default-constructed one, and
  // lets IsZero recognise both.
  if (t.text_ == "0001-01-01T00:00:00Z") t.text_.clear();
  return t;
}

std::string Timestamp::String() const { return text_.empty() ? "0001-01-01T00:00:00Z" : text_; }

std::string Timestamp::Date() const { return String().substr(0, 10); }

std::chrono::system_clock::time_point Timestamp::Time() const {
  using namespace std::chrono;
  if (text_.empty()) return {};
  const std::string& s = text_;
  sys_days day = year_month_day{year{num(s, 0, 4)}, month{static_cast<unsigned>(num(s, 5, 2))},
                                std::chrono::day{static_cast<unsigned>(num(s, 8, 2))}};
  // Any fraction in the text is passed over here, which keeps the result to whole seconds.
  seconds at = day.time_since_epoch() + hours{num(s, 11, 2)} + minutes{num(s, 14, 2)} + seconds{num(s, 17, 2)};
  // The zone is the offset from UTC: 10:00+02:00 is 08:00 UTC.
  char sign = s[s.size() - 6];
  if (s.back() != 'Z' && (sign == '+' || sign == '-')) {
    seconds off = hours{num(s, s.size() - 5, 2)} + minutes{num(s, s.size() - 2, 2)};
    at += sign == '+' ? -off : off;
  }
  return system_clock::time_point{duration_cast<system_clock::duration>(at)};
}

Result<Timestamp> Timestamp::fromJSON(const Value& v, Mode) {
  if (!v.is_string()) return Failf("cannot read a {} as a time", platform::json::detail::kindOf(v));
  return Parse(v.get<std::string>());
}

}  // namespace zarn::vendry_api
