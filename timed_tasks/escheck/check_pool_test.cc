#include "timed_tasks/escheck/check_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

namespace escheck {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using Kind = ExistsResult::Kind;

// Answers by a table of id -> (result, delay), counting checks in flight. A
// check of an id in Gates waits until that gate opens.
struct Script {
  std::map<std::string, std::pair<Kind, int>> Answers;  // delay in ms
  std::map<std::string, std::shared_future<void>> Gates;
  std::atomic<int> InFlight{0};
  std::atomic<int> MaxInFlight{0};
  std::atomic<int> Checkers{0};
};

class ScriptedChecker : public Checker {
 public:
  explicit ScriptedChecker(Script& s) : s_(s) { ++s_.Checkers; }
  ExistsResult Check(std::string_view id) override {
    int now = ++s_.InFlight;
    int seen = s_.MaxInFlight.load();
    while (now > seen && !s_.MaxInFlight.compare_exchange_weak(seen, now)) {
    }
    auto it = s_.Answers.find(std::string(id));
    Kind k = it == s_.Answers.end() ? Kind::Absent : it->second.first;
    int delay = it == s_.Answers.end() ? 20 : it->second.second;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (auto g = s_.Gates.find(std::string(id)); g != s_.Gates.end()) g->second.wait();
    --s_.InFlight;
    const bool failed = k == Kind::CouldNotCheck;
    return {k, failed ? "boom" : "", failed ? (id.empty() ? "no id" : "answered 500") : ""};
  }

 private:
  Script& s_;
};

toolbelt::Document Doc(const std::string& id) { return {{"_id", id}}; }

TEST(CheckPoolTest, NeverMoreThanTheSlotsInFlight) {
  Script script;
  CheckPool pool(15, [&] { return std::make_unique<ScriptedChecker>(script); });
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i) {
    want.push_back("id" + std::to_string(i));
    pool.Submit(Doc(want.back()));
    EXPECT_LE(script.InFlight.load(), 15);
  }
  auto ids = pool.Finish();
  EXPECT_THAT(ids, UnorderedElementsAreArray(want));
  EXPECT_EQ(script.MaxInFlight.load(), 15);
  EXPECT_EQ(script.Checkers.load(), 15);  // one checker (connection) per worker, not per document
}

// Waits until pool has collected n ids.
void AwaitMissing(CheckPool& pool, std::size_t n) {
  while (pool.MissingCount() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(CheckPoolTest, IdsComeInTheOrderChecksFinish) {
  Script script;
  std::promise<void> release;
  script.Gates["slow"] = release.get_future().share();
  CheckPool pool(15, [&] { return std::make_unique<ScriptedChecker>(script); });
  pool.Submit(Doc("slow"));
  pool.Submit(Doc("fast"));
  AwaitMissing(pool, 1);
  release.set_value();
  EXPECT_THAT(pool.Finish(), ElementsAre("fast", "slow"));
}

TEST(CheckPoolTest, AbsentAndFailedAreMissingAndCountedApart) {
  Script script;
  script.Answers = {
      {"here", {Kind::Present, 1}}, {"gone", {Kind::Absent, 1}}, {"err", {Kind::CouldNotCheck, 1}}};
  script.Answers[""] = {Kind::CouldNotCheck, 1};
  CheckPool pool(15, [&] { return std::make_unique<ScriptedChecker>(script); });
  for (const char* id : {"here", "gone", "err"}) pool.Submit(Doc(id));
  // A document whose id is neither text nor an object id is checked with the
  // empty id, which cannot be found.
  pool.Submit(toolbelt::Document{{"_id", std::int32_t{7}}});
  auto ids = pool.Finish();
  EXPECT_THAT(ids, UnorderedElementsAreArray({"gone", "err", ""}));
  CheckCounts c = pool.Counts();
  EXPECT_EQ(c.Present, 1u);
  EXPECT_EQ(c.Absent, 1u);
  EXPECT_EQ(c.Failed, 2u);
  // Failures are told apart by cause, each with one of its ids.
  EXPECT_THAT(c.Causes, UnorderedElementsAreArray({FailureCause{"answered 500", 1, "err"},
                                                   FailureCause{"no id", 1, ""}}));
}

TEST(CheckPoolTest, SubmitWaitsForAFreeSlot) {
  Script script;
  script.Answers = {{"a", {Kind::Present, 1}}};
  std::promise<void> release;
  script.Gates["a"] = release.get_future().share();
  CheckPool pool(1, [&] { return std::make_unique<ScriptedChecker>(script); });
  pool.Submit(Doc("a"));
  std::atomic<bool> submitted{false};
  std::thread scan([&] {
    pool.Submit(Doc("b"));  // the only slot is held by "a"
    submitted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(submitted.load());
  release.set_value();
  scan.join();
  EXPECT_TRUE(submitted.load());
  EXPECT_THAT(pool.Finish(), ElementsAre("b"));
}

}  // namespace
}  // namespace escheck
