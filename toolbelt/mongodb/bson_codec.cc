#include "toolbelt/mongodb/bson_codec.h"

#include <cstring>
#include <string>

#include "toolbelt/overloaded.h"

namespace toolbelt::mongodb {
namespace {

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

Status decodeInto(bson_iter_t* it, List& out, int depth);
Status decodeInto(bson_iter_t* it, Document& out, int depth);

// Decodes the document or array under it into a fresh T, which v then holds
// even when decoding stopped at damage inside it.
template <class T>
Status decodeNested(bson_iter_t* it, Value& v, const char* corrupt, int depth) {
  if (depth >= MAX_NESTING) {
    return Error{"documents nested deeper than " + std::to_string(MAX_NESTING) + " levels"};
  }
  bson_iter_t child;
  if (!bson_iter_recurse(it, &child)) return Error{corrupt};
  T nested;
  Status st = decodeInto(&child, nested, depth + 1);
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
      v = OtherValue{kindName(bson_iter_type(it))};
      break;
  }
  return {};
}

// bson_iter_next stops both at the end and at corrupt data; err_off tells
// them apart.
Status endOf(const bson_iter_t* it) {
  if (it->err_off != 0) return Error{"corrupt BSON at offset " + std::to_string(it->err_off)};
  return {};
}

Status decodeInto(bson_iter_t* it, Document& out, int depth) {
  while (bson_iter_next(it)) {
    uint32_t keyLen = bson_iter_key_len(it);
    auto [pos, inserted] = out.try_emplace(std::string(bson_iter_key(it), keyLen));
    Status st = decodeValue(it, pos->second, depth);
    if (!st) return st;
  }
  return endOf(it);
}

Status decodeInto(bson_iter_t* it, List& out, int depth) {
  while (bson_iter_next(it)) {
    out.emplace_back();
    Status st = decodeValue(it, out.back(), depth);
    if (!st) return st;
  }
  return endOf(it);
}

}  // namespace

Status DecodeDocument(const bson_t* doc, Document& out) {
  out.clear();
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return Error{"corrupt BSON document"};
  return decodeInto(&it, out, 1);
}

void AppendValue(bson_t* b, std::string_view key, const Value& v) {
  const char* k = key.data();
  int kl = static_cast<int>(key.size());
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
            bson_append_document_begin(b, k, kl, &child);
            AppendDocument(&child, *d);
            bson_append_document_end(b, &child);
          },
          [&](const Box<List>& l) {
            bson_t child;
            bson_append_array_begin(b, k, kl, &child);
            std::size_t i = 0;
            for (const auto& e : *l) AppendValue(&child, std::to_string(i++), e);
            bson_append_array_end(b, &child);
          },
          [&](const OtherValue&) { bson_append_null(b, k, kl); },
      },
      v.Get());
}

void AppendDocument(bson_t* b, const Document& d) {
  for (const auto& [k, v] : d) AppendValue(b, k, v);
}

}  // namespace toolbelt::mongodb
