/*
 * Works out which caller-given id texts name documents in a MongoDB collection, and checks the
 * store's server role and collections. formsOf expands each text into every typed value it could
 * spell: string, ObjectId, 32- or 64-bit integer, double, or binary in several subtypes. keyOf
 * gives each form a key prefixed by its kind, and storedKey builds the same key from a stored _id,
 * so query results map back to the texts. LookUpIdTexts sends every distinct form in one $in query
 * to the primary with majority read concern, and OtherIdKind looks for _id kinds that no form can
 * match. Each store call pops a client from the pool in m.C and pushes it back when the call
 * returns.
 */
#include "toolbelt/mongodb/id_lookup.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "toolbelt/base64.h"
#include "toolbelt/text_escape.h"

namespace toolbelt::mongodb {
namespace {

// Lets ReadPrefsPtr free read preferences at scope exit, the same way the deleters in
// bson_handles.h free their handles.
struct ReadPrefsFree {
  void operator()(mongoc_read_prefs_t* p) const { mongoc_read_prefs_destroy(p); }
};
using ReadPrefsPtr = std::unique_ptr<mongoc_read_prefs_t, ReadPrefsFree>;
struct DatabaseFree {
  void operator()(mongoc_database_t* d) const { mongoc_database_destroy(d); }
};
using DatabasePtr = std::unique_ptr<mongoc_database_t, DatabaseFree>;

// Driver messages are escaped before they are placed in error texts that may be logged.
std::string errorText(const bson_error_t& e) { return EscapeForLog(e.message); }

// One store value an id text may stand for.
struct Form {
  // A Form carries one kind. Only the fields that kind reads matter: Bytes for Text, Oid and
  // Binary, Int for both integer kinds, Real for Double, and Subtype for Binary only.
  enum class Kind { Text, Oid, Int32, Int64, Double, Binary };
  Kind What = Kind::Text;
  std::string Bytes;  // Text: the text; Oid, Binary: the bytes
  std::int64_t Int = 0;
  double Real = 0;
  bson_subtype_t Subtype = BSON_SUBTYPE_BINARY;
};

// Returns -1 for any character that is not a hex digit, so the caller can reject the whole text.
int hexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// hexBytes decodes an even number of hex digits (either case).
std::optional<std::string> hexBytes(std::string_view hex) {
  // Empty or odd-length input yields no bytes. For example, "0aFF" gives the two bytes 0x0a and
  // 0xff, while "0aF" is rejected.
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hexNibble(hex[2 * i]), lo = hexNibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Always writes lowercase hex, so keys built from bytes compare equal whatever case the input text
// used.
std::string hexOf(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A UUID's 16 bytes from its 32 hex digits, with or without the hyphens
// of its 8-4-4-4-12 form.
std::optional<std::string> uuidBytes(std::string_view text) {
  // The 36-character form must have a hyphen at exactly 8, 13, 18 and 23 and nowhere else. A
  // hyphen out of place, or a missing one, rejects the text.
  if (text.size() == 36) {
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) digits += text[i];
    }
    return hexBytes(digits);
  }
  if (text.size() == 32) return hexBytes(text);
  return std::nullopt;
}

// A number's key: whatever type holds it, the same value gives the same
// key, as the store compares numbers by value.
std::string integerKey(std::int64_t v) { return "n" + std::to_string(v); }
// Integral doubles inside the int64 range take the integer key, so 7001.0 and the int 7001 both
// give "n7001". The range test runs before the cast so that the cast is defined. Any other value
// is printed with 17 significant digits, so 2.5 gives "n2.5".
std::string realKey(double v) {
  if (std::trunc(v) == v && v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
    return integerKey(static_cast<std::int64_t>(v));
  }
  char buf[40];
  std::snprintf(buf, sizeof(buf), "n%.17g", v);
  return buf;
}

// An optional leading minus, then at least one digit. A lone "-" and the empty text are rejected,
// and leading zeros such as "007" are accepted.
bool isDecimalInteger(std::string_view t) {
  std::size_t i = t.size() > 1 && t[0] == '-' ? 1 : 0;
  if (i == t.size()) return false;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

// A decimal number as indexers write one: digits with an optional sign,
// point and exponent; no spaces, no hex, no "inf" or "nan".
bool isDecimalNumber(std::string_view t) {
  // At least one mantissa digit is needed on either side of the point, so ".5" and "5." pass and
  // "." does not. An exponent must carry digits, so "1e" and "1e+" fail.
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  std::size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == t.size();
}

// The Text form always comes first, so every id at least matches a string _id. A text can yield
// the same key more than once: a 32-digit hex text gives UUID-subtype binaries through both the
// UUID and the hex path. Callers remove these duplicates by key.
std::vector<Form> formsOf(std::string_view text) {
  std::vector<Form> forms;
  forms.push_back({Form::Kind::Text, std::string(text)});
  // Only 24 hex digits make the 12 bytes that appendForm copies into an ObjectId.
  if (text.size() == 24) {
    if (auto bytes = hexBytes(text)) forms.push_back({Form::Kind::Oid, *bytes});
  }
  if (isDecimalInteger(text)) {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && end == text.data() + text.size()) {
      // Values that fit in int32 become Int32 and all others Int64. The two produce the same key,
      // because integerKey ignores the width.
      const bool small = v >= std::numeric_limits<std::int32_t>::min() &&
                         v <= std::numeric_limits<std::int32_t>::max();
      Form f;
      f.What = small ? Form::Kind::Int32 : Form::Kind::Int64;
      f.Int = v;
      forms.push_back(f);
    } else {
      // Beyond the 64-bit range only a double can hold it.
      Form f;
      f.What = Form::Kind::Double;
      // strtod on an integer past the int64 range rounds it to the nearest double. An overflow to
      // infinity is dropped by the isfinite test.
      f.Real = std::strtod(std::string(text).c_str(), nullptr);
      if (std::isfinite(f.Real)) forms.push_back(f);
    }
  } else if (isDecimalNumber(text)) {
    Form f;
    f.What = Form::Kind::Double;
    f.Real = std::strtod(std::string(text).c_str(), nullptr);
    if (std::isfinite(f.Real)) forms.push_back(f);
  }
  if (auto uuid = uuidBytes(text)) {
    for (bson_subtype_t st : {BSON_SUBTYPE_UUID, BSON_SUBTYPE_UUID_DEPRECATED}) {
      Form f{Form::Kind::Binary, *uuid};
      f.Subtype = st;
      forms.push_back(f);
    }
  }
  // A binary id as its hex or its base64, as drivers and indexers write one:
  // generic, and for 16 bytes the digest and UUID subtypes too.
  if (text.size() <= 512) {
    std::vector<std::string> spelt;
    if (auto bytes = hexBytes(text)) spelt.push_back(*bytes);
    if (auto bytes = toolbelt::FromBase64(text); bytes && !bytes->empty()) {
      spelt.push_back(*bytes);
    }
    for (const std::string& bytes : spelt) {
      std::vector<bson_subtype_t> subtypes{BSON_SUBTYPE_BINARY};
      // Only 16-byte values also get the MD5 and both UUID subtypes. Any other length is tried as
      // generic binary alone.
      if (bytes.size() == 16) {
        subtypes.insert(subtypes.end(),
                        {BSON_SUBTYPE_MD5, BSON_SUBTYPE_UUID, BSON_SUBTYPE_UUID_DEPRECATED});
      }
      for (bson_subtype_t st : subtypes) {
        Form f{Form::Kind::Binary, bytes};
        f.Subtype = st;
        forms.push_back(f);
      }
    }
  }
  return forms;
}

// The key is "b", two hex digits of the subtype, a colon, then the bytes in hex. For example,
// subtype 4 with bytes de ad gives "b04:dead". The eight-byte buffer holds "bXX:" and its
// terminator.
std::string binaryKey(bson_subtype_t subtype, std::string_view bytes) {
  char st[8];
  std::snprintf(st, sizeof(st), "b%02x:", static_cast<unsigned>(subtype));
  return st + hexOf(bytes);
}

// Each key starts with a letter naming its kind (s, o, n, b), so a string "7" and the number 7
// never share a key. Every reachable case returns a non-empty key.
std::string keyOf(const Form& f) {
  switch (f.What) {
    case Form::Kind::Text:
      return "s" + f.Bytes;
    case Form::Kind::Oid:
      return "o" + hexOf(f.Bytes);
    case Form::Kind::Int32:
    case Form::Kind::Int64:
      return integerKey(f.Int);
    case Form::Kind::Double:
      return realKey(f.Real);
    case Form::Kind::Binary:
      return binaryKey(f.Subtype, f.Bytes);
  }
  return "";
}

// Writes the form as its BSON type under key. Int32 narrowing is exact, because formsOf picks
// Int32 only for values in int32 range.
void appendForm(bson_t* array, const char* key, const Form& f) {
  switch (f.What) {
    case Form::Kind::Text:
      bson_append_utf8(array, key, -1, f.Bytes.data(), static_cast<int>(f.Bytes.size()));
      break;
    case Form::Kind::Oid: {
      bson_oid_t oid;
      std::memcpy(oid.bytes, f.Bytes.data(), 12);
      bson_append_oid(array, key, -1, &oid);
      break;
    }
    case Form::Kind::Int32:
      bson_append_int32(array, key, -1, static_cast<std::int32_t>(f.Int));
      break;
    case Form::Kind::Int64:
      bson_append_int64(array, key, -1, f.Int);
      break;
    case Form::Kind::Double:
      bson_append_double(array, key, -1, f.Real);
      break;
    case Form::Kind::Binary:
      bson_append_binary(array, key, -1, f.Subtype,
                         reinterpret_cast<const std::uint8_t*>(f.Bytes.data()),
                         static_cast<std::uint32_t>(f.Bytes.size()));
      break;
  }
}

// The key of a stored _id, in the forms' keys; empty for a kind no text
// stands for.
std::string storedKey(bson_iter_t* it) {
  // Each case mirrors keyOf for the matching form kind, so a stored _id and the text form that
  // equals it build the same string. An empty result matches no entry in byKey, since no form key
  // is empty.
  switch (bson_iter_type(it)) {
    case BSON_TYPE_UTF8: {
      std::uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      return "s" + std::string(s, len);
    }
    case BSON_TYPE_OID:
      return "o" +
             hexOf(std::string_view(reinterpret_cast<const char*>(bson_iter_oid(it)->bytes), 12));
    case BSON_TYPE_INT32:
      return integerKey(bson_iter_int32(it));
    case BSON_TYPE_INT64:
      return integerKey(bson_iter_int64(it));
    case BSON_TYPE_DOUBLE:
      return realKey(bson_iter_double(it));
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      std::uint32_t len = 0;
      const std::uint8_t* data = nullptr;
      bson_iter_binary(it, &subtype, &len, &data);
      return binaryKey(subtype, std::string_view(reinterpret_cast<const char*>(data), len));
    }
    default:
      return "";
  }
}

// Readable names for the _id kinds that OtherIdKind reports. Code with scope shares the name
// "code", and kinds not listed become "other".
const char* kindName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOCUMENT:
      return "document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BOOL:
      return "boolean";
    case BSON_TYPE_DATE_TIME:
      return "date";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regular expression";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_DECIMAL128:
      return "decimal128";
    case BSON_TYPE_MINKEY:
      return "minKey";
    case BSON_TYPE_MAXKEY:
      return "maxKey";
    case BSON_TYPE_CODE:
    case BSON_TYPE_CODEWSCOPE:
      return "code";
    case BSON_TYPE_SYMBOL:
      return "symbol";
    default:
      return "other";
  }
}

