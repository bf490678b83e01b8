#include "toolbelt/mongodb/mongodb.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include "toolbelt/log.h"
#include "toolbelt/mongodb/bson_codec.h"
#include "toolbelt/text_escape.h"

namespace toolbelt::mongodb {
namespace {

constexpr std::int32_t CONNECT_TIMEOUT_MS = 3000;
constexpr std::int32_t SERVER_SELECTION_TIMEOUT_MS = 30000;
// The queries have no deadline of their own. The driver reads a socket
// timeout of 0 as "its default" (five minutes), so the longest it takes
// stands for none: about 24 days.
constexpr std::int32_t SOCKET_TIMEOUT_MS = std::numeric_limits<std::int32_t>::max();

// The driver's own messages: errors join our log, the rest (warnings about
// commands an older server lacks, debug chatter) would only be noise.
// It is called from C: nothing may be thrown through the driver's frames, and
// a line that cannot be made for want of memory is left out.
void driverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) noexcept {
  if (level > MONGOC_LOG_LEVEL_ERROR) return;
  try {
    Log(Severity::Error, "mongoc", domain, EscapeForLog(message));
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_log_set_handler(driverLog, nullptr);
    // The driver's counters would otherwise live in a /dev/shm file that only
    // its cleanup removes; a job that exits at once would leave one behind on
    // every run.
    setenv("MONGOC_DISABLE_SHM", "1", 0);
    mongoc_init();
  });
}

namespace {

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool isIpv6Char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
         c == '.';
}

// Checks one "host:port" (or "[v6]:port", or a host alone) of MongodbAddr, so
// that the address text can only ever name hosts in the connection string.
Status checkHost(std::string_view h) {
  auto bad = [h](const char* what) {
    return Error{std::string(what) + " in address \"" + EscapeForLog(MaskUserInfo(h)) + "\""};
  };
  const bool v6 = !h.empty() && h[0] == '[';
  std::string_view host = h;
  std::optional<std::string_view> port;
  if (v6) {
    auto close = h.find(']');
    if (close == std::string_view::npos || (close + 1 < h.size() && h[close + 1] != ':')) {
      return bad("bad host");
    }
    host = h.substr(1, close - 1);
    if (close + 1 < h.size()) port = h.substr(close + 2);
  } else if (auto colon = h.rfind(':'); colon != std::string_view::npos) {
    host = h.substr(0, colon);
    port = h.substr(colon + 1);
  }
  if (host.empty()) return bad("empty host");
  for (char c : host) {
    if (!(v6 ? isIpv6Char(c) : isHostChar(c))) return bad("bad host");
  }
  if (!port) return {};
  if (port->empty()) return bad("missing port");
  if (port->size() > 5) return bad("bad port");
  long n = 0;
  for (char c : *port) {
    if (c < '0' || c > '9') return bad("bad port");
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return bad("bad port");
  return {};
}

// Server and driver messages reach the log: they may quote stored text.
std::string errorText(const bson_error_t& e) { return EscapeForLog(e.message); }

}  // namespace

std::string MaskUserInfo(std::string_view address) {
  auto at = address.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  auto scheme = address.find("://");
  std::string out;
  if (scheme != std::string_view::npos && scheme < at) out = address.substr(0, scheme + 3);
  out += "***";
  out += address.substr(at);
  return out;
}

Result<UriPtr> BuildUri(const MongodbSim& m) {
  // User info is refused before the address is split or checked, and not
  // repeated: a password may hold any of , / ? # : @, so no part of such an
  // address can be trusted to be free of it. The credentials have settings
  // of their own.
  if (m.MongodbAddr.find('@') != std::string::npos) {
    return Error{
        "the address holds user info, which is not repeated here (set UserName and "
        "Password instead)"};
  }
  std::string hosts;
  std::string_view rest = m.MongodbAddr;
  while (true) {
    auto comma = rest.find(',');
    std::string_view h = rest.substr(0, comma);
    if (Status st = checkHost(h); !st) return st.Err();
    if (!hosts.empty()) hosts += ',';
    hosts += h;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  bool direct = m.Direct && m.ReplSet.empty();
  // Only checked host names and fixed option text go into the string; every
  // other setting goes through the driver's setters.
  std::string text = "mongodb://" + hosts + "/?directConnection=" + (direct ? "true" : "false");
  bson_error_t error;
  UriPtr uri(mongoc_uri_new_with_error(text.c_str(), &error));
  if (!uri) return Error{error.message};
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, CONNECT_TIMEOUT_MS);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                                 SERVER_SELECTION_TIMEOUT_MS);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, SOCKET_TIMEOUT_MS);
  if (!m.ReplSet.empty() &&
      !mongoc_uri_set_option_as_utf8(uri.get(), MONGOC_URI_REPLICASET, m.ReplSet.c_str())) {
    return Error{"replica-set name rejected"};
  }
  if (m.TLS) {
    mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_TLS, true);
    if (!m.TLSCAFile.empty() &&
        !mongoc_uri_set_option_as_utf8(uri.get(), MONGOC_URI_TLSCAFILE, m.TLSCAFile.c_str())) {
      return Error{"TLS CA file name rejected"};
    }
  }
  if (!m.UserName.empty() && !m.Password.empty()) {
    if (!mongoc_uri_set_username(uri.get(), m.UserName.c_str()) ||
        !mongoc_uri_set_password(uri.get(), m.Password.c_str())) {
      return Error{"credentials rejected (user name and password must be UTF-8)"};
    }
    const char* source = m.AuthSource.empty() ? "admin" : m.AuthSource.c_str();
    if (!mongoc_uri_set_auth_source(uri.get(), source))
      return Error{"authentication source rejected"};
  }
  return uri;
}

