// Object ids and day boundaries made to order, for tests and test tools.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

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
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", zone, 1);
  tzset();
  std::int64_t st = toolbelt::GetDayStartSecond(-1);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  return st;
}

}  // namespace escheck::testing
