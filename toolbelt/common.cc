/*
 * Converts loosely typed Values to integers, floats and text, and finds the Unix second at which a
 * local date begins. Integer text goes through ParseIntText. Float text is checked and stripped of
 * underscores by scanFloat, with underscoresOk judging their placement, before strtod reads it.
 * Dates are normalised arithmetically with daysFromCivil and civilFromDays, handed to mktime, and
 * SnapToDate moves answers that land on the previous date.
 */
#include "toolbelt/common.h"

#include <cmath>
#include <compare>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "toolbelt/overloaded.h"

namespace toolbelt {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::int64_t floatToInt(double f) {
  constexpr double kTwo63 = 9223372036854775808.0;
  // 2^63 is exactly representable, so f >= kTwo63 rejects everything past INT64_MAX while -2^63
  // itself still converts; NaN and the rejected values would be undefined in the cast and give
  // INT64_MIN instead.
  if (std::isnan(f) || f >= kTwo63 || f < -kTwo63) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(f);
}

// Underscores may only stand between digits, or between a base prefix and a
// digit.
bool underscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  // The sign is stripped first so that "-0x_1p4" still sees its prefix; saw starting at '^'
  // rejects a leading underscore such as "_1".
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = true;
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (isDigit(c) || (hex && isHexDigit(c))) {
      saw = '0';
      continue;
    }
    // An underscore is accepted only right after a digit or the prefix: "1__000" fails at the
    // second one, and "1_.5" fails at the point that follows it.
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Checks the finite-number grammar and writes the text without underscores
// into out (size at least s.size() + 1). Returns false when malformed.
bool scanFloat(std::string_view s, char* out) {
  size_t i = 0;
  size_t o = 0;
  bool underscores = false;
  // out never grows longer than s, since underscores are dropped and every other byte is copied at
  // most once; hence the s.size() + 1 requirement.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) out[o++] = s[i++];
  bool hex = false;
  if (i + 1 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    out[o++] = '0';
    out[o++] = 'x';
    i += 2;
  }
  bool sawDigits = false;
  bool sawDot = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      // A second point ends the mantissa, and the leftover text then fails the whole-input check,
      // so "1.2.3" is malformed.
      if (sawDot) break;
      sawDot = true;
      out[o++] = c;
      continue;
    }
    if (isDigit(c) || (hex && isHexDigit(c))) {
      sawDigits = true;
      out[o++] = c;
      continue;
    }
    break;
  }
  if (!sawDigits) return false;
  char expChar = hex ? 'p' : 'e';
  // In hex mode an 'e' was already taken as a digit, so only p can start the exponent; decimal
  // text takes e.
  if (i < s.size() && lower(s[i]) == expChar) {
    out[o++] = s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) out[o++] = s[i++];
    bool expDigits = false;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      expDigits = true;
      out[o++] = s[i];
    }
    if (!expDigits) return false;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its binary exponent
  }
  if (i != s.size()) return false;
  // Placement is checked on the original text s, and only when an underscore was dropped.
  if (underscores && !underscoresOk(s)) return false;
  out[o] = '\0';
  return true;
}

// A calendar date, compared year first.
struct CivilDate {
  int Year = 0;
  int Month = 0;
  int Day = 0;
  auto operator<=>(const CivilDate&) const = default;
};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12, any
// day), and back; H. Hinnant's civil-date algorithms.
std::int64_t daysFromCivil(std::int64_t y, int m, std::int64_t d) {
  // Moving the year start to March puts February's leap day last. For 1970-01-01: y=1969, era=4,
  // yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{static_cast<int>(yoe + era * 400 + (m <= 2)), m, d};
}

// normaliseDate rolls an out-of-range month or day into the neighbouring
// months and years, as mktime does.
CivilDate normaliseDate(int year, int month, int day) {
  // For month 0, (0-1)/12 is 0 and (0-1)%12 is -1 under C++ truncation, so m becomes 11 with y one
  // less: December of the year before.
  std::int64_t y = year + (month - 1) / 12;
  int m = (month - 1) % 12;
  if (m < 0) {
    m += 12;
    --y;
  }
  // The day is added as an offset from the 1st, so day 0 of March 2026 becomes 2026-02-28 and day
  // 32 of January becomes 1 February.
  return civilFromDays(daysFromCivil(y, m + 1, 1) + day - 1);
}

}  // namespace

std::int64_t ParseIntText(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  // Accumulate as a negative number so that INT64_MIN fits.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t acc = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    // Non-digits are checked even after an overflow, so twenty nines followed by "x" still give 0
    // rather than a clamped value.
    if (!isDigit(s[i])) return 0;
    int d = s[i] - '0';
    if (overflow) continue;
    // acc*10 - d stays at or above INT64_MIN exactly when acc >= (kMin + d) / 10, the division
    // truncating toward zero. For example, acc = -922337203685477580 with d = 8 reaches kMin
    // itself, while d = 9 overflows.
    if (acc < (kMin + d) / 10) {
      overflow = true;
      continue;
    }
    acc = acc * 10 - d;
  }
  if (overflow) return neg ? kMin : kMax;
  if (neg) return acc;
  // Positive text whose magnitude is exactly 2^63 accumulates to kMin and is clamped to kMax.
  return acc == kMin ? kMax : -acc;
}

