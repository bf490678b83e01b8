// Standard base64 (RFC 4648, the + and / alphabet), as Elasticsearch's
// encoded API keys and extended JSON's binary values write bytes.
//
// Thread contract: pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace toolbelt {

// ToBase64 writes bytes with padding.
std::string ToBase64(std::string_view bytes);

// FromBase64 reads text whose every character is a digit, but for up to two
// = of padding at its end (which may be left out); nullopt for any other
// text, and for a length no bytes have.
std::optional<std::string> FromBase64(std::string_view text);

}  // namespace toolbelt
