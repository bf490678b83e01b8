/*
 * Decides whether a value read from the store and its JSON copy in the index agree, answering
 * Same, Differs or NotComparable, and renders both sides as text for log lines. LooseCompare
 * dispatches on the store value's kind. Numbers keep their own kind and are compared exactly,
 * except that a large integer may match its nearest double. Object ids, dates, binaries,
 * timestamps, regexes and decimals accept the copy's plain or extended JSON forms. Documents and
 * lists recurse member by member, folding results with worse and stopping at the first Differs.
 * ReadDateText parses ISO-like date texts into milliseconds and the unit the text was written to,
 * and StoreValueText and IndexValueText format each side in a shell-like notation.
 */
#include "timed_tasks/escheck/checks/loose_equal.h"

#include <bson/bson.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <variant>

#include "toolbelt/base64.h"
#include "toolbelt/mongodb/mongodb.h"
#include "toolbelt/overloaded.h"

namespace escheck {
namespace {

using json = nlohmann::json;
using toolbelt::Value;

// A difference decides, then a part that cannot be compared.
Likeness worse(Likeness a, Likeness b) {
  // The result does not depend on argument order, so sameDocument and sameList can fold members in
  // any order.
  if (a == Likeness::Differs || b == Likeness::Differs) return Likeness::Differs;
  if (a == Likeness::NotComparable || b == Likeness::NotComparable) return Likeness::NotComparable;
  return Likeness::Same;
}

Likeness sameIf(bool b) { return b ? Likeness::Same : Likeness::Differs; }

// The one member of an extended JSON wrapper such as {"$oid": "…"}: j is an
// object with exactly that member.
const json* wrapped(const json& j, const char* key) {
  // The size check keeps an object with extra members, such as {"$oid": x, "y": 1}, from passing
  // as a wrapper; a non-object gives nullptr, which text() accepts, so callers can chain
  // text(wrapped(...)).
  if (!j.is_object() || j.size() != 1) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// A null pointer, or any JSON that is not a string, gives nullptr.
const std::string* text(const json* j) {
  return j && j->is_string() ? &j->get_ref<const std::string&>() : nullptr;
}

// A number of either side, kept in the kind it came in so that nothing is
// rounded before the comparison.
struct Number {
  // Only the member that What names is meaningful; the other two stay zero.
  enum class Kind { Signed, Unsigned, Float } What;
  std::int64_t I = 0;
  std::uint64_t U = 0;
  double F = 0;
  // Set only by copyNumber for $numberInt and $numberLong; sameNumber then refuses the
  // nearest-double match for such a copy.
  bool Integer = false;  // written as an integer's own form ($numberInt, $numberLong), no double

  // Integers beyond 2^53 may round here, so this is used only for the rounding-tolerant match in
  // sameNumber; the return after the switch only satisfies compilers that see the switch as
  // possibly falling through.
  double AsDouble() const {
    switch (What) {
      case Kind::Signed:
        return static_cast<double>(I);
      case Kind::Unsigned:
        return static_cast<double>(U);
      case Kind::Float:
        return F;
    }
    return F;
  }
};

// bool is tested first because it is also integral: without that branch true would become the
// number 1. Every non-number alternative gives nullopt.
std::optional<Number> storeNumber(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::optional<Number> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return std::nullopt;
        } else if constexpr (std::is_floating_point_v<T>) {
          return Number{Number::Kind::Float, 0, 0, static_cast<double>(x)};
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          // Every signed width is widened to int64 and every unsigned width to uint64, so the
          // comparisons below only deal with three kinds.
          return Number{Number::Kind::Signed, x, 0, 0};
        } else if constexpr (std::is_integral_v<T>) {
          return Number{Number::Kind::Unsigned, 0, x, 0};
        } else {
          return std::nullopt;
        }
      },
      v.Get());
}

