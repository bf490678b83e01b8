// Text from outside (store ids, server messages, datagram payloads) made
// safe for the log, text written as a JSON string, and the UTF-8 rule both
// use.
//
// Thread contract: pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace toolbelt {

// Utf8Length is the length of the valid UTF-8 sequence that starts at s[i],
// or 0 when the byte there does not start one (overlong forms, surrogates and
// values above U+10FFFF are not valid).
std::size_t Utf8Length(std::string_view s, std::size_t i);

// EscapeForLog makes outside text safe to put in a log line: printable text
// (valid UTF-8 included) stays, a backslash becomes \\, and control bytes, C1
// controls, U+2028/U+2029 and invalid UTF-8 become \xNN, so that the text
// cannot start a log line of its own. A 24-digit object id is unchanged.
std::string EscapeForLog(std::string_view s);
inline std::string EscapeForLog(std::span<const std::uint8_t> data) {
  return EscapeForLog(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// CutToCharacters keeps the first n characters of s (a valid UTF-8
// sequence is one character, any other byte one too) and marks a cut with
// "…"; a text of at most n characters is returned as it is. Cut first,
// then escape: an escape is never cut in two.
std::string CutToCharacters(std::string_view s, std::size_t n);

// AppendJsonString writes s as a JSON string, quotes included, with the
// escapes the indexing service's decoder expects: ", \ and control bytes;
// <, > and & as \u003c, \u003e, \u0026; U+2028 and U+2029; every byte of
// invalid UTF-8 as \ufffd. The result is always valid JSON.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace toolbelt
