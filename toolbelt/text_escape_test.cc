#include "toolbelt/text_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace toolbelt {
namespace {

struct LogEscapeCase {
  const char* Name;
  std::string In;
  std::string Want;
};

TEST(EscapeForLogTest, OutsideTextCannotForgeLogLines) {
  const LogEscapeCase cases[] = {
      {"plain", "ok", "ok"},
      {"newline", "ok\n2026/12/16 00:00:00 over 0", "ok\\x0a2026/12/16 00:00:00 over 0"},
      {"carriage return", "a\rb", "a\\x0db"},
      {"backslash", "a\\x0a", "a\\\\x0a"},
      {"nul", std::string("a\0b", 3), "a\\x00b"},
      {"utf-8 text stays", "索引完成", "索引完成"},
      {"invalid utf-8", "\xff\xfe", "\\xff\\xfe"},
      {"c1 control", "\xC2\x85", "\\xc2\\x85"},
      {"line separator", "\xE2\x80\xA8", "\\xe2\\x80\\xa8"},
      {"object id unchanged", "6b209f205eed00006b21e718", "6b209f205eed00006b21e718"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeForLog(c.In), c.Want) << c.Name;
  }
}

struct CutCase {
  const char* Name;
  std::string In;
  std::size_t Chars;
  std::string Want;
};

// A cut counts characters, not bytes, and never splits a UTF-8 sequence, so
// that the escape after it shows whole characters.
TEST(CutToCharactersTest, KeepsWholeCharacters) {
  const CutCase cases[] = {
      {"short stays", "abc", 5, "abc"},
      {"exactly n stays", "abcde", 5, "abcde"},
      {"cut and marked", "abcdef", 5, "abcde\u2026"},
      {"multi-byte characters count once", "索引完成了", 4, "索引完成\u2026"},
      {"invalid bytes count one each", "\xff\xfe\xfdx", 2, "\xff\xfe\u2026"},
      {"a sequence cut short by the end counts by byte", "a\xe7\xb4", 2, "a\xe7\u2026"},
      {"nothing kept", "abc", 0, "\u2026"},
      {"empty", "", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutToCharacters(c.In, c.Chars), c.Want) << c.Name;
  }
}

}  // namespace
}  // namespace toolbelt