template <class T>
std::optional<T> wholeNumber(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // end must reach the end of s, so "12x" is rejected; for int32, a text out of range such as
  // "3000000000" fails inside from_chars and is rejected too.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A double as extended JSON writes one: its shortest digits, or one of the
// three words for the values JSON has no number for.
std::optional<double> doubleText(std::string_view s) {
  if (s == "NaN") return std::nan("");
  if (s == "Infinity") return HUGE_VAL;
  if (s == "-Infinity") return -HUGE_VAL;
  double v = 0;
  // A value out of double's range fails in from_chars and is rejected rather than becoming
  // infinity.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The copy's number: a JSON number, or one of extended JSON's wrappers.
std::optional<Number> copyNumber(const json& j) {
  // nlohmann parses a non-negative integer as number_unsigned and a negative one as
  // number_integer, so a store int64 5 usually meets an Unsigned copy and goes through the mixed
  // branch of exactlySame.
  switch (j.type()) {
    case json::value_t::number_integer:
      return Number{Number::Kind::Signed, j.get<std::int64_t>(), 0, 0};
    case json::value_t::number_unsigned:
      return Number{Number::Kind::Unsigned, 0, j.get<std::uint64_t>(), 0};
    case json::value_t::number_float:
      return Number{Number::Kind::Float, 0, 0, j.get<double>()};
    default:
      break;
  }
  // The wrappers are tried in turn, and a wrapper whose text does not parse gives nullopt without
  // trying another form. The $numberDouble result is not marked Integer, so it may still match a
  // large store integer by nearest double.
  if (const auto* s = text(wrapped(j, "$numberInt"))) {
    if (auto v = wholeNumber<std::int32_t>(*s)) return Number{Number::Kind::Signed, *v, 0, 0, true};
  } else if (const auto* l = text(wrapped(j, "$numberLong"))) {
    if (auto v = wholeNumber<std::int64_t>(*l)) return Number{Number::Kind::Signed, *v, 0, 0, true};
  } else if (const auto* d = text(wrapped(j, "$numberDouble"))) {
    if (auto v = doubleText(*d)) return Number{Number::Kind::Float, 0, 0, *v};
  }
  return std::nullopt;
}

// 2^53, the largest integer up to which every one is a double; 2^63 and
// 2^64, exactly representable as doubles.
constexpr std::int64_t MAX_EXACT = std::int64_t{1} << 53;
constexpr double TWO_63 = 9223372036854775808.0;
constexpr double TWO_64 = 18446744073709551616.0;

bool floatEqualsSigned(double f, std::int64_t i) {
  // The range check comes before the cast because converting a double outside int64's range is
  // undefined; the range is [-2^63, 2^63). The trunc test makes 2.5 differ from 2 rather than
  // truncating it.
  if (!std::isfinite(f) || f != std::trunc(f) || f < -TWO_63 || f >= TWO_63) return false;
  return static_cast<std::int64_t>(f) == i;
}

bool floatEqualsUnsigned(double f, std::uint64_t u) {
  // The same guard for uint64, over [0, 2^64).
  if (!std::isfinite(f) || f != std::trunc(f) || f < 0 || f >= TWO_64) return false;
  return static_cast<std::uint64_t>(f) == u;
}

bool exactlySame(const Number& a, const Number& b) {
  using K = Number::Kind;
  if (a.What == K::Float && b.What == K::Float) {
    // NaN is never equal to itself, so without the isnan case a store NaN would differ from a copy
    // written "NaN".
    return a.F == b.F || (std::isnan(a.F) && std::isnan(b.F));
  }
  if (a.What == K::Float)
    return b.What == K::Signed ? floatEqualsSigned(a.F, b.I) : floatEqualsUnsigned(a.F, b.U);
  // Swaps the sides so that the Float side is first and the branch above handles it.
  if (b.What == K::Float) return exactlySame(b, a);
  if (a.What == K::Signed && b.What == K::Signed) return a.I == b.I;
  if (a.What == K::Unsigned && b.What == K::Unsigned) return a.U == b.U;
  // Mixed signed and unsigned: a negative signed value never matches, and otherwise the values are
  // compared as uint64, e.g. int64 5 and uint64 5 are the same.
  const Number& s = a.What == K::Signed ? a : b;
  const Number& u = a.What == K::Signed ? b : a;
  return s.I >= 0 && static_cast<std::uint64_t>(s.I) == u.U;
}

// A store integer beyond 2^53 also equals the double nearest to it, which
// is what an indexer whose numbers are doubles (JavaScript's) writes of it,
// whether it prints that double with a point or as its integer digits.
bool sameNumber(const Number& store, const Number& copy) {
  if (exactlySame(store, copy)) return true;
  // A store double, or a copy written as an integer type, gets no rounding tolerance. Example:
  // store int64 2^53+1 = 9007199254740993 and copy 9007199254740992 differ exactly; beyond is
  // true, and 2^53+1 rounds to 2^53 as a double (ties to even), so both doubles are equal and the
  // result is true.
  if (store.What == Number::Kind::Float || copy.Integer) return false;
  // The bound is strict: at or below 2^53 every integer is an exact double, so any difference
  // there is real.
  const bool beyond = store.What == Number::Kind::Signed
                          ? store.I > MAX_EXACT || store.I < -MAX_EXACT
                          : store.U > static_cast<std::uint64_t>(MAX_EXACT);
  return beyond && copy.AsDouble() == store.AsDouble();
}

bool sameHexId(const toolbelt::ObjectId& id, const std::string& s) {
  // Only 24 hex digits, in either case, reach StringTOBsonId; any other text is a plain mismatch.
  if (s.size() != 24) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return toolbelt::mongodb::StringTOBsonId(s) == id;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  // C++ division truncates toward zero, and this corrects it to floor: a = -1, b = 1000 gives 0
  // from division, a nonzero remainder and different signs, so 0 - 1 = -1. Instants before the
  // epoch then round down like the others.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

Likeness sameInstantText(const toolbelt::DateTime& t, const std::string& s) {
  const auto d = ReadDateText(s);
  if (!d) return Likeness::NotComparable;  // a text in a form no engine reads as a date
  // The store's instant is cut to the text's unit before the comparison: Millis 1500 against a
  // text that ends in whole seconds at 1000 ms gives floorDiv(1500, 1000) * 1000 = 1000, which is
  // Same. A text with nonzero digits finer than milliseconds (Finer) cannot equal a millisecond
  // instant, so it is Differs.
  return sameIf(!d->Finer && floorDiv(t.Millis, d->UnitMillis) * d->UnitMillis == d->Millis);
}

Likeness sameInstantMillis(const toolbelt::DateTime& t, const json& j) {
  const auto n = copyNumber(j);
  // The copy's millisecond count must equal the store's exactly, whether it is written as an
  // integer, as a double such as 1500.0, or in a $numberLong wrapper.
  return sameIf(n && exactlySame(Number{Number::Kind::Signed, t.Millis, 0, 0}, *n));
}

Likeness sameInstant(const toolbelt::DateTime& t, const json& j) {
  // The order is a plain text, a plain number, then a $date wrapper. A $date holding anything else
  // is NotComparable, while any other shape of copy is Differs.
  if (const auto* s = text(&j)) return sameInstantText(t, *s);
  if (j.is_number()) return sameInstantMillis(t, j);
  if (const json* d = wrapped(j, "$date")) {
    if (const auto* s = text(d)) return sameInstantText(t, *s);
    if (d->is_number() || wrapped(*d, "$numberLong")) return sameInstantMillis(t, *d);
    return Likeness::NotComparable;
  }
  return Likeness::Differs;
}

// A binary's extended JSON as the store keeps one (its subtype's byte, then
// its bytes): {"$binary": {"base64": …, "subType": "00"}}, the older
// {"$binary": …, "$type": "00"}, or {"$uuid": "…"} for a UUID.
std::optional<std::string> copyBinary(const json& j) {
  // Both stay null when the shape matches none of the forms, and the check after the chain turns
  // that into nullopt.
  const std::string *data = nullptr, *subtype = nullptr;
  if (const json* b = wrapped(j, "$binary")) {
    if (b->is_object() && b->size() == 2 && b->contains("base64") && b->contains("subType")) {
      data = text(&(*b)["base64"]);
      subtype = text(&(*b)["subType"]);
    }
  } else if (j.is_object() && j.size() == 2 && j.contains("$binary") && j.contains("$type")) {
    data = text(&j["$binary"]);
    subtype = text(&j["$type"]);
  } else if (const auto* u = text(wrapped(j, "$uuid"))) {
    // Hyphens are stripped, and the text must be 36 characters of which 32 are not hyphens. The 16
    // bytes are decoded pair by pair and come after the subtype byte 4.
    std::string hex;
    for (char c : *u) {
      if (c != '-') hex.push_back(c);
    }
    if (hex.size() != 32 || u->size() != 36) return std::nullopt;
    std::string out(1, '\x04');
    for (std::size_t i = 0; i < 32; i += 2) {
      unsigned v = 0;
      const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
      if (ec != std::errc() || end != hex.data() + i + 2) return std::nullopt;
      out.push_back(static_cast<char>(v));
    }
    return out;
  }
  // The subtype is one or two hex digits, e.g. "00" or "4", giving the byte 0 or 4 that starts the
  // store's data.
  if (!data || !subtype || subtype->empty() || subtype->size() > 2) return std::nullopt;
  unsigned sub = 0;
  const auto [end, ec] =
      std::from_chars(subtype->data(), subtype->data() + subtype->size(), sub, 16);
  if (ec != std::errc() || end != subtype->data() + subtype->size()) return std::nullopt;
  auto bytes = toolbelt::FromBase64(*data);
  if (!bytes) return std::nullopt;
  return std::string(1, static_cast<char>(sub)) + *bytes;
}

// {"$timestamp": {"t": …, "i": …}} as the store keeps a timestamp.
std::optional<std::string> copyTimestamp(const json& j) {
  const json* ts = wrapped(j, "$timestamp");
  // The object must have exactly the members t and i. Each must be a JSON number parsed as
  // unsigned (a negative one is signed, so it is rejected) no larger than 2^32 - 1.
  if (!ts || !ts->is_object() || ts->size() != 2) return std::nullopt;
  auto part = [ts](const char* k) -> std::optional<std::uint32_t> {
    auto it = ts->find(k);
    if (it == ts->end() || !it->is_number_unsigned()) return std::nullopt;
    const auto v = it->get<std::uint64_t>();
    if (v > 0xffffffffu) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  };
  const auto t = part("t"), i = part("i");
  if (!t || !i) return std::nullopt;
  std::string out;
  // Each part is written as four bytes, most significant first, t then i, e.g. t = 1, i = 2 gives
  // 00 00 00 01 00 00 00 02. appendOther reads the same eight bytes back.
  for (std::uint32_t v : {*t, *i}) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  }
  return out;
}

// A regex as the store keeps one (its pattern, a NUL, its options, which
// count as a set): {"$regularExpression": {"pattern": …, "options": …}} or
// the older {"$regex": …, "$options": …}.
std::optional<std::string> copyRegex(const json& j) {
  const std::string *pattern = nullptr, *options = nullptr;
  if (const json* r = wrapped(j, "$regularExpression")) {
    if (r->is_object() && r->size() == 2 && r->contains("pattern") && r->contains("options")) {
      pattern = text(&(*r)["pattern"]);
      options = text(&(*r)["options"]);
    }
  } else if (j.is_object() && j.size() == 2 && j.contains("$regex") && j.contains("$options")) {
    pattern = text(&j["$regex"]);
    options = text(&j["$options"]);
  }
  if (!pattern || !options) return std::nullopt;
  // Options are a set, so they are sorted: "mi" and "im" both become "im"; sameOther sorts the
  // store's options the same way.
  std::string sorted = *options;
  std::sort(sorted.begin(), sorted.end());
  return *pattern + '\0' + sorted;
}

Likeness sameOther(const toolbelt::OtherValue& o, const json& j) {
  std::optional<std::string> copy;
  std::string store = o.Data;
  if (o.Kind == "binary") {
    copy = copyBinary(j);
  } else if (o.Kind == "timestamp") {
    copy = copyTimestamp(j);
  } else if (o.Kind == "regex") {
    copy = copyRegex(j);
    // Only the part after the first NUL, the options, is sorted; the pattern is compared as it is.
    if (const auto nul = store.find('\0'); nul != std::string::npos) {
      std::sort(store.begin() + static_cast<std::ptrdiff_t>(nul) + 1, store.end());
    }
  } else if (o.Kind == "decimal128") {
    // Both texts are parsed and their 128-bit encodings compared. A copy that is not a
    // $numberDecimal wrapper, or a text that either side cannot parse, is NotComparable.
    bson_decimal128_t a, b;
    const auto* s = text(wrapped(j, "$numberDecimal"));
    if (s && bson_decimal128_from_string(o.Data.c_str(), &a) &&
        bson_decimal128_from_string(s->c_str(), &b)) {
      return sameIf(a.high == b.high && a.low == b.low);
    }
    return Likeness::NotComparable;
  }
  // This also covers a Kind none of the branches know, which leaves copy empty.
  if (!copy) return Likeness::NotComparable;
  return sameIf(*copy == store);
}

// Only an empty text, list or document counts; zero, false and the other kinds do not.
bool emptyValue(const Value& v) {
  if (const auto* s = v.As<std::string>()) return s->empty();
  if (const auto* l = v.AsList()) return l->empty();
  if (const auto* d = v.AsDocument()) return d->empty();
  return false;
}

// Values plain JSON cannot hold, so that an indexer writes them as null or
// leaves them out: nothing tells whether that copy is up to date.
bool unwritable(const Value& v) {
  if (v.As<toolbelt::OtherValue>()) return true;
  const auto n = storeNumber(v);
  // NaN and both infinities have no plain JSON number.
  return n && n->What == Number::Kind::Float && !std::isfinite(n->F);
}

Likeness sameDocument(const toolbelt::Document& d, const json& j) {
  // Any copy that is not an object differs from a store document, whatever its members.
  if (!j.is_object()) return Likeness::Differs;
  Likeness r = Likeness::Same;
  for (const auto& [key, v] : d) {
    auto it = j.find(key);
    // A member the copy lacks is passed as nullptr, so LooseCompare's rule for omitted empty
    // values applies to it.
    r = worse(r, LooseCompare(v, it == j.end() ? nullptr : &*it));
    if (r == Likeness::Differs) return r;
  }
  // Members only the copy has must be null to match the store's absence.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (d.find(it.key()) != d.end()) continue;
    // Value() is the store's absence, so LooseCompare gives Same here only when the copy's member
    // is null.
    r = worse(r, LooseCompare(Value(), &it.value()));
    if (r == Likeness::Differs) return r;
  }
  return r;
}

Likeness sameList(const toolbelt::List& l, const json& j) {
  // Lists must agree in length and then element by element in order.
  if (!j.is_array() || j.size() != l.size()) return Likeness::Differs;
  Likeness r = Likeness::Same;
  for (std::size_t i = 0; i < l.size(); ++i) {
    r = worse(r, LooseCompare(l[i], &j[i]));
    if (r == Likeness::Differs) return r;
  }
  return r;
}

// Reads exactly n digits at s[at]; nullopt otherwise.
std::optional<int> digitsAt(std::string_view s, std::size_t at, std::size_t n) {
  // Also the bounds check for the caller: once digits are read at s[at + n - 1], every shorter
  // index into s is valid.
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Texts are shown as they are, between quotes: the log line escapes them
// as it escapes all text from outside.
void appendText(std::string& out, std::string_view s) {
  out += '"';
  out += s;
  out += '"';
}

void appendStore(std::string& out, const Value& v);

void appendStoreDocument(std::string& out, const toolbelt::Document& d) {
  out += '{';
  bool first = true;
  for (const auto& [key, member] : d) {
    if (!first) out += ',';
    first = false;
    appendText(out, key);
    out += ':';
    appendStore(out, member);
  }
  out += '}';
}

// Texts and keys are quoted without escaping, as appendText does for the store side; other scalars
// use nlohmann's dump.
void appendIndex(std::string& out, const json& j) {
  switch (j.type()) {
    case json::value_t::string:
      appendText(out, j.get_ref<const std::string&>());
      return;
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendText(out, it.key());
        out += ':';
        appendIndex(out, it.value());
      }
      out += '}';
      return;
    }
    case json::value_t::array:
      out += '[';
      for (std::size_t i = 0; i < j.size(); ++i) {
        if (i) out += ',';
        appendIndex(out, j[i]);
      }
      out += ']';
      return;
    // A discarded value is the marker of a failed parse, shown as <unreadable>.
    case json::value_t::discarded:
      out += "<unreadable>";
      return;
    default:
      out += j.dump();
  }
}

