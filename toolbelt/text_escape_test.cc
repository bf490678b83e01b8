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

}  // namespace
}  // namespace toolbelt
