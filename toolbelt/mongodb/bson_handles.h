// RAII owners for the MongoDB C driver's handles.
//
// Each deleter accepts null. Thread contract: as for the handle owned; a
// client popped from a pool belongs to one thread at a time.
#pragma once

#include <mongoc/mongoc.h>

#include <memory>

namespace toolbelt::mongodb {

struct BsonFree {
  void operator()(bson_t* b) const { bson_destroy(b); }
};
struct UriFree {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
struct ClientPoolFree {
  void operator()(mongoc_client_pool_t* p) const { mongoc_client_pool_destroy(p); }
};
struct ClientFree {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
struct CollectionFree {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct CursorFree {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};

// bson_t carries an alignment attribute that a template argument drops; the
// pointer never needs it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
using BsonPtr = std::unique_ptr<bson_t, BsonFree>;
#pragma GCC diagnostic pop
using UriPtr = std::unique_ptr<mongoc_uri_t, UriFree>;
using ClientPoolPtr = std::unique_ptr<mongoc_client_pool_t, ClientPoolFree>;
using ClientPtr = std::unique_ptr<mongoc_client_t, ClientFree>;
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionFree>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorFree>;

// PooledClient is a client popped from a pool; it is pushed back when the
// owner is destroyed or Reset.
class PooledClient {
 public:
  PooledClient() = default;
  PooledClient(mongoc_client_pool_t* pool, mongoc_client_t* client)
      : pool_(pool), client_(client) {}
  PooledClient(PooledClient&& o) noexcept : pool_(o.pool_), client_(o.client_) {
    o.client_ = nullptr;
  }
  PooledClient& operator=(PooledClient&& o) noexcept {
    if (this != &o) {
      Reset();
      pool_ = o.pool_;
      client_ = o.client_;
      o.client_ = nullptr;
    }
    return *this;
  }
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;
  ~PooledClient() { Reset(); }

  mongoc_client_t* Get() const { return client_; }
  void Reset() {
    if (client_) mongoc_client_pool_push(pool_, client_);
    client_ = nullptr;
  }

 private:
  mongoc_client_pool_t* pool_ = nullptr;
  mongoc_client_t* client_ = nullptr;
};

// StackBson is a bson_t on the stack, destroyed at scope exit.
class StackBson {
 public:
  StackBson() { bson_init(&b_); }
  StackBson(const StackBson&) = delete;
  StackBson& operator=(const StackBson&) = delete;
  ~StackBson() { bson_destroy(&b_); }
  bson_t* Get() { return &b_; }
  const bson_t* Get() const { return &b_; }

 private:
  bson_t b_;
};

}  // namespace toolbelt::mongodb