// The read that decides what the store holds: the primary's, of what a
// majority has.
void majorityRead(bson_t* opts) {
  // Adds readConcern {level: "majority"} to the find options, so results reflect only writes a
  // majority of members has acknowledged.
  bson_t rc;
  bson_append_document_begin(opts, "readConcern", -1, &rc);
  bson_append_utf8(&rc, "level", -1, "majority", -1);
  bson_append_document_end(opts, &rc);
}

}  // namespace

bool CouldBeRoundedNumber(std::string_view text) {
  if (!isDecimalNumber(text)) return false;
  // Integers from 2^53 on are no longer every one a double: an indexer that
  // reads numbers as doubles writes the nearest, digits and all.
  const double v = std::strtod(std::string(text).c_str(), nullptr);
  // 2^53 is 9007199254740992. For example, "9007199254740993" parses to 9007199254740992.0, so a
  // text this large may be a neighbour rounded from the true value.
  return std::fabs(v) >= 9007199254740992.0;
}

// Keys are returned in formsOf order, and duplicates are kept.
std::vector<std::string> IdFormKeys(std::string_view text) {
  std::vector<std::string> keys;
  for (const Form& f : formsOf(text)) keys.push_back(keyOf(f));
  return keys;
}

Result<std::vector<Held>> LookUpIdTexts(MongodbSim& m, const std::string& db,
                                        const std::string& coll,
                                        const std::vector<std::string>& ids) {
  if (!m.C) return Error{"no store client"};
  // Each key of a form names the ids that have it (two texts, "7001" and
  // "7001.0", may stand for one stored value).
  std::map<std::string, std::vector<std::size_t>> byKey;
  StackBson filter;
  bson_t idDoc, in;
  bson_append_document_begin(filter.Get(), "_id", -1, &idDoc);
  bson_append_array_begin(&idDoc, "$in", -1, &in);
  std::size_t n = 0;
  // Each distinct key adds one element to $in, and the array indexes count those elements only.
  // The back() check stops one id from being listed twice under a key it produced twice. A later
  // id with the same key is still recorded, so both ids are marked when the document is found.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (const Form& f : formsOf(ids[i])) {
      std::vector<std::size_t>& named = byKey[keyOf(f)];
      if (!named.empty() && named.back() == i) continue;
      if (named.empty()) appendForm(&in, std::to_string(n++).c_str(), f);
      named.push_back(i);
    }
  }
  bson_append_array_end(&idDoc, &in);
  bson_append_document_end(filter.Get(), &idDoc);

  StackBson opts;
  bson_t proj;
  bson_append_document_begin(opts.Get(), "projection", -1, &proj);
  // Only _id is fetched, since the keys need nothing else.
  bson_append_int32(&proj, "_id", -1, 1);
  bson_append_document_end(opts.Get(), &proj);
  bson_append_int32(opts.Get(), "batchSize", -1, 1000);
  majorityRead(opts.Get());
  ReadPrefsPtr primary(mongoc_read_prefs_new(MONGOC_READ_PRIMARY));

  mongoc_client_pool_t* pool = m.C.get();
  // The client, collection and cursor are declared in this order so that destruction runs in
  // reverse. The cursor is freed before its collection, and the client goes back to the pool last.
  PooledClient client(pool, mongoc_client_pool_pop(pool));
  CollectionPtr c(mongoc_client_get_collection(client.Get(), db.c_str(), coll.c_str()));
  CursorPtr cursor(
      mongoc_collection_find_with_opts(c.get(), filter.Get(), opts.Get(), primary.get()));
  // Ids start as No and become Yes only when a returned _id's key names them. An empty ids list
  // still sends a query with an empty $in.
  std::vector<Held> out(ids.size(), Held::No);
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, "_id")) continue;
    const auto found = byKey.find(storedKey(&it));
    if (found == byKey.end()) continue;
    for (std::size_t i : found->second) out[i] = Held::Yes;
  }
  bson_error_t error;
  // A cursor error discards any matches already found and returns an error, not a partial answer.
  if (mongoc_cursor_error(cursor.get(), &error)) return Error{"mgo find err " + errorText(error)};
  return out;
}

