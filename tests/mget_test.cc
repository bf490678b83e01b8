// Batched checks give the same ids as one HEAD per document, on the same
// seeded day of the real store and search node, with and without faults.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/ids.h"
#include "tests/support/peers.h"
#include "tests/support/search.h"
#include "tests/support/store.h"
#include "timed_tasks/escheck/checks/head_stage.h"
#include "timed_tasks/escheck/checks/mget_pool.h"
#include "timed_tasks/escheck/search_node/es_client.h"
#include "timed_tasks/escheck/store_side/day_scan.h"

namespace escheck {
namespace {

using testing::IdAt;
using testing::PeerEnv;
using toolbelt::Document;
namespace mgo = toolbelt::mongodb;

// Fixture that seeds each test's own store database with 350 documents spread over one day window,
// indexes a third of them by hex id, and opens the store pool the day scans read through.
class MgetEquivalenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ESCHECK_REQUIRE_PEERS();
    // Named after the running test, so each test's seeded day sits in a database of its own.
    db_ = std::string("escheck_mget_") +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    window_ = WindowBetween(1780000000, 1780086400);
    testing::EnsureIndex("bidding");
    const auto salt = static_cast<std::uint32_t>(std::time(nullptr)) * 4;
    std::vector<Document> docs;
    // Documents sit 200 seconds apart, so the last one is at 349 * 200 = 69800 seconds, inside the
    // 86400-second window.
    for (std::uint32_t i = 0; i < 350; ++i) {
      toolbelt::ObjectId id = IdAt(window_.Start + i * 200, salt + i);
      Document d{{"_id", id}};
      if (i % 7 == 0) d["infoformat"] = std::int32_t{3};
      // Every third document is indexed: 117 of them, of which 17 (i % 21 == 0) are also rejected,
      // leaving 100 indexed candidates.
      if (i % 3 == 0) testing::IndexDoc("bidding", mgo::ObjectIdHex(id));
      docs.push_back(std::move(d));
    }
    store_.Reset(db_, "bidding", docs);
    m_.MongodbAddr = PeerEnv("ESCHECK_TEST_MONGO_ADDR");
    m_.Size = 4;
    m_.Direct = true;
    m_.UserName = PeerEnv("ESCHECK_TEST_MONGO_USER");
    m_.Password = PeerEnv("ESCHECK_TEST_MONGO_PASSWORD");
    mgo::InitPool(m_);
  }

  // Scans the seeded day through stage; returns the sorted missing ids.
  std::vector<std::string> Missing(CheckStage& stage) {
    // The scan must read all 350 stored documents without failing; the ids are sorted so the two
    // stages' lists compare equal whatever order the answers came in.
    ScanResult r = ScanDay(QueryDay(m_, db_, window_), stage);
    EXPECT_FALSE(r.Failure);
    EXPECT_EQ(r.Count, 350);
    auto ids = stage.Finish().Texts();
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Both modes against the node at url.
  void Compare(const std::string& url, const std::string& user, const std::string& pw,
               std::size_t wantMissing) {
    EsClientOptions opts;
    opts.CAFile = PeerEnv("ESCHECK_TEST_ES_CA_FILE");
    auto client = EsClient::Create(url, user, pw, opts);
    ASSERT_TRUE(client) << client.Err().Message;
    EsClient& es = **client;
    // Both stages share one client, index and slot count, so only the way of asking the node
    // differs between them.
    HeadStage head(es, INDEX_NAME, CHECK_SLOTS);
    MgetPool batched(es, INDEX_NAME, CHECK_SLOTS, 40);
    auto a = Missing(head);
    auto b = Missing(batched);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size(), wantMissing);
  }

  std::string db_;
  DayWindow window_;
  testing::TestStore store_;
  mgo::MongodbSim m_;
};

// 350 documents: 50 rejected (i % 7 == 0), 300 candidates, of which those
// with i % 3 == 0 are indexed (100 of the candidates).
TEST_F(MgetEquivalenceTest, SameIdsOnAHealthyNode) {
  // 300 candidates less the 100 indexed leaves 200 missing.
  Compare(PeerEnv("ESCHECK_TEST_ES_URL"), PeerEnv("ESCHECK_TEST_ES_USER"),
          PeerEnv("ESCHECK_TEST_ES_PASSWORD"), 200);
}

TEST_F(MgetEquivalenceTest, SameIdsWhenEveryLookupFails) {
  // Every lookup under /bidding/ answers 500, so neither mode can confirm a document and all 300
  // candidates come out missing.
  testing::FaultProxy proxy("    location /bidding/ { return 500; }\n");
  Compare(proxy.Url(), PeerEnv("ESCHECK_TEST_ES_USER"), PeerEnv("ESCHECK_TEST_ES_PASSWORD"), 300);
}

TEST_F(MgetEquivalenceTest, SameIdsWhenTheNodeIsOverloaded) {
  // An overloaded node is expected to end the same way as a failing one: all 300 candidates
  // missing in both modes.
  testing::FaultProxy proxy("    location /bidding/ { return 429; }\n");
  Compare(proxy.Url(), PeerEnv("ESCHECK_TEST_ES_USER"), PeerEnv("ESCHECK_TEST_ES_PASSWORD"), 300);
}

}  // namespace
}  // namespace escheck
