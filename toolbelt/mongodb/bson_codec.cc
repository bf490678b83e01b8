/*
 * Converts between libbson documents and the Value, Document and List tree. DecodeDocument walks a
 * bson_t with a bson_iter_t, decodeInto loops over keys or elements, and decodeValue maps each
 * BSON kind to a Value, recursing through decodeNested for documents and arrays while counting
 * depth. Kinds with no Value form become an OtherValue whose Kind is a name from kindName and
 * whose Data is what otherValue keeps. AppendDocument and AppendValue go the other way, and
 * appendOther rebuilds an OtherValue from those same names and Data layouts, so the two halves
 * must change together.
 */
#include "toolbelt/mongodb/bson_codec.h"

#include <cstring>
#include <string>

#include "toolbelt/overloaded.h"

namespace toolbelt::mongodb {
namespace {

// These names are the Kind strings appendOther compares against; renaming one here makes
// appendOther write that kind as null.
const char* kindName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_DBPOINTER:
      return "dbpointer";
    case BSON_TYPE_CODE:
      return "code";
    case BSON_TYPE_SYMBOL:
      return "symbol";
    case BSON_TYPE_CODEWSCOPE:
      return "codewscope";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_DECIMAL128:
      return "decimal128";
    case BSON_TYPE_MAXKEY:
      return "maxkey";
    case BSON_TYPE_MINKEY:
      return "minkey";
    default:
      return "unknown";
  }
}

// The kinds nothing here converts, with what a content check compares of
// them (value.h says in what form).
OtherValue otherValue(const bson_iter_t* it) {
  OtherValue o{kindName(bson_iter_type(it)), {}};
  switch (bson_iter_type(it)) {
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(it, &subtype, &len, &data);
      // Binary is one subtype byte followed by the payload, so Data is never empty here, and
      // appendOther reads d[0] back as the subtype.
      o.Data.push_back(static_cast<char>(subtype));
      if (data) o.Data.append(reinterpret_cast<const char*>(data), len);
      break;
    }
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0, i = 0;
      bson_iter_timestamp(it, &t, &i);
      // Timestamp is both 32-bit parts big-endian, t then i, eight bytes in all; t=1, i=2 gives 00
      // 00 00 01 00 00 00 02, the exact size appendOther requires.
      for (uint32_t part : {t, i}) {
        for (int shift = 24; shift >= 0; shift -= 8)
          o.Data.push_back(static_cast<char>(part >> shift));
      }
      break;
    }
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(it, &options);
      o.Data = pattern ? pattern : "";
      // The NUL byte separates the pattern from the options; appendOther splits at the first NUL
      // it finds.
      o.Data.push_back('\0');
      o.Data += options ? options : "";
      break;
    }
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t d;
      if (bson_iter_decimal128(it, &d)) {
        char text[BSON_DECIMAL128_STRING];
        bson_decimal128_to_string(&d, text);
        o.Data = text;
      }
      break;
    }
    case BSON_TYPE_CODE:
    case BSON_TYPE_SYMBOL: {
      uint32_t len = 0;
      const char* s = bson_iter_type(it) == BSON_TYPE_CODE ? bson_iter_code(it, &len)
                                                           : bson_iter_symbol(it, &len);
      if (s) o.Data.assign(s, len);
      break;
    }
    // Undefined, dbpointer, codewscope, minkey, maxkey and unknown keep an empty Data.
    default:
      break;
  }
  return o;
}

