// What --delete-orphans needs before it deletes, through the binary on the
// real peers: each row tries to make it delete a copy of a document the
// store holds, or one it cannot be sure of. No id the store holds is deleted
// whatever its kind; a store that lacks the day deletes nothing; a copy
// written again after it was listed is kept; a copy under a custom routing
// or in any index behind an alias is deleted where it is, once; and over
// several indices every document is listed once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/api_keys.h"
#include "tests/support/index_day.h"
#include "tests/support/indexing_service.h"
#include "tests/support/tcp_relay.h"

namespace escheck {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::JobEnv;
using testing::LinesAfter;
using testing::ReadFile;
using testing::RunJob;
using testing::Unit;
using ::testing::UnorderedElementsAreArray;
using json = nlohmann::json;
using toolbelt::Document;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class OrphanProofTest : public testing::IndexDayTest {
 protected:
  // A name of the test's own for an index or an alias, in the job's role's
  // names (bidding-*).
  std::string Own(const std::string& suffix) const {
    return Lower("bidding-" + db_.substr(8) + "-" + suffix);
  }
  // An index of the test's own (one shard unless asked), its field mapped.
  std::string OwnIndex(const std::string& suffix, int shards = 1) {
    const std::string index = Own(suffix);
    auto writer = testing::DirectWriter();
    writer.Send("DELETE", "/" + index, "");
    std::string answer;
    const long st = writer.Send("PUT", "/" + index,
                                R"({"settings":{"number_of_shards":)" + std::to_string(shards) +
                                    R"(,"number_of_replicas":0}})",
                                &answer);
    EXPECT_EQ(st, 200) << answer;
    MapField(field_, Unit::Seconds, index);
    return index;
  }

  // How many copies of id the index holds, whatever their routing.
  long Copies(const std::string& index, const std::string& id) {
    std::string answer;
    std::string q = R"({"size":0,"track_total_hits":true,"query":{"ids":{"values":[)";
    AppendJsonString(q, id);
    q += "]}}}";
    testing::DirectWriter().Refresh(index);
    testing::DirectWriter().Send("POST", "/" + index + "/_search", q, &answer);
    const json j = json::parse(answer, nullptr, false);
    return j.is_object() ? j["hits"]["total"]["value"].get<long>() : -1;
  }

  // A run that may delete: the deleter's rights on index (and what its name
  // covers) and the share of orphans a small fixture needs.
  JobEnv DeletingOn(const std::string& index, const std::string& pattern) {
    JobEnv env = Deleter();
    env["ESCHECK_INDEX_NAME"] = index;
    env["ESCHECK_MAX_DELETE_SHARE"] = "1";
    testing::AsReaderOf(env, db_, {index, pattern}, true);
    return env;
  }
};

// Ids of every kind the store holds whose copies the index names by text,
// as indexers write them: none is an orphan, none is deleted; only the
// copies whose text stands for nothing the store holds are. Once the
// collection holds an _id of a kind no text can be looked up as, nothing is
// deleted at all.
TEST_F(OrphanProofTest, NoIdTheStoreHoldsIsDeletedWhateverItsKind) {
  MapField(field_, Unit::Seconds);
  testing::ClearField(field_);
  const std::string read = StoreDoc(day_ + 100);
  const std::string otherDay = StoreDoc(day_ - 86400 + 5);
  docs_.push_back({{"_id", std::int32_t{7001}}});
  docs_.push_back({{"_id", std::int64_t{9007199254740993}}});
  docs_.push_back({{"_id", 7003.5}});
  docs_.push_back({{"_id", 7004.0}});
  const std::string text = "kept-" + std::to_string(salt_);
  docs_.push_back({{"_id", text}});
  store_.Reset(db_, "bidding", docs_);
  const std::uint8_t uuid[16] = {0x13, 0x7d, 0x7c, 0xe3, 0xcc, 0x7e, 0x40, 0xa8,
                                 0x90, 0x63, 0xf4, 0x6a, 0x90, 0xe9, 0x51, 0xc7};
  const std::uint8_t uuid2[16] = {0x22, 0x7d, 0x7c, 0xe3, 0xcc, 0x7e, 0x40, 0xa8,
                                  0x90, 0x63, 0xf4, 0x6a, 0x90, 0xe9, 0x51, 0xc8};
  for (const std::uint8_t* u : {uuid, uuid2}) {
    store_.InsertRaw(db_, "bidding", [u](bson_t* d) {
      bson_append_binary(d, "_id", -1, BSON_SUBTYPE_UUID, u, 16);
    });
  }
  std::string upper = otherDay;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // How each is named in the index: as Python, JavaScript and Java write
  // them.
  const std::vector<std::string> held = {read,
                                         upper,
                                         "7001",
                                         "9007199254740993",
                                         "7003.5",
                                         "7004",
                                         "7004.0",
                                         text,
                                         "137d7ce3-cc7e-40a8-9063-f46a90e951c7",
                                         "227D7CE3CC7E40A89063F46A90E951C8"};
  const std::vector<std::string> orphans = {FreeId(day_ + 300), "7005",
                                            "337d7ce3-cc7e-40a8-9063-f46a90e951c7"};
  auto indexAll = [&] {
    std::vector<std::pair<std::string, std::int64_t>> copies;
    std::int64_t t = day_ + 1000;
    for (const auto& id : held) copies.emplace_back(id, t++);
    for (const auto& id : orphans) copies.emplace_back(id, t++);
    IndexAt(copies);
  };
  indexAll();
  JobEnv env = Deleter();
  env["ESCHECK_MAX_DELETE_SHARE"] = "1";
  const std::string report = Path("report.json");
  auto run = RunJob(env, {"--day", Date(day_), "--delete-orphans", "--report", report});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_THAT(LinesAfter(run, "orphan: "), UnorderedElementsAreArray(orphans)) << run.Err;
  EXPECT_THAT(LinesAfter(run, "deleted orphan: "), UnorderedElementsAreArray(orphans));
  for (const auto& id : held) EXPECT_TRUE(Indexed(id)) << id;
  for (const auto& id : orphans) EXPECT_FALSE(Indexed(id)) << id;
  const json day = json::parse(ReadFile(report))["days"][0];
  EXPECT_EQ(day["index_side"]["held_elsewhere"], held.size() - 1);  // all but the one read

  // A document as _id: no text stands for it, so no "not held" proves a
  // document absent.
  store_.InsertRaw(db_, "bidding", [](bson_t* d) {
    bson_t id;
    bson_append_document_begin(d, "_id", -1, &id);
    bson_append_int32(&id, "shop", -1, 1);
    bson_append_document_end(d, &id);
  });
  indexAll();
  run = RunJob(env, {"--day", Date(day_), "--delete-orphans", "--report", report});
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_THAT(run.Lines(), Contains("orphans not deleted: the collection holds an _id of a kind "
                                    "no id text can be looked up as (document)"));
  EXPECT_THAT(LinesAfter(run, "deleted orphan: "), IsEmpty());
  for (const auto& id : orphans) EXPECT_TRUE(Indexed(id)) << id;
}

// A store that lacks the day looks, from the index, like a day of orphans:
// a misspelt database, an empty store, a store that holds a few of the
// day's documents. None of the day's copies is deleted, and the run fails.
TEST_F(OrphanProofTest, AStoreThatLacksTheDayDeletesNothing) {
  MapField(field_, Unit::Seconds);
  testing::ClearField(field_);
  std::vector<std::pair<std::string, std::int64_t>> copies;
  for (int i = 0; i < 60; ++i) copies.emplace_back(StoreDoc(day_ + 60 * i), day_ + 60 * i);
  IndexAt(copies);
  const std::vector<Document> all = docs_;
  struct Case {
    const char* Name;
    std::vector<Document> Store;
    const char* Db;  // another database, or nullptr
    const char* Line;
  };
  const Case cases[] = {
      {"a misspelt DbName", all, "_misspelt",
       "the store has no collection bidding in the database "},
      {"an empty store",
       {},
       nullptr,
       "orphans not deleted: the day's scan read no document while the index lists 60 of it "
       "(is DbName right? is the store behind?)"},
      {"a store with 10 of the day's 60", std::vector<Document>(all.begin(), all.begin() + 10),
       nullptr,
       "orphans not deleted: 50 orphans are more than MaxDeleteShare (5 %) of the 60 documents "
       "listed (does the store lack the day?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    store_.Reset(db_, "bidding", c.Store);
    JobEnv env = Deleter();
    if (c.Db) env["ESCHECK_DB_NAME"] = db_ + c.Db;
    auto run = RunJob(env, {"--day", Date(day_), "--delete-orphans", "--summary"});
    EXPECT_EQ(run.Status, 1) << run.Err;
    EXPECT_THAT(run.Lines(), Contains(HasSubstr(c.Line))) << run.Err;
    EXPECT_THAT(LinesAfter(run, "deleted orphan: "), IsEmpty());
    for (const auto& [id, t] : copies) ASSERT_TRUE(Indexed(id)) << id;
  }
}

// A copy indexed again after it was listed (its document back in the store,
// and the indexer quicker than the job) is not the copy the job proved an
// orphan: the delete's condition keeps it. A relay holds the deletion until
// the copy has been written again.
TEST_F(OrphanProofTest, ACopyWrittenAgainSinceItWasListedIsKept) {
  MapField(field_, Unit::Seconds);
  testing::ClearField(field_);
  const std::string a = StoreDoc(day_ + 100);
  store_.Reset(db_, "bidding", docs_);
  const std::string again = FreeId(day_ + 300), gone = FreeId(day_ + 400);
  IndexAt({{a, day_ + 100}, {again, day_ + 300}, {gone, day_ + 400}});
  testing::FaultProxy plain("");
  const std::string url = plain.Url();
  testing::TcpRelay relay(std::stoi(url.substr(url.rfind(':') + 1)));
  relay.PauseRequests("POST /_bulk");
  JobEnv env = Deleter();
  env["ESCHECK_ES_URL"] = "http://" + relay.Addr();
  env["ESCHECK_MAX_DELETE_SHARE"] = "1";
  testing::JobProcess job(env, {"--day", Date(day_), "--delete-orphans"});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (relay.Paused() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(relay.Paused(), 1) << job.ErrSoFar();
  IndexAt({{again, day_ + 300}});
  relay.Release();
  auto run = job.Finish();
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_THAT(LinesAfter(run, "orphan written again since it was listed, not deleted: "),
              ::testing::ElementsAre(again))
      << run.Err;
  EXPECT_THAT(LinesAfter(run, "deleted orphan: "), ::testing::ElementsAre(gone));
  EXPECT_TRUE(Indexed(again));
  EXPECT_FALSE(Indexed(gone));
}

// Copies under a custom routing live on the shard their routing picks, and
// the copies of an alias in the index that holds them: each is deleted
// where it is (a delete by id alone would miss them and call them gone),
// and an id in two indices is one orphan with two copies. The checks ask
// every index behind the alias.
TEST_F(OrphanProofTest, RoutedAndAliasedCopiesAreDeletedWhereTheyAre) {
  const std::string routedIndex = OwnIndex("routed", 3);
  const std::string held = StoreDoc(day_ + 100);
  const std::string inB = StoreDoc(day_ + 110), lost = StoreDoc(day_ + 120);
  store_.Reset(db_, "bidding", docs_);
  auto writer = testing::DirectWriter();
  std::vector<std::string> routed;
  for (int i = 0; i < 12; ++i) {
    routed.push_back(FreeId(day_ + 300 + i));
    const long st = writer.Send(
        "PUT", "/" + routedIndex + "/_doc/" + routed.back() + "?routing=shop-" + std::to_string(i),
        "{\"" + field_ + "\":" + std::to_string(day_ + 300 + i) + "}");
    ASSERT_TRUE(st == 200 || st == 201) << st;
  }
  IndexAt({{held, day_ + 100}, {inB, day_ + 110}, {lost, day_ + 120}}, Unit::Seconds, field_,
          routedIndex);
  {
    JobEnv env = DeletingOn(routedIndex, routedIndex);
    auto run = RunJob(env, {"--day", Date(day_), "--delete-orphans", "--report-only"});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_THAT(LinesAfter(run, "orphan: "), UnorderedElementsAreArray(routed)) << run.Err;
    testing::FakeService service;
    env["ESCHECK_REQUEST_INTERVAL"] = "0";
    run = RunJob(env, {"--day", Date(day_), "--delete-orphans"});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_THAT(LinesAfter(run, "deleted orphan: "), UnorderedElementsAreArray(routed)) << run.Err;
    for (const auto& id : routed) EXPECT_EQ(Copies(routedIndex, id), 0) << id;
  }

  // An alias over two indices, writes going to the first.
  const std::string a = OwnIndex("a"), b = OwnIndex("b");
  const std::string lower = Own("alias");
  std::string answer;
  ASSERT_EQ(writer.Send("POST", "/_aliases",
                        R"({"actions":[{"add":{"index":")" + a + R"(","alias":")" + lower +
                            R"(","is_write_index":true}},{"add":{"index":")" + b +
                            R"(","alias":")" + lower + R"("}}]})",
                        &answer),
            200)
      << answer;
  const std::string inA = FreeId(day_ + 500), inBoth = FreeId(day_ + 510),
                    onlyB = FreeId(day_ + 520);
  IndexAt({{held, day_ + 100}, {inA, day_ + 500}, {inBoth, day_ + 510}}, Unit::Seconds, field_, a);
  IndexAt({{inB, day_ + 110}, {inBoth, day_ + 510}, {onlyB, day_ + 520}}, Unit::Seconds, field_, b);
  JobEnv env = DeletingOn(lower, Own("*"));
  const std::string report = Path("alias.json");
  auto look = RunJob(env, {"--day", Date(day_), "--orphans", "--report-only", "--report", report});
  EXPECT_EQ(look.Status, 0) << look.Err;
  // The document in the index writes do not go to is present; the one in
  // neither is missing.
  EXPECT_THAT(LinesAfter(look, "missing: "), ::testing::ElementsAre(lost)) << look.Err;
  EXPECT_THAT(LinesAfter(look, "orphan: "),
              UnorderedElementsAreArray(std::vector<std::string>{inA, inBoth, onlyB}));
  EXPECT_THAT(look.Lines(), Contains(HasSubstr("index: the alias " + lower + " over " + a +
                                               " and " + b + " (writes go to " + a + ")")));
  const json day = json::parse(ReadFile(report))["days"][0];
  EXPECT_EQ(day["listed"], 6);  // copies: held, inA, inBoth twice, inB, onlyB
  EXPECT_EQ(day["orphans"], 3);
  testing::FakeService service;
  env["ESCHECK_REQUEST_INTERVAL"] = "0";
  auto run = RunJob(env, {"--day", Date(day_), "--delete-orphans"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_THAT(LinesAfter(run, "deleted orphan: "),
              UnorderedElementsAreArray(std::vector<std::string>{inA, inBoth, onlyB}));
  for (const auto& [index, id] : std::vector<std::pair<std::string, std::string>>{
           {a, inA}, {a, inBoth}, {b, inBoth}, {b, onlyB}}) {
    EXPECT_EQ(Copies(index, id), 0) << index << " " << id;
  }
  EXPECT_EQ(Copies(a, held), 1);
  EXPECT_EQ(Copies(b, inB), 1);
  EXPECT_THAT(testing::RequestedIds(service), ::testing::ElementsAre(lost));
}

// An alias that filters an index other documents share shows only its own:
// the listing goes through it, so the others are never orphans and never
// deleted; the checks go through it too.
TEST_F(OrphanProofTest, AFilteredAliasListsOnlyWhatItShows) {
  const std::string shared = OwnIndex("shared");
  const std::string alias = Own("bids");
  std::string answer;
  ASSERT_EQ(
      testing::DirectWriter().Send("POST", "/_aliases",
                                   R"({"actions":[{"add":{"index":")" + shared + R"(","alias":")" +
                                       alias + R"(","filter":{"term":{"kind":"bid"}}}}]})",
                                   &answer),
      200)
      << answer;
  ASSERT_EQ(testing::DirectWriter().Send("PUT", "/" + shared + "/_mapping",
                                         R"({"properties":{"kind":{"type":"keyword"}}})", &answer),
            200)
      << answer;
  const std::string held = StoreDoc(day_ + 100);
  store_.Reset(db_, "bidding", docs_);
  const std::string orphan = FreeId(day_ + 200);
  std::vector<std::string> others;
  auto writer = testing::DirectWriter();
  auto put = [&](const std::string& id, std::int64_t t, const char* kind) {
    const long st =
        writer.Send("PUT", "/" + shared + "/_doc/" + id,
                    "{\"" + field_ + "\":" + std::to_string(t) + ",\"kind\":\"" + kind + "\"}");
    ASSERT_TRUE(st == 200 || st == 201) << st;
  };
  put(held, day_ + 100, "bid");
  put(orphan, day_ + 200, "bid");
  for (int i = 0; i < 5; ++i) {
    others.push_back(FreeId(day_ + 300 + i));
    put(others.back(), day_ + 300 + i, "notice");
  }
  writer.Refresh(shared);
  JobEnv env = DeletingOn(alias, shared);
  env["ESCHECK_REQUEST_INTERVAL"] = "0";
  testing::FakeService service;
  const std::string report = Path("report.json");
  auto run = RunJob(env, {"--day", Date(day_), "--delete-orphans", "--report", report});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_THAT(LinesAfter(run, "orphan: "), ::testing::ElementsAre(orphan)) << run.Err;
  EXPECT_THAT(LinesAfter(run, "deleted orphan: "), ::testing::ElementsAre(orphan));
  EXPECT_THAT(run.Lines(), Contains(HasSubstr("index: the filtered alias " + alias)));
  EXPECT_EQ(json::parse(ReadFile(report))["days"][0]["listed"], 2);
  for (const auto& id : others) EXPECT_EQ(Copies(shared, id), 1) << id;
  EXPECT_EQ(Copies(shared, held), 1);
}

