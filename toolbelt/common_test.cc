/*
 * Table-driven tests for the loose Value conversions and for local day boundaries. Each conversion
 * case pairs a Value of one kind with its expected result, covering clamping, NaN, underscores and
 * hex floats. The day-start cases fix "now" through GetDayStartSecondAt and switch the zone per
 * case through DayStartTest, so results do not depend on the machine's clock or zone.
 */
#include "toolbelt/common.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "tests/support/zone.h"

namespace toolbelt {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const double kInf = std::numeric_limits<double>::infinity();

// Default is passed as defaultNum; the cases use 7 so that a fallback can be told apart from a
// converted 0.
struct IntCase {
  const char* Name;
  Value In;
  std::int64_t Default;
  std::int64_t Want;
};

TEST(IntAllDefTest, ConvertsEachKind) {
  // The -2^63 case expects kMin as a real conversion, since -2^63 is INT64_MIN itself. Integer
  // text rejects the hex prefix and the underscores that float text accepts.
  const IntCase cases[] = {
      {"int32 -1", std::int32_t{-1}, 7, -1},
      {"int8 sign-extended", std::int8_t{-128}, 7, -128},
      {"int16", std::int16_t{-300}, 7, -300},
      {"int64 max", kMax, 7, kMax},
      {"double -1.7 truncates", -1.7, 7, -1},
      {"double 1.9 truncates", 1.9, 7, 1},
      {"float -1.5", -1.5f, 7, -1},
      {"double NaN", std::nan(""), 7, kMin},
      {"double 2^63 out of range", 9223372036854775808.0, 7, kMin},
      {"double -2^63 in range", -9223372036854775808.0, 7, kMin},
      {"double +inf", kInf, 7, kMin},
      {"double 1e300", 1e300, 7, kMin},
      {"text -1", "-1", 7, -1},
      {"text +42", "+42", 7, 42},
      {"text 1.0 is 0", "1.0", 7, 0},
      {"text with leading space", " 5", 7, 0},
      {"text empty", "", 7, 0},
      {"text sign only", "-", 7, 0},
      {"text hex", "0x10", 7, 0},
      {"text underscore", "1_000", 7, 0},
      {"text overflow", "99999999999999999999", 7, kMax},
      {"text underflow", "-99999999999999999999", 7, kMin},
      {"text int64 min", "-9223372036854775808", 7, kMin},
      {"text int64 max", "9223372036854775807", 7, kMax},
      {"no value", Value(), 7, 7},
      {"bool true", true, 7, 7},
      {"uint8", std::uint8_t{3}, 7, 7},
      {"uint64", std::uint64_t{3}, 7, 7},
      {"object id", ObjectId{}, 7, 7},
      {"document", Document{{"a", std::int32_t{1}}}, 7, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IntAllDef(c.In, c.Default), c.Want) << c.Name;
  }
}

TEST(IntAllDefTest, IntAllDefaultsToZero) {
  EXPECT_EQ(IntAll(Value()), 0);
  // A bool is not an integer kind, so it falls back to the default, here 0.
  EXPECT_EQ(IntAll(true), 0);
  EXPECT_EQ(IntAll(std::int32_t{-1}), -1);
}

struct FloatCase {
  const char* Name;
  Value In;
  double Want;
};

TEST(Float64AllTest, ConvertsEachKind) {
  // uint64 max has no exact double and rounds to 2^64. "1e1_0" shows an underscore allowed in the
  // exponent, and "0x_1p4" one right after the prefix.
  const FloatCase cases[] = {
      {"double", 2.5, 2.5},
      {"float widened", 0.1f, static_cast<double>(0.1f)},
      {"int32", std::int32_t{3}, 3.0},
      {"int8", std::int8_t{-3}, -3.0},
      {"uint16", std::uint16_t{3}, 3.0},
      {"uint64 above int64", std::uint64_t{18446744073709551615ull}, 18446744073709551616.0},
      {"text 3", "3", 3.0},
      {"text 3.0e0", "3.0e0", 3.0},
      {"text abc", "abc", 0},
      {"text leading space", " 3", 0},
      {"text trailing space", "3 ", 0},
      {"text 1_000", "1_000", 1000.0},
      {"text 1__000", "1__000", 0},
      {"text _1", "_1", 0},
      {"text 1_", "1_", 0},
      {"text 1_.5", "1_.5", 0},
      {"text exponent underscore", "1e1_0", 1e10},
      {"text 0x10 needs exponent", "0x10", 0},
      {"text 0x1p4", "0x1p4", 16.0},
      {"text 0X1.8P+1", "0X1.8P+1", 3.0},
      {"text 0x_1p4", "0x_1p4", 16.0},
      {"text -0x1p-1", "-0x1p-1", -0.5},
      {"text .5", ".5", 0.5},
      {"text 5.", "5.", 5.0},
      {"text dot", ".", 0},
      {"text 1e", "1e", 0},
      {"text 1e+", "1e+", 0},
      {"text sign only", "+", 0},
      {"text two points", "1.2.3", 0},
      {"text inf", "inf", kInf},
      {"text -Infinity", "-Infinity", -kInf},
      {"text +INF", "+INF", kInf},
      {"text infx", "infx", 0},
      {"text 1e400 overflows", "1e400", kInf},
      {"text -1e400 overflows", "-1e400", -kInf},
      {"text empty", "", 0},
      {"no value", Value(), 0},
      {"bool", true, 0},
      {"object id", ObjectId{}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Float64All(c.In), c.Want) << c.Name;
  }
}

TEST(Float64AllTest, NanText) {
  EXPECT_TRUE(std::isnan(Float64All("nan")));
  EXPECT_TRUE(std::isnan(Float64All("NaN")));
  // nan is accepted only unsigned; a signed nan is malformed text and gives 0.
  EXPECT_EQ(Float64All("+nan"), 0);
  EXPECT_EQ(Float64All("-nan"), 0);
}

TEST(Float64AllTest, LongTextIsParsedWhole) {
  // 200 bytes exceed ParseFloatText's 64-byte stack buffer, so this covers the heap path; the same
  // text with a trailing x must still fail.
  std::string digits(200, '1');
  EXPECT_DOUBLE_EQ(Float64All(digits), std::strtod(digits.c_str(), nullptr));
  EXPECT_EQ(Float64All(digits + "x"), 0);
}

TEST(ObjToStringTest, OnlyTextIsText) {
  // UTF-8 text comes back byte for byte.
  EXPECT_EQ(ObjToString("测试"), "测试");
  EXPECT_EQ(ObjToString(std::int32_t{5}), "");
  EXPECT_EQ(ObjToString(Value()), "");
  EXPECT_EQ(ObjToString(true), "");
}

// Switches TZ as a case needs it; the zone from before comes back afterwards.
class DayStartTest : public ::testing::Test {
 protected:
  void UseZone(const char* tz) { zone_.Use(tz); }
  // Unix second of the local wall-clock time given.
  static std::int64_t Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return escheck::testing::LocalSecond(y, mo, d, h, mi, s);
  }