void appendOther(std::string& out, const toolbelt::OtherValue& o) {
  const std::string& d = o.Data;
  if (o.Kind == "binary" && !d.empty()) {
    // The subtype byte is cast to uint8 so that a subtype above 127 prints as a positive number;
    // the remaining bytes are shown as base64.
    out += "BinData(" + std::to_string(static_cast<std::uint8_t>(d[0])) + ",\"" +
           toolbelt::ToBase64(std::string_view(d).substr(1)) + "\")";
  } else if (o.Kind == "timestamp" && d.size() == 8) {
    auto part = [&d](std::size_t at) {
      std::uint32_t v = 0;
      // The two parts are read back most significant byte first, as copyTimestamp writes them.
      for (std::size_t i = at; i < at + 4; ++i) v = v << 8 | static_cast<std::uint8_t>(d[i]);
      return std::to_string(v);
    };
    out += "Timestamp(" + part(0) + "," + part(4) + ")";
  } else if (o.Kind == "regex" && d.find('\0') != std::string::npos) {
    // Splits at the first NUL into /pattern/options.
    out += "/" + d.substr(0, d.find('\0')) + "/" + d.substr(d.find('\0') + 1);
  } else if (o.Kind == "decimal128" && !d.empty()) {
    out += "NumberDecimal(\"" + d + "\")";
  } else {
    // Also reached for known kinds with malformed data, such as a timestamp that is not eight
    // bytes: only the kind is shown.
    out += "<" + o.Kind + ">";
  }
}

