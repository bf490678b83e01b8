// Loose values: one decoded document field of whatever kind the store holds,
// and Document, the generic field-name-to-value map that decoding produces.
//
// The kinds are exactly those the loose conversions (common.h) tell apart:
// signed and unsigned integers of each width, 32- and 64-bit floats, text, and
// the rest (no value, booleans, object ids, dates, documents, lists and the
// BSON kinds nothing here looks into). A BSON null decodes to no value.
//
// Ownership: a Value owns what it holds, nested documents and lists included;
// copies are deep. Thread contract: a plain value; concurrent reads are safe,
// concurrent writes need outside locking.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace toolbelt {

class Value;

// Fields in ascending key order, which is also the order they are logged in.
using Document = std::map<std::string, Value, std::less<>>;
using List = std::vector<Value>;

// The 12-byte MongoDB object id; the first 4 bytes are its creation time as a
// big-endian Unix second.
struct ObjectId {
  std::array<std::uint8_t, 12> Bytes{};
  auto operator<=>(const ObjectId&) const = default;
};

// ObjectIdHex writes id as 24 lowercase hexadecimal digits, high nibble first.
inline std::string ObjectIdHex(const ObjectId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(24, '0');
  for (std::size_t i = 0; i < id.Bytes.size(); ++i) {
    out[2 * i] = kHex[id.Bytes[i] >> 4];
    out[2 * i + 1] = kHex[id.Bytes[i] & 0xf];
  }
  return out;
}

// A BSON date: milliseconds since 1970-01-01 UTC.
struct DateTime {
  std::int64_t Millis = 0;
  auto operator<=>(const DateTime&) const = default;
};

// A BSON value of a kind nothing here converts (binary, regex, timestamp,
// decimal128, ...). Kind names the BSON type for logging. Data keeps what
// a content check compares of it, in the kind's own terms:
//   binary      its subtype's byte, then its bytes;
//   timestamp   its seconds, then its increment, 4 bytes each, big-endian;
//   regex       its pattern, a NUL, its options;
//   decimal128  its text as the store's library writes it ("1.50", "NaN");
//   code, symbol  its text;
// and is empty for the other kinds.
struct OtherValue {
  std::string Kind;
  std::string Data;
  auto operator<=>(const OtherValue&) const = default;
};

struct NoValue {
  auto operator<=>(const NoValue&) const = default;
};

// Box holds a recursive member (a nested document or list) on the heap, with
// value semantics.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  explicit Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  bool operator==(const Box& o) const { return *p_ == *o.p_; }

 private:
  std::unique_ptr<T> p_;
};

class Value {
 public:
  using Storage =
      std::variant<NoValue, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t,
                   std::uint16_t, std::uint32_t, std::uint64_t, float, double, std::string, bool,
                   ObjectId, DateTime, Box<Document>, Box<List>, OtherValue>;

  Value() = default;
  template <class T>
  requires std::is_constructible_v<Storage, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, Value>)Value(T&& v)
      : v_(std::forward<T>(v)) {}                         // NOLINT: implicit on purpose
  Value(const char* s) : v_(std::string(s)) {}            // NOLINT: implicit on purpose
  Value(Document d) : v_(Box<Document>(std::move(d))) {}  // NOLINT: implicit on purpose
  Value(List l) : v_(Box<List>(std::move(l))) {}          // NOLINT: implicit on purpose

  const Storage& Get() const { return v_; }
  Storage& Get() { return v_; }

  bool IsNone() const { return std::holds_alternative<NoValue>(v_); }
  template <class T>
  const T* As() const {
    return std::get_if<T>(&v_);
  }
  const Document* AsDocument() const {
    auto* b = std::get_if<Box<Document>>(&v_);
    return b ? &**b : nullptr;
  }
  const List* AsList() const {
    auto* b = std::get_if<Box<List>>(&v_);
    return b ? &**b : nullptr;
  }

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  Storage v_;
};

// Field returns the value of key in doc, or no value when the key is absent.
inline const Value& Field(const Document& doc, std::string_view key) {
  static const Value kNone;
  auto it = doc.find(key);
  return it == doc.end() ? kNone : it->second;
}

}  // namespace toolbelt
