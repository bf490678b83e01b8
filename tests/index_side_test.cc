// The index's side of a day, through the binary on the real peers: the
// orphans of each kind and the ids that only look like orphans, the
// documents excluded by a rule that the index holds, deleting exactly the
// orphans (and when not to), a node that refuses the deletion, a listing
// while the index changes, one over several shards, one that fails part
// way, and the counts of three days, hour by hour where they differ.
//
// Each test lists its own index time field, so that the documents other
// tests keep in the shared index are never of its days.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/api_keys.h"
#include "tests/support/ids.h"
#include "tests/support/index_day.h"
#include "tests/support/indexing_service.h"
#include "tests/support/job.h"
#include "tests/support/search.h"
#include "tests/support/zone.h"
#include "timed_tasks/escheck/requests/json_payload.h"
#include "toolbelt/common.h"
#include "toolbelt/mongodb/mongodb.h"

namespace escheck {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::IdAt;
using ::testing::IsEmpty;
using testing::JobEnv;
using testing::JobRun;
using ::testing::Not;
using testing::PeerEnv;
using testing::ReadFile;
using testing::RunJob;
using ::testing::UnorderedElementsAreArray;
using toolbelt::Document;
using json = nlohmann::json;
namespace mgo = toolbelt::mongodb;

using testing::kZone;
using testing::LinesAfter;
using testing::Metric;
using testing::Texts;
using testing::Unit;

class IndexSideTest : public testing::IndexDayTest {};

// Of the index's documents of a day, those whose id the store does not
// hold are orphans: an object id of the day, and a text id. Ids the scan
// did not read but the store holds (a document of another day, text ids,
// one that is 24 hex digits of text) are not; nor is a document the field
// puts on another day. The same for each way the field can be written,
// and however the run was asked for orphans; a run not asked lists nothing.
TEST_F(IndexSideTest, OrphansOfEachKindAndNothingElse) {
  struct Unitcase {
    const char* Suffix;
    Unit In;
    const char* ReadAs;
  };
  const Unitcase units[] = {{"_s", Unit::Seconds, "read as a number of seconds"},
                            {"_ms", Unit::Milliseconds, "read as a number of milliseconds"},
                            {"_date", Unit::Date, "read as a date"}};
  const std::string hexText = FreeId(day_ + 50);  // a text id of 24 hex digits
  const std::string text = "held-text-" + std::to_string(salt_);
  const std::string a = StoreDoc(day_ + 100), b = StoreDoc(day_ + 40000);
  const std::string earlier = StoreDoc(day_ - 3600);  // created the day before
  const std::string rejected = StoreDoc(day_ + 200, {{"extracttype", -1}});
  docs_.push_back({{"_id", text}});
  docs_.push_back({{"_id", hexText}});
  store_.Reset(db_, "bidding", docs_);
  const std::string orphan = FreeId(day_ + 300), textOrphan = "orphan-" + std::to_string(salt_);
  const std::string nextDay = FreeId(day_ + 86400 + 10);
  for (const auto& u : units) {
    SCOPED_TRACE(u.Suffix);
    const std::string field = field_ + u.Suffix;
    MapField(field, u.In);
    testing::ClearField(field);
    IndexAt({{a, day_ + 100},
             {b, day_ + 40000},
             {earlier, day_ + 5},
             {text, day_ + 6},
             {hexText, day_ + 7},
             {orphan, day_ + 300},
             {textOrphan, day_ + 86399},
             {nextDay, day_ + 86400}},
            u.In, field);
    JobEnv env = env_;
    env["ESCHECK_INDEX_TIME_FIELD"] = field;
    const std::string report = Path("report.json"), metrics = Path("metrics.prom");
    auto run = RunJob(env, {"--day", Date(day_), "--orphans", "--summary", "--report", report,
                            "--metrics-file", metrics});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_THAT(LinesAfter(run, "orphan: "), UnorderedElementsAreArray({orphan, textOrphan}))
        << run.Err;
    EXPECT_THAT(LinesAfter(run, "index side: "), Contains(HasSubstr(u.ReadAs))) << run.Err;
    EXPECT_THAT(run.Err, HasSubstr("listed 7 orphans 2 excluded_indexed 0"));
    const json day = json::parse(ReadFile(report))["days"][0];
    EXPECT_EQ(day["complete"], true);
    EXPECT_EQ(day["listed"], 7);
    EXPECT_EQ(day["orphans"], 2);
    EXPECT_THAT(Texts(day["index_side"]["orphan_ids"]),
                UnorderedElementsAreArray({orphan, textOrphan}));
    EXPECT_EQ(day["index_side"]["held_elsewhere"], 3);
    EXPECT_EQ(day["index_side"]["field"], field);
    EXPECT_EQ(Metric(ReadFile(metrics), "escheck_documents_orphaned"), 2);
    EXPECT_EQ(Metric(ReadFile(metrics), "escheck_index_documents_listed"), 7);
  }

  // Asked by the setting, or not at all (the documents now carry the last
  // field only).
  const std::string field = field_ + "_date";
  JobEnv bySetting = env_;
  bySetting["ESCHECK_INDEX_TIME_FIELD"] = field;
  bySetting["ESCHECK_FIND_ORPHANS"] = "true";
  auto run = RunJob(bySetting, {"--day", Date(day_)});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_THAT(LinesAfter(run, "orphan: "), UnorderedElementsAreArray({orphan, textOrphan}));
  JobEnv notAsked = bySetting;
  notAsked.erase("ESCHECK_FIND_ORPHANS");
  const std::string report = Path("plain.json");
  run = RunJob(notAsked, {"--day", Date(day_), "--report", report});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_THAT(LinesAfter(run, "orphan: "), IsEmpty());
  EXPECT_TRUE(json::parse(ReadFile(report))["days"][0]["index_side"].is_null());
}

// A field whose largest value is in milliseconds while the day's documents
// hold seconds is read as milliseconds: the day lists nothing, which is
// said, and no document of it is taken for an orphan.
TEST_F(IndexSideTest, AWrongUnitListsNothingAndMakesNoOrphans) {
  MapField(field_, Unit::Seconds);
  testing::ClearField(field_);
  const std::string a = StoreDoc(day_ + 100);
  store_.Reset(db_, "bidding", docs_);
  const std::string orphan = FreeId(day_ + 200);
  // Another writer's document, a month before, in milliseconds.
  IndexAt({{a, day_ + 100},
           {orphan, day_ + 200},
           {FreeId(day_ - 86400 * 30), (day_ - 86400 * 30) * 1000}});
  const std::string report = Path("report.json");
  auto run = RunJob(env_, {"--day", Date(day_), "--orphans", "--report", report});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_THAT(LinesAfter(run, "orphan: "), IsEmpty());
  EXPECT_THAT(run.Lines(), Contains(HasSubstr("read as a number of milliseconds")));
  EXPECT_THAT(run.Lines(), Contains(HasSubstr("warning: the index lists no document of " +
                                              Date(day_) + " by " + field_)));
  EXPECT_EQ(json::parse(ReadFile(report))["days"][0]["listed"], 0);
  // The counts show it: the store has a candidate the index lacks.
  run = RunJob(env_, {"--day", Date(day_), "--counts"});
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_THAT(run.Lines(),
              Contains("counts: day " + Date(day_) + " store 1 index 0 (1 fewer in the index)"));
}

// A document of the day that a field rule excludes and that the index
// holds is said, with its rule, counted per rule and listed in the report;
// one excluded and not indexed is not.
TEST_F(IndexSideTest, ExcludedButIndexedOnePerRule) {
  MapField(field_, Unit::Seconds);
  testing::ClearField(field_);
  const std::vector<std::pair<const char*, Document>> rules = {
      {"extracttype", {{"extracttype", -1}}},
      {"sensitive", {{"sensitive", "测试"}}},
      {"dataging", {{"dataging", "1"}}},
      {"infoformat", {{"infoformat", 3.0}}},
  };
  std::map<std::string, std::string> byRule;
  std::vector<std::pair<std::string, std::int64_t>> indexed;
  std::int64_t t = day_ + 1000;
  for (const auto& [rule, fields] : rules) {
    byRule[rule] = StoreDoc(t, fields);
    indexed.emplace_back(byRule[rule], t);
    t += 1000;
  }
  StoreDoc(t, {{"extracttype", -1}});  // excluded, and not in the index
  const std::string candidate = StoreDoc(t + 1);
  indexed.emplace_back(candidate, t + 1);
  store_.Reset(db_, "bidding", docs_);
  IndexAt(indexed);

  const std::string report = Path("report.json"), metrics = Path("metrics.prom");
  auto run = RunJob(env_, {"--day", Date(day_), "--orphans", "--report-only", "--report", report,
                           "--metrics-file", metrics});
  EXPECT_EQ(run.Status, 0) << run.Err;
  std::vector<std::string> want;
  for (const auto& [rule, id] : byRule) want.push_back(id + " (" + rule + ")");
  EXPECT_THAT(LinesAfter(run, "excluded but indexed: "), UnorderedElementsAreArray(want));
  EXPECT_THAT(LinesAfter(run, "orphan: "), IsEmpty());
  const json day = json::parse(ReadFile(report))["days"][0];
  const std::string prom = ReadFile(metrics);
  for (const auto& [rule, id] : byRule) {
    EXPECT_EQ(day["excluded_indexed"][rule], 1) << rule;
    EXPECT_THAT(Texts(day["index_side"]["excluded_indexed_ids"][rule]), ::testing::ElementsAre(id));
    EXPECT_EQ(Metric(prom, "escheck_documents_excluded_indexed{rule=\"" + rule + "\"}"), 1) << rule;
  }
}

// --delete-orphans deletes exactly the orphans, each said, and leaves every
// other document of the index; asked by the setting it does the same. It
// never deletes in a report-only run, nor without being asked, nor when a
// day has more orphans than MaxDeletes, or a larger share of its listed
// documents than MaxDeleteShare: that day then does not complete. (The
// day's small fixture makes its orphans 3 of 7 documents: the share allowed
// is raised for the rows that delete.)
TEST_F(IndexSideTest, DeletingOrphansDeletesExactlyThem) {
  MapField(field_, Unit::Seconds);
  const std::string a = StoreDoc(day_ + 100), b = StoreDoc(day_ + 200);
  const std::string earlier = StoreDoc(day_ - 100);
  const std::string text = "kept-text-" + std::to_string(salt_);
  docs_.push_back({{"_id", text}});
  store_.Reset(db_, "bidding", docs_);
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    JobEnv Change;
    bool Deletes;
    int Status;
    const char* Line;  // a line the run logs, or nullptr
  };
  const Case cases[] = {
      {"--delete-orphans", {"--delete-orphans"}, {}, true, 0, nullptr},
      {"DeleteOrphans", {}, {{"ESCHECK_DELETE_ORPHANS", "true"}}, true, 0, nullptr},
      {"with --report-only", {"--delete-orphans", "--report-only"}, {}, false, 0, nullptr},
      {"--orphans", {"--orphans"}, {}, false, 0, nullptr},
      {"MaxDeletes exceeded",
       {"--delete-orphans"},
       {{"ESCHECK_MAX_DELETES", "2"}},
       false,
       1,
       "too many orphans: 3 would exceed MaxDeletes 2 for this day; deleting none"},
      {"MaxDeletes met", {"--delete-orphans"}, {{"ESCHECK_MAX_DELETES", "3"}}, true, 0, nullptr},
      {"MaxDeleteShare exceeded",
       {"--delete-orphans"},
       {{"ESCHECK_MAX_DELETE_SHARE", "0.4"}},
       false,
       1,
       "orphans not deleted: 3 orphans are more than MaxDeleteShare (40 %) of the 7 documents "
       "listed (does the store lack the day?)"},
      {"MaxDeleteShare by default",
       {"--delete-orphans"},
       {{"ESCHECK_MAX_DELETE_SHARE", std::nullopt}},
       false,
       1,
       "orphans not deleted: 3 orphans are more than MaxDeleteShare (5 %) of the 7 documents "
       "listed (does the store lack the day?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::ClearField(field_);
    const std::vector<std::string> orphans = {FreeId(day_ + 300), FreeId(day_ + 400),
                                              "gone-text-" + std::to_string(salt_)};
    IndexAt({{a, day_ + 100},
             {b, day_ + 200},
             {earlier, day_ + 10},
             {text, day_ + 20},
             {orphans[0], day_ + 300},
             {orphans[1], day_ + 400},
             {orphans[2], day_ + 500}});
    JobEnv env = Deleter();
    env["ESCHECK_MAX_DELETE_SHARE"] = "0.5";
    for (const auto& [k, v] : c.Change) env[k] = v;
    std::vector<std::string> args = {"--day", Date(day_), "--report", Path("report.json")};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    auto run = RunJob(env, args);
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    EXPECT_THAT(LinesAfter(run, "orphan: "), UnorderedElementsAreArray(orphans));
    if (c.Deletes) {
      EXPECT_THAT(LinesAfter(run, "deleted orphan: "), UnorderedElementsAreArray(orphans));
    } else {
      EXPECT_THAT(LinesAfter(run, "deleted orphan: "), IsEmpty());
    }
    if (c.Line) {
      EXPECT_THAT(run.Lines(), Contains(c.Line));
    }
    for (const auto& id : orphans) EXPECT_EQ(Indexed(id), !c.Deletes) << id;
    for (const auto& id : {a, b, earlier, text}) EXPECT_TRUE(Indexed(id)) << id;
    const json day = json::parse(ReadFile(Path("report.json")))["days"][0];
    EXPECT_EQ(day["complete"], c.Status == 0);
    EXPECT_EQ(day["orphans_deleted"], c.Deletes ? 3 : 0);
    if (c.Status != 0 && std::string(c.Name) == "MaxDeletes exceeded") {
      EXPECT_EQ(day["incomplete_cause"], "too many orphans: 3 orphans, MaxDeletes 2");
    } else if (c.Status != 0) {
      EXPECT_EQ(day["incomplete_cause"], c.Line);
    }
  }
}

// A node that refuses the deletion (the job's user may not write) is one
// line with its cause, the orphans stay, and the run exits 1: a proxy that
// answers 403 to every _bulk, and on Elasticsearch a user whose role may
// read and not delete, which the node refuses item by item.
TEST_F(IndexSideTest, ANodeThatRefusesTheDeletion) {
  MapField(field_, Unit::Seconds);
  const std::string a = StoreDoc(day_ + 100);
  store_.Reset(db_, "bidding", docs_);
  testing::FaultProxy refusing("    location /_bulk { return 403; }\n");
  struct Case {
    const char* Name;
    bool Proxy;
    bool ElasticsearchOnly;
    const char* Cause;
  };
  const Case cases[] = {
      {"a proxy answering 403", true, false, "answered 403"},
      {"a role without delete", false, true, "answered 403: security_exception: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.ElasticsearchOnly && testing::TestEngine() != testing::Engine::Elasticsearch) continue;
    testing::ClearField(field_);
    const std::vector<std::string> orphans = {FreeId(day_ + 300), FreeId(day_ + 400)};
    IndexAt({{a, day_ + 100}, {orphans[0], day_ + 300}, {orphans[1], day_ + 400}});
    JobEnv env = c.Proxy ? Deleter() : env_;
    env["ESCHECK_MAX_DELETE_SHARE"] = "1";
    if (c.Proxy) env["ESCHECK_ES_URL"] = refusing.Url();
    auto run = RunJob(env, {"--day", Date(day_), "--delete-orphans", "--report", Path("r.json")});
    EXPECT_EQ(run.Status, 1) << run.Err;
    const auto refused = LinesAfter(run, "orphans not deleted: ");
    ASSERT_EQ(refused.size(), 1u) << run.Err;
    EXPECT_THAT(refused[0], ::testing::StartsWith("2 " + std::string(c.Cause)));
    EXPECT_THAT(LinesAfter(run, "deleted orphan: "), IsEmpty());
    for (const auto& id : orphans) EXPECT_TRUE(Indexed(id)) << id;
    const json day = json::parse(ReadFile(Path("r.json")))["days"][0];
    EXPECT_EQ(day["complete"], false);
    EXPECT_THAT(day["incomplete_cause"].get<std::string>(),
                ::testing::StartsWith("2 orphans not deleted: " + std::string(c.Cause)));
  }
}

// With an API key as the only credential (Elasticsearch), every request of
// the index's side carries it: the mapping, the listing's point in time and
// pages, and the deletion, which the key's role allows or refuses.
TEST_F(IndexSideTest, AnApiKeyListsAndDeletesAsItsRoleAllows) {
  if (testing::TestEngine() != testing::Engine::Elasticsearch) {
    GTEST_SKIP() << "API keys are Elasticsearch's";
  }
  MapField(field_, Unit::Seconds);
  const std::string a = StoreDoc(day_ + 100);
  store_.Reset(db_, "bidding", docs_);
  struct Case {
    const char* Name;
    bool MayDelete;
  };
  for (const Case& c : {Case{"a key that may delete", true}, Case{"a key that may read", false}}) {
    SCOPED_TRACE(c.Name);
    testing::ClearField(field_);
    const std::vector<std::string> orphans = {FreeId(day_ + 300),
                                              "key-text-" + std::to_string(salt_)};
    IndexAt({{a, day_ + 100}, {orphans[0], day_ + 300}, {orphans[1], day_ + 400}});
    json privileges = testing::ReaderPrivileges();
    if (c.MayDelete) privileges["indices"][0]["privileges"].push_back("delete");
    JobEnv env = env_;
    env["ESCHECK_ES_USER_NAME"] = std::nullopt;
    env["ESCHECK_ES_PASSWORD"] = std::nullopt;
    env["ESCHECK_ES_API_KEY"] =
        testing::CreateApiKey(db_ + (c.MayDelete ? "-deletes" : "-reads"), privileges);
    env["ESCHECK_MAX_DELETE_SHARE"] = "1";
    auto run = RunJob(env, {"--day", Date(day_), "--delete-orphans"});
    EXPECT_EQ(run.Status, c.MayDelete ? 0 : 1) << run.Err;
    EXPECT_THAT(LinesAfter(run, "orphan: "), UnorderedElementsAreArray(orphans)) << run.Err;
    if (c.MayDelete) {
      EXPECT_THAT(LinesAfter(run, "deleted orphan: "), UnorderedElementsAreArray(orphans));
    } else {
      EXPECT_THAT(
          LinesAfter(run, "orphans not deleted: "),
          ::testing::ElementsAre(::testing::StartsWith("2 answered 403: security_exception")));
    }
    for (const auto& id : orphans) EXPECT_EQ(Indexed(id), !c.MayDelete) << id;
    EXPECT_TRUE(Indexed(a));
  }
}

// The listing pages through a point in time: documents added to and
// removed from the index while it goes on change nothing of what it
// lists. Each document of the day at the start is listed exactly once, and
// the orphans are those of the start. A proxy slows the pages down so that
// the index changes between them.
TEST_F(IndexSideTest, AListingWhileDocumentsAreAddedAndRemoved) {
  MapField(field_, Unit::Seconds);
  testing::ClearField(field_);
  constexpr int kStored = 10500;
  std::vector<std::pair<std::string, std::int64_t>> indexed;
  for (int i = 0; i < kStored; ++i) {
    const std::int64_t t = day_ + i * 8;
    indexed.emplace_back(StoreDoc(t), t);
  }
  store_.Reset(db_, "bidding", docs_);
  std::vector<std::string> orphans;
  for (int i = 0; i < 5; ++i) {
    orphans.push_back(FreeId(day_ + 50 + i));
    indexed.emplace_back(orphans.back(), day_ + 50 + i);
  }
  IndexAt(indexed);
  const std::string node = testing::ProxiedNode();
  testing::FaultProxy slow("    location /_search { limit_rate 40k; proxy_pass " + node + "; }\n");
  JobEnv env = env_;
  env["ESCHECK_ES_URL"] = slow.Url();
  env["ESCHECK_CHECK_MODE"] = "mget";
  const std::string report = Path("report.json");
  testing::JobProcess job(env,
                          {"--day", Date(day_), "--orphans", "--report-only", "--report", report});
  // Once the point in time is open, the index changes under the listing.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto opened = [&] {
    for (const auto& r : slow.Requests()) {
      if (r.find("point_in_time") != std::string::npos || r.find("/_pit") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  while (!opened() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(opened()) << job.ErrSoFar();
  std::vector<std::pair<std::string, std::int64_t>> added;
  for (int i = 0; i < 300; ++i) added.emplace_back(FreeId(day_ + 60 + i), day_ + 60 + i);
  IndexAt(added);
  std::vector<std::string> removed = {orphans[0], orphans[1]};
  for (int i = 0; i < 300; ++i) removed.push_back(indexed[static_cast<std::size_t>(i * 30)].first);
  testing::Unindex(removed);
  auto run = job.Finish(std::chrono::seconds(180));
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_THAT(LinesAfter(run, "orphan: "), UnorderedElementsAreArray(orphans));
  const json day = json::parse(ReadFile(report))["days"][0];
  EXPECT_EQ(day["listed"], kStored + 5);
  EXPECT_EQ(day["index_side"]["held_elsewhere"], 0);
  // The listing took more than one page, and the changes came before its end.
  int pages = 0;
  for (const auto& r : slow.Requests()) pages += r.rfind("POST /_search?", 0) == 0 ? 1 : 0;
  EXPECT_EQ(pages, 3);
}

// On an index of several shards every document of the day is listed once:
// OpenSearch's paging sort is unique within a shard only, so it is listed
// a shard at a time. A proxy puts a three-shard index behind the name.
TEST_F(IndexSideTest, AListingOverSeveralShardsListsEachDocumentOnce) {
  const std::string index = "bidding-three-shards";
  {
    std::string answer;
    const long st = testing::DirectWriter().Send(
        "PUT", "/" + index, R"({"settings":{"number_of_shards":3,"number_of_replicas":0}})",
        &answer);
    ASSERT_TRUE(st == 200 || st == 400) << answer;
  }
  MapField(field_, Unit::Seconds, index);
  testing::ClearField(field_, index);
  constexpr int kStored = 12000;
  std::vector<std::pair<std::string, std::int64_t>> indexed;
  for (int i = 0; i < kStored; ++i) {
    const std::int64_t t = day_ + i * 7;
    indexed.emplace_back(StoreDoc(t), t);
  }
  store_.Reset(db_, "bidding", docs_);
  std::vector<std::string> orphans;
  for (int i = 0; i < 7; ++i) {
    orphans.push_back(FreeId(day_ + 3 + i * 10000));
    indexed.emplace_back(orphans.back(), day_ + 3 + i * 10000);
  }
  IndexAt(indexed, Unit::Seconds, field_, index);
  JobEnv env = env_;
  env["ESCHECK_INDEX_NAME"] = index;
  testing::AsReaderOf(env, db_, {index});
  env["ESCHECK_CHECK_MODE"] = "mget";
  const std::string report = Path("report.json");
  auto run = RunJob(env, {"--day", Date(day_), "--orphans", "--report-only", "--report", report});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_THAT(LinesAfter(run, "orphan: "), UnorderedElementsAreArray(orphans));
  const json day = json::parse(ReadFile(report))["days"][0];
  EXPECT_EQ(day["listed"], kStored + 7);
  EXPECT_EQ(day["index_side"]["held_elsewhere"], 0);
  EXPECT_EQ(day["absent"], 0);
}

// A listing that cannot go on makes the day incomplete with its cause, as
// a store read that fails does: a catch-up keeps it due. What the listing
// read still counts. The same for a time field the index does not map as
// a date or a number, or does not map at all.
TEST_F(IndexSideTest, AListingThatFailsPartWay) {
  const std::int64_t yesterday = testing::YesterdayStartIn(kZone);
  MapField(field_, Unit::Seconds);
  testing::ClearField(field_);
  std::vector<std::pair<std::string, std::int64_t>> indexed;
  for (int i = 0; i < 6000; ++i) {
    const std::int64_t t = yesterday + i * 10;
    indexed.emplace_back(StoreDoc(t), t);
  }
  store_.Reset(db_, "bidding", docs_);
  IndexAt(indexed);
  {
    std::string answer;
    ASSERT_EQ(testing::DirectWriter().Send("PUT", "/bidding/_mapping",
                                           "{\"properties\":{\"" + field_ +
                                               "_text\":{\"type\":\"keyword\"},\"" + field_ +
                                               "_float\":{\"type\":\"float\"}}}",
                                           &answer),
              200)
        << answer;
  }
  const std::string node = testing::ProxiedNode();
  // The listing's connection: the point in time, the first page, then the
  // second page, which the proxy fails.
  testing::FaultProxy failing(
      "    location /_search { if ($connection_requests ~ \"^([3-9]|[1-9][0-9]+)$\") { return "
      "503; } proxy_pass " +
      node + "; }\n");
  // A gateway that answers every page 200 with JSON of its own.
  testing::FaultProxy gateway(
      "    location = /_search { default_type application/json; return 200 '{}'; }\n");
  // A point in time that spans no shard, as a gateway might make one up.
  testing::FaultProxy noShard(
      "    location ~ (/_pit|/_search/point_in_time)$ { default_type application/json; return 200 "
      "'{\"id\":\"x\",\"pit_id\":\"x\",\"_shards\":{\"total\":0,\"successful\":0,"
      "\"failed\":0}}'; }\n");
  struct Case {
    const char* Name;
    std::string Field;
    testing::FaultProxy* Via;
    std::string Cause;
    int Listed;
  };
  const Case cases[] = {
      {"the second page fails", field_, &failing, "answered 503", 5000},
      {"a 200 that is no search answer", field_, &gateway,
       "the answer is not a search answer (no _shards.failed)", 0},
      {"a point in time over no shard", field_, &noShard,
       "no point in time on the index: it spans no shard", 0},
      {"a keyword field", field_ + "_text", nullptr,
       "the index time field " + field_ +
           "_text cannot be used: the index bidding maps it as keyword, not as a date or a number",
       0},
      // A float keeps 24 bits: a second of today would be rounded to 128.
      {"a float field", field_ + "_float", nullptr,
       "the index time field " + field_ +
           "_float cannot be used: the index bidding maps it as float, which cannot hold a time "
           "to the second; map it as a date or a long",
       0},
      {"a field not mapped", field_ + "_none", nullptr,
       "the index time field " + field_ + "_none cannot be used: the index bidding has no field",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::ofstream(Path("state")) << Date(yesterday - 86400) << "\n";
    JobEnv env = env_;
    env["ESCHECK_STATE_FILE"] = Path("state");
    env["ESCHECK_INDEX_TIME_FIELD"] = c.Field;
    env["ESCHECK_CHECK_MODE"] = "mget";
    if (c.Via) env["ESCHECK_ES_URL"] = c.Via->Url();
    testing::FakeService service;
    ASSERT_TRUE(service.Bound()) << "the indexing port is taken";
    auto run = RunJob(env, {"--catch-up", "--orphans", "--report", Path("report.json")});
    EXPECT_EQ(run.Status, 1) << run.Err;
    EXPECT_THAT(run.Lines(), Contains("day not fully listed: " + c.Cause +
                                      " (documents listed: " + std::to_string(c.Listed) + ")"));
    const json day = json::parse(ReadFile(Path("report.json")))["days"][0];
    EXPECT_EQ(day["complete"], false);
    EXPECT_EQ(day["incomplete_cause"], "not fully listed: " + c.Cause);
    EXPECT_EQ(day["listed"], c.Listed);
    EXPECT_EQ(day["index_side"]["fully_listed"], false);
    EXPECT_THAT(ReadFile(Path("state")),
                HasSubstr("due " + Date(yesterday) + " since " + Date(yesterday + 86400)));
    EXPECT_THAT(ReadFile(Path("state")), HasSubstr(": not fully listed: " + c.Cause));
  }
}

// --counts over three days: one day equal, one that differs (said with the
// hours that differ), one whose hours differ and cancel out (equal counts
// do not prove a day whole). The run exits 1 for the differing day, makes
// no existence check, request or deletion, and binds no reply port.
TEST_F(IndexSideTest, CountsOverThreeDaysWithOneDiffering) {
  MapField(field_, Unit::Seconds);
  testing::ClearField(field_);
  const std::int64_t d1 = day_, d2 = day_ + 86400, d3 = day_ + 2 * 86400;
  std::vector<std::pair<std::string, std::int64_t>> indexed;
  auto both = [&](std::int64_t t) { indexed.emplace_back(StoreDoc(t), t); };
  for (int i = 0; i < 3; ++i) both(d1 + 3600 * 2 + i);
  StoreDoc(d1 + 100, {{"dataging", 1}});
  StoreDoc(d2 + 10 * 3600 + 1);  // two missing in hour 10
  StoreDoc(d2 + 10 * 3600 + 2);
  both(d2 + 15 * 3600 + 5);
  indexed.emplace_back(FreeId(d2 + 15 * 3600 + 6), d2 + 15 * 3600 + 6);  // one more in hour 15
  both(d2 + 20 * 3600);
  StoreDoc(d2 + 100, {{"infoformat", "3"}});
  StoreDoc(d3 + 3600 + 1);  // missing in hour 1, one more in hour 2
  both(d3 + 2 * 3600 + 1);
  indexed.emplace_back(FreeId(d3 + 2 * 3600 + 2), d3 + 2 * 3600 + 2);
  store_.Reset(db_, "bidding", docs_);
  IndexAt(indexed);
  testing::FaultProxy seen("");
  JobEnv env = env_;
  env["ESCHECK_ES_URL"] = seen.Url();
  const std::string report = Path("report.json"), metrics = Path("metrics.prom");
  testing::FakeService service;
  ASSERT_TRUE(service.Bound()) << "the indexing port is taken";
  auto run = RunJob(env, {"--counts", "--from", Date(d1), "--to", Date(d3), "--report", report,
                          "--metrics-file", metrics});
  EXPECT_EQ(run.Status, 1) << run.Err;
  // Counts ask the node for no engine: the line says what it read, and
  // nothing stands in an engine's place.
  EXPECT_THAT(LinesAfter(run, "index side: "),
              ::testing::ElementsAre(::testing::StartsWith("the index time field ")))
      << run.Err;
  EXPECT_THAT(LinesAfter(run, "counts: "),
              ::testing::ElementsAre(
                  "day " + Date(d1) + " store 3 index 3 (equal)",
                  "day " + Date(d2) + " store 4 index 3 (1 fewer in the index)",
                  "day " + Date(d2) + " hour 10:00 store 2 index 0 (2 fewer in the index)",
                  "day " + Date(d2) + " hour 15:00 store 1 index 2 (1 more in the index)",
                  "day " + Date(d3) + " store 2 index 2 (equal)"))
      << run.Err;
  EXPECT_THAT(LinesAfter(run, "missing: "), IsEmpty());
  EXPECT_TRUE(service.Got().empty());
  for (const auto& r : seen.Requests()) {
    EXPECT_THAT(r, Not(HasSubstr("/_doc/")));
    EXPECT_THAT(r, Not(HasSubstr("_mget")));
    EXPECT_THAT(r, Not(HasSubstr("_bulk")));
    EXPECT_THAT(r, Not(HasSubstr("_pit")));
    EXPECT_THAT(r, Not(HasSubstr("point_in_time")));
  }
  const json days = json::parse(ReadFile(report))["days"];
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[0]["counts"]["differ"], false);
  EXPECT_EQ(days[0]["counts"]["store_rejected"], 1);
  EXPECT_TRUE(days[0]["counts"]["hours"].empty());
  EXPECT_EQ(days[1]["counts"]["differ"], true);
  EXPECT_EQ(days[1]["counts"]["store_candidates"], 4);
  EXPECT_EQ(days[1]["counts"]["store_rejected"], 1);
  EXPECT_EQ(days[1]["counts"]["index"], 3);
  ASSERT_EQ(days[1]["counts"]["hours"].size(), 24u);
  EXPECT_EQ(days[1]["counts"]["hours"][10]["store_candidates"], 2);
  EXPECT_EQ(days[1]["counts"]["hours"][10]["index"], 0);
  EXPECT_EQ(days[1]["counts"]["hours"][15]["index"], 2);
  EXPECT_EQ(days[2]["counts"]["differ"], false);
  const std::string prom = ReadFile(metrics);
  EXPECT_EQ(Metric(prom, "escheck_count_dates_differing"), 1);
  EXPECT_EQ(Metric(prom, "escheck_count_index_documents"), 8);
  EXPECT_EQ(Metric(prom, "escheck_candidates"), 9);

  // A range of equal days passes.
  run = RunJob(env, {"--counts", "--day", Date(d1)});
  EXPECT_EQ(run.Status, 0) << run.Err;
}

// What the index's side needs is checked before anything is contacted.
TEST_F(IndexSideTest, WithoutAnIndexTimeFieldNothingRuns) {
  struct Case {
    std::vector<std::string> Args;
    JobEnv Change;
    const char* Line;
  };
  const Case cases[] = {
      {{"--orphans"}, {}, "escheck: --orphans needs the setting IndexTimeField"},
      {{"--delete-orphans"}, {}, "escheck: --delete-orphans needs the setting IndexTimeField"},
      {{"--counts"}, {}, "escheck: --counts needs the setting IndexTimeField"},
      {{}, {{"ESCHECK_FIND_ORPHANS", "true"}}, "FindOrphans needs the setting IndexTimeField"},
      {{}, {{"ESCHECK_DELETE_ORPHANS", "true"}}, "DeleteOrphans needs the setting IndexTimeField"},
  };
  for (const auto& c : cases) {
    JobEnv env = env_;
    env.erase("ESCHECK_INDEX_TIME_FIELD");
    env["ESCHECK_ES_URL"] = "http://127.0.0.1:1";  // nothing to contact
    for (const auto& [k, v] : c.Change) env[k] = v;
    auto run = RunJob(env, c.Args);
    EXPECT_EQ(run.Status, 2) << run.Err;
    EXPECT_THAT(run.Err, HasSubstr(c.Line));
  }
}

}  // namespace
}  // namespace escheck
