// Standard base64 (padded), as HTTP's basic credentials and Elasticsearch's
// encoded API keys use it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace escheck::testing {

inline constexpr char BASE64_DIGITS[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline std::string Base64(std::string_view plain) {
  std::string out;
  for (std::size_t i = 0; i < plain.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(plain[i]) << 16;
    if (i + 1 < plain.size()) n |= static_cast<unsigned char>(plain[i + 1]) << 8;
    if (i + 2 < plain.size()) n |= static_cast<unsigned char>(plain[i + 2]);
    out += BASE64_DIGITS[(n >> 18) & 63];
    out += BASE64_DIGITS[(n >> 12) & 63];
    out += i + 1 < plain.size() ? BASE64_DIGITS[(n >> 6) & 63] : '=';
    out += i + 2 < plain.size() ? BASE64_DIGITS[n & 63] : '=';
  }
  return out;
}

// FromBase64 reads text up to its padding or the first byte that is no digit.
inline std::string FromBase64(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    const char* at = c ? std::strchr(BASE64_DIGITS, c) : nullptr;
    if (!at) break;
    bits = (bits << 6) | static_cast<std::uint32_t>(at - BASE64_DIGITS);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xff);
    }
  }
  return out;
}

}  // namespace escheck::testing
