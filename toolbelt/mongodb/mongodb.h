// Document-store access: a thin wrapper over the MongoDB C driver.
//
// MongodbSim holds the connection settings and, after InitPool, the client
// pool. MgoSess builds one query; Iter runs it and MgoIter walks its cursor one
// document at a time into Documents. Failures never reach the caller as
// errors: they are logged ("mgo init error:", "mgo find err", "mgo aggregate
// err", "mgo cur err") and turn into empty results. An iterator still records
// why it stopped early (Failure), so that a caller can tell a complete read
// from a partial one.
//
// Ownership: MongodbSim owns the pool (C). A session refers to its pool (M)
// and must not outlive it. An iterator holds one client from the pool for the
// life of its cursor and gives it back when the cursor ends or the iterator
// is destroyed.
//
// Thread contract: after InitPool, one MongodbSim may serve many threads at
// once. A session and its iterator belong to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolbelt/mongodb/bson_handles.h"
#include "toolbelt/result.h"
#include "toolbelt/value.h"

namespace toolbelt::mongodb {

struct MongodbSim {
  std::string MongodbAddr;  // host:port, several separated by ","
  std::int64_t Size = 0;    // maximum pooled connections; 0: no limit
  std::string DbName;       // kept for callers; InitPool does not use it
  ClientPoolPtr C;          // unset until InitPool succeeds
  std::string UserName;
  std::string Password;
  std::string ReplSet;     // empty: none
  std::string AuthSource;  // empty: the admin database
  bool Direct = false;     // connect to the given server only
  bool TLS = false;        // connect over TLS
  std::string TLSCAFile;   // CA certificates for the server; empty: the system's
};

// InitDriver sets up the MongoDB driver once per process: its messages go to
// our log (errors only) and it keeps no shared-memory counters. Call it before
// other threads start; InitPool calls it too, for programs that do not.
void InitDriver();

// BuildUri is the driver's connection string for m: checked hosts, fixed
// options, and the credentials set through the driver, never spliced into
// text. The error never holds a secret.
Result<UriPtr> BuildUri(const MongodbSim& m);

// MaskUserInfo hides the user and password of an address that has them
// ("mongodb://u:pw@h:1" becomes "mongodb://***@h:1"), for error messages.
std::string MaskUserInfo(std::string_view address);

// Documents the store sends per batch of a cursor.
inline constexpr std::int32_t BATCH_SIZE = 100;

// InitPool creates the client pool from the fields of m. On a setting the
// driver rejects it logs "mgo init error:" and the reason and leaves C unset.
// It does not wait for a server: servers are selected per operation, for at
// most 30 seconds.
void InitPool(MongodbSim& m);

// One query: database, collection, and a find (query set) or an aggregation
// (pipe set, query unset).
struct MgoSess {
  std::string db;
  std::string coll;
  std::optional<Document> query;
  std::vector<std::string> sorts;  // "+a" or "a" ascending, "-a" descending
  std::optional<Document> fields;  // projection; unset: all fields
  std::int64_t limit = 0;          // used only when above 0
  std::int64_t skip = 0;           // used only when above 0
  std::optional<List> pipe;        // aggregation stages (Documents)
  MongodbSim* M = nullptr;         // the owning pool; cleared when given back

  MgoSess& DB(std::string name);
  MgoSess& C(std::string name);
  MgoSess& Find(Document q);
  MgoSess& Select(Document f);
};

MgoSess GetMgoConn(MongodbSim& m);
void DestoryMongoConn(MongodbSim& m, MgoSess& ms);

// What one step of a cursor gave.
struct Step {
  enum class Kind {
    Document,     // result holds the next document
    Undecodable,  // the next document could not be decoded; the cursor goes on
    End,          // no more documents
    Failed,       // the cursor failed (a network error, a cursor the server lost);
                  // it is closed, and Failure says why
  };
  Kind What = Kind::End;
  std::string Id;     // Undecodable: the document's _id as text, when it has one
  std::string Error;  // Undecodable: why it could not be decoded
};

// A cursor over one query's results.
class MgoIter {
 public:
  MgoIter() = default;
  MgoIter(MgoIter&&) noexcept = default;
  // Ends this iterator's cursor before its client goes back to the pool.
  MgoIter& operator=(MgoIter&&) noexcept;
  ~MgoIter();

  bool HasCursor() const { return Cursor != nullptr; }
  // Why the results ended early (the query failed, a document could not be
  // decoded, or a later batch could not be fetched); unset while the cursor
  // runs and after it ended normally.
  const std::optional<Error>& Failure() const { return failure_; }

 private:
  friend MgoIter Iter(MgoSess& ms);
  friend bool Next(MgoIter& mt, Document& result);
  friend Step NextStep(MgoIter& mt, Document& result);
  void close();

  PooledClient client_;
  CollectionPtr coll_;
  CursorPtr Cursor;
  const bson_t* pending_ = nullptr;  // the first document, read by Iter to see the query through
  std::optional<Error> failure_;
};

// Iter runs the session's find (or aggregation). On failure it logs "mgo find
// err" (or "mgo aggregate err") and returns an iterator without a cursor.
// It waits for the first batch: up to 30 seconds to select a server, and
// then as long as the store takes (no deadline), as do Next, NextStep and
// Count. Nothing here heeds a stop request: a caller that must, calls them
// on a thread it can leave behind.
MgoIter Iter(MgoSess& ms);

// Next decodes the next document into result, which then holds exactly that
// document's fields. It returns false at the end of the results or on a
// failure; a document that cannot be decoded is logged as "mgo cur err".
bool Next(MgoIter& mt, Document& result);

// NextStep is Next for a reader that goes on past a document it cannot
// decode: such a document is reported (not logged) and the cursor stays
// open. Failures of the cursor itself end it, as in Next.
Step NextStep(MgoIter& mt, Document& result);

// Count is the number of documents the session's find matches (its filter
// only: no skip or limit); an error when the store could not count them.
Result<std::int64_t> Count(MgoSess& ms);

// BsonIdToSId: a text id as it is, an object id as its 24 lowercase hex
// digits, anything else the empty text.
std::string BsonIdToSId(const Value& uid);

// StringTOBsonId: 24 hex digits (either case) as an object id; any other text
// gives the zero id.
ObjectId StringTOBsonId(std::string_view id);

// The object id's hex text; kept here for callers of this module.
using toolbelt::ObjectIdHex;

}  // namespace toolbelt::mongodb