// appendOther writes o back as its own kind where Data says enough; as
// null for the kinds it keeps nothing of.
void appendOther(bson_t* b, const char* k, int kl, const OtherValue& o) {
  const std::string& d = o.Data;
  // Each branch checks that Data has the layout otherValue gives its kind; Data that fails the
  // check matches no later branch and ends as null.
  if (o.Kind == "binary" && !d.empty()) {
    bson_append_binary(b, k, kl, static_cast<bson_subtype_t>(static_cast<std::uint8_t>(d[0])),
                       reinterpret_cast<const uint8_t*>(d.data() + 1),
                       static_cast<uint32_t>(d.size() - 1));
  } else if (o.Kind == "timestamp" && d.size() == 8) {
    auto part = [&d](std::size_t at) {
      uint32_t v = 0;
      for (std::size_t i = at; i < at + 4; ++i) v = v << 8 | static_cast<std::uint8_t>(d[i]);
      return v;
    };
    bson_append_timestamp(b, k, kl, part(0), part(4));
  } else if (o.Kind == "regex" && d.find('\0') != std::string::npos) {
    const std::string pattern = d.substr(0, d.find('\0'));
    const std::string options = d.substr(d.find('\0') + 1);
    bson_append_regex(b, k, kl, pattern.c_str(), options.c_str());
  } else if (bson_decimal128_t dec;
             o.Kind == "decimal128" && bson_decimal128_from_string(d.c_str(), &dec)) {
    bson_append_decimal128(b, k, kl, &dec);
  } else if (o.Kind == "code") {
    // c_str passes the code as NUL-terminated text, whereas the symbol branch passes an explicit
    // length.
    bson_append_code(b, k, kl, d.c_str());
  } else if (o.Kind == "symbol") {
    bson_append_symbol(b, k, kl, d.data(), static_cast<int>(d.size()));
  } else if (o.Kind == "minkey") {
    bson_append_minkey(b, k, kl);
  } else if (o.Kind == "maxkey") {
    bson_append_maxkey(b, k, kl);
  } else {
    bson_append_null(b, k, kl);
  }
}

Status decodeInto(bson_iter_t* it, List& out, int depth);
Status decodeInto(bson_iter_t* it, Document& out, int depth);

// Decodes the document or array under it into a fresh T, which v then holds
// even when decoding stopped at damage inside it.
template <class T>
Status decodeNested(bson_iter_t* it, Value& v, const char* corrupt, int depth) {
  // The outermost document is depth 1 and each nesting adds one, so the deepest document decoded
  // is at depth MAX_NESTING; one more level is an error.
  if (depth >= MAX_NESTING) {
    return Error{"documents nested deeper than " + std::to_string(MAX_NESTING) + " levels"};
  }
  bson_iter_t child;
  if (!bson_iter_recurse(it, &child)) return Error{corrupt};
  T nested;
  Status st = decodeInto(&child, nested, depth + 1);
  // The partly decoded container is stored before the status is returned, so the caller keeps
  // whatever was read before the damage.
  v = std::move(nested);
  return st;
}

// Decodes the value under the iterator into v; depth counts the documents
// and lists around it.
Status decodeValue(bson_iter_t* it, Value& v, int depth) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      v = bson_iter_double(it);
      break;
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      // The explicit length keeps any embedded NUL bytes in the string.
      v = std::string(s, len);
      break;
    }
    case BSON_TYPE_DOCUMENT:
      return decodeNested<Document>(it, v, "corrupt nested document", depth);
    case BSON_TYPE_ARRAY:
      return decodeNested<List>(it, v, "corrupt array", depth);
    case BSON_TYPE_OID: {
      ObjectId id;
      std::memcpy(id.Bytes.data(), bson_iter_oid(it)->bytes, 12);
      v = id;
      break;
    }
    case BSON_TYPE_BOOL:
      v = bson_iter_bool(it);
      break;
    case BSON_TYPE_DATE_TIME:
      v = DateTime{bson_iter_date_time(it)};
      break;
    case BSON_TYPE_NULL:
      v = Value();
      break;
    case BSON_TYPE_INT32:
      v = std::int32_t{bson_iter_int32(it)};
      break;
    case BSON_TYPE_INT64:
      v = std::int64_t{bson_iter_int64(it)};
      break;
    default:
      v = otherValue(it);
      break;
  }
  return {};
}

// bson_iter_next stops both at the end and at corrupt data; err_off tells
// them apart.
Status endOf(const bson_iter_t* it) {
  // An iterator that stopped at damage has a nonzero err_off; a clean end leaves it at 0.
  if (it->err_off != 0) return Error{"corrupt BSON at offset " + std::to_string(it->err_off)};
  return {};
}

