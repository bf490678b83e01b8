/*
 * Tests the request payload encoder and the string escaper it uses, comparing exact output text so
 * that any change in key order, spacing or escaping shows up.
 */
#include "timed_tasks/escheck/requests/json_payload.h"

#include <gtest/gtest.h>

namespace escheck {
namespace {

TEST(JsonPayloadTest, RequestPayloadIsCompactAndOrdered) {
  toolbelt::Document d{{"stype", "index_by_id"}, {"infoid", "5f1a2b3c0000000000000000"}};
  std::string json = EncodeJsonObject(d);
  EXPECT_EQ(json, R"({"infoid":"5f1a2b3c0000000000000000","stype":"index_by_id"})");
  // 59 is the byte count of the text above: 1 for the brace, 9 for "infoid" and its colon, 26 for
  // the quoted 24-character id, 1 for the comma, 8 for "stype" and its colon, 13 for "index_by_id"
  // quoted, and 1 for the closing brace.
  EXPECT_EQ(json.size(), 59u);
  EXPECT_EQ(EncodeJsonObject({{"stype", "index_by_id"}, {"infoid", ""}}),
            R"({"infoid":"","stype":"index_by_id"})");
}

struct EscapeCase {
  const char* Name;
  std::string In;
  std::string Want;
};

TEST(JsonPayloadTest, Escapes) {
  const EscapeCase cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"newline, return, tab", "\n\r\t", R"("\n\r\t")"},
      {"other control bytes", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"html characters", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"delete stays", "\x7f", "\"\x7f\""},
      {"non-ascii stays", "测试é", "\"测试é\""},
      {"four-byte utf-8 stays", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"line separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"truncated sequence", "\xE6\xB5", R"("\ufffd\ufffd")"},
      {"overlong slash", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    // A fresh string per case, since AppendJsonString appends to what out already holds.
    AppendJsonString(out, c.In);
    EXPECT_EQ(out, c.Want) << c.Name;
  }
}

}  // namespace
}  // namespace escheck