void InitPool(MongodbSim& m) {
  InitDriver();
  m.C.reset();
  auto uri = BuildUri(m);
  if (!uri) {
    Log(Severity::Error, "mgo init error:", uri.Err().Message);
    return;
  }
  bson_error_t error;
  ClientPoolPtr pool(mongoc_client_pool_new_with_error(uri->get(), &error));
  if (!pool) {
    Log(Severity::Error, "mgo init error:", errorText(error));
    return;
  }
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
  std::uint32_t maxSize =
      m.Size > 0 ? static_cast<std::uint32_t>(m.Size) : std::numeric_limits<std::int32_t>::max();
  mongoc_client_pool_max_size(pool.get(), maxSize);
  m.C = std::move(pool);
}

MgoSess& MgoSess::DB(std::string name) {
  db = std::move(name);
  return *this;
}
MgoSess& MgoSess::C(std::string name) {
  coll = std::move(name);
  return *this;
}
MgoSess& MgoSess::Find(Document q) {
  query = std::move(q);
  return *this;
}
MgoSess& MgoSess::Select(Document f) {
  fields = std::move(f);
  return *this;
}

MgoSess GetMgoConn(MongodbSim& m) {
  MgoSess s;
  s.M = &m;
  return s;
}

void DestoryMongoConn(MongodbSim& /*m*/, MgoSess& ms) { ms.M = nullptr; }

MgoIter::~MgoIter() { close(); }

MgoIter& MgoIter::operator=(MgoIter&& o) noexcept {
  if (this != &o) {
    // The cursor and the collection use the client: they go first.
    close();
    client_ = std::move(o.client_);
    coll_ = std::move(o.coll_);
    Cursor = std::move(o.Cursor);
    pending_ = std::exchange(o.pending_, nullptr);
    failure_ = std::move(o.failure_);
  }
  return *this;
}

void MgoIter::close() {
  pending_ = nullptr;
  Cursor.reset();
  coll_.reset();
  client_.Reset();
}

MgoIter Iter(MgoSess& ms) {
  MgoIter it;
  if (!ms.M || !ms.M->C || (!ms.query && !ms.pipe)) return it;
  mongoc_client_pool_t* pool = ms.M->C.get();
  it.client_ = PooledClient(pool, mongoc_client_pool_pop(pool));
  it.coll_.reset(mongoc_client_get_collection(it.client_.Get(), ms.db.c_str(), ms.coll.c_str()));

  StackBson opts;
  bson_append_int32(opts.Get(), "batchSize", -1, BATCH_SIZE);
  const char* failMsg = nullptr;
  if (ms.query) {
    failMsg = "mgo find err";
    if (ms.skip > 0) bson_append_int64(opts.Get(), "skip", -1, ms.skip);
    if (ms.limit > 0) bson_append_int64(opts.Get(), "limit", -1, ms.limit);
    if (!ms.sorts.empty()) {
      bson_t sort;
      bson_append_document_begin(opts.Get(), "sort", -1, &sort);
      for (const auto& key : ms.sorts) {
        std::string_view name = key;
        std::int32_t dir = 1;
        if (!name.empty() && (name[0] == '+' || name[0] == '-')) {
          dir = name[0] == '-' ? -1 : 1;
          name.remove_prefix(1);
        }
        bson_append_int32(&sort, name.data(), static_cast<int>(name.size()), dir);
      }
      bson_append_document_end(opts.Get(), &sort);
    }
    if (ms.fields) {
      bson_t proj;
      bson_append_document_begin(opts.Get(), "projection", -1, &proj);
      AppendDocument(&proj, *ms.fields);
      bson_append_document_end(opts.Get(), &proj);
    }
    StackBson filter;
    AppendDocument(filter.Get(), *ms.query);
    it.Cursor.reset(
        mongoc_collection_find_with_opts(it.coll_.get(), filter.Get(), opts.Get(), nullptr));
  } else {
    failMsg = "mgo aggregate err";
    StackBson pipeline;
    bson_t stages;
    bson_append_array_begin(pipeline.Get(), "pipeline", -1, &stages);
    std::size_t i = 0;
    for (const auto& stage : *ms.pipe) AppendValue(&stages, std::to_string(i++), stage);
    bson_append_array_end(pipeline.Get(), &stages);
    it.Cursor.reset(mongoc_collection_aggregate(it.coll_.get(), MONGOC_QUERY_NONE, pipeline.Get(),
                                                opts.Get(), nullptr));
  }

  // The driver sends the query with the first fetch; make it now so that a
  // failing query is reported here, and keep the first document for Next.
  const bson_t* first = nullptr;
  if (mongoc_cursor_next(it.Cursor.get(), &first)) {
    it.pending_ = first;
    return it;
  }
  bson_error_t error;
  if (mongoc_cursor_error(it.Cursor.get(), &error)) {
    Log(Severity::Error, failMsg, errorText(error));
    it.failure_ = Error{std::string(failMsg) + " " + errorText(error)};
    it.close();
    return it;
  }
  // No results at all; the driver refuses to advance an exhausted cursor, so
  // end it here.
  it.close();
  return it;
}