void appendStore(std::string& out, const Value& v) {
  std::visit(toolbelt::Overloaded{
                 [&](const toolbelt::NoValue&) { out += "null"; },
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](const std::string& s) { appendText(out, s); },
                 [&](const toolbelt::ObjectId& id) {
                   out += "ObjectId(\"" + toolbelt::ObjectIdHex(id) + "\")";
                 },
                 [&](const toolbelt::DateTime& t) {
                   using namespace std::chrono;
                   // Flooring to days keeps the time of day positive before the epoch: Millis -1
                   // gives the day before the epoch at 23:59:59.999.
                   const sys_time<milliseconds> at{milliseconds(t.Millis)};
                   const auto day = floor<days>(at);
                   const year_month_day ymd{day};
                   const hh_mm_ss<milliseconds> time{at - day};
                   char buf[64];
                   std::snprintf(
                       buf, sizeof(buf), "ISODate(\"%04d-%02u-%02uT%02d:%02d:%02d.%03dZ\")",
                       static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()), static_cast<int>(time.hours().count()),
                       static_cast<int>(time.minutes().count()),
                       static_cast<int>(time.seconds().count()),
                       static_cast<int>(time.subseconds().count()));
                   out += buf;
                 },
                 [&](const toolbelt::Box<toolbelt::Document>& d) { appendStoreDocument(out, *d); },
                 [&](const toolbelt::Box<toolbelt::List>& l) {
                   out += '[';
                   for (std::size_t i = 0; i < l->size(); ++i) {
                     if (i) out += ',';
                     appendStore(out, (*l)[i]);
                   }
                   out += ']';
                 },
                 [&](const toolbelt::OtherValue& o) { appendOther(out, o); },
                 [&](const auto& n) {
                   // The generic lambda catches only the numeric alternatives, since the
                   // non-template overloads above are preferred. NaN and the infinities use
                   // extended JSON's words, because dump has no number for them.
                   const double f = static_cast<double>(n);
                   if (std::isnan(f)) {
                     out += "NaN";
                   } else if (std::isinf(f)) {
                     out += f > 0 ? "Infinity" : "-Infinity";
                   } else {
                     out += json(n).dump();
                   }
                 },
             },
             v.Get());
}

}  // namespace

