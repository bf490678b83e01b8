#include "timed_tasks/escheck/calendar.h"

#include <cstdio>
#include <ctime>
#include <string_view>

namespace escheck {
namespace {

bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

}  // namespace

std::optional<LocalDate> ParseDate(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  std::string_view t = text;
  if (!digits(t.substr(0, 4)) || !digits(t.substr(5, 2)) || !digits(t.substr(8, 2)))
    return std::nullopt;
  LocalDate d{std::stoi(text.substr(0, 4)), std::stoi(text.substr(5, 2)),
              std::stoi(text.substr(8, 2))};
  if (d.Month < 1 || d.Month > 12 || d.Day < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (d.Year % 4 == 0 && d.Year % 100 != 0) || d.Year % 400 == 0;
  int max = kDays[d.Month - 1] + (d.Month == 2 && leap ? 1 : 0);
  if (d.Day > max || d.Year < 1970) return std::nullopt;
  return d;
}

LocalDate AddDays(const LocalDate& d, int n) {
  // Through mktime's normalisation; noon keeps clear of daylight-saving edges.
  std::tm tm{};
  tm.tm_year = d.Year - 1900;
  tm.tm_mon = d.Month - 1;
  tm.tm_mday = d.Day + n;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  std::mktime(&tm);
  return LocalDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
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
