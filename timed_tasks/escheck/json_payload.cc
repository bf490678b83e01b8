/*
 * Writes JSON text by hand. AppendJsonString quotes and escapes one string, and EncodeJsonObject
 * joins a Document's keys and values into one object, each value written as a JSON string.
 */
#include "timed_tasks/escheck/json_payload.h"

#include "toolbelt/common.h"
#include "toolbelt/text_escape.h"

namespace escheck {

using toolbelt::Utf8Length;

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (bytes E2 80 A8 and E2 80 A9) are escaped; other valid sequences are
    // copied unchanged.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string EncodeJsonObject(const toolbelt::Document& doc) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : doc) {  // a Document keeps its keys in ascending order
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, k);
    out += ':';
    // Each value is written as the string ObjToStringView gives for it, so every value in the
    // object is quoted.
    AppendJsonString(out, toolbelt::ObjToStringView(v));
  }
  out += '}';
  return out;
}

}  // namespace escheck
