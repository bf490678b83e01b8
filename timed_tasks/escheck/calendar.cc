/*
 * Converts between YYYY-MM-DD text, local calendar dates and Unix seconds, using std::chrono
 * civil-date arithmetic for validity checks and day steps, and localtime_r for the process's time
 * zone.
 */
#include "timed_tasks/escheck/calendar.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace escheck {
namespace {

namespace chr = std::chrono;

// digits reads a field of exactly its width in decimal digits.
std::optional<int> digits(std::string_view s) {
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts a leading minus sign, so it is refused here; a partial parse such as "1a"
  // fails the end check instead.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || s.front() == '-') {
    return std::nullopt;
  }
  return v;
}

chr::year_month_day civil(const LocalDate& d) {
  return chr::year_month_day{chr::year{d.Year}, chr::month{static_cast<unsigned>(d.Month)},
                             chr::day{static_cast<unsigned>(d.Day)}};
}

}  // namespace

std::optional<LocalDate> ParseDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto y = digits(text.substr(0, 4)), m = digits(text.substr(5, 2)), d = digits(text.substr(8, 2));
  if (!y || !m || !d || *y < 1970) return std::nullopt;
  LocalDate date{*y, *m, *d};
  // ok() refuses dates that do not exist, such as 2025-02-30 or month 13.
  if (!civil(date).ok()) return std::nullopt;
  return date;
}

LocalDate AddDays(const LocalDate& d, int n) {
  // Going through sys_days carries across month and year ends: 2025-02-28 plus 1 gives 2025-03-01.
  const chr::year_month_day t{chr::sys_days{civil(d)} + chr::days{n}};
  return LocalDate{static_cast<int>(t.year()), static_cast<int>(static_cast<unsigned>(t.month())),
                   static_cast<int>(static_cast<unsigned>(t.day()))};
}

std::string DateText(const LocalDate& d) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d", d.Year, d.Month, d.Day);
  return buf;
}

LocalDate DateOf(std::int64_t unixSecond) {
  const auto t = static_cast<std::time_t>(unixSecond);
  std::tm tm{};
  localtime_r(&t, &tm);
  return LocalDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

}  // namespace escheck
