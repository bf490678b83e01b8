#include "timed_tasks/escheck/checks/loose_equal.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <variant>

#include "toolbelt/mongodb/mongodb.h"
#include "toolbelt/overloaded.h"

namespace escheck {
namespace {

using json = nlohmann::json;
using toolbelt::Value;

// A number of either side, kept in the kind it came in so that nothing is
// rounded before the comparison.
struct Number {
  enum class Kind { Signed, Unsigned, Float } What;
  std::int64_t I = 0;
  std::uint64_t U = 0;
  double F = 0;
};

std::optional<Number> storeNumber(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::optional<Number> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return std::nullopt;
        } else if constexpr (std::is_floating_point_v<T>) {
          return Number{Number::Kind::Float, 0, 0, static_cast<double>(x)};
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          return Number{Number::Kind::Signed, x, 0, 0};
        } else if constexpr (std::is_integral_v<T>) {
          return Number{Number::Kind::Unsigned, 0, x, 0};
        } else {
          return std::nullopt;
        }
      },
      v.Get());
}

std::optional<Number> indexNumber(const json& j) {
  switch (j.type()) {
    case json::value_t::number_integer:
      return Number{Number::Kind::Signed, j.get<std::int64_t>(), 0, 0};
    case json::value_t::number_unsigned:
      return Number{Number::Kind::Unsigned, 0, j.get<std::uint64_t>(), 0};
    case json::value_t::number_float:
      return Number{Number::Kind::Float, 0, 0, j.get<double>()};
    default:
      return std::nullopt;
  }
}

// 2^63 and 2^64, exactly representable as doubles.
constexpr double TWO_63 = 9223372036854775808.0;
constexpr double TWO_64 = 18446744073709551616.0;

bool floatEqualsSigned(double f, std::int64_t i) {
  if (!std::isfinite(f) || f != std::trunc(f) || f < -TWO_63 || f >= TWO_63) return false;
  return static_cast<std::int64_t>(f) == i;
}

bool floatEqualsUnsigned(double f, std::uint64_t u) {
  if (!std::isfinite(f) || f != std::trunc(f) || f < 0 || f >= TWO_64) return false;
  return static_cast<std::uint64_t>(f) == u;
}

bool sameNumber(const Number& a, const Number& b) {
  using K = Number::Kind;
  if (a.What == K::Float && b.What == K::Float) return a.F == b.F;
  if (a.What == K::Float)
    return b.What == K::Signed ? floatEqualsSigned(a.F, b.I) : floatEqualsUnsigned(a.F, b.U);
  if (b.What == K::Float) return sameNumber(b, a);
  if (a.What == K::Signed && b.What == K::Signed) return a.I == b.I;
  if (a.What == K::Unsigned && b.What == K::Unsigned) return a.U == b.U;
  const Number& s = a.What == K::Signed ? a : b;
  const Number& u = a.What == K::Signed ? b : a;
  return s.I >= 0 && static_cast<std::uint64_t>(s.I) == u.U;
}

bool absentOrNull(const json* j) { return j == nullptr || j->is_null(); }

bool sameHexId(const toolbelt::ObjectId& id, const std::string& text) {
  if (text.size() != 24) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return toolbelt::mongodb::StringTOBsonId(text) == id;
}

bool sameInstant(const toolbelt::DateTime& t, const json& j) {
  if (j.is_string()) {
    const auto ms = Rfc3339Millis(j.get_ref<const std::string&>());
    return ms && *ms == t.Millis;
  }
  const auto n = indexNumber(j);
  return n && sameNumber(*n, Number{Number::Kind::Signed, t.Millis, 0, 0});
}

bool sameDocument(const toolbelt::Document& d, const json& j) {
  if (!j.is_object()) return false;
  for (const auto& [key, v] : d) {
    auto it = j.find(key);
    if (!LooseEqual(v, it == j.end() ? nullptr : &*it)) return false;
  }
  // Members only the copy has must be null to match the store's absence.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (d.find(it.key()) == d.end() && !it.value().is_null()) return false;
  }
  return true;
}

bool sameList(const toolbelt::List& l, const json& j) {
  if (!j.is_array() || j.size() != l.size()) return false;
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (!LooseEqual(l[i], &j[i])) return false;
  }
  return true;
}

// Reads exactly n digits at s[at]; nullopt otherwise.
std::optional<int> digitsAt(std::string_view s, std::size_t at, std::size_t n) {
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
    default:
      out += j.dump();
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
                 [&](const toolbelt::OtherValue& o) { out += "<" + o.Kind + ">"; },
                 [&](const auto& n) { out += json(n).dump(); },
             },
             v.Get());
}

}  // namespace

bool LooseEqual(const Value& store, const json* index) {
  if (store.IsNone()) return absentOrNull(index);
  if (absentOrNull(index)) return false;
  const json& j = *index;
  if (auto n = storeNumber(store)) {
    auto m = indexNumber(j);
    return m && sameNumber(*n, *m);
  }
  return std::visit(
      toolbelt::Overloaded{
          [&](const std::string& s) {
            return j.is_string() && j.get_ref<const std::string&>() == s;
          },
          [&](bool b) { return j.is_boolean() && j.get<bool>() == b; },
          [&](const toolbelt::ObjectId& id) {
            return j.is_string() && sameHexId(id, j.get_ref<const std::string&>());
          },
          [&](const toolbelt::DateTime& t) { return sameInstant(t, j); },
          [&](const toolbelt::Box<toolbelt::Document>& d) { return sameDocument(*d, j); },
          [&](const toolbelt::Box<toolbelt::List>& l) { return sameList(*l, j); },
          [&](const auto&) { return false; },
      },
      store.Get());
}

std::optional<std::int64_t> Rfc3339Millis(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  const auto year = digitsAt(s, 0, 4), month = digitsAt(s, 5, 2), day = digitsAt(s, 8, 2);
  const auto hour = digitsAt(s, 11, 2), minute = digitsAt(s, 14, 2), second = digitsAt(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(*year),
                            std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t first = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      const int digit = s[at] - '0';
      if (at - first < 3) {
        millis = millis * 10 + digit;
      } else if (digit != 0) {
        return std::nullopt;  // finer than a millisecond: no BSON date is this instant
      }
      ++at;
    }
    if (at == first) return std::nullopt;
    for (std::size_t n = at - first; n < 3; ++n) millis *= 10;
  }
  if (at >= s.size()) return std::nullopt;
  std::int64_t offsetMinutes = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    const auto oh = digitsAt(s, at + 1, 2), om = digitsAt(s, at + 4, 2);
    if (!oh || !om || at + 3 >= s.size() || s[at + 3] != ':' || *oh > 23 || *om > 59) {
      return std::nullopt;
    }
    offsetMinutes = (s[at] == '+' ? 1 : -1) * (*oh * 60 + *om);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const std::int64_t daysSinceEpoch = sys_days(date).time_since_epoch().count();
  const std::int64_t seconds =
      daysSinceEpoch * 86400 + *hour * 3600 + *minute * 60 + *second - offsetMinutes * 60;
  return seconds * 1000 + millis;
}

std::string StoreValueText(const Value& v) {
  std::string out;
  appendStore(out, v);
  return out;
}

std::string IndexValueText(const json* v) {
  std::string out;
  if (!v) return "null";
  appendIndex(out, *v);
  return out;
}

}  // namespace escheck