Result<std::optional<std::string>> OtherIdKind(MongodbSim& m, const std::string& db,
                                               const std::string& coll) {
  if (!m.C) return Error{"no store client"};
  StackBson filter;
  bson_t idDoc, notDoc, types;
  bson_append_document_begin(filter.Get(), "_id", -1, &idDoc);
  bson_append_document_begin(&idDoc, "$not", -1, &notDoc);
  bson_append_array_begin(&notDoc, "$type", -1, &types);
  int n = 0;
  // These are the six _id types that storedKey can key. Any document whose _id has another type
  // could never be matched by an id text.
  for (const char* t : {"objectId", "string", "int", "long", "double", "binData"}) {
    bson_append_utf8(&types, std::to_string(n++).c_str(), -1, t, -1);
  }
  bson_append_array_end(&notDoc, &types);
  bson_append_document_end(&idDoc, &notDoc);
  bson_append_document_end(filter.Get(), &idDoc);
  StackBson opts;
  bson_t proj;
  bson_append_document_begin(opts.Get(), "projection", -1, &proj);
  bson_append_int32(&proj, "_id", -1, 1);
  bson_append_document_end(opts.Get(), &proj);
  bson_append_int64(opts.Get(), "limit", -1, 1);
  majorityRead(opts.Get());
  ReadPrefsPtr primary(mongoc_read_prefs_new(MONGOC_READ_PRIMARY));

  mongoc_client_pool_t* pool = m.C.get();
  PooledClient client(pool, mongoc_client_pool_pop(pool));
  CollectionPtr c(mongoc_client_get_collection(client.Get(), db.c_str(), coll.c_str()));
  CursorPtr cursor(
      mongoc_collection_find_with_opts(c.get(), filter.Get(), opts.Get(), primary.get()));
  const bson_t* doc = nullptr;
  std::optional<std::string> kind;
  if (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    // Gives "none" when the returned document has no _id. The result stays empty when no document
    // has another kind.
    kind = bson_iter_init_find(&it, doc, "_id") ? kindName(bson_iter_type(&it)) : "none";
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return Error{"mgo find err " + errorText(error)};
  return kind;
}

// Asks the server about its role on the primary read preference, then judges the reply with
// PrimaryFromHello.
Status ReadsFromPrimary(MongodbSim& m) {
  if (!m.C) return Error{"no store client"};
  mongoc_client_pool_t* pool = m.C.get();
  PooledClient client(pool, mongoc_client_pool_pop(pool));
  ReadPrefsPtr primary(mongoc_read_prefs_new(MONGOC_READ_PRIMARY));
  // A command's reply, which the driver initializes whether it succeeds or
  // not, and which must be destroyed either way.
  struct Reply {
    bson_t B;
    ~Reply() { bson_destroy(&B); }
  };
  bson_error_t error;
  StackBson hello;
  bson_append_int32(hello.Get(), "hello", -1, 1);
  Reply first;
  const bson_t* reply = &first.B;
  bool ok = mongoc_client_command_simple(client.Get(), "admin", hello.Get(), primary.get(),
                                         &first.B, &error);
  Reply second;
  // The driver initializes second.B only when this command is sent. The else branch initializes it
  // itself, so Reply's destructor always destroys a valid bson_t.
  if (!ok) {
    // A server older than the command knows it by its earlier name.
    StackBson isMaster;
    bson_append_int32(isMaster.Get(), "isMaster", -1, 1);
    ok = mongoc_client_command_simple(client.Get(), "admin", isMaster.Get(), primary.get(),
                                      &second.B, &error);
    reply = &second.B;
  } else {
    bson_init(&second.B);
  }
  if (!ok) return Error{"the store could not say what its server is: " + errorText(error)};
  return PrimaryFromHello(reply);
}

// A router reply marked "isdbgrid" is accepted at once. Otherwise the first of isWritablePrimary
// or ismaster that holds a boolean decides, and a true value means primary. For a false value, the
// "secondary" field chooses which error is returned. A reply with neither field is an error.
Status PrimaryFromHello(const bson_t* reply) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply, "msg") && BSON_ITER_HOLDS_UTF8(&it) &&
      std::strcmp(bson_iter_utf8(&it, nullptr), "isdbgrid") == 0) {
    return {};  // a router sends reads to each shard's primary
  }
  for (const char* member : {"isWritablePrimary", "ismaster"}) {
    if (bson_iter_init_find(&it, reply, member) && BSON_ITER_HOLDS_BOOL(&it)) {
      if (bson_iter_bool(&it)) return {};
      const bool secondary = bson_iter_init_find(&it, reply, "secondary") &&
                             BSON_ITER_HOLDS_BOOL(&it) && bson_iter_bool(&it);
      return Error{secondary ? "the store's server is a secondary, not the primary"
                             : "the store's server is not a primary"};
    }
  }
  return Error{"the store's server did not say whether it is the primary"};
}

// Lists only collections whose name equals coll, without their details. The first result alone
// proves the collection exists. The cursor error is checked after the first step, so a failed
// listing is not reported as "absent".
Result<bool> HasCollection(MongodbSim& m, const std::string& db, const std::string& coll) {
  if (!m.C) return Error{"no store client"};
  mongoc_client_pool_t* pool = m.C.get();
  PooledClient client(pool, mongoc_client_pool_pop(pool));
  DatabasePtr d(mongoc_client_get_database(client.Get(), db.c_str()));
  StackBson opts;
  bson_t filter;
  bson_append_document_begin(opts.Get(), "filter", -1, &filter);
  bson_append_utf8(&filter, "name", -1, coll.c_str(), -1);
  bson_append_document_end(opts.Get(), &filter);
  bson_append_bool(opts.Get(), "nameOnly", -1, true);
  CursorPtr cursor(mongoc_database_find_collections_with_opts(d.get(), opts.Get()));
  const bson_t* doc = nullptr;
  const bool found = mongoc_cursor_next(cursor.get(), &doc);
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) {
    return Error{"the store could not list its collections: " + errorText(error)};
  }
  return found;
}

}  // namespace toolbelt::mongodb