Result<std::int64_t> Count(MgoSess& ms) {
  if (!ms.M || !ms.M->C || !ms.query) return Error{"no store client or query"};
  mongoc_client_pool_t* pool = ms.M->C.get();
  PooledClient client(pool, mongoc_client_pool_pop(pool));
  CollectionPtr coll(mongoc_client_get_collection(client.Get(), ms.db.c_str(), ms.coll.c_str()));
  StackBson filter;
  AppendDocument(filter.Get(), *ms.query);
  bson_error_t error;
  const std::int64_t n = mongoc_collection_count_documents(coll.get(), filter.Get(), nullptr,
                                                           nullptr, nullptr, &error);
  if (n < 0) return Error{"mgo count err " + errorText(error)};
  return n;
}

bool Next(MgoIter& mt, Document& result) {
  if (!mt.Cursor) return false;
  const bson_t* doc = mt.pending_;
  mt.pending_ = nullptr;
  if (!doc && !mongoc_cursor_next(mt.Cursor.get(), &doc)) {
    bson_error_t error;
    if (mongoc_cursor_error(mt.Cursor.get(), &error)) {
      mt.failure_ = Error{"mgo cursor failed: " + errorText(error)};
    }
    mt.close();
    return false;
  }
  Status st = DecodeDocument(doc, result);
  if (!st) {
    Log(Severity::Error, "mgo cur err", st.Err().Message);
    mt.failure_ = Error{"mgo cur err " + st.Err().Message};
    mt.close();
    return false;
  }
  return true;
}

namespace {

// The _id of a raw document as text: an object id's hex, a text as it is.
std::string rawId(const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, "_id")) return "";
  if (BSON_ITER_HOLDS_OID(&it)) {
    char hex[25];
    bson_oid_to_string(bson_iter_oid(&it), hex);
    return hex;
  }
  if (BSON_ITER_HOLDS_UTF8(&it)) {
    std::uint32_t len = 0;
    const char* s = bson_iter_utf8(&it, &len);
    return EscapeForLog(std::string_view(s, len));
  }
  return "";
}

}  // namespace

Step NextStep(MgoIter& mt, Document& result) {
  if (!mt.Cursor) return {};
  const bson_t* doc = mt.pending_;
  mt.pending_ = nullptr;
  if (!doc && !mongoc_cursor_next(mt.Cursor.get(), &doc)) {
    bson_error_t error;
    Step step;
    if (mongoc_cursor_error(mt.Cursor.get(), &error)) {
      mt.failure_ = Error{"mgo cursor failed: " + errorText(error)};
      step.What = Step::Kind::Failed;
    }
    mt.close();
    return step;
  }
  if (Status st = DecodeDocument(doc, result); !st) {
    return Step{Step::Kind::Undecodable, rawId(doc), st.Err().Message};
  }
  return Step{Step::Kind::Document, "", ""};
}

std::string BsonIdToSId(const Value& uid) {
  if (const auto* s = uid.As<std::string>()) return *s;
  if (const auto* id = uid.As<ObjectId>()) return ObjectIdHex(*id);
  return "";
}

ObjectId StringTOBsonId(std::string_view id) {
  ObjectId out;
  if (id.size() != 24) return out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 12; ++i) {
    int hi = nibble(id[2 * i]);
    int lo = nibble(id[2 * i + 1]);
    if (hi < 0 || lo < 0) return ObjectId{};
    out.Bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace toolbelt::mongodb
