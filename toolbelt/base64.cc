/*
 * Turns bytes into base64 and back. ToBase64 packs each group of up to three bytes into a 24-bit
 * number and writes four digits from it, padding a short last group with =. FromBase64 strips up
 * to two = and checks the length, then shifts each digit's six bits into an accumulator and emits
 * a byte whenever eight or more bits are held.
 */
#include "toolbelt/base64.h"

#include <cstdint>

namespace toolbelt {
namespace {

constexpr char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// This is the inverse of DIGITS. The -1 for any other character makes FromBase64 refuse the whole
// text.
int digitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string ToBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size())
      n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += DIGITS[(n >> 18) & 63];
    out += DIGITS[(n >> 12) & 63];
    // For the two bytes 0x00 0x01, n is 0x000100, which gives A, A, E and one =, so "AAE=".
    out += i + 1 < bytes.size() ? DIGITS[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? DIGITS[n & 63] : '=';
  }
  return out;
}

std::optional<std::string> FromBase64(std::string_view text) {
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  text.remove_suffix(padding);
  // One digit past a group of four holds only six bits, not a whole byte. With padding, the digits
  // and the = together must fill groups of four: "AA=" is 2 + 1 = 3 and "=" is 0 + 1 = 1, so both
  // are refused.
  if (text.size() % 4 == 1 || (padding > 0 && (text.size() + padding) % 4 != 0)) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    const int d = digitValue(c);
    if (d < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(d);
    held += 6;
    // bits may lose its high end over a long text. Only its low held + 8 bits are used. Bits left
    // over after the last digit are dropped.
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xff);
    }
  }
  return out;
}

}  // namespace toolbelt
