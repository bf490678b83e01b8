/*
 * Checks the comparison table, the date-text reader and the two value printers against fixed
 * cases. Each row of the first test pairs a store value with the copy's JSON as text, parsed just
 * before the call, or nothing for a field the copy lacks, and names the Likeness that LooseCompare
 * must return. A last loop hands LooseCompare a discarded json value with several store values.
 * The second test checks the instant, unit and Finer flag that ReadDateText gives, or its refusal,
 * and the third checks the exact strings both printers produce; every loop runs under SCOPED_TRACE
 * so a failure names its case.
 */
#include "timed_tasks/escheck/checks/loose_equal.h"

#include <gtest/gtest.h>

#include <cmath>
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

// One row of the comparison table: a name that SCOPED_TRACE shows when the row fails, the store's
// value, the copy's JSON kept as text and parsed in the loop, and the result expected.
struct CompareCase {
  const char* Name;
  Value Store;
  // Store is built straight from int32, int64, uint64, double, bool, text, DateTime, ObjectId,
  // OtherValue, List or Document in the rows below.
  std::optional<std::string> Index;  // the copy's JSON; nullopt: the copy lacks the field
  Likeness Want;
};

// Short names keep most rows on one or two lines; UNKNOWN is NotComparable.
constexpr Likeness SAME = Likeness::Same;
constexpr Likeness DIFFERS = Likeness::Differs;
constexpr Likeness UNKNOWN = Likeness::NotComparable;

// 2026-12-16T01:00:00Z, and a quarter second after it.
constexpr std::int64_t AT = 1797382800000;

// The id used by every object-id row: rows that must match write its 24 digits again, and rows
// that must not change the last digit or drop it.
const toolbelt::ObjectId ID = toolbelt::mongodb::StringTOBsonId("6b209f205eed00006b21e718");

// Wraps a kind name and its raw bytes as an OtherValue, the store-side form the rows use for
// binary, timestamp, regex, decimal128 and minkey values; data is moved in, not copied.
toolbelt::OtherValue Other(const char* kind, std::string data) {
  return toolbelt::OtherValue{kind, std::move(data)};
}

