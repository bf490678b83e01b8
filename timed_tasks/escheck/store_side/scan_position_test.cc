#include "timed_tasks/escheck/store_side/scan_position.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace escheck {
namespace {

using toolbelt::ObjectId;
using Kind = ResumePlan::Kind;

ObjectId Id(int n) {
  ObjectId id;
  for (int i = 0; i < 4; ++i) id.Bytes[static_cast<std::size_t>(11 - i)] = (n >> (8 * i)) & 0xff;
  return id;
}

// A store holding ids in the order it gives them, and the queries a resume
// makes of it.
struct FakeStore {
  std::vector<int> Order;
  bool CountFails = false;
  int Counts = 0;  // counts asked for

  std::vector<int> Query(const ResumePlan* plan) const {
    std::vector<int> out;
    for (int n : Order) {
      if (!plan || plan->What == Kind::Whole || Id(n) > plan->After) out.push_back(n);
    }
    return out;
  }
  toolbelt::Result<std::int64_t> CountUpTo(const ObjectId& upTo) {
    ++Counts;
    if (CountFails) return toolbelt::Error{"mgo count err no server"};
    return static_cast<std::int64_t>(
        std::count_if(Order.begin(), Order.end(), [&](int n) { return !(upTo < Id(n)); }));
  }
  std::function<toolbelt::Result<std::int64_t>(const ObjectId&)> Counter() {
    return [this](const ObjectId& upTo) { return CountUpTo(upTo); };
  }
};

struct PlanCase {
  const char* Name;
  std::vector<int> Order;  // what the store gives
  std::size_t Read;        // documents read before the cursor fails
  std::size_t Kept;        // the cap
  Kind Want;
  int After = 0;        // Above: the id asked above
  bool Counted = true;  // the plan asked for a count
};

// How a resume asks, by what was read before the cursor failed.
TEST(ScanPositionTest, PlansTheQueryThatStepsOverExactlyWhatWasRead) {
  const PlanCase cases[] = {
      {"nothing read yet", {3, 1, 2}, 0, 10, Kind::Whole, 0, false},
      {"in order: the ids above the last", {1, 2, 3, 4, 5}, 3, 10, Kind::Above, 3},
      {"in order past the cap: still above the last", {1, 2, 3, 4, 5}, 4, 2, Kind::Above, 4},
      {"out of order within the cap: the whole window, no count",
       {5, 1, 4, 2, 3},
       3,
       10,
       Kind::Whole,
       0,
       false},
      // The ids came in order so far, yet an unread one lies below the last:
      // asking above the last would miss id 1.
      {"in order so far, an unread id below, within the cap",
       {2, 3, 4, 5, 6, 1},
       4,
       10,
       Kind::Whole},
      {"in order so far, an unread id below, past the cap", {2, 3, 4, 5, 6, 1}, 4, 2, Kind::GiveUp},
      {"out of order past the cap, nothing unread below the largest",
       {2, 1, 3, 5, 4},
       3,
       1,
       Kind::Above,
       3},
      {"out of order past the cap", {5, 1, 4, 2, 3}, 3, 2, Kind::GiveUp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeStore store{c.Order};
    ScanPosition pos(c.Kept);
    for (std::size_t i = 0; i < c.Read; ++i) EXPECT_TRUE(pos.Read(Id(c.Order[i])));
    const ResumePlan plan = pos.Plan(store.Counter());
    EXPECT_EQ(plan.What, c.Want) << plan.Why;
    if (c.Want == Kind::Above) {
      EXPECT_EQ(plan.After, Id(c.After));
    }
    if (c.Want == Kind::GiveUp) {
      EXPECT_NE(plan.Why.find("cannot be told apart"), std::string::npos);
    }
    EXPECT_EQ(store.Counts > 0, c.Counted);
    EXPECT_LE(pos.KeptIds(), c.Kept);
  }
}

TEST(ScanPositionTest, AFailedCountIsRetriedAndAnIdlessDocumentGivesUp) {
  FakeStore store{{1, 2, 3}};
  ScanPosition pos(10);
  pos.Read(Id(1));
  store.CountFails = true;
  ResumePlan plan = pos.Plan(store.Counter());
  EXPECT_EQ(plan.What, Kind::Retry);
  EXPECT_EQ(plan.Why, "mgo count err no server");
  pos.ReadUnplaced();
  EXPECT_EQ(pos.Plan(store.Counter()).What, Kind::GiveUp);
}

// Memory: past the cap the ids are let go, unless a whole-window query under
// way still gives the kept ones again; then they stay until a query that
// does not.
TEST(ScanPositionTest, KeepsNoIdPastItsCap) {
  ScanPosition inOrder(3);
  for (int n = 1; n <= 3; ++n) inOrder.Read(Id(n));
  EXPECT_EQ(inOrder.KeptIds(), 3u);
  inOrder.Read(Id(4));
  EXPECT_EQ(inOrder.KeptIds(), 0u);

  FakeStore store{{3, 1, 2, 4, 5, 6}};
  ScanPosition pos(3);
  for (int n : {3, 1}) pos.Read(Id(n));
  const ResumePlan whole = pos.Plan(store.Counter());
  ASSERT_EQ(whole.What, Kind::Whole);
  pos.Resumed(whole);
  for (int n : {3, 1}) EXPECT_FALSE(pos.Read(Id(n)));
  for (int n : {2, 4, 5}) EXPECT_TRUE(pos.Read(Id(n)));
  EXPECT_EQ(pos.KeptIds(), 3u);  // 3, 1, 2: still needed, never more
  const ResumePlan above = pos.Plan(store.Counter());
  ASSERT_EQ(above.What, Kind::Above);
  EXPECT_EQ(above.After, Id(5));
  pos.Resumed(above);
  EXPECT_EQ(pos.KeptIds(), 0u);
}

// The orders a store may give a window's ids in.
std::vector<int> StoreOrder(int kind, int n, std::mt19937& rng) {
  std::vector<int> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = 2 * i + 1;
  switch (kind) {
    case 0:  // the _id index
      break;
    case 1:  // reversed
      std::reverse(v.begin(), v.end());
      break;
    case 2:  // shuffled (insertion in random order)
      std::shuffle(v.begin(), v.end(), rng);
      break;
    case 3:  // nearly in order: neighbours swapped here and there
      for (std::size_t i = 1; i < v.size(); ++i) {
        if (rng() % 5 == 0) std::swap(v[i - 1], v[i]);
      }
      break;
    default:  // in order but for a few small ids given last
      for (int k = 0; k < 3 && v.size() > 1; ++k) {
        const auto at = rng() % (v.size() / 2 + 1);
        const int moved = v[at];
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(at));
        v.push_back(moved);
      }
      break;
  }
  return v;
}

// Many scans of many stores, each cursor failing at random points and the
// count failing now and then: no id is ever read twice, a scan that did not
// give up read every id, it gives up only past its cap and never for a store
// that walks the _id index, and it never keeps more ids than its cap.
TEST(ScanPositionTest, NoDocumentIsMissedOrReadTwiceWhateverTheOrder) {
  std::mt19937 rng(20261216);
  int gaveUp = 0, resumes = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    const int kind = trial % 5;
    const int n = 1 + static_cast<int>(rng() % 200);
    const std::size_t cap = std::vector<std::size_t>{0, 1, 5, 50, 1000}[rng() % 5];
    FakeStore store{StoreOrder(kind, n, rng)};
    SCOPED_TRACE("trial " + std::to_string(trial) + " kind " + std::to_string(kind) + " docs " +
                 std::to_string(n) + " cap " + std::to_string(cap));
    ScanPosition pos(cap);
    std::map<int, int> times;
    std::vector<int> cursor = store.Query(nullptr);
    bool gave = false;
    for (int failures = 0;;) {
      std::size_t at = 0;
      for (; at < cursor.size(); ++at) {
        if (failures < 6 && rng() % 40 == 0) break;  // the cursor fails here
        if (pos.Read(Id(cursor[at]))) ++times[cursor[at]];
        ASSERT_LE(pos.KeptIds(), cap);
      }
      if (at == cursor.size()) break;
      ++failures;
      store.CountFails = rng() % 4 == 0;
      ResumePlan plan = pos.Plan(store.Counter());
      store.CountFails = false;
      if (plan.What == Kind::Retry) plan = pos.Plan(store.Counter());
      ASSERT_NE(plan.What, Kind::Retry);
      if (plan.What == Kind::GiveUp) {
        gave = true;
        break;
      }
      cursor = store.Query(&plan);
      pos.Resumed(plan);
      ++resumes;
    }
    for (const auto& [id, t] : times) ASSERT_EQ(t, 1) << "id " << id;
    if (gave) {
      ++gaveUp;
      EXPECT_NE(kind, 0);
      EXPECT_GT(pos.DocumentsRead(), static_cast<std::int64_t>(cap));
    } else {
      ASSERT_EQ(times.size(), static_cast<std::size_t>(n));
    }
  }
  // The simulation walked both ways.
  EXPECT_GT(gaveUp, 0);
  EXPECT_GT(resumes, 1000);
}

