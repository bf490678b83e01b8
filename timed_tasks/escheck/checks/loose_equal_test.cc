#include "timed_tasks/escheck/checks/loose_equal.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "toolbelt/mongodb/mongodb.h"

namespace escheck {
namespace {

using toolbelt::DateTime;
using toolbelt::Document;
using toolbelt::List;
using toolbelt::Value;

struct EqualCase {
  const char* Name;
  Value Store;
  std::optional<std::string> Index;  // the copy's JSON; nullopt: the copy lacks the field
  bool Want;
};

// 2026-12-16T01:00:00Z, and a quarter second after it.
constexpr std::int64_t AT = 1797382800000;

const toolbelt::ObjectId ID = toolbelt::mongodb::StringTOBsonId("6b209f205eed00006b21e718");

TEST(LooseEqualTest, FollowsTheTable) {
  const EqualCase cases[] = {
      // Numbers by value, whatever their kind.
      {"int32 and the same integer", std::int32_t{3}, "3", true},
      {"int64 and the same integer", std::int64_t{3}, "3", true},
      {"double and the same integer", 3.0, "3", true},
      {"int32 and the same number with a point", std::int32_t{3}, "3.0", true},
      {"int32 and an exponent", std::int32_t{300}, "3e2", true},
      {"double and the same fraction", 0.25, "0.25", true},
      {"negative", std::int64_t{-7}, "-7.0", true},
      {"different integers", std::int32_t{3}, "4", false},
      {"an integer and a fraction", std::int32_t{3}, "3.5", false},
      {"int64 beyond a double's precision, exact", std::int64_t{9007199254740993},
       "9007199254740993", true},
      {"int64 beyond a double's precision, rounded", std::int64_t{9007199254740993},
       "9007199254740992.0", false},
      {"int64 at its largest", std::numeric_limits<std::int64_t>::max(), "9223372036854775807",
       true},
      {"int64 and an unsigned beyond it", std::numeric_limits<std::int64_t>::max(),
       "9223372036854775808", false},
      {"negative int64 and an unsigned", std::int64_t{-1}, "18446744073709551615", false},
      {"a double at 2^63 and the largest int64", 9223372036854775808.0, "9223372036854775807",
       false},
      {"unsigned and the same integer", std::uint64_t{18446744073709551615u},
       "18446744073709551615", true},
      // Texts byte for byte.
      {"the same text", Value("测试 a"), R"("测试 a")", true},
      {"text differing in case", Value("abc"), R"("ABC")", false},
      {"text with a trailing space", Value("abc"), R"("abc ")", false},
      {"text and the number it spells", Value("3"), "3", false},
      {"number and the text that spells it", std::int32_t{3}, R"("3")", false},
      {"empty text and null", Value(""), "null", false},
      // Absent and null.
      {"null and absent", Value(), std::nullopt, true},
      {"null and null", Value(), "null", true},
      {"null and a value", Value(), "0", false},
      {"a value and absent", std::int32_t{0}, std::nullopt, false},
      {"a value and null", Value("x"), "null", false},
      // Booleans.
      {"the same boolean", true, "true", true},
      {"different booleans", true, "false", false},
      {"a boolean and one", true, "1", false},
      // Dates.
      {"date and its epoch milliseconds", DateTime{AT}, "1797382800000", true},
      {"date and its milliseconds with a point", DateTime{AT}, "1797382800000.0", true},
      {"date and its epoch seconds", DateTime{AT}, "1797382800", false},
      {"date and its UTC text", DateTime{AT}, R"("2026-12-16T01:00:00Z")", true},
      {"date and its text with an offset", DateTime{AT}, R"("2026-12-16T09:00:00+08:00")", true},
      {"date and its text with zero milliseconds", DateTime{AT}, R"("2026-12-16T01:00:00.000Z")",
       true},
      {"date and text with nanoseconds of zero", DateTime{AT + 250},
       R"("2026-12-16T01:00:00.250000000Z")", true},
      {"date and text finer than a millisecond", DateTime{AT}, R"("2026-12-16T01:00:00.0001Z")",
       false},
      {"date and the text a second later", DateTime{AT}, R"("2026-12-16T01:00:01Z")", false},
      {"date and text without a zone", DateTime{AT}, R"("2026-12-16T01:00:00")", false},
      {"date and a date without a time", DateTime{AT}, R"("2026-12-16")", false},
      {"date and the local time as UTC", DateTime{AT}, R"("2026-12-16T09:00:00Z")", false},
      {"date before the epoch", DateTime{-1000}, R"("1969-12-31T23:59:59Z")", true},
      // Object ids.
      {"object id and its hex", ID, R"("6b209f205eed00006b21e718")", true},
      {"object id and its hex in capitals", ID, R"("6B209F205EED00006B21E718")", true},
      {"object id and another", ID, R"("6b209f205eed00006b21e719")", false},
      {"object id and a shorter text", ID, R"("6b209f205eed00006b21e71")", false},
      {"object id and its extended JSON", ID, R"({"$oid":"6b209f205eed00006b21e718"})", false},
      // Lists and documents, element by element.
      {"lists alike", List{std::int32_t{1}, "a", 2.5}, R"([1.0,"a",2.5])", true},
      {"lists in another order", List{std::int32_t{1}, std::int32_t{2}}, "[2,1]", false},
      {"a list and a longer one", List{std::int32_t{1}}, "[1,1]", false},
      {"nulls inside lists", List{Value()}, "[null]", true},
      {"a list and its one element", List{std::int32_t{1}}, "1", false},
      {"documents alike, members in another order",
       Document{{"a", std::int32_t{1}}, {"b", Document{{"c", DateTime{AT}}}}},
       R"({"b":{"c":"2026-12-16T01:00:00Z"},"a":1})", true},
      {"a member the store lacks is null in the copy", Document{{"a", std::int32_t{1}}},
       R"({"a":1,"b":null})", true},
      {"a member only the copy has", Document{{"a", std::int32_t{1}}}, R"({"a":1,"b":0})", false},
      {"a member only the store has", Document{{"a", std::int32_t{1}}, {"b", "x"}}, R"({"a":1})",
       false},
      {"a member that differs deep down", Document{{"a", List{Document{{"b", std::int32_t{1}}}}}},
       R"({"a":[{"b":2}]})", false},
      // Anything else.
      {"decimal128", toolbelt::OtherValue{"decimal128"}, "3", false},
      {"binary and null", toolbelt::OtherValue{"binary"}, "null", false},
      {"a document and a list", Document{}, "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::optional<nlohmann::json> index;
    if (c.Index) index = nlohmann::json::parse(*c.Index);
    EXPECT_EQ(LooseEqual(c.Store, index ? &*index : nullptr), c.Want);
  }
}

TEST(LooseEqualTest, ReadsRfc3339) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2026-12-16T01:00:00Z", AT},
      {"2026-12-16t01:00:00z", AT},
      {"2026-12-16 01:00:00Z", AT},
      {"2026-12-16T01:00:00.5Z", AT + 500},
      {"2026-12-16T01:00:00.25Z", AT + 250},
      {"2026-12-15T20:30:00-04:30", AT},
      {"2026-12-16T01:00:00-00:00", AT},
      {"1970-01-01T00:00:00Z", 0},
      {"2028-02-29T00:00:00Z", 1835395200000},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-16T24:00:00Z", std::nullopt},
      {"2026-12-16T01:60:00Z", std::nullopt},
      {"2026-12-16T01:00:60Z", std::nullopt},
      {"2026-12-16T01:00:00.Z", std::nullopt},
      {"2026-12-16T01:00:00+0800", std::nullopt},
      {"2026-12-16T01:00:00+24:00", std::nullopt},
      {"2026-12-16T01:00:00Zjunk", std::nullopt},
      {"2026-12-16T01:00Z", std::nullopt},
      {"+2026-12-16T01:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Rfc3339Millis(text), want) << text;
}

TEST(LooseEqualTest, ShowsValues) {
  const std::pair<Value, const char*> store[] = {
      {Value(), "null"},
      {std::int32_t{3}, "3"},
      {2.5, "2.5"},
      {Value("a\"b\n"), "\"a\"b\n\""},
      {true, "true"},
      {ID, R"(ObjectId("6b209f205eed00006b21e718"))"},
      {DateTime{AT + 250}, R"(ISODate("2026-12-16T01:00:00.250Z"))"},
      {DateTime{-1}, R"(ISODate("1969-12-31T23:59:59.999Z"))"},
      {List{std::int32_t{1}, Value()}, "[1,null]"},
      {Document{{"b", "x"}, {"a", std::int64_t{1}}}, R"({"a":1,"b":"x"})"},
      {toolbelt::OtherValue{"decimal128"}, "<decimal128>"},
  };
  for (const auto& [v, want] : store) EXPECT_EQ(StoreValueText(v), want);
  const nlohmann::json j = nlohmann::json::parse(R"({"a":[1,"x\ny",2.5,null,true,{}]})");
  EXPECT_EQ(IndexValueText(&j), "{\"a\":[1,\"x\ny\",2.5,null,true,{}]}");
  EXPECT_EQ(IndexValueText(nullptr), "null");
}

}  // namespace
}  // namespace escheck
