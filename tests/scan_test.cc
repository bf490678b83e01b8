// The day scan against the real MongoDB-wire server: the window, the four
// field rules over the BSON kinds, batches and progress lines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/peers.h"
#include "tests/support/store.h"
#include "tests/support/zone.h"
#include "timed_tasks/escheck/checks/check_tally.h"
#include "timed_tasks/escheck/store_side/day_scan.h"
#include "toolbelt/common.h"

namespace escheck {
namespace {

using ::testing::ElementsAre;
using testing::IdAt;
using testing::LogCapture;
using testing::PeerEnv;
using testing::TestStore;
using ::testing::UnorderedElementsAreArray;
using toolbelt::Document;
using toolbelt::Value;
using Kind = ExistsResult::Kind;
namespace mgo = toolbelt::mongodb;

// A check stage that finds every document missing (or every one present),
// at once, on the scan's thread.
class FixedStage : public CheckStage {
 public:
  explicit FixedStage(Kind k) : k_(k) {}
  toolbelt::Status Started() const override { return {}; }
  void Submit(Document doc) override {
    ASSERT_TRUE(tally_.Record(k_, mgo::BsonIdToSId(toolbelt::Field(doc, "_id"))));
  }
  std::size_t MissingCount() override { return tally_.MissingCount(); }
  MissingIds Finish() override { return tally_.TakeIds(); }
  CheckCounts Counts() override { return tally_.Counts(); }

 private:
  Kind k_;
  CheckTally tally_;
};

// A check stage that keeps every document handed to it, each found present.
class KeepingStage : public CheckStage {
 public:
  toolbelt::Status Started() const override { return {}; }
  void Submit(Document doc) override { Docs.push_back(std::move(doc)); }
  std::size_t MissingCount() override { return 0; }
  decltype(std::declval<CheckStage&>().Finish()) Finish() override { return {}; }
  CheckCounts Counts() override { return {}; }
  std::vector<Document> Docs;
};

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ESCHECK_REQUIRE_PEERS();
    window_ = YesterdayWindow();
    db_ = std::string("escheck_scan_") +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    m_.MongodbAddr = PeerEnv("ESCHECK_TEST_MONGO_ADDR");
    m_.Size = POOL_SIZE;
    m_.Direct = true;
    m_.UserName = PeerEnv("ESCHECK_TEST_MONGO_USER");
    m_.Password = PeerEnv("ESCHECK_TEST_MONGO_PASSWORD");
  }
  // Scans the seeded day; returns the ids handed to the checks (all absent
  // when missing is true, all present otherwise).
  std::vector<std::string> Scan(const std::vector<Document>& docs, bool missing = true) {
    store_.Reset(db_, COLLECTION_NAME, docs);
    mgo::InitPool(m_);
    FixedStage stage(missing ? Kind::Absent : Kind::Present);
    result_ = ScanDay(QueryDay(m_, db_, window_), stage);
    return stage.Finish().Texts();
  }

  testing::ScopedZone zone_{"Asia/Shanghai"};
  DayWindow window_;
  std::string db_;
  mgo::MongodbSim m_;
  TestStore store_;
  ScanResult result_;
};

TEST_F(ScanTest, WindowIsYesterdayLocal) {
  const std::int64_t st = window_.Start, et = window_.End;
  EXPECT_EQ(window_.StartID.size(), 24u);
  EXPECT_EQ(window_.StartID.substr(8), "0000000000000000");
  std::vector<Document> docs = {
      {{"_id", IdAt(st)}},      // yesterday 00:00:00: inside
      {{"_id", IdAt(st - 1)}},  // the day before, 23:59:59: outside
      {{"_id", IdAt(et - 1)}},  // yesterday 23:59:59: inside
      {{"_id", IdAt(et)}},      // today 00:00:00: outside
  };
  auto ids = Scan(docs);
  EXPECT_THAT(
      ids, UnorderedElementsAreArray({mgo::ObjectIdHex(IdAt(st)), mgo::ObjectIdHex(IdAt(et - 1))}));
  EXPECT_EQ(result_.Count, 2);
  EXPECT_FALSE(result_.Failure);
}

