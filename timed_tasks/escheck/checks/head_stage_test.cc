#include "timed_tasks/escheck/checks/head_stage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "tests/support/http_stub.h"

namespace escheck {
namespace {

using ::testing::ElementsAre;
using testing::HttpStub;
using ::testing::UnorderedElementsAreArray;

constexpr const char* kDocs = "/bidding/_doc/";

toolbelt::Document Doc(const std::string& id) { return {{"_id", id}}; }

std::unique_ptr<EsClient> Client(const HttpStub& stub) {
  auto client = EsClient::Create(stub.Url(), "", "");
  EXPECT_TRUE(client) << client.Err().Message;
  return client ? std::move(client).Value() : nullptr;
}

// The stage keeps at most its slots in flight, on one connection each, and
// asks once for every document.
TEST(HeadStageTest, BoundedInFlightOnKeptConnections) {
  HttpStub stub([](const std::string& path) { return path == "/" ? 200 : 404; },
                std::chrono::milliseconds(5));
  auto es = Client(stub);
  ASSERT_TRUE(es);
  const int startup = stub.Requests(), startupConnections = stub.Connections();
  std::vector<std::string> want;
  {
    HeadStage stage(*es, "bidding", 15);
    ASSERT_TRUE(stage.Started().Ok());
    for (int i = 0; i < 300; ++i) {
      want.push_back("doc" + std::to_string(i));
      stage.Submit(Doc(want.back()));
    }
    EXPECT_THAT(stage.Finish(), UnorderedElementsAreArray(want));
    EXPECT_EQ(stage.Counts().Absent, 300u);
  }
  EXPECT_LE(stub.MaxInFlight(), 15);
  EXPECT_GE(stub.MaxInFlight(), 10);
  EXPECT_LE(stub.Connections() - startupConnections, 15);
  EXPECT_EQ(stub.Requests() - startup, 300);
  std::map<std::string, int> asked;
  for (const auto& s : stub.Seen()) ++asked[s];
  for (const auto& id : want) EXPECT_EQ(asked["HEAD " + std::string(kDocs) + id], 1) << id;
}

// Kept connections the node closes while the stage is idle are replaced:
// later checks open new ones (on the descriptors just freed) and are answered.
TEST(HeadStageTest, ConnectionsClosedByTheNodeBetweenChecks) {
  HttpStub stub(testing::NodeOnly);
  auto es = Client(stub);
  ASSERT_TRUE(es);
  HeadStage stage(*es, "bidding", 15);
  ASSERT_TRUE(stage.Started().Ok());
  for (int round = 0; round < 3; ++round) {
    const int before = stub.Connections();
    std::vector<std::string> want;
    for (int i = 0; i < 40; ++i) {
      want.push_back("r" + std::to_string(round) + "-" + std::to_string(i));
      stage.Submit(Doc(want.back()));
    }
    EXPECT_THAT(stage.Finish(), UnorderedElementsAreArray(want));
    if (round > 0) {
      EXPECT_GT(stub.Connections(), before);
    }
    stub.DropConnections();
    // Let the stage see the closed sockets while curl does not want them.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  CheckCounts c = stage.Counts();
  EXPECT_EQ(c.Absent, 120u);
  EXPECT_EQ(c.Failed, 0u);
}

// Ids come out in the order their checks finish: a check held by the node
// does not hold back the ones that finish after it started.
TEST(HeadStageTest, OrderOfFinishing) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  HttpStub stub([gate](const std::string& path) {
    if (path == "/") return 200;
    if (path == std::string(kDocs) + "slow") gate.wait();
    return 404;
  });
  auto es = Client(stub);
  ASSERT_TRUE(es);
  HeadStage stage(*es, "bidding", 2);
  ASSERT_TRUE(stage.Started().Ok());
  auto waitForMissing = [&](std::size_t n) {
    for (int i = 0; i < 1000 && stage.MissingCount() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return stage.MissingCount() >= n;
  };
  stage.Submit(Doc("slow"));
  stage.Submit(Doc("fast"));
  ASSERT_TRUE(waitForMissing(1));
  for (const char* id : {"next", "last"}) {
    stage.Submit(Doc(id));  // on the slot "fast" freed, while "slow" holds the other
  }
  EXPECT_TRUE(waitForMissing(3));
  release.set_value();
  auto ids = stage.Finish();
  EXPECT_THAT(ids, ::testing::ElementsAre("fast", "next", "last", "slow"));
}

// With one slot, one check is in flight and two more ids wait queued; the
// next Submit waits until the check in flight is answered.
TEST(HeadStageTest, SubmitWaitsWhileTheQueueIsFull) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  HttpStub stub([gate](const std::string& path) {
    if (path == "/") return 200;
    gate.wait();
    return 200;
  });
  auto es = Client(stub);
  ASSERT_TRUE(es);
  HeadStage stage(*es, "bidding", 1);
  for (const char* id : {"a", "b", "c"}) stage.Submit(Doc(id));
  std::atomic<bool> submitted{false};
  std::thread scan([&] {
    stage.Submit(Doc("d"));
    submitted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(submitted.load());
  EXPECT_EQ(stub.MaxInFlight(), 1);
  release.set_value();
  scan.join();
  EXPECT_TRUE(submitted.load());
  EXPECT_THAT(stage.Finish(), ::testing::IsEmpty());
  EXPECT_EQ(stage.Counts().Present, 4u);
  EXPECT_EQ(stub.MaxInFlight(), 1);
}

// Present, absent and failed are told apart; failures by cause. A document
// whose id is neither text nor an object id is not asked for at all.
TEST(HeadStageTest, AnswersAreCountedByKindAndCause) {
  HttpStub stub([](const std::string& path) {
    if (path == "/") return 200;
    if (path == std::string(kDocs) + "here") return 200;
    if (path == std::string(kDocs) + "err") return 500;
    return 404;
  });
  auto es = Client(stub);
  ASSERT_TRUE(es);
  const int startup = stub.Requests();
  HeadStage stage(*es, "bidding", 15);
  for (const char* id : {"here", "gone", "err"}) stage.Submit(Doc(id));
  stage.Submit(toolbelt::Document{{"_id", std::int32_t{7}}});
  EXPECT_THAT(stage.Finish(), UnorderedElementsAreArray({"gone", "err", ""}));
  CheckCounts c = stage.Counts();
  EXPECT_EQ(c.Present, 1u);
  EXPECT_EQ(c.Absent, 1u);
  EXPECT_EQ(c.Failed, 2u);
  EXPECT_THAT(c.Causes, UnorderedElementsAreArray({FailureCause{"answered 500", 1, "err"},
                                                   FailureCause{"no id", 1, ""}}));
  EXPECT_EQ(stub.Requests() - startup, 3);
}

}  // namespace
}  // namespace escheck

namespace escheck {
namespace {

// While the node is marked unusable, each check sends the node's health
// check through the stage's own multi handle, side by side with the others,
// and goes on to its request once one passes. A health check run on the
// stage's thread would hold every other check behind it: here the node
// answers the health checks only once two are waiting at the same time.
TEST(HeadStageTest, HealthChecksOfAnUnusableNodeNeverHoldTheStage) {
  enum Health { Up, Down, InPairs };
  std::atomic<Health> health{Up};
  std::atomic<int> probesWaiting{0};
  HttpStub stub([&](const std::string& path) {
    if (path != "/") return 404;
    if (health == Down) return 503;
    if (health == Up) return 200;
    ++probesWaiting;
    for (int i = 0; i < 500 && probesWaiting.load() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return probesWaiting.load() >= 2 ? 200 : 503;
  });
  auto es = Client(stub);
  ASSERT_TRUE(es);
  health = Down;  // as a failed background check finds it
  es->HealthCheck(std::chrono::seconds(1));
  ASSERT_FALSE(es->NodeUsable());

  health = InPairs;
  HeadStage stage(*es, "bidding", 2);
  ASSERT_TRUE(stage.Started().Ok());
  stage.Submit(Doc("a"));
  stage.Submit(Doc("b"));
  EXPECT_THAT(stage.Finish(), UnorderedElementsAreArray({"a", "b"}));
  const CheckCounts c = stage.Counts();
  EXPECT_EQ(c.Absent, 2u);
  EXPECT_EQ(c.Failed, 0u);
  EXPECT_TRUE(es->NodeUsable());
}

// A health check that fails leaves the mark: the check fails without a
// request for the document, and so does the next one.
TEST(HeadStageTest, TheUnusableMarkHoldsUntilAHealthCheckPasses) {
  std::atomic<bool> healthy{true};
  HttpStub stub([&](const std::string& path) {
    if (path == "/") return healthy ? 200 : 503;
    return 200;
  });
  auto es = Client(stub);
  ASSERT_TRUE(es);
  healthy = false;
  es->HealthCheck(std::chrono::seconds(1));
  ASSERT_FALSE(es->NodeUsable());
  HeadStage stage(*es, "bidding", 2);
  for (const char* id : {"a", "b", "c"}) stage.Submit(Doc(id));
  EXPECT_THAT(stage.Finish(), UnorderedElementsAreArray({"a", "b", "c"}));
  CheckCounts c = stage.Counts();
  EXPECT_EQ(c.Failed, 3u);
  ASSERT_EQ(c.Causes.size(), 1u);
  EXPECT_EQ(c.Causes[0].Cause, "no node available");
  EXPECT_FALSE(es->NodeUsable());
  for (const auto& seen : stub.Seen()) EXPECT_EQ(seen, "HEAD /") << "a document was asked for";

  healthy = true;
  stage.Submit(Doc("d"));
  EXPECT_THAT(stage.Finish(), ::testing::IsEmpty());
  EXPECT_EQ(stage.Counts().Present, 1u);
  EXPECT_TRUE(es->NodeUsable());
}

}  // namespace
}  // namespace escheck

namespace escheck {
namespace {

// The stage's requests carry the document's id percent-encoded, as it was
// encoded, after the node URL's own path: an id ".." is not a dot segment to
// squash (that would ask for the index, which exists, and find the document
// present).
TEST(HeadStageTest, PathsAreSentAsEncoded) {
  HttpStub stub([](const std::string& path) { return path == "/prefix" ? 200 : 404; });
  auto es = EsClient::Create(stub.Url() + "/prefix", "", "");
  ASSERT_TRUE(es) << es.Err().Message;
  HeadStage stage(**es, "bidding", 2);
  for (const char* id : {"a/b", "..", "x y%"}) stage.Submit(Doc(id));
  EXPECT_EQ(stage.Finish().size(), 3u);
  EXPECT_THAT(stub.Seen(), ::testing::IsSupersetOf({"HEAD /prefix/bidding/_doc/a%2Fb",
                                                    "HEAD /prefix/bidding/_doc/..",
                                                    "HEAD /prefix/bidding/_doc/x%20y%25"}));
}

}  // namespace
}  // namespace escheck