// Rows follow the header's table section by section, and each rule that should give Same sits
// beside a near miss (one digit, one millisecond, one letter's case, one member) that must give
// Differs, so a rule that is looser than intended fails here as well as one that is stricter.
TEST(LooseCompareTest, FollowsTheTable) {
  // Worked number rows: 9007199254740993 is 2^53+1, whose nearest double is 2^53 =
  // 9007199254740992, so "9007199254740992.0" is Same and "9007199254740994" Differs; below 2^53
  // an int64 is exact, so one off Differs. 1234567890123456789 and 1234567890123456800 are
  // different integers, but doubles there are 256 apart and both round to 1234567890123456768,
  // hence Same. The int64 maximum rounds to 2^63, so its row is Same, yet a stored double of 2^63
  // against the maximum's digits Differs: the nearest-double allowance applies only to a stored
  // int64.
  const CompareCase cases[] = {
      // Numbers by value, whatever their kind or wrapper.
      {"int32 and the same integer", std::int32_t{3}, "3", SAME},
      {"double and the same integer", 3.0, "3", SAME},
      {"int32 and the same number with a point", std::int32_t{3}, "3.0", SAME},
      {"int32 and an exponent", std::int32_t{300}, "3e2", SAME},
      {"double and the same fraction", 0.25, "0.25", SAME},
      {"negative", std::int64_t{-7}, "-7.0", SAME},
      {"different integers", std::int32_t{3}, "4", DIFFERS},
      {"an integer and a fraction", std::int32_t{3}, "3.5", DIFFERS},
      {"int32 and $numberInt", std::int32_t{3}, R"({"$numberInt":"3"})", SAME},
      {"int32 and another $numberInt", std::int32_t{3}, R"({"$numberInt":"4"})", DIFFERS},
      {"int64 and $numberLong", std::int64_t{9007199254740993},
       R"({"$numberLong":"9007199254740993"})", SAME},
      {"int64 and a $numberLong one less", std::int64_t{9007199254740993},
       R"({"$numberLong":"9007199254740992"})", DIFFERS},
      {"double and $numberDouble", 1.5, R"({"$numberDouble":"1.5"})", SAME},
      {"int32 and a $numberDouble of it", std::int32_t{3}, R"({"$numberDouble":"3.0"})", SAME},
      {"a $numberInt that is no number", std::int32_t{3}, R"({"$numberInt":"3x"})", DIFFERS},
      {"a $numberLong with a member more", std::int64_t{3}, R"({"$numberLong":"3","x":1})",
       DIFFERS},
      {"int64 beyond 2^53 and its exact digits", std::int64_t{9007199254740993}, "9007199254740993",
       SAME},
      {"int64 beyond 2^53 and the double nearest it", std::int64_t{9007199254740993},
       "9007199254740992.0", SAME},
      {"int64 beyond 2^53 and that double's digits", std::int64_t{1234567890123456789},
       "1234567890123456800", SAME},
      {"int64 beyond 2^53 and the next double", std::int64_t{9007199254740993}, "9007199254740994",
       DIFFERS},
      {"int64 beyond 2^53 and the nearest double as $numberDouble", std::int64_t{9007199254740993},
       R"({"$numberDouble":"9007199254740992"})", SAME},
      {"int64 within 2^53 and a double one off", std::int64_t{9007199254740991},
       "9007199254740990.0", DIFFERS},
      {"int64 at its largest and the double nearest it", std::numeric_limits<std::int64_t>::max(),
       "9223372036854775808", SAME},
      {"negative int64 and an unsigned", std::int64_t{-1}, "18446744073709551615", DIFFERS},
      {"a double at 2^63 and the largest int64", 9223372036854775808.0, "9223372036854775807",
       DIFFERS},
      {"unsigned and the same integer", std::uint64_t{18446744073709551615u},
       "18446744073709551615", SAME},
      {"int64 and its exact digits as text", std::int64_t{9007199254740993},
       R"("9007199254740993")", SAME},
      {"int64 and other digits as text", std::int64_t{9007199254740993}, R"("9007199254740992")",
       DIFFERS},
      {"int64 and its digits with a plus", std::int64_t{3}, R"("+3")", DIFFERS},
      {"int32 and the text that spells it", std::int32_t{3}, R"("3")", DIFFERS},
      {"a double and $numberDecimal", 1.5, R"({"$numberDecimal":"1.5"})", UNKNOWN},
      {"NaN and $numberDouble NaN", std::nan(""), R"({"$numberDouble":"NaN"})", SAME},
      {"NaN written as null", std::nan(""), "null", UNKNOWN},
      {"NaN left out", std::nan(""), std::nullopt, UNKNOWN},
      {"NaN and a number", std::nan(""), "0", DIFFERS},
      {"infinity and $numberDouble", -HUGE_VAL, R"({"$numberDouble":"-Infinity"})", SAME},
      {"infinity and the other one", HUGE_VAL, R"({"$numberDouble":"-Infinity"})", DIFFERS},
      // Texts byte for byte.
      {"the same text", Value("测试 a"), R"("测试 a")", SAME},
      {"text differing in case", Value("abc"), R"("ABC")", DIFFERS},
      {"text with a trailing space", Value("abc"), R"("abc ")", DIFFERS},
      {"text and the number it spells", Value("3"), "3", DIFFERS},
      {"empty text and null", Value(""), "null", DIFFERS},
      // Absent, null and empty.
      {"null and absent", Value(), std::nullopt, SAME},
      {"null and null", Value(), "null", SAME},
      {"null and a value", Value(), "0", DIFFERS},
      {"a value and absent", std::int32_t{0}, std::nullopt, DIFFERS},
      {"a value and null", Value("x"), "null", DIFFERS},
      {"empty text left out", Value(""), std::nullopt, SAME},
      {"empty list left out", List{}, std::nullopt, SAME},
      {"empty document left out", Document{}, std::nullopt, SAME},
      {"false left out", false, std::nullopt, DIFFERS},
      {"zero left out", std::int32_t{0}, std::nullopt, DIFFERS},
      // Booleans.
      {"the same boolean", true, "true", SAME},
      {"different booleans", true, "false", DIFFERS},
      {"a boolean and one", true, "1", DIFFERS},
      // Dates, as numbers, extended JSON and text.
      {"date and its epoch milliseconds", DateTime{AT}, "1797382800000", SAME},
      {"date and its milliseconds with a point", DateTime{AT}, "1797382800000.0", SAME},
      {"date and its epoch seconds", DateTime{AT}, "1797382800", DIFFERS},
      {"date and relaxed $date", DateTime{AT + 250}, R"({"$date":"2026-12-16T01:00:00.250Z"})",
       SAME},
      {"date and relaxed $date with its zeros cut", DateTime{AT + 250},
       R"({"$date":"2026-12-16T01:00:00.25Z"})", SAME},
      {"date and canonical $date", DateTime{AT}, R"({"$date":{"$numberLong":"1797382800000"}})",
       SAME},
      {"date and canonical $date a millisecond on", DateTime{AT},
       R"({"$date":{"$numberLong":"1797382800001"}})", DIFFERS},
      {"date and the oldest $date", DateTime{AT}, R"({"$date":1797382800000})", SAME},
      {"date and a $date of nothing a date is", DateTime{AT}, R"({"$date":true})", UNKNOWN},
      {"date and its UTC text", DateTime{AT}, R"("2026-12-16T01:00:00Z")", SAME},
      {"date and its text with an offset", DateTime{AT}, R"("2026-12-16T09:00:00+08:00")", SAME},
      {"an offset without a colon", DateTime{AT}, R"("2026-12-16T09:00:00+0800")", SAME},
      {"an offset of hours only", DateTime{AT}, R"("2026-12-15T22:00:00-03")", SAME},
      {"text without an offset is UTC", DateTime{AT}, R"("2026-12-16T01:00:00")", SAME},
      {"a space for the T", DateTime{AT + 250}, R"("2026-12-16 01:00:00.250000")", SAME},
      {"text to the second, the store's milliseconds within it", DateTime{AT + 250},
       R"("2026-12-16T01:00:00")", SAME},
      {"text to the second, a second before", DateTime{AT + 1250}, R"("2026-12-16T01:00:00")",
       DIFFERS},
      {"text to the minute", DateTime{AT + 59999}, R"("2026-12-16T01:00Z")", SAME},
      {"text of the day alone", DateTime{AT}, R"("2026-12-16")", SAME},
      {"text of the day before", DateTime{AT}, R"("2026-12-15")", DIFFERS},
      {"text to the tenth, a store a tenth later", DateTime{AT + 100}, R"("2026-12-16T01:00:00.0")",
       DIFFERS},
      {"text with nanoseconds of zero", DateTime{AT + 250}, R"("2026-12-16T01:00:00.250000000Z")",
       SAME},
      {"text finer than a millisecond", DateTime{AT}, R"("2026-12-16T01:00:00.0001Z")", DIFFERS},
      {"date and the text a second later", DateTime{AT}, R"("2026-12-16T01:00:01Z")", DIFFERS},
      {"date and the local time as UTC", DateTime{AT}, R"("2026-12-16T09:00:00Z")", DIFFERS},
      {"date before the epoch, cut to the second", DateTime{-250}, R"("1969-12-31T23:59:59")",
       SAME},
      {"date and a text that is no date", DateTime{AT}, R"("16/12/2026 01:00")", UNKNOWN},
      {"date and a boolean", DateTime{AT}, "true", DIFFERS},
      // Object ids.
      {"object id and its hex", ID, R"("6b209f205eed00006b21e718")", SAME},
      {"object id and its hex in capitals", ID, R"("6B209F205EED00006B21E718")", SAME},
      {"object id and another", ID, R"("6b209f205eed00006b21e719")", DIFFERS},
      {"object id and a shorter text", ID, R"("6b209f205eed00006b21e71")", DIFFERS},
      {"object id and $oid", ID, R"({"$oid":"6b209f205eed00006b21e718"})", SAME},
      {"object id and another $oid", ID, R"({"$oid":"6b209f205eed00006b21e719"})", DIFFERS},
      // The kinds the job reads only as extended JSON.
      {"binary and $binary", Other("binary", std::string("\0\0\x01", 3)),
       R"({"$binary":{"base64":"AAE=","subType":"00"}})", SAME},
      {"binary and $binary of other bytes", Other("binary", std::string("\0\0\x01", 3)),
       R"({"$binary":{"base64":"AAI=","subType":"00"}})", DIFFERS},
      {"binary and $binary of another subtype", Other("binary", std::string("\0\0\x01", 3)),
       R"({"$binary":{"base64":"AAE=","subType":"80"}})", DIFFERS},
      {"binary and the older $binary", Other("binary", std::string("\x05\x01", 2)),
       R"({"$binary":"AQ==","$type":"05"})", SAME},
      {"a UUID and $uuid",
       Other(
           "binary",
           std::string("\x04\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 17)),
       R"({"$uuid":"01234567-89ab-cdef-0123-456789abcdef"})", SAME},
      {"binary and a text", Other("binary", std::string("\0\x01", 2)), R"("b'\\x00\\x01'")",
       UNKNOWN},
      {"binary and null", Other("binary", std::string("\0", 1)), "null", UNKNOWN},
      {"binary left out", Other("binary", std::string("\0", 1)), std::nullopt, UNKNOWN},
      {"timestamp and $timestamp", Other("timestamp", std::string("\x6b\x21\xe2\x90\0\0\0\x01", 8)),
       R"({"$timestamp":{"t":1797382800,"i":1}})", SAME},
      {"timestamp and a later $timestamp",
       Other("timestamp", std::string("\x6b\x21\xe2\x90\0\0\0\x01", 8)),
       R"({"$timestamp":{"t":1797382800,"i":2}})", DIFFERS},
      {"timestamp and Go's own form",
       Other("timestamp", std::string("\x6b\x21\xe2\x90\0\0\0\x01", 8)),
       R"({"T":1797382800,"I":1})", UNKNOWN},
      {"regex and $regularExpression", Other("regex", std::string("ab+c\0im", 7)),
       R"({"$regularExpression":{"pattern":"ab+c","options":"mi"}})", SAME},
      {"regex and the older $regex", Other("regex", std::string("ab+c\0i", 6)),
       R"({"$regex":"ab+c","$options":"i"})", SAME},
      {"regex and another pattern", Other("regex", std::string("ab+c\0i", 6)),
       R"({"$regularExpression":{"pattern":"ab*c","options":"i"}})", DIFFERS},
      {"decimal128 and $numberDecimal", Other("decimal128", "1.50"), R"({"$numberDecimal":"1.50"})",
       SAME},
      {"decimal128 and another $numberDecimal", Other("decimal128", "1.50"),
       R"({"$numberDecimal":"2.50"})", DIFFERS},
      {"decimal128 and a number", Other("decimal128", "1.50"), "1.5", UNKNOWN},
      {"decimal128 and its text", Other("decimal128", "1.50"), R"("1.50")", UNKNOWN},
      {"a kind nothing compares", Other("minkey", ""), R"({"$minKey":1})", UNKNOWN},
      // Lists and documents, element by element.
      {"lists alike", List{std::int32_t{1}, "a", 2.5}, R"([1.0,"a",2.5])", SAME},
      {"lists in another order", List{std::int32_t{1}, std::int32_t{2}}, "[2,1]", DIFFERS},
      {"a list and a longer one", List{std::int32_t{1}}, "[1,1]", DIFFERS},
      {"nulls inside lists", List{Value()}, "[null]", SAME},
      {"a list and its one element", List{std::int32_t{1}}, "1", DIFFERS},
      {"a list with a part that cannot be compared", List{Other("binary", std::string("\0", 1)), 1},
       R"(["AA==",1])", UNKNOWN},
      {"a difference decides over a part that cannot be compared",
       List{Other("binary", std::string("\0", 1)), 1}, R"(["AA==",2])", DIFFERS},
      {"documents alike, members in another order",
       Document{{"a", std::int32_t{1}}, {"b", Document{{"c", DateTime{AT}}}}},
       R"({"b":{"c":"2026-12-16T01:00:00Z"},"a":1})", SAME},
      {"canonical extended JSON inside a document",
       Document{{"a", std::int32_t{1}}, {"b", List{std::int64_t{2}, ID}}},
       R"({"a":{"$numberInt":"1"},"b":[{"$numberLong":"2"},{"$oid":"6b209f205eed00006b21e718"}]})",
       SAME},
      {"a member the store lacks is null in the copy", Document{{"a", std::int32_t{1}}},
       R"({"a":1,"b":null})", SAME},
      {"an empty member the copy left out", Document{{"a", std::int32_t{1}}, {"b", ""}},
       R"({"a":1})", SAME},
      {"a member only the copy has", Document{{"a", std::int32_t{1}}}, R"({"a":1,"b":0})", DIFFERS},
      {"a member only the store has", Document{{"a", std::int32_t{1}}, {"b", "x"}}, R"({"a":1})",
       DIFFERS},
      {"a member that differs deep down", Document{{"a", List{Document{{"b", std::int32_t{1}}}}}},
       R"({"a":[{"b":2}]})", DIFFERS},
      {"a store document that looks like extended JSON", Document{{"$oid", "x"}}, R"({"$oid":"x"})",
       SAME},
      {"a document and a list", Document{}, "[]", DIFFERS},
  };
  // Date rows worked through: a text to the second covers [AT, AT+1000), so a store at AT+250 is
  // Same and one at AT+1250 Differs; a tenth-second text covers only [AT, AT+100); the pre-epoch
  // text cut to the second names -1000 and covers -1000..-1, so a store at -250 is Same; the
  // ".0001Z" text names an instant after AT, so against AT it Differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::optional<nlohmann::json> index;
    // nlohmann::json::parse throws on malformed text, so a typing slip in a row stops the test
    // rather than turning into a case.
    if (c.Index) index = nlohmann::json::parse(*c.Index);
    // nullptr stands for a field the copy lacks, which the rows keep apart from the JSON null that
    // a row spells as "null".
    EXPECT_EQ(LooseCompare(c.Store, index ? &*index : nullptr), c.Want);
  }
  // A value the answer's reader could not take cannot be compared, whatever
  // the store holds.
  const nlohmann::json unreadable(nlohmann::json::value_t::discarded);
  // Null is among the store values because null equals an absent copy elsewhere, yet a discarded
  // copy must still give NotComparable and not count as absent.
  for (const Value& v : {Value("x"), Value(), Value(std::int32_t{1})}) {
    EXPECT_EQ(LooseCompare(v, &unreadable), UNKNOWN);
  }
}

TEST(LooseCompareTest, ReadsDateTexts) {
  // Millis nullopt means the text must be refused; Unit then goes unchecked, and it defaults to 1
  // for the rows that name a millisecond unit.
  struct Case {
    const char* Text;
    std::optional<std::int64_t> Millis;
    std::int64_t Unit = 1;
  };
  // Fraction units follow the written digits: one digit gives 100, two give 10, three or six give
  // 1, and a comma works as the point. The offset rows add their offset back: 20:30 at -04:30 is
  // 01:00 UTC, which is AT. The day alone starts at midnight UTC, an hour before AT, with a unit
  // of 86400000. Refused: a February 29 outside a leap year, hour 24, minute or second 60, a point
  // with no digits, a 24-hour offset, "+08:0" or "+8", trailing text, an hour with no minutes, Z
  // after a bare day, a signed year, and the empty text.
  const Case cases[] = {
      {"2026-12-16T01:00:00Z", AT, 1000},
      {"2026-12-16t01:00:00z", AT, 1000},
      {"2026-12-16 01:00:00Z", AT, 1000},
      {"2026-12-16T01:00:00", AT, 1000},
      {"2026-12-16T01:00:00.5Z", AT + 500, 100},
      {"2026-12-16T01:00:00.25Z", AT + 250, 10},
      {"2026-12-16T01:00:00.250000", AT + 250, 1},
      {"2026-12-16T01:00:00,250Z", AT + 250, 1},
      {"2026-12-15T20:30:00-04:30", AT, 1000},
      {"2026-12-15T20:30:00-0430", AT, 1000},
      {"2026-12-16T09:00:00+08", AT, 1000},
      {"2026-12-16T01:00:00-00:00", AT, 1000},
      {"2026-12-16T01:00", AT, 60000},
      {"2026-12-16T09:00+08:00", AT, 60000},
      {"2026-12-16", AT - 3600000, 86400000},
      {"1970-01-01T00:00:00Z", 0, 1000},
      {"2028-02-29T00:00:00Z", 1835395200000, 1000},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-16T24:00:00Z", std::nullopt},
      {"2026-12-16T01:60:00Z", std::nullopt},
      {"2026-12-16T01:00:60Z", std::nullopt},
      {"2026-12-16T01:00:00.Z", std::nullopt},
      {"2026-12-16T01:00:00+24:00", std::nullopt},
      {"2026-12-16T01:00:00+08:0", std::nullopt},
      {"2026-12-16T01:00:00+8", std::nullopt},
      {"2026-12-16T01:00:00Zjunk", std::nullopt},
      {"2026-12-16T01", std::nullopt},
      {"2026-12-16Z", std::nullopt},
      {"+2026-12-16T01:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const auto got = ReadDateText(c.Text);
    // ASSERT stops the row before got is dereferenced when presence does not match; refused rows
    // then skip the field checks.
    ASSERT_EQ(got.has_value(), c.Millis.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Millis, *c.Millis);
    EXPECT_EQ(got->UnitMillis, c.Unit);
    // No accepted row has a nonzero digit beyond the millisecond (".250000" has only zeros there),
    // so Finer must stay false for all of them.
    EXPECT_FALSE(got->Finer);
  }
  // ".0001" has four fraction digits: Millis is cut to AT, and Finer is set because the digit
  // beyond the millisecond is not 0.
  EXPECT_TRUE(ReadDateText("2026-12-16T01:00:00.0001Z")->Finer);
}

// Output must match exactly, since these strings go into the log and are compared by eye against
// the store's shell and the copy.
TEST(LooseCompareTest, ShowsValues) {
  // The text row expects the inner quote and the newline to come out raw, which is why callers
  // must escape before logging. The document row expects a before b though the store holds b
  // first. DateTime{-1} must show the last millisecond before the epoch, so negative milliseconds
  // are taken down to the earlier second, not toward zero.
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
      {std::nan(""), "NaN"},
      {Other("decimal128", "1.50"), R"(NumberDecimal("1.50"))"},
      {Other("binary", std::string("\x04\xff", 2)), R"(BinData(4,"/w=="))"},
      {Other("timestamp", std::string("\0\0\0\x01\0\0\0\x02", 8)), "Timestamp(1,2)"},
      {Other("regex", std::string("a.b\0i", 5)), "/a.b/i"},
      {Other("minkey", ""), "<minkey>"},
  };
  // Each pair holds a store value and the exact text StoreValueText must give for it.
  for (const auto& [v, want] : store) EXPECT_EQ(StoreValueText(v), want);
  const nlohmann::json j = nlohmann::json::parse(R"({"a":[1,"x\ny",2.5,null,true,{}]})");
  // The copy is printed compactly with no spaces, yet the newline inside "x\ny" stays raw, as with
  // store texts.
  EXPECT_EQ(IndexValueText(&j), "{\"a\":[1,\"x\ny\",2.5,null,true,{}]}");
  // A missing copy prints as null, just as a JSON null does; the two compare as Same, so the log
  // has no need to tell them apart.
  EXPECT_EQ(IndexValueText(nullptr), "null");
  const nlohmann::json unreadable(nlohmann::json::value_t::discarded);
  // A discarded value prints as a marker rather than as JSON, matching the NotComparable result it
  // always gets.
  EXPECT_EQ(IndexValueText(&unreadable), "<unreadable>");
}

}  // namespace
}  // namespace escheck
