#include "toolbelt/mongodb/store_facts.h"

#include <cstring>

#include "toolbelt/mongodb/bson_handles.h"
#include "toolbelt/text_escape.h"

namespace toolbelt::mongodb {
namespace {

std::string errorText(const bson_error_t& e) { return EscapeForLog(e.message); }

// A command's reply, which the driver initializes whether it succeeds or
// not, and which must be destroyed either way.
struct Reply {
  bson_t B;
  ~Reply() { bson_destroy(&B); }
};

}  // namespace

Result<ServerKind> AskServerKind(MongodbSim& m) {
  if (!m.C) return Error{"no store client"};
  mongoc_client_pool_t* pool = m.C.get();
  PooledClient client(pool, mongoc_client_pool_pop(pool));
  StackBson command;
  bson_append_int32(command.Get(), "buildInfo", -1, 1);
  Reply reply;
  bson_error_t error;
  if (!mongoc_client_command_simple(client.Get(), "admin", command.Get(), nullptr, &reply.B,
                                    &error)) {
    return Error{errorText(error)};
  }
  ServerKind kind;
  bson_iter_t it;
  // FerretDB names itself in a member of its own beside the MongoDB
  // version it answers as.
  if (bson_iter_init_find(&it, &reply.B, "ferretdbVersion") && BSON_ITER_HOLDS_UTF8(&it)) {
    kind.FerretDB = true;
    std::string v = bson_iter_utf8(&it, nullptr);
    if (!v.empty() && v.front() == 'v') v.erase(0, 1);
    kind.Version = EscapeForLog(v);
    return kind;
  }
  if (bson_iter_init_find(&it, &reply.B, "version") && BSON_ITER_HOLDS_UTF8(&it)) {
    kind.Version = EscapeForLog(bson_iter_utf8(&it, nullptr));
  }
  return kind;
}

Result<bool> HasIndexLeadingWith(MongodbSim& m, const std::string& db, const std::string& coll,
                                 const std::string& field) {
  if (!m.C) return Error{"no store client"};
  mongoc_client_pool_t* pool = m.C.get();
  PooledClient client(pool, mongoc_client_pool_pop(pool));
  CollectionPtr c(mongoc_client_get_collection(client.Get(), db.c_str(), coll.c_str()));
  CursorPtr cursor(mongoc_collection_find_indexes_with_opts(c.get(), nullptr));
  const bson_t* index = nullptr;
  bool found = false;
  while (!found && mongoc_cursor_next(cursor.get(), &index)) {
    bson_iter_t it, key;
    if (!bson_iter_init_find(&it, index, "key") || !BSON_ITER_HOLDS_DOCUMENT(&it) ||
        !bson_iter_recurse(&it, &key) || !bson_iter_next(&key)) {
      continue;
    }
    found = field == bson_iter_key(&key);
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) {
    return Error{"the store could not list the indexes of " + EscapeForLog(coll) + ": " +
                 errorText(error)};
  }
  return found;
}

}  // namespace toolbelt::mongodb
