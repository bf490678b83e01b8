// The re-index request payload: a compact JSON object of text members, keys
// in ascending order, written with the escapes the indexing service's own
// decoder expects (", \ and control bytes; <, > and & as \u003c, \u003e,
// \u0026; U+2028 and U+2029; every byte of invalid UTF-8 as \ufffd).
//
// Thread contract: pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "toolbelt/text_escape.h"
#include "toolbelt/value.h"

namespace escheck {

using toolbelt::AppendJsonString;

// EncodeJsonObject writes doc as a JSON object; members that are not text
// are written as empty texts (payload documents hold only text).
std::string EncodeJsonObject(const toolbelt::Document& doc);

}  // namespace escheck
