// Local calendar dates: the days a run checks, the catch-up state's days and
// the windows are all named by them.
//
// Thread contract: none; plain values. DateOf reads the process's local
// time zone, like the rest of the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace escheck {

// A local calendar date.
struct LocalDate {
  int Year = 0;
  int Month = 0;
  int Day = 0;
  auto operator<=>(const LocalDate&) const = default;
};

// ParseDate reads YYYY-MM-DD (a real calendar date, 1970 or later).
std::optional<LocalDate> ParseDate(std::string_view text);

// AddDays is the local calendar date n days after d (n may be negative).
LocalDate AddDays(const LocalDate& d, int n);

// DateText writes d as YYYY-MM-DD.
std::string DateText(const LocalDate& d);

// DateOf is the local date of a Unix second.
LocalDate DateOf(std::int64_t unixSecond);

}  // namespace escheck
