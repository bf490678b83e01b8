// Conversion between BSON and loose values.
//
// DecodeDocument turns a BSON document into a Document: arrays become Lists,
// nested documents Documents at any depth, null becomes no value, and the
// scalars the loose kinds they name. AppendValue writes a loose value into a
// BSON document under a key (used for filters and projections).
//
// Thread contract: pure functions; safe from any thread.
#pragma once

#include <mongoc/mongoc.h>

#include <string_view>

#include "toolbelt/result.h"
#include "toolbelt/value.h"

namespace toolbelt::mongodb {

// Documents and lists may nest this deep, the top document counting as the
// first level (the server itself stops at 100). A deeper one is a decoding
// failure: decoding recurses, and the scan's stack is not unbounded.
inline constexpr int MAX_NESTING = 200;

// DecodeDocument decodes doc into out, which it clears first. On failure (a
// corrupt document, or one nested deeper than MAX_NESTING) out keeps the
// fields decoded before the fault.
Status DecodeDocument(const bson_t* doc, Document& out);

// AppendValue appends v under key to b. A kind nothing here converts
// (OtherValue) is appended as its own kind where its Data says enough
// (binary, timestamp, regex, decimal128, code, symbol, the keys), else as
// null.
void AppendValue(bson_t* b, std::string_view key, const Value& v);

// AppendDocument appends every field of d to b.
void AppendDocument(bson_t* b, const Document& d);

}  // namespace toolbelt::mongodb