 private:
  escheck::testing::ScopedZone zone_{"UTC"};
};

struct DayCase {
  const char* Zone;
  // The test puts now's minute at 30; N is the day offset passed to GetDayStartSecondAt, and the
  // Want fields name the local date whose midnight is expected.
  int NowY, NowMo, NowD, NowH;
  int N;
  int WantY, WantMo, WantD;
};

TEST_F(DayStartTest, BoundariesAcrossCalendarEdges) {
  // Cases cross a month end at midnight itself, leap and non-leap February, and a year end in a
  // zone behind UTC. The last case covers the day after a Berlin clock change, whose midnight
  // still exists.
  const DayCase cases[] = {
      {"UTC", 2026, 12, 16, 3, 0, 2026, 12, 16},
      {"UTC", 2026, 12, 16, 23, -1, 2026, 12, 15},
      {"Asia/Shanghai", 2026, 3, 1, 0, -1, 2026, 2, 28},
      {"Asia/Shanghai", 2024, 3, 1, 12, -1, 2024, 2, 29},  // leap year
      {"Asia/Shanghai", 2024, 2, 29, 12, 1, 2024, 3, 1},
      {"America/New_York", 2027, 1, 1, 0, -1, 2026, 12, 31},  // year end
      {"America/New_York", 2026, 1, 31, 18, 1, 2026, 2, 1},
      {"Europe/Berlin", 2026, 3, 30, 10, -1, 2026, 3, 29},  // DST starts at 02:00
  };
  for (const auto& c : cases) {
    UseZone(c.Zone);
    std::time_t now = Local(c.NowY, c.NowMo, c.NowD, c.NowH, 30);
    EXPECT_EQ(GetDayStartSecondAt(c.N, now), Local(c.WantY, c.WantMo, c.WantD))
        << c.Zone << " " << c.NowY << "-" << c.NowMo << "-" << c.NowD << " n=" << c.N;
  }
}

