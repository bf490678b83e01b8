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
#include "toolbelt/mongodb/bson_codec.h"
#include "toolbelt/mongodb/bson_handles.h"
#include "toolbelt/mongodb/mongodb.h"
#include "toolbelt/value.h"

namespace escheck::testing {

// TestStore talks to the peer's store with the setup user.
class TestStore {
 public:
  TestStore() {
    toolbelt::mongodb::InitDriver();
    toolbelt::mongodb::UriPtr uri(mongoc_uri_new(
        ("mongodb://" + PeerEnv("ESCHECK_TEST_MONGO_ADDR") + "/?directConnection=true").c_str()));
    if (!uri) return;  // no peers: the test skips before using the store
    mongoc_uri_set_username(uri.get(), PeerEnv("ESCHECK_TEST_MONGO_USER").c_str());
    mongoc_uri_set_password(uri.get(), PeerEnv("ESCHECK_TEST_MONGO_PASSWORD").c_str());
    mongoc_uri_set_auth_source(uri.get(), PeerEnv("ESCHECK_TEST_MONGO_DB").c_str());
    client_ = mongoc_client_new_from_uri(uri.get());
  }
  ~TestStore() {
    if (client_) mongoc_client_destroy(client_);
  }
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  // Replaces the collection's contents with docs, inserted in batches.
  void Reset(const std::string& db, const std::string& coll,
             const std::vector<toolbelt::Document>& docs) {
    toolbelt::mongodb::CollectionPtr c(
        mongoc_client_get_collection(client_, db.c_str(), coll.c_str()));
    bson_error_t error;
    mongoc_collection_drop(c.get(), &error);  // absent is fine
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

 private:
  mongoc_client_t* client_ = nullptr;
};

}  // namespace escheck::testing