Status decodeInto(bson_iter_t* it, Document& out, int depth) {
  while (bson_iter_next(it)) {
    uint32_t keyLen = bson_iter_key_len(it);
    // try_emplace reuses an existing entry, so with a duplicate key decodeValue overwrites it and
    // the last occurrence wins. The entry exists before decoding, so a failed value still leaves
    // its key behind.
    auto [pos, inserted] = out.try_emplace(std::string(bson_iter_key(it), keyLen));
    Status st = decodeValue(it, pos->second, depth);
    if (!st) return st;
  }
  return endOf(it);
}

Status decodeInto(bson_iter_t* it, List& out, int depth) {
  while (bson_iter_next(it)) {
    // The element is added before it is decoded, so on failure the list ends with that partly
    // decoded element.
    out.emplace_back();
    Status st = decodeValue(it, out.back(), depth);
    if (!st) return st;
  }
  return endOf(it);
}

}  // namespace

Status DecodeDocument(const bson_t* doc, Document& out) {
  // Clearing first means that, on error, out holds only what this document yielded.
  out.clear();
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return Error{"corrupt BSON document"};
  // The top-level document counts as depth 1 for the nesting limit.
  return decodeInto(&it, out, 1);
}

void AppendValue(bson_t* b, std::string_view key, const Value& v) {
  const char* k = key.data();
  // The key's length is passed on every append, so key need not be NUL-terminated.
  int kl = static_cast<int>(key.size());
  // Integers narrower than 32 bits become int32. uint32 goes to int64 because values above
  // INT32_MAX do not fit int32. uint64 is converted to int64, so 2^63 is written as -2^63. Floats
  // are widened to double.
  std::visit(
      Overloaded{
          [&](const NoValue&) { bson_append_null(b, k, kl); },
          [&](std::int8_t n) { bson_append_int32(b, k, kl, n); },
          [&](std::int16_t n) { bson_append_int32(b, k, kl, n); },
          [&](std::int32_t n) { bson_append_int32(b, k, kl, n); },
          [&](std::int64_t n) { bson_append_int64(b, k, kl, n); },
          [&](std::uint8_t n) { bson_append_int32(b, k, kl, n); },
          [&](std::uint16_t n) { bson_append_int32(b, k, kl, n); },
          [&](std::uint32_t n) { bson_append_int64(b, k, kl, n); },
          [&](std::uint64_t n) { bson_append_int64(b, k, kl, static_cast<std::int64_t>(n)); },
          [&](float f) { bson_append_double(b, k, kl, f); },
          [&](double f) { bson_append_double(b, k, kl, f); },
          [&](const std::string& s) {
            bson_append_utf8(b, k, kl, s.data(), static_cast<int>(s.size()));
          },
          [&](bool x) { bson_append_bool(b, k, kl, x); },
          [&](const ObjectId& id) {
            bson_oid_t oid;
            std::memcpy(oid.bytes, id.Bytes.data(), 12);
            bson_append_oid(b, k, kl, &oid);
          },
          [&](const DateTime& t) { bson_append_date_time(b, k, kl, t.Millis); },
          [&](const Box<Document>& d) {
            bson_t child;
            // The child must be ended before anything else is appended to b; AppendDocument fills
            // it in between.
            bson_append_document_begin(b, k, kl, &child);
            AppendDocument(&child, *d);
            bson_append_document_end(b, &child);
          },
          [&](const Box<List>& l) {
            bson_t child;
            bson_append_array_begin(b, k, kl, &child);
            std::size_t i = 0;
            // Array elements are keyed "0", "1", "2" … in list order, as BSON arrays are.
            for (const auto& e : *l) AppendValue(&child, std::to_string(i++), e);
            bson_append_array_end(b, &child);
          },
          [&](const OtherValue& o) { appendOther(b, k, kl, o); },
      },
      v.Get());
}

void AppendDocument(bson_t* b, const Document& d) {
  // Fields are written in the Document's own iteration order.
  for (const auto& [k, v] : d) AppendValue(b, k, v);
}

}  // namespace toolbelt::mongodb