// Over an alias of two indices of several shards each, every document of
// the day is listed once and only the orphans are orphans: on OpenSearch a
// listing over both at once would skip copies whose sort values tie at a
// page's end.
TEST_F(OrphanProofTest, OverSeveralIndicesEachDocumentIsListedOnce) {
  const std::string a = OwnIndex("list-a", 2), b = OwnIndex("list-b", 2);
  const std::string alias = Own("lists");
  std::string answer;
  ASSERT_EQ(testing::DirectWriter().Send("POST", "/_aliases",
                                         R"({"actions":[{"add":{"index":")" + a + R"(","alias":")" +
                                             alias + R"("}},{"add":{"index":")" + b +
                                             R"(","alias":")" + alias + R"("}}]})",
                                         &answer),
            200)
      << answer;
  constexpr int kStored = 40000;
  std::vector<std::pair<std::string, std::int64_t>> inA, inB;
  for (int i = 0; i < kStored; ++i) {
    const std::int64_t t = day_ + i * 2;
    (i % 2 ? inB : inA).emplace_back(StoreDoc(t), t);
  }
  store_.Reset(db_, "bidding", docs_);
  std::vector<std::string> orphans;
  for (int i = 0; i < 3; ++i) {
    orphans.push_back(FreeId(day_ + 1 + i * 20000));
    inB.emplace_back(orphans.back(), day_ + 1 + i * 20000);
  }
  IndexAt(inA, Unit::Seconds, field_, a);
  IndexAt(inB, Unit::Seconds, field_, b);
  // A copy without the field, which no day lists: said once, after the days.
  ASSERT_EQ(
      testing::DirectWriter().Send("PUT", "/" + b + "/_doc/no-time?refresh=true", R"({"other":1})"),
      201);
  JobEnv env = env_;
  env["ESCHECK_INDEX_NAME"] = alias;
  testing::AsReaderOf(env, db_, {alias, Own("*")});
  const std::string report = Path("report.json");
  auto run = RunJob(env, {"--day", Date(day_), "--orphans", "--report-only", "--report", report});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_THAT(LinesAfter(run, "orphan: "), UnorderedElementsAreArray(orphans));
  const json day = json::parse(ReadFile(report))["days"][0];
  EXPECT_EQ(day["listed"], kStored + 3);
  EXPECT_EQ(day["absent"], 0);
  EXPECT_EQ(day["index_side"]["held_elsewhere"], 0);
  EXPECT_THAT(run.Lines(), Contains("1 documents of the index have no IndexTimeField " + field_ +
                                    "; no day lists them"));
  EXPECT_EQ(json::parse(ReadFile(report))["index_documents_without_time_field"], 1);
}

}  // namespace
}  // namespace escheck
