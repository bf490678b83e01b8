// LooseEqual: whether the store's value of a compared field and the index
// copy's value of it are the same, by the job's loose rules, and how either
// value is shown in the log when they are not.
//
// The rules (README, "Content checks"):
//   - numbers are equal by value whatever their kind (int32 3, int64 3 and
//     double 3.0 are equal), and to the same number in the JSON;
//   - texts are equal byte for byte; booleans to the same boolean;
//   - absent and null are equal to each other, at the top and inside
//     documents and lists;
//   - a BSON date equals the same instant written as epoch milliseconds (a
//     JSON number) or as RFC 3339 text;
//   - an object id equals its 24 hexadecimal digits as text (either case);
//   - lists are equal element by element, in order; nested documents member
//     by member, whatever the members' order;
//   - anything else is different (a text "3" and the number 3, a BSON kind
//     the job does not read, such as decimal128 or binary).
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

// LooseEqual compares store with index, which is nullptr when the copy
// lacks the field. Both are at most a few hundred levels deep: the store's
// decoder and the answer's reader refuse deeper ones.
bool LooseEqual(const toolbelt::Value& store, const nlohmann::json* index);

// Rfc3339Millis reads an RFC 3339 date and time ("2026-12-16T01:00:00Z",
// "2026-12-16t09:00:00.250+08:00") as milliseconds since the epoch; nullopt
// for any other text, and for an instant that is not a whole millisecond.
std::optional<std::int64_t> Rfc3339Millis(std::string_view s);

// StoreValueText shows a store value much as the store's shell does: texts
// as they are between quotes, ObjectId("…"), ISODate("…Z"), <decimal128>
// for a kind the job does not read; no value is null. The text is from
// outside: escape it before it is logged.
std::string StoreValueText(const toolbelt::Value& v);

// IndexValueText shows an index value as compact JSON, but with texts as
// they are between quotes; an absent one as null. From outside too.
std::string IndexValueText(const nlohmann::json* v);

}  // namespace escheck