double ParseFloatText(std::string_view s) {
  if (s.empty()) return 0;
  // inf, infinity (optionally signed) and nan (unsigned), in any case.
  {
    std::string_view body = s;
    double sign = 1;
    if (body[0] == '+' || body[0] == '-') {
      sign = body[0] == '-' ? -1 : 1;
      body.remove_prefix(1);
    }
    if (equalFold(body, "inf") || equalFold(body, "infinity")) {
      return sign * std::numeric_limits<double>::infinity();
    }
    // nan is compared against s, not body, so a signed "+nan" or "-nan" falls through to scanFloat
    // and gives 0.
    if (equalFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  }
  char small[64];
  std::string large;
  char* buf = small;
  // scanFloat writes at most s.size() + 1 bytes, so texts of 64 bytes or more use the heap buffer.
  if (s.size() + 1 > sizeof(small)) {
    large.resize(s.size() + 1);
    buf = large.data();
  }
  if (!scanFloat(s, buf)) return 0;
  // strtod in the C locale rounds correctly and gives +-HUGE_VAL (infinity)
  // beyond the range; the grammar was checked above, so all of buf is read.
  return std::strtod(buf, nullptr);
}

std::int64_t IntAllDef(const Value& num, std::int64_t defaultNum) {
  return std::visit(Overloaded{
                        [&](std::int64_t v) -> std::int64_t { return v; },
                        [&](std::int32_t v) -> std::int64_t { return v; },
                        [&](std::int16_t v) -> std::int64_t { return v; },
                        [&](std::int8_t v) -> std::int64_t { return v; },
                        [&](double v) -> std::int64_t { return floatToInt(v); },
                        [&](float v) -> std::int64_t { return floatToInt(v); },
                        [&](const std::string& v) -> std::int64_t { return ParseIntText(v); },
                        [&](const auto&) -> std::int64_t { return defaultNum; },
                    },
                    num.Get());
}

std::int64_t IntAll(const Value& num) { return IntAllDef(num, 0); }

double Float64All(const Value& num) {
  return std::visit(
      [](const auto& v) -> double {
        using T = std::remove_cvref_t<decltype(v)>;
        // bool is arithmetic in C++, so it is excluded before the numeric branch and gives 0.
        if constexpr (std::is_same_v<T, bool>) {
          return 0;
        } else if constexpr (std::is_arithmetic_v<T>) {
          return static_cast<double>(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return ParseFloatText(v);
        } else {
          return 0;
        }
      },
      num.Get());
}

std::string_view ObjToStringView(const Value& old) {
  const auto* s = old.As<std::string>();
  return s ? std::string_view(*s) : std::string_view();
}

std::string ObjToString(const Value& old) { return std::string(ObjToStringView(old)); }

std::int64_t DayStartSecondOf(int year, int month, int day) {
  // The date asked for, normalised on its own (day 0 is the last day of the
  // month before, and so on), to compare with where mktime lands.
  const CivilDate want = normaliseDate(year, month, day);
  std::tm tm{};
  tm.tm_year = want.Year - 1900;
  tm.tm_mon = want.Month - 1;
  tm.tm_mday = want.Day;
  tm.tm_isdst = -1;
  return SnapToDate(std::mktime(&tm), want.Year, want.Month, want.Day);
}

std::int64_t SnapToDate(std::int64_t t, int year, int month, int day) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm got{};
  localtime_r(&tt, &got);
  const CivilDate gotDate{got.tm_year + 1900, got.tm_mon + 1, got.tm_mday};
  // Only a result on an earlier date is moved, and it is advanced by the wall-clock seconds left
  // in that day. For example, 23:00:00 on 2018-11-03 gets 86400 - 82800 = 3600 added.
  if (gotDate < CivilDate{year, month, day}) {
    t += 86400 - (got.tm_hour * 3600 + got.tm_min * 60 + got.tm_sec);
  }
  return t;
}

std::string LocalTimeText(std::int64_t t, const char* format) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  // The declaration has the format attribute, so callers' formats are checked.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::size_t n = std::strftime(buf, sizeof(buf), format, &tm);
#pragma GCC diagnostic pop
  // strftime returns 0 when the text does not fit in buf, so such a result is empty.
  return std::string(buf, n);
}

std::int64_t GetDayStartSecondAt(int n, std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  // Adding n to tm_mday may leave the month's range; DayStartSecondOf normalises it, so n = -1 on
  // the 1st gives the last day of the month before.
  return DayStartSecondOf(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday + n);
}

std::int64_t GetDayStartSecond(int n) { return GetDayStartSecondAt(n, std::time(nullptr)); }

std::string Rfc3339Text(std::int64_t t) {
  std::string s = LocalTimeText(t, "%Y-%m-%dT%H:%M:%S%z");
  if (s.size() >= 5) s.insert(s.size() - 2, 1, ':');  // +0800 -> +08:00
  return s;
}

std::optional<std::int64_t> ParseSecondsText(std::string_view s) {
  auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const auto dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  // At most 9 whole digits keep whole*1000 well inside int64. "2." has an empty fraction and fails
  // the digits check below, and ".5" has an empty whole part.
  if (!digits(whole) || whole.size() > 9 || frac.size() > 3) return std::nullopt;
  if (dot != std::string_view::npos && !digits(frac)) return std::nullopt;
  std::int64_t ms = std::stoll(std::string(whole)) * 1000;
  // The fraction is right-padded to three digits: "0.25" gives "2500", cut to "250", so 250 ms.
  if (!frac.empty()) ms += std::stoll((std::string(frac) + "00").substr(0, 3));
  return ms;
}

}  // namespace toolbelt
