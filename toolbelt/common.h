// Loose conversions of document field values, and local day boundaries.
//
// A stored field may hold a value of any kind; the job never asks for a type.
// These helpers turn whatever a field holds into an integer, a float or a text
// by fixed rules, and never report a failure: each always yields a value.
//
// Thread contract: all functions are safe to call from any thread.
// GetDayStartSecond reads the process's local time zone (TZ), which callers
// must not change while another thread calls it.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "toolbelt/value.h"

namespace toolbelt {

// IntAllDef converts num to a 64-bit signed integer:
//   signed integers: the value; floats: truncated toward zero, with NaN and
//   values outside the 64-bit range giving INT64_MIN; text: a base-10 integer
//   ("+" or "-", then digits only), clamped to the 64-bit range, any other text
//   giving 0; everything else (no value, booleans, unsigned integers, ...):
//   defaultNum.
std::int64_t IntAllDef(const Value& num, std::int64_t defaultNum);

// IntAll is IntAllDef(num, 0).
std::int64_t IntAll(const Value& num);

// Float64All converts num to a double: floats and integers of every width,
// signed or unsigned, converted; text parsed by ParseFloatText; everything
// else 0.
double Float64All(const Value& num);

// ObjToString returns a text value as it is and the empty text otherwise.
std::string ObjToString(const Value& old);

// ObjToStringView is ObjToString without the copy; the view lives as long as
// old does.
std::string_view ObjToStringView(const Value& old);

// ParseIntText parses the base-10 integer grammar of IntAllDef's text rule.
std::int64_t ParseIntText(std::string_view s);

// ParseFloatText parses s whole as a 64-bit float: an optional sign, then
// decimal digits with an optional point and exponent, or 0x/0X hex digits with
// an optional point and a required p exponent, or inf/infinity (optional sign)
// or nan (no sign), letters in any case; single underscores may stand between
// digits. Malformed text gives 0; a magnitude beyond the range gives +-inf.
double ParseFloatText(std::string_view s);

// GetDayStartSecond returns the Unix second of local midnight that began the
// day n days from today (0: today, -1: yesterday).
std::int64_t GetDayStartSecond(int n);

// DayStartSecondOf returns the Unix second of local midnight that began the
// given local date (month 1 to 12); days out of range roll into the
// neighbouring months.
std::int64_t DayStartSecondOf(int year, int month, int day);

// SnapToDate: t is the calendar facility's answer for local midnight of the
// (normalised) date given. Where the zone skips that midnight, the facility
// may answer with an instant in the hour before the skip, on the previous
// date; the day then begins at the skip itself, which SnapToDate returns.
// Any other t is returned as it is.
std::int64_t SnapToDate(std::int64_t t, int year, int month, int day);

// LocalTimeText writes Unix second t in local time with a strftime format
// (for example "%Y-%m-%d"); the result must fit in 63 characters.
std::string LocalTimeText(std::int64_t t, const char* format)
    __attribute__((format(strftime, 2, 0)));

// Rfc3339Text writes Unix second t in local time as RFC 3339, with a colon
// in the offset: "2026-12-16T21:05:00+08:00".
std::string Rfc3339Text(std::int64_t t);

// GetDayStartSecondAt is GetDayStartSecond with "now" given.
std::int64_t GetDayStartSecondAt(int n, std::time_t now);

// ParseSecondsText reads a number of seconds with at most three decimals
// ("2", "0.25", at most 9 whole digits) as milliseconds; nullopt otherwise.
std::optional<std::int64_t> ParseSecondsText(std::string_view s);

}  // namespace toolbelt
