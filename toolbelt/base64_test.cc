/*
 * Checks that every length from 0 to 69 bytes survives a round trip, and that FromBase64 takes
 * padded and unpadded text. It also checks that FromBase64 refuses impossible lengths, extra
 * padding, spaces and digits outside the + and / alphabet.
 */
#include "toolbelt/base64.h"

#include <gtest/gtest.h>

namespace toolbelt {
namespace {

TEST(Base64Test, RoundTripsEveryLength) {
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    EXPECT_EQ(FromBase64(ToBase64(bytes)), bytes) << n;
    // n * 37 wraps past the char range, so bytes above 127 are covered too.
    bytes.push_back(static_cast<char>(n * 37));
  }
  EXPECT_EQ(ToBase64(std::string("\0\x01", 2)), "AAE=");
}

TEST(Base64Test, ReadsOnlyBase64) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"AAE=", std::string("\0\x01", 2)},
      {"AAE", std::string("\0\x01", 2)},
      {"aGk=", "hi"},
      {"", ""},
      {"A", std::nullopt},
      {"AA=", std::nullopt},
      {"AAE==", std::nullopt},
      {"AA E=", std::nullopt},
      {"AA-_", std::nullopt},
      {"=", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(FromBase64(text), want) << text;
}

}  // namespace
}  // namespace toolbelt
