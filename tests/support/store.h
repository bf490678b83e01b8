// Direct access to the test store, for seeding and cleaning up collections
// behind the code under test.
#pragma once

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/support/ids.h"
#include "tests/support/peers.h"
#include "tests/support/store_client.h"
#include "toolbelt/mongodb/bson_codec.h"
#include "toolbelt/mongodb/bson_handles.h"
#include "toolbelt/mongodb/mongodb.h"
#include "toolbelt/value.h"

namespace escheck::testing {

// TestStore talks to the peer's store with the setup user.
class TestStore {
 public:
  TestStore()
      : client_(DirectClient(PeerEnv("ESCHECK_TEST_MONGO_ADDR"), PeerEnv("ESCHECK_TEST_MONGO_USER"),
                             PeerEnv("ESCHECK_TEST_MONGO_PASSWORD"),
                             PeerEnv("ESCHECK_TEST_MONGO_DB"))) {}
  TestStore(const TestStore&) = delete;

  // InsertRaw adds one document that fill builds, for the kinds of value a
  // Document cannot hold (a binary _id, say).
  template <class Fill>
  void InsertRaw(const std::string& db, const std::string& coll, Fill fill) {
    toolbelt::mongodb::CollectionPtr c(
        mongoc_client_get_collection(client_.get(), db.c_str(), coll.c_str()));
    bson_t* doc = bson_new();
    fill(doc);
    bson_error_t error;
    const bool ok = mongoc_collection_insert_one(c.get(), doc, nullptr, nullptr, &error);
    bson_destroy(doc);
    ASSERT_TRUE(ok) << error.message;
  }

  // Drop takes the collection away altogether.
  void Drop(const std::string& db, const std::string& coll) {
    toolbelt::mongodb::CollectionPtr c(
        mongoc_client_get_collection(client_.get(), db.c_str(), coll.c_str()));
    bson_error_t error;
    mongoc_collection_drop(c.get(), &error);  // absent is fine
  }
  TestStore& operator=(const TestStore&) = delete;

  // Replaces the collection's contents with docs, inserted in batches. The
  // collection exists afterwards, empty or not, as a store's would.
  void Reset(const std::string& db, const std::string& coll,
             const std::vector<toolbelt::Document>& docs) {
    toolbelt::mongodb::CollectionPtr c(
        mongoc_client_get_collection(client_.get(), db.c_str(), coll.c_str()));
    bson_error_t error;
    mongoc_collection_drop(c.get(), &error);  // absent is fine
    if (docs.empty()) {
      mongoc_database_t* d = mongoc_client_get_database(client_.get(), db.c_str());
      mongoc_collection_t* made =
          mongoc_database_create_collection(d, coll.c_str(), nullptr, &error);
      ASSERT_TRUE(made) << error.message;
      mongoc_collection_destroy(made);
      mongoc_database_destroy(d);
      return;
    }
    constexpr std::size_t kBatch = 1000;
    for (std::size_t at = 0; at < docs.size(); at += kBatch) {
      const bson_t* batch[kBatch];
      std::size_t n = 0;
      for (std::size_t i = at; i < docs.size() && i < at + kBatch; ++i) {
        bson_t* b = bson_new();
        toolbelt::mongodb::AppendDocument(b, docs[i]);
        batch[n++] = b;
      }
      bool ok = mongoc_collection_insert_many(c.get(), batch, n, nullptr, nullptr, &error);
      for (std::size_t i = 0; i < n; ++i) bson_destroy(const_cast<bson_t*>(batch[i]));
      ASSERT_TRUE(ok) << error.message;
    }
  }

  // Sets the fields of set on the one document of the collection whose _id
  // is id.
  void Set(const std::string& db, const std::string& coll, const toolbelt::Value& id,
           const toolbelt::Document& set) {
    toolbelt::mongodb::CollectionPtr c(
        mongoc_client_get_collection(client_.get(), db.c_str(), coll.c_str()));
    bson_t* filter = bson_new();
    bson_t* update = bson_new();
    toolbelt::mongodb::AppendDocument(filter, toolbelt::Document{{"_id", id}});
    toolbelt::mongodb::AppendDocument(update, toolbelt::Document{{"$set", set}});
    bson_error_t error;
    const bool ok =
        mongoc_collection_update_one(c.get(), filter, update, nullptr, nullptr, &error);
    bson_destroy(filter);
    bson_destroy(update);
    ASSERT_TRUE(ok) << error.message;
  }

 private:
  toolbelt::mongodb::ClientPtr client_;  // null without peers: the test skips first
};

}  // namespace escheck::testing
