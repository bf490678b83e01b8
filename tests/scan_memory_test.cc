// The day scan when memory runs out, against the real MongoDB-wire server:
// an allocation that fails on the scan's reader (decoding, the batches, the
// hand-off, the ids kept for resuming) or in its filter loop (the checks'
// hand-off, the progress lines) ends the day as not fully read, and never
// the process.
//
// This binary replaces the global operator new so that a test can make the
// allocations of one thread fail from a chosen one on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/peers.h"
#include "tests/support/store.h"
#include "tests/support/zone.h"
#include "timed_tasks/escheck/store_side/day_scan.h"

namespace {

// Allocations this thread may still make before they fail (-1: all may),
// and how many then fail in a row (0: every one from then on).
thread_local long allowed = -1;
thread_local long failing = 0;

void* allocate(std::size_t n) {
  if (allowed == 0) {
    if (failing == 0 || --failing > 0) throw std::bad_alloc();
    allowed = -1;
    throw std::bad_alloc();
  }
  if (allowed > 0) --allowed;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

// FailAfter makes this thread's allocations fail after `after` more, `count`
// of them (0: all); Heal lets them all succeed again.
void FailAfter(long after, long count) {
  failing = count;
  allowed = after;
}
void Heal() { allowed = -1; }

}  // namespace

// The compiler sees operator new's own name on both sides, not that it is
// malloc's: the pairs below match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace escheck {
namespace {

using testing::IdAt;
using testing::PeerEnv;
using toolbelt::Document;
namespace mgo = toolbelt::mongodb;

// A check stage that keeps every id it is handed, and can make the scan's
// own thread run out of memory from its nth candidate on.
class CountingStage : public CheckStage {
 public:
  CountingStage(long failFrom, long after, long count)
      : failFrom_(failFrom), after_(after), count_(count) {}
  toolbelt::Status Started() const override { return {}; }
  void Submit(Document doc) override {
    if (static_cast<long>(ids_.size()) == failFrom_) FailAfter(after_, count_);
    ids_.push_back(mgo::BsonIdToSId(toolbelt::Field(doc, "_id")));
  }
  std::size_t MissingCount() override { return ids_.size(); }
  MissingIds Finish() override {
    MissingIds out;
    for (const auto& id : ids_) out.Add(id);
    return out;
  }
  CheckCounts Counts() override { return {}; }

 private:
  const long failFrom_, after_, count_;
  std::vector<std::string> ids_;
};

enum class Where { Reader, FilterLoop };

struct MemoryCase {
  const char* Name;
  Where Thread;
  long Count;  // allocations that fail in a row; 0: every one from then on
};

// For each place and each point in a day's run of allocations, the scan
// returns: with the window read to its end when the failure came too late
// to matter, and otherwise not fully read for want of memory. It never hands
// a document over twice, and what it hands over is the day's.
TEST(ScanMemoryTest, AFailedAllocationEndsTheDayNotTheProcess) {
  ESCHECK_REQUIRE_PEERS();
  testing::ScopedZone zone("Asia/Shanghai");
  const DayWindow window = YesterdayWindow();
  const std::string db = "escheck_scan_memory";
  constexpr int kDocs = 250;  // several store batches
  std::vector<Document> docs;
  std::set<std::string> day;
  for (int i = 0; i < kDocs; ++i) {
    const auto id = IdAt(window.Start + 60 + i, static_cast<std::uint32_t>(i));
    docs.push_back({{"_id", id}, {"site", std::string(200, 'x')}});
    day.insert(mgo::ObjectIdHex(id));
  }
  testing::TestStore store;
  store.Reset(db, COLLECTION_NAME, docs);
  // Kept until the process ends, as the job keeps it: a reader the scan
  // left behind may still be using the pool.
  static auto* const kept = new mgo::MongodbSim();
  mgo::MongodbSim& m = *kept;
  m.MongodbAddr = PeerEnv("ESCHECK_TEST_MONGO_ADDR");
  m.Size = POOL_SIZE;
  m.Direct = true;
  m.UserName = PeerEnv("ESCHECK_TEST_MONGO_USER");
  m.Password = PeerEnv("ESCHECK_TEST_MONGO_PASSWORD");
  mgo::InitPool(m);

  const MemoryCase cases[] = {
      {"the reader, one allocation", Where::Reader, 1},
      {"the reader, every allocation from then on", Where::Reader, 0},
      {"the filter loop, one allocation", Where::FilterLoop, 1},
      {"the filter loop, every allocation from then on", Where::FilterLoop, 0},
  };
  // Points in the run of allocations: the first ones (the query, the
  // first batch), then spread over the day; the reader makes a few dozen
  // a document.
  std::vector<long> points;
  for (long k = 0; k < 40; ++k) points.push_back(k);
  for (long k = 40; k < 40000; k = k * 3 / 2) points.push_back(k);
  points.push_back(100000000);  // never reached: the day is read whole

  testing::LogCapture quiet;
  for (const auto& c : cases) {
    int ranOut = 0;
    for (long k : points) {
      SCOPED_TRACE(std::string(c.Name) + ", after " + std::to_string(k));
      DayQuery query = QueryDay(m, db, window);
      if (c.Thread == Where::Reader) {
        // Open runs on the reader: from there on its allocations count.
        query.Open = [open = query.Open, k, count = c.Count](const auto& above) {
          FailAfter(k, count);
          return open(above);
        };
      }
      // In the filter loop the allocations count from the candidate the
      // failure point falls on, so that every part of the day is reached.
      const long from = c.Thread == Where::FilterLoop ? k % kDocs : -1;
      const long after = c.Thread == Where::FilterLoop ? k / kDocs : 0;
      CountingStage stage(from, after, c.Count);
      ScanResume resume;
      resume.Tries = DEFAULT_SCAN_RESUME_TRIES;
      const ScanResult r = ScanDay(std::move(query), stage, nullptr, resume);
      Heal();
      const std::vector<std::string> ids = stage.Finish().Texts();
      const std::set<std::string> once(ids.begin(), ids.end());
      EXPECT_EQ(once.size(), ids.size());
      EXPECT_TRUE(std::includes(day.begin(), day.end(), once.begin(), once.end()));
      EXPECT_FALSE(r.Interrupted);
      if (r.Failure) {
        EXPECT_EQ(r.Failure->Message, SCAN_OUT_OF_MEMORY);
        EXPECT_LE(ids.size(), static_cast<std::size_t>(kDocs));
        ++ranOut;
      } else {
        EXPECT_EQ(r.Count, kDocs);
        EXPECT_EQ(ids.size(), static_cast<std::size_t>(kDocs));
      }
    }
    // The failures did land inside the scan, and the last point was past it.
    EXPECT_GT(ranOut, 20) << c.Name;
    EXPECT_LT(ranOut, static_cast<int>(points.size())) << c.Name;
  }
}

}  // namespace
}  // namespace escheck
