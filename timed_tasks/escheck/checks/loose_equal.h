// LooseCompare: whether the store's value of a compared field and the index
// copy's value of it are the same by the job's loose rules, differ (the copy
// is stale), or cannot be told apart by them (a kind the rules cannot
// compare, on either side, or a form of it they cannot read); and how either
// value is shown in the log.
//
// The rules (README, "Content checks") read a copy as indexers write it:
//   - numbers are equal by value whatever their kind (int32 3, int64 3 and
//     double 3.0 are equal), as JSON numbers or as extended JSON
//     ($numberInt, $numberLong, $numberDouble); an int64 also equals its
//     exact digits as text, and beyond 2^53 the double nearest to it;
//   - texts are equal byte for byte; booleans to the same boolean;
//   - absent and null are equal to each other, at the top and inside
//     documents and lists; a copy that leaves out an empty text, list or
//     document equals it;
//   - a BSON date equals the same instant as epoch milliseconds, as
//     {"$date": …}, or as a date text read as both engines read one (no
//     offset is UTC; Z, ±HH:MM, ±HHMM or ±HH; T or a space), at the text's
//     own precision: a text to the second equals every millisecond of it;
//   - an object id equals its 24 hexadecimal digits (either case), as text
//     or as {"$oid": …};
//   - binary, timestamp, regex and decimal128 values equal their own
//     extended JSON ($binary or $uuid, $timestamp, $regularExpression or
//     $regex, $numberDecimal) of the same value; any other form of them, and
//     any value of the kinds nothing compares (code, symbol, the keys, …),
//     cannot be compared; so can a NaN or an infinity written as null or
//     left out, which is all plain JSON can do with them;
//   - lists are equal element by element, in order; documents member by
//     member, whatever the members' order;
//   - a copy's value that the answer's reader could not take (a discarded
//     json value: a text with a lone surrogate, a value nested too deep)
//     cannot be compared.
// Anything else differs: a text and the number it spells ("3" and 3, unless
// the store's is an int64), a number and a boolean, a value and null.
// Within a list or a document a part that differs decides, then one that
// cannot be compared.
//
// Thread contract: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "toolbelt/value.h"

namespace escheck {

enum class Likeness { Same, Differs, NotComparable };

// LooseCompare compares store with index, which is nullptr when the copy
// lacks the field. Both are at most a few hundred levels deep: the store's
// decoder and the answer's reader refuse deeper ones.
Likeness LooseCompare(const toolbelt::Value& store, const nlohmann::json* index);

// A date text read as the engines read one: the instant it names, in
// milliseconds since the epoch (cut to the millisecond), and the unit it is
// written to (a day, a minute, a second, or a tenth, hundredth or thousandth
// of one; a finer fraction counts as a thousandth, and Finer says whether
// its digits beyond the millisecond are not all 0).
struct WrittenDate {
  std::int64_t Millis = 0;
  std::int64_t UnitMillis = 1;
  bool Finer = false;
};

// ReadDateText reads YYYY-MM-DD, optionally followed by T, t or a space and
// HH:MM, :SS and a fraction, and then by an offset (Z, z, ±HH:MM, ±HHMM,
// ±HH; none is UTC); nullopt for any other text.
std::optional<WrittenDate> ReadDateText(std::string_view s);

// StoreValueText shows a store value much as the store's shell does: texts
// as they are between quotes, ObjectId("…"), ISODate("…Z"), BinData(…),
// Timestamp(…), /…/, NumberDecimal("…"), <code> for a kind shown by its
// name; no value is null. The text is from outside: escape it before it is
// logged.
std::string StoreValueText(const toolbelt::Value& v);

// IndexValueText shows an index value as compact JSON, but with texts as
// they are between quotes; an absent one as null, one the reader could not
// take as <unreadable>. From outside too.
std::string IndexValueText(const nlohmann::json* v);

}  // namespace escheck