Likeness LooseCompare(const Value& store, const json* index) {
  // A copy that could not be parsed cannot be judged either way.
  if (index && index->is_discarded()) return Likeness::NotComparable;
  // An absent store value matches only a missing or null copy.
  if (store.IsNone()) return sameIf(index == nullptr || index->is_null());
  if (index == nullptr) {
    // An indexer may leave an empty value out (Go's omitempty does).
    if (emptyValue(store)) return Likeness::Same;
    // A missing copy of a NaN, an infinity or a special value may just be an indexer that could
    // not write it, so nothing is decided.
    return unwritable(store) ? Likeness::NotComparable : Likeness::Differs;
  }
  const json& j = *index;
  // A null copy of a present store value follows the same rule as a missing one, but without the
  // exception for empty values.
  if (j.is_null()) return unwritable(store) ? Likeness::NotComparable : Likeness::Differs;
  // Numbers are handled before the other kinds. A $numberDecimal copy cannot be compared with a
  // binary number. An int64 store value also matches the text of its decimal digits, e.g. 42 and
  // "42", which no other integer width does.
  if (auto n = storeNumber(store)) {
    if (auto m = copyNumber(j)) return sameIf(sameNumber(*n, *m));
    if (wrapped(j, "$numberDecimal")) return Likeness::NotComparable;
    if (const auto* i = store.As<std::int64_t>(); i && j.is_string()) {
      return sameIf(j.get_ref<const std::string&>() == std::to_string(*i));
    }
    return Likeness::Differs;
  }
  return std::visit(
      toolbelt::Overloaded{
          [&](const std::string& s) { return sameIf(text(&j) && *text(&j) == s); },
          [&](bool b) { return sameIf(j.is_boolean() && j.get<bool>() == b); },
          [&](const toolbelt::ObjectId& id) {
            // The id is accepted as plain hex text or inside an $oid wrapper.
            const std::string* s = text(&j);
            if (!s) s = text(wrapped(j, "$oid"));
            return sameIf(s && sameHexId(id, *s));
          },
          [&](const toolbelt::DateTime& t) { return sameInstant(t, j); },
          [&](const toolbelt::Box<toolbelt::Document>& d) { return sameDocument(*d, j); },
          [&](const toolbelt::Box<toolbelt::List>& l) { return sameList(*l, j); },
          [&](const toolbelt::OtherValue& o) { return sameOther(o, j); },
          [&](const auto&) { return Likeness::NotComparable; },
      },
      store.Get());
}