struct RuleCase {
  const char* Name;
  const char* Field;  // nullptr: none of the four fields
  Value V;
  bool Candidate;
};

TEST_F(ScanTest, FourRulesOverTheBsonKinds) {
  const RuleCase cases[] = {
      {"no rule fields", nullptr, Value(), true},
      {"extracttype int32 -1", "extracttype", std::int32_t{-1}, false},
      {"extracttype int64 -1", "extracttype", std::int64_t{-1}, false},
      {"extracttype double -1.5", "extracttype", -1.5, false},
      {"extracttype text -1", "extracttype", "-1", false},
      {"extracttype text -1.0", "extracttype", "-1.0", true},
      {"extracttype null", "extracttype", Value(), true},
      {"extracttype int32 1", "extracttype", std::int32_t{1}, true},
      {"sensitive 测试", "sensitive", "测试", false},
      {"sensitive 测试 and a space", "sensitive", "测试 ", true},
      {"sensitive number", "sensitive", std::int32_t{5}, true},
      {"dataging int32 1", "dataging", std::int32_t{1}, false},
      {"dataging int64 1", "dataging", std::int64_t{1}, false},
      {"dataging double 1.7", "dataging", 1.7, false},
      {"dataging text 1", "dataging", "1", false},
      {"dataging int32 2", "dataging", std::int32_t{2}, true},
      {"dataging null", "dataging", Value(), true},
      {"infoformat int32 3", "infoformat", std::int32_t{3}, false},
      {"infoformat int64 3", "infoformat", std::int64_t{3}, false},
      {"infoformat double 3.0", "infoformat", 3.0, false},
      {"infoformat text 3", "infoformat", "3", false},
      {"infoformat text 0x1.8p1", "infoformat", "0x1.8p1", false},
      {"infoformat double 2.999", "infoformat", 2.999, true},
      {"infoformat text nan", "infoformat", "nan", true},
      {"infoformat null", "infoformat", Value(), true},
  };
  std::vector<Document> docs;
  std::vector<std::string> want;
  std::uint32_t n = 0;
  for (const auto& c : cases) {
    const toolbelt::ObjectId id = IdAt(window_.Start + 3600, n++);
    Document d{{"_id", id}, {"site", c.Name}};
    if (c.Field) d[c.Field] = c.V;
    if (c.Candidate) want.push_back(mgo::ObjectIdHex(id));
    docs.push_back(std::move(d));
  }
  // The fields must survive the store unchanged for the table to mean anything.
  EXPECT_THAT(Scan(docs), UnorderedElementsAreArray(want));
  EXPECT_EQ(result_.Count, static_cast<std::int64_t>(docs.size()));
}

struct ProgressCase {
  const char* Name;
  int Docs;
  std::vector<std::string> Lines;
};

TEST_F(ScanTest, ProgressLinesEveryTenThousand) {
  const ProgressCase cases[] = {
      {"empty day", 0, {}},
      {"three documents", 3, {"current: 0 0"}},
      {"20001 documents over many batches",
       20001,
       {"current: 0 0", "current: 10000 0", "current: 20000 0"}},
  };
  for (const auto& c : cases) {
    std::vector<Document> docs;
    for (int i = 0; i < c.Docs; ++i) {
      docs.push_back({{"_id", IdAt(window_.Start + i % 86400, static_cast<std::uint32_t>(i))}});
    }
    LogCapture cap;
    Scan(docs, /*missing=*/false);
    std::vector<std::string> lines;
    std::istringstream in(cap.Text());
    for (std::string l; std::getline(in, l);) lines.push_back(l.substr(20));  // drop the prefix
    EXPECT_EQ(lines, c.Lines) << c.Name;
    EXPECT_EQ(result_.Count, c.Docs) << c.Name;
  }
}

