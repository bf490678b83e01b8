// Object ids and day boundaries made to order, for tests and test tools.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/zone.h"
#include "toolbelt/common.h"
#include "toolbelt/value.h"

namespace escheck::testing {

// An object id created at Unix second t, with a distinguishing counter.
inline toolbelt::ObjectId IdAt(std::int64_t t, std::uint32_t counter = 0) {
  toolbelt::ObjectId id;
  auto u = static_cast<std::uint32_t>(t);
  id.Bytes = {static_cast<std::uint8_t>(u >> 24),
              static_cast<std::uint8_t>(u >> 16),
              static_cast<std::uint8_t>(u >> 8),
              static_cast<std::uint8_t>(u),
              0xe5,
              0xc0,
              0x01,
              0x00,
              static_cast<std::uint8_t>(counter >> 24),
              static_cast<std::uint8_t>(counter >> 16),
              static_cast<std::uint8_t>(counter >> 8),
              static_cast<std::uint8_t>(counter)};
  return id;
}

// Yesterday's local midnight in zone, leaving the process's TZ as it was.
inline std::int64_t YesterdayStartIn(const char* zone) {
  ScopedZone z(zone);
  return toolbelt::GetDayStartSecond(-1);
}

// The local date (YYYY-MM-DD) of Unix second t in zone, as the job names
// days in its state file and lines.
inline std::string DateIn(const char* zone, std::int64_t t) {
  ScopedZone z(zone);
  return toolbelt::LocalTimeText(t, "%Y-%m-%d");
}

// Local midnight that began the date in zone.
inline std::int64_t DayStartIn(const char* zone, int year, int month, int day) {
  ScopedZone z(zone);
  return toolbelt::DayStartSecondOf(year, month, day);
}

}  // namespace escheck::testing