std::optional<WrittenDate> ReadDateText(std::string_view s) {
  // YYYY-MM-DD[(T|t| )HH:MM[:SS[.fraction]][Z|z|±HH:MM|±HHMM|±HH]]
  const auto year = digitsAt(s, 0, 4), month = digitsAt(s, 5, 2), day = digitsAt(s, 8, 2);
  // day succeeding means s has at least 10 characters, so s[4] and s[7] are in range.
  if (!year || !month || !day || s[4] != '-' || s[7] != '-') return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(*year),
                            std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  // Days since the epoch times 86400000, the milliseconds in a day.
  const std::int64_t dayMillis = sys_days(date).time_since_epoch().count() * 86400000LL;
  // A date alone is written to the day, so the store's instant is floored to its day before the
  // comparison.
  if (s.size() == 10) return WrittenDate{dayMillis, 86400000, false};
  // s is longer than 10 characters here, so s[10] exists; anything but T, t or a space rejects the
  // text.
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  const auto hour = digitsAt(s, 11, 2), minute = digitsAt(s, 14, 2);
  if (!hour || !minute || s.size() < 16 || s[13] != ':' || *hour > 23 || *minute > 59) {
    return std::nullopt;
  }
  // Without seconds the text is written to the minute, a unit of 60000 ms.
  WrittenDate out{dayMillis + *hour * 3600000LL + *minute * 60000LL, 60000, false};
  std::size_t at = 16;
  if (at < s.size() && s[at] == ':') {
    const auto second = digitsAt(s, at + 1, 2);
    if (!second || *second > 59) return std::nullopt;
    out.Millis += *second * 1000LL;
    out.UnitMillis = 1000;
    at += 3;
    if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
      ++at;
      const std::size_t first = at;
      std::int64_t part = 0;
      while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
        // Each of the first three fraction digits divides the unit by ten, 1000 to 100 to 10 to 1.
        // ".5" gives part 5 and unit 100, adding 500 ms; ".1234" gives 123 ms and sets Finer,
        // since 4 is not zero, while trailing zeros change nothing.
        if (at - first < 3) {
          part = part * 10 + (s[at] - '0');
          out.UnitMillis /= 10;
        } else if (s[at] != '0') {
          out.Finer = true;
        }
        ++at;
      }
      // A point or comma with no digits after it rejects the text.
      if (at == first) return std::nullopt;
      out.Millis += part * out.UnitMillis;
    }
  }
  if (at == s.size()) return out;  // no offset: UTC, as both engines read it
  std::int64_t offsetMinutes = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    const int sign = s[at] == '+' ? 1 : -1;
    const auto oh = digitsAt(s, at + 1, 2);
    if (!oh || *oh > 23) return std::nullopt;
    // The offset may be ±HH, ±HH:MM or ±HHMM; om starts at 0 for the ±HH form.
    std::optional<int> om = 0;
    at += 3;
    if (at < s.size() && s[at] == ':') {
      om = digitsAt(s, at + 1, 2);
      at += 3;
    } else if (at < s.size()) {
      om = digitsAt(s, at, 2);
      at += 2;
    }
    if (!om || *om > 59) return std::nullopt;
    offsetMinutes = sign * (*oh * 60 + *om);
  } else {
    return std::nullopt;
  }
  // Anything after the offset rejects the whole text.
  if (at != s.size()) return std::nullopt;
  // Subtracting the offset turns local time into UTC: "+01:00" is 60 minutes, so 01:00+01:00
  // becomes 00:00 UTC.
  out.Millis -= offsetMinutes * 60000LL;
  return out;
}

std::string StoreValueText(const Value& v) {
  std::string out;
  appendStore(out, v);
  return out;
}

std::string IndexValueText(const json* v) {
  std::string out;
  // A missing copy prints as null, the same as a JSON null.
  if (!v) return "null";
  appendIndex(out, *v);
  return out;
}

}  // namespace escheck