TEST_F(ScanTest, ProgressShowsMissingSoFar) {
  std::vector<Document> docs;
  for (int i = 0; i < 10001; ++i) {
    docs.push_back({{"_id", IdAt(window_.Start + 1, static_cast<std::uint32_t>(i))}});
  }
  LogCapture cap;
  auto ids = Scan(docs, /*missing=*/true);
  EXPECT_EQ(ids.size(), 10001u);
  std::istringstream in(cap.Text());
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first.substr(20), "current: 0 0");
  // By the 10000th document at least all but the 15 in flight were checked.
  std::int64_t shown = std::stoll(second.substr(20 + std::string("current: 10000 ").size()));
  EXPECT_GE(shown, 10000 - 15);
  EXPECT_LE(shown, 10000);
}

struct ChangedCase {
  const char* Name;
  toolbelt::Value Changed;  // the change field's value
  bool Read;                // read by the change window's query
};

// The change window takes in the documents whose change field holds an
// instant of the day in any of its three forms, whatever their id's day, and
// reads none of the id window's again; the compared fields come with every
// document, the one outside the query's ten fields too.
TEST_F(ScanTest, ChangeWindowTakesTheDaysChangesOnce) {
  const std::int64_t s = window_.Start, e = window_.End;
  const ChangedCase cases[] = {
      {"a date at the day's first millisecond", toolbelt::DateTime{s * 1000}, true},
      {"a date at its last", toolbelt::DateTime{e * 1000 - 1}, true},
      {"a date at the next midnight", toolbelt::DateTime{e * 1000}, false},
      {"a date a millisecond before the day", toolbelt::DateTime{s * 1000 - 1}, false},
      {"seconds as int32", std::int32_t(s + 5), true},
      {"seconds as int64 at the last second", std::int64_t{e - 1}, true},
      {"seconds as a double with a fraction", double(e) - 0.5, true},
      {"seconds at the next midnight", std::int64_t{e}, false},
      {"seconds before the day", std::int64_t{s - 1}, false},
      {"milliseconds as int64", std::int64_t{s * 1000 + 1}, true},
      {"milliseconds as a double", double(e * 1000 - 1), true},
      {"milliseconds at the next midnight", std::int64_t{e * 1000}, false},
      {"milliseconds before the day", std::int64_t{s * 1000 - 1}, false},
      {"seconds as text", std::to_string(s + 5), false},
      {"no change field", toolbelt::Value(), false},
  };
  std::vector<Document> docs;
  std::set<std::string> want;
  std::uint32_t n = 0;
  for (const auto& c : cases) {
    // Created ten days before, or after the day: either way outside the id window.
    const toolbelt::ObjectId id = IdAt((n % 2 ? e + 86400 : s - 10 * 86400) + n, n);
    ++n;
    Document d{{"_id", id}, {"site", c.Name}, {"title", "t"}};
    if (!c.Changed.IsNone()) d["updated"] = c.Changed;
    if (c.Read) want.insert(c.Name);
    docs.push_back(std::move(d));
  }
  // In the id window and changed during the day: read once, by the first query.
  docs.push_back({{"_id", IdAt(s + 60, n++)},
                  {"site", "in both"},
                  {"updated", toolbelt::DateTime{s * 1000 + 5}}});
  want.insert("in both");
  store_.Reset(db_, COLLECTION_NAME, docs);
  mgo::InitPool(m_);
  KeepingStage stage;
  const std::vector<std::string> compared = {"title", "site"};
  result_ = ScanDay(QueryDay(m_, db_, window_, compared), stage, nullptr, {},
                    QueryChanged(m_, db_, window_, "updated", compared));
  EXPECT_FALSE(result_.Failure);
  std::multiset<std::string> got;
  for (const auto& d : stage.Docs) {
    got.insert(toolbelt::ObjToString(toolbelt::Field(d, "site")));
    if (toolbelt::ObjToString(toolbelt::Field(d, "site")) != "in both") {
      EXPECT_EQ(toolbelt::ObjToString(toolbelt::Field(d, "title")), "t");
    }
  }
  EXPECT_EQ(got, std::multiset<std::string>(want.begin(), want.end()));
  EXPECT_EQ(result_.Count, static_cast<std::int64_t>(want.size()));
  EXPECT_EQ(result_.Changed, static_cast<std::int64_t>(want.size()) - 1);
}

}  // namespace
}  // namespace escheck
