#include "timed_tasks/escheck/head_stage.h"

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

// Ids come out in the order their checks finish, and the scan waits while
// every slot is taken.
TEST(HeadStageTest, OrderOfFinishingAndWaitingForASlot) {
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
  stage.Submit(Doc("slow"));
  stage.Submit(Doc("fast"));
  while (stage.MissingCount() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stage.Submit(Doc("next"));  // the slot "fast" freed
  std::atomic<bool> submitted{false};
  std::thread scan([&] {
    stage.Submit(Doc("last"));  // both slots are held now, one by "slow"
    submitted = true;
  });
  while (stage.MissingCount() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // "next" is done, so "last" took its slot; only "slow" is still held.
  scan.join();
  EXPECT_TRUE(submitted.load());
  release.set_value();
  auto ids = stage.Finish();
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], "fast");
  EXPECT_EQ(ids[1], "next");
  EXPECT_EQ(ids.back(), "slow");
}

TEST(HeadStageTest, SubmitWaitsWhileEverySlotIsTaken) {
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
  stage.Submit(Doc("a"));
  std::atomic<bool> submitted{false};
  std::thread scan([&] {
    stage.Submit(Doc("b"));
    submitted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(submitted.load());
  release.set_value();
  scan.join();
  EXPECT_TRUE(submitted.load());
  EXPECT_THAT(stage.Finish(), ::testing::IsEmpty());
  EXPECT_EQ(stage.Counts().Present, 2u);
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