TEST_F(DayStartTest, YesterdayIsOneCalendarDayLong) {
  UseZone("Asia/Shanghai");
  std::time_t now = Local(2026, 12, 16, 1, 5);
  // Asia/Shanghai has no daylight time, so two successive midnights are exactly 86400 seconds
  // apart.
  EXPECT_EQ(GetDayStartSecondAt(0, now) - GetDayStartSecondAt(-1, now), 86400);
}

// In America/Sao_Paulo, clocks went from 2018-11-04 00:00 straight to 01:00.
// The day must begin at the first instant that exists on that date, never in
// the hour before it on the previous date.
TEST_F(DayStartTest, SkippedMidnightStartsAtTheSkip) {
  UseZone("America/Sao_Paulo");
  std::time_t now = Local(2018, 11, 4, 12);
  // The start for 2018-11-04 goes through mktime and then SnapToDate.
  std::int64_t start = GetDayStartSecondAt(0, now);
  std::time_t t = start;
  std::tm tm{};
  localtime_r(&t, &tm);
  EXPECT_EQ(tm.tm_mday, 4);
  // The start reads 01:00 local on the 4th, the first wall time that exists that day.
  EXPECT_EQ(tm.tm_hour, 1);
  EXPECT_EQ(tm.tm_min, 0);
  t = start - 1;
  localtime_r(&t, &tm);
  EXPECT_EQ(tm.tm_mday, 3);
  // Yesterday still ran a full 24 hours, from its own midnight to the skip.
  EXPECT_EQ(start - GetDayStartSecondAt(-1, now), 86400);

  // A calendar facility that answers with the hour before the skip is put
  // right; one that answers with the skip is left alone.
  EXPECT_EQ(SnapToDate(start - 3600, 2018, 11, 4), start);
  // start - 1 is 23:59:59 on the 3rd, so one second is added, reaching start.
  EXPECT_EQ(SnapToDate(start - 1, 2018, 11, 4), start);
  EXPECT_EQ(SnapToDate(start, 2018, 11, 4), start);
  // Asked for the 3rd, a time already on the 3rd is not before that date and is returned
  // unchanged.
  EXPECT_EQ(SnapToDate(start - 3600, 2018, 11, 3), start - 3600);
}

// Out-of-range days and months roll into the neighbouring ones.
TEST_F(DayStartTest, DatesAreNormalised) {
  UseZone("Asia/Shanghai");
  // Day 0 means the last day of the month before: 28 February in 2026, and 29 February in the leap
  // year 2024.
  EXPECT_EQ(DayStartSecondOf(2026, 3, 0), Local(2026, 2, 28));
  EXPECT_EQ(DayStartSecondOf(2024, 3, 0), Local(2024, 2, 29));
  EXPECT_EQ(DayStartSecondOf(2026, 1, 32), Local(2026, 2, 1));
  // Month 13 rolls into January of the next year.
  EXPECT_EQ(DayStartSecondOf(2026, 13, 1), Local(2027, 1, 1));
  // Day 0 of January crosses back into December of the year before.
  EXPECT_EQ(DayStartSecondOf(2027, 1, 0), Local(2026, 12, 31));
  EXPECT_EQ(DayStartSecondOf(2026, 12, 32), Local(2027, 1, 1));
}

}  // namespace
}  // namespace toolbelt