// A change window's documents come and go while its scan waits: on every
// resume one that was read leaves it and an unread one enters below the
// largest read, so that a count up to that id stays what it was. Such a scan
// never asks for a count, never asks for the ids above one, reads no id
// twice, and, unless it gives up (only past its cap), reads every document
// the window holds at its end.
TEST(ScanPositionTest, AChangeWindowNeverTrustsACount) {
  std::mt19937 rng(20261217);
  int gaveUp = 0, resumes = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    const int n = 2 + static_cast<int>(rng() % 100);
    const std::size_t cap = std::vector<std::size_t>{0, 3, 50, 1000}[rng() % 4];
    FakeStore store{StoreOrder(trial % 5, n, rng)};
    SCOPED_TRACE("trial " + std::to_string(trial) + " cap " + std::to_string(cap));
    ScanPosition pos(cap, false);
    std::map<int, int> times;
    std::vector<int> cursor = store.Query(nullptr);
    int next = 1000;  // ids that enter the window are new ones
    bool gave = false;
    for (int failures = 0;;) {
      std::size_t at = 0;
      for (; at < cursor.size(); ++at) {
        if (failures < 6 && rng() % 30 == 0) break;
        if (pos.Read(Id(cursor[at]))) ++times[cursor[at]];
      }
      if (at == cursor.size()) break;
      ++failures;
      if (!times.empty()) {
        // One read leaves, and one enters where the store gives it first.
        const int gone = times.begin()->first;
        times.erase(gone);
        std::replace(store.Order.begin(), store.Order.end(), gone, next++);
        std::rotate(store.Order.begin(),
                    std::find(store.Order.begin(), store.Order.end(), next - 1), store.Order.end());
      }
      const ResumePlan plan = pos.Plan(store.Counter());
      ASSERT_NE(plan.What, Kind::Above);
      if (plan.What == Kind::GiveUp) {
        gave = true;
        break;
      }
      cursor = store.Query(&plan);
      pos.Resumed(plan);
      ++resumes;
    }
    EXPECT_EQ(store.Counts, 0);
    for (const auto& [id, t] : times) ASSERT_EQ(t, 1) << "id " << id;
    if (gave) {
      ++gaveUp;
      EXPECT_GT(pos.DocumentsRead(), static_cast<std::int64_t>(cap));
    } else {
      for (int id : store.Order) EXPECT_EQ(times.count(id), 1u) << "id " << id << " never read";
    }
  }
  EXPECT_GT(gaveUp, 0);
  EXPECT_GT(resumes, 500);
}

}  // namespace
}  // namespace escheck
