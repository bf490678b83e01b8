// Content checks through the binary on the real peers: index copies that
// differ from the store in a compared field are found stale and requested
// like missing ones, copies equal under the loose rules are left alone, the
// batched lookups ask for the compared fields only whatever CheckMode says,
// stale and missing share MaxRequests, --verify-after looks at the content
// again, and documents changed during a day although created earlier are
// taken into its window, each form of the change field, each read once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ids.h"
#include "tests/support/indexing_service.h"
#include "tests/support/job.h"
#include "tests/support/search.h"
#include "tests/support/serializers.h"
#include "toolbelt/common.h"
#include "toolbelt/mongodb/mongodb.h"

namespace escheck {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using testing::FakeService;
using ::testing::HasSubstr;
using testing::IdAt;
using testing::JobEnv;
using ::testing::Not;
using testing::ReadFile;
using testing::RequestedIds;
using testing::RunJob;
using toolbelt::DateTime;
using toolbelt::Document;
using toolbelt::List;
using toolbelt::Value;
using json = nlohmann::json;
namespace mgo = toolbelt::mongodb;

constexpr const char* kZone = "Asia/Shanghai";

std::set<std::string> AsSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// The lines of a run's log that start with prefix.
std::vector<std::string> LinesStarting(const testing::JobRun& run, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : run.Lines()) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

// The metric's value in a metrics file, or -1 when it has none.
double Metric(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  return -1;
}

class ContentTest : public testing::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    if (!Ready()) return;
    env_["ESCHECK_LOCK_FILE"] = Path("escheck.lock");
    env_["ESCHECK_REQUEST_INTERVAL"] = "0";
    day_ = testing::YesterdayStartIn(kZone);
  }

  // A document created at Unix second t with the given fields; with a copy,
  // the index holds that source under its id. Its id's text.
  std::string Add(std::int64_t t, Document fields, std::optional<json> copy) {
    const auto id = IdAt(t, salt_++);
    fields["_id"] = id;
    docs_.push_back(std::move(fields));
    const std::string hex = mgo::ObjectIdHex(id);
    if (copy) copies_.emplace_back(hex, copy->dump());
    return hex;
  }
  void Seed() {
    store_.Reset(db_, "bidding", docs_);
    for (const auto& [id, source] : copies_) PutCopy(id, source);
  }
  // The settings of a run with the change window, comparing "v".
  JobEnv ChangedEnv() const {
    JobEnv env = env_;
    env["ESCHECK_CHANGED_FIELD"] = "updated";
    env["ESCHECK_COMPARE_FIELDS"] = "v";
    return env;
  }
  static void PutCopy(const std::string& id, const std::string& source) {
    const long st = testing::DirectWriter().Put("bidding", id, source);
    ASSERT_TRUE(st == 200 || st == 201) << "indexing " << id << ": " << st;
  }

  std::int64_t day_ = 0;  // local midnight that began yesterday
  std::vector<Document> docs_;
  std::vector<std::pair<std::string, std::string>> copies_;
};

// 2026-12-16T01:00:00Z in milliseconds.
constexpr std::int64_t AT = 1797382800000;
const toolbelt::ObjectId REF = mgo::StringTOBsonId("6b209f205eed00006b21e718");

struct PairCase {
  const char* Name;
  Value Store;               // the store's "v"; no value: the document lacks it
  std::optional<json> Copy;  // the copy's "v"; nullopt: the copy lacks it
};

// One row of the equality table each: a copy that differs in the compared
// field "v" (outside the query's ten projected fields) is stale and
// requested; pairs equal under the loose rules are not. A second compared
// field, "site" (one of the ten), differs in one document, and a long text
// in a third shows its values cut and escaped. Report-only: each stale id is
// logged, and the report and the metrics count them apart from the absent.
TEST_F(ContentTest, StaleCopiesOneRowPerRule) {
  const PairCase differ[] = {
      {"another number", std::int32_t{3}, json(4)},
      {"a number and the text that spells it", std::int32_t{3}, json("3")},
      {"another text", Value("abc"), json("abd")},
      {"text in another case", Value("abc"), json("ABC")},
      {"absent in the store, a value in the copy", Value(), json("x")},
      {"a value in the store, absent in the copy", Value("x"), std::nullopt},
      {"a date and a millisecond later", DateTime{AT}, json(AT + 1)},
      {"a date and its epoch seconds", DateTime{AT}, json(AT / 1000)},
      {"a date and the text a second later", DateTime{AT}, json("2026-12-16T01:00:01Z")},
      {"an object id and another's hex", REF, json("6b209f205eed00006b21e719")},
      {"lists in another order", List{std::int32_t{1}, std::int32_t{2}}, json::parse("[2,1]")},
      {"a nested member that differs", Document{{"a", std::int32_t{1}}}, json::parse(R"({"a":2})")},
      {"a boolean and one", true, json(1)},
  };
  const PairCase equal[] = {
      {"int32 and a double", std::int32_t{3}, json(3.0)},
      {"int64 and an integer", std::int64_t{3}, json(3)},
      {"a double and an integer", 3.0, json(3)},
      {"the same text", Value("招标 notice"), json("招标 notice")},
      {"absent and null", Value(), json(nullptr)},
      {"absent in both", Value(), std::nullopt},
      {"a date and its milliseconds", DateTime{AT}, json(AT)},
      {"a date and its RFC 3339 text", DateTime{AT}, json("2026-12-16T09:00:00+08:00")},
      {"an object id and its hex", REF, json("6b209f205eed00006b21e718")},
      {"lists element by element", List{std::int32_t{1}, Value("a")}, json::parse(R"([1.0,"a"])")},
      {"documents member by member", Document{{"a", std::int32_t{1}}, {"b", Value()}},
       json::parse(R"({"a":1})")},
  };
  std::set<std::string> stale, fresh;
  std::int64_t t = day_ + 100;
  auto add = [&](const PairCase& c) {
    Document store{{"site", "s"}};
    if (!c.Store.IsNone()) store["v"] = c.Store;
    json copy = {{"site", "s"}};
    if (c.Copy) copy["v"] = *c.Copy;
    return Add(t++, std::move(store), copy);
  };
  for (const auto& c : differ) stale.insert(add(c));
  for (const auto& c : equal) fresh.insert(add(c));
  // "site" differs in one; "title" in one, with a long text holding a line end.
  const std::string siteStale =
      Add(t++, {{"site", "store-site"}, {"v", 1}}, json{{"site", "index-site"}, {"v", 1}});
  const std::string longText = "line one\nand " + std::string(60, 'x');
  const std::string titleStale =
      Add(t++, {{"site", "s"}, {"title", longText}}, json{{"site", "s"}, {"title", "short"}});
  const std::string absent = Add(t++, {{"site", "s"}, {"v", 1}}, std::nullopt);
  Seed();
  stale.insert(siteStale);
  stale.insert(titleStale);

  JobEnv env = env_;
  env["ESCHECK_COMPARE_FIELDS"] = "v,site,title";
  env["ESCHECK_CHECK_MODE"] = "mget";
  auto run = RunJob(env, {"--report-only", "--summary", "--report", Path("report.json"),
                          "--metrics-file", Path("metrics.prom")});
  EXPECT_EQ(run.Status, 0) << run.Err;

  std::set<std::string> loggedStale, loggedMissing;
  for (const auto& l : LinesStarting(run, "stale: ")) {
    if (l.size() == 7 + 24) loggedStale.insert(l.substr(7));
  }
  for (const auto& l : LinesStarting(run, "missing: ")) loggedMissing.insert(l.substr(9));
  EXPECT_EQ(loggedStale, stale) << run.Err;
  EXPECT_EQ(loggedMissing, std::set<std::string>{absent}) << run.Err;
  for (const auto& id : fresh) EXPECT_THAT(run.Err, Not(HasSubstr(id))) << id;

  // One example line per field, the values cut to 40 characters and escaped.
  const auto n = std::to_string(std::size(differ));
  EXPECT_THAT(run.Lines(), Contains(::testing::MatchesRegex(
                               "stale: " + n +
                               " documents differ in v \\(e\\.g\\. [0-9a-f]{24}: store .* index "
                               ".*\\)")))
      << run.Err;
  EXPECT_THAT(run.Lines(), Contains("stale: 1 documents differ in site (e.g. " + siteStale +
                                    ": store \"store-site\" index \"index-site\")"));
  EXPECT_THAT(run.Lines(), Contains("stale: 1 documents differ in title (e.g. " + titleStale +
                                    ": store \"line one\\x0aand " + std::string(26, 'x') +
                                    "\u2026 index \"short\")"));
  const std::size_t candidates = std::size(differ) + std::size(equal) + 3;
  EXPECT_THAT(run.Lines(),
              Contains(HasSubstr("candidates " + std::to_string(candidates) + " present " +
                                 std::to_string(std::size(equal)) + " absent 1 stale " +
                                 std::to_string(stale.size()) + " not_comparable 0 failed 0")))
      << run.Err;
  EXPECT_THAT(run.Lines(), Contains("over " + std::to_string(stale.size() + 1)));
  // CheckMode was left as it is: no line says it is overruled.
  EXPECT_THAT(run.Err, Not(HasSubstr("whatever CheckMode says")));

  const json report = json::parse(ReadFile(Path("report.json")));
  EXPECT_EQ(report["compare_fields"], json::parse(R"(["v","site","title"])"));
  EXPECT_EQ(report["check_mode"], "mget");
  const json& day = report["days"][0];
  EXPECT_EQ(day["stale"], stale.size());
  EXPECT_EQ(day["absent"], 1);
  EXPECT_EQ(AsSet(day["stale_ids"].get<std::vector<std::string>>()), stale);
  EXPECT_EQ(day["missing_ids"], json::array({absent}));
  ASSERT_EQ(day["stale_fields"].size(), 3u) << day.dump();
  for (const auto& f : day["stale_fields"]) {
    if (f["field"] == "site") {
      EXPECT_EQ(f["count"], 1);
      EXPECT_EQ(f["example"], siteStale);
      EXPECT_EQ(f["store"], "\"store-site\"");
      EXPECT_EQ(f["index"], "\"index-site\"");
    }
  }
  const std::string metrics = ReadFile(Path("metrics.prom"));
  EXPECT_EQ(Metric(metrics, "escheck_documents_stale"), static_cast<double>(stale.size()));
  EXPECT_EQ(Metric(metrics, "escheck_documents_absent"), 1);
  EXPECT_EQ(Metric(metrics, "escheck_documents_present"), static_cast<double>(fresh.size()));
}

// With CompareFields set, CheckMode=head still runs batched lookups: the run
// says so once, the node sees _mget requests whose answers hold the compared
// fields' sources only (named in a settings file's array, the field names
// encoded), and no HEAD; and the stale copies are requested. A copy that
// holds none of the fields comes back without a source, and is asked for
// again by field, alone: it is stale, not missing.
TEST_F(ContentTest, HeadModeWithComparedFieldsRunsBatches) {
  const std::string stale =
      Add(day_ + 10, {{"site", "a"}, {"v w", 1}}, json{{"site", "b"}, {"v w", 1}, {"other", "x"}});
  const std::string same =
      Add(day_ + 20, {{"site", "a"}, {"v w", 2}}, json{{"site", "a"}, {"v w", 2}});
  const std::string neither = Add(day_ + 30, {{"site", "a"}}, json{{"other", "x"}});
  Seed();
  testing::FaultProxy proxy("");
  JobEnv env = env_;
  env["ESCHECK_ES_URL"] = proxy.Url();  // the job's own credentials go through it
  env["ESCHECK_CHECK_MODE"] = "head";
  std::ofstream(Path("escheck.toml")) << "CompareFields = [\"site\", \"v w\"]\n";
  env["ESCHECK_CONFIG"] = Path("escheck.toml");
  FakeService service;
  ASSERT_TRUE(service.Bound());
  auto run = RunJob(env, {"--report", Path("report.json")});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_THAT(RequestedIds(service), ::testing::UnorderedElementsAre(stale, neither)) << run.Err;
  EXPECT_THAT(run.Err, Not(HasSubstr(same)));
  const std::string said =
      "CompareFields is set: the checks are batched lookups (_mget), whatever CheckMode says";
  const auto lines = run.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), said), 1) << run.Err;
  std::vector<std::string> mgets;
  for (const auto& r : proxy.Requests()) {
    EXPECT_THAT(r, Not(HasSubstr("/_doc/")));
    if (r.rfind("POST /bidding/_mget", 0) == 0) mgets.push_back(r);
  }
  EXPECT_THAT(mgets, ::testing::ElementsAre("POST /bidding/_mget?filter_path=docs._id,docs.found,"
                                            "docs.error,docs._source.site,docs._source.v%20w",
                                            "POST /bidding/_mget?_source_includes=site,v%20w"));
  EXPECT_EQ(json::parse(ReadFile(Path("report.json")))["check_mode"], "mget");
}

struct LimitCase {
  const char* Name;
  const char* MaxRequests;
  std::size_t Stale;  // stale copies requested: all the missing are
  int Status;
};

// Within MaxRequests the missing documents come first, and the stale copies
// get what is left: 50 stale copies beside 10 missing documents under a
// limit of 40 never keep the missing from being requested. What waits is
// said, and the day stays due (exit 1); more missing than the limit still
// sends nothing.
TEST_F(ContentTest, MissingComeFirstWithinMaxRequests) {
  std::set<std::string> missing, stale;
  for (int i = 0; i < 10; ++i) missing.insert(Add(day_ + i, {{"v", i}}, std::nullopt));
  for (int i = 0; i < 50; ++i) stale.insert(Add(day_ + 100 + i, {{"v", i}}, json{{"v", -1}}));
  Add(day_ + 500, {{"v", 1}}, json{{"v", 1}});
  Seed();
  const LimitCase cases[] = {
      {"room for 30 of the stale", "40", 30, 1},
      {"room for all", "60", 50, 0},
      {"fewer than the missing", "9", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    JobEnv env = env_;
    env["ESCHECK_COMPARE_FIELDS"] = "v";
    env["ESCHECK_MAX_REQUESTS"] = c.MaxRequests;
    FakeService service;
    ASSERT_TRUE(service.Bound());
    auto run = RunJob(env, {"--summary", "--report", Path("report.json")});
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    const auto got = RequestedIds(service);
    const json day = json::parse(ReadFile(Path("report.json")))["days"][0];
    if (std::string(c.MaxRequests) == "9") {
      EXPECT_TRUE(got.empty()) << run.Err;
      EXPECT_THAT(run.Lines(),
                  Contains("too many missing documents: 10 would exceed MaxRequests 9 for this "
                           "day; sending no requests (and 50 stale copies wait)"))
          << run.Err;
      EXPECT_EQ(day["incomplete_cause"],
                "too many missing documents: 10 missing and 50 stale, MaxRequests 9");
      continue;
    }
    ASSERT_EQ(got.size(), 10 + c.Stale) << run.Err;
    // The missing first, every one of them; then stale copies only.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.begin() + 10), missing);
    for (std::size_t i = 10; i < got.size(); ++i) EXPECT_EQ(stale.count(got[i]), 1u) << got[i];
    EXPECT_EQ(day["stale_waiting"], 50 - c.Stale);
    if (c.Stale < 50) {
      EXPECT_THAT(run.Lines(),
                  Contains("request limit: MaxRequests 40 for this day: the 10 missing documents "
                           "and 30 of the 50 stale copies are requested; 20 stale copies wait "
                           "for a later run"))
          << run.Err;
      EXPECT_THAT(run.Lines(), Contains(HasSubstr("sent 40 dropped 0 undelivered 0 (stale waiting "
                                                  "20)")));
      EXPECT_EQ(day["incomplete_cause"], "20 stale copies wait: MaxRequests 40");
    } else {
      EXPECT_EQ(day["incomplete_cause"], nullptr);
    }
  }
}

struct VerifyCase {
  const char* Name;
  bool Repaired;  // the copy is brought up to date once the request arrives
  int WantStatus;
};

// --verify-after looks at a stale document's content again: a copy that is
// still there but still differs is not indexed; one brought up to date is.
TEST_F(ContentTest, VerifyAfterChecksTheContentAgain) {
  const VerifyCase cases[] = {
      {"repaired", true, 0},
      {"still stale", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    docs_.clear();
    copies_.clear();
    const std::string id = Add(day_ + 1, {{"v", 2}, {"site", "s"}}, json{{"v", 1}, {"site", "s"}});
    Seed();
    JobEnv env = env_;
    env["ESCHECK_COMPARE_FIELDS"] = "v";
    FakeService service;
    ASSERT_TRUE(service.Bound());
    testing::JobProcess job(env, {"--verify-after", "3", "--report", Path("report.json")});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (RequestedIds(service).empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(RequestedIds(service), std::vector<std::string>{id});
    if (c.Repaired) PutCopy(id, R"({"v":2,"site":"s"})");
    auto run = job.Finish();
    EXPECT_EQ(run.Status, c.WantStatus) << run.Err;
    const json verified = json::parse(ReadFile(Path("report.json")))["days"][0]["verified"];
    EXPECT_EQ(verified["requested"], 1);
    if (c.Repaired) {
      EXPECT_THAT(run.Lines(), Contains("verified: 1 of 1 requested are now indexed and up to "
                                        "date; 0 still stale, 0 still missing"));
      EXPECT_EQ(verified["still_stale"], json::array());
    } else {
      EXPECT_THAT(run.Lines(), Contains("verified: 0 of 1 requested are now indexed and up to "
                                        "date; 1 still stale, 0 still missing"));
      EXPECT_THAT(run.Lines(), Contains("still stale: " + id));
      EXPECT_EQ(verified["still_stale"], json::array({id}));
    }
  }
}

struct ChangedCase {
  const char* Form;
  // The change field's value for an instant in Unix milliseconds.
  std::function<Value(std::int64_t)> At;
};

// A document created ten days ago and changed yesterday is found, checked
// and requested when missing or stale, for each form of the change field;
// one changed the day before, or today, is not; one created and changed
// yesterday is read once. Each is counted as changed.
TEST_F(ContentTest, ChangedYesterdayCreatedEarlier) {
  const ChangedCase forms[] = {
      {"a date", [](std::int64_t ms) { return Value(DateTime{ms}); }},
      {"seconds as int32", [](std::int64_t ms) { return Value(std::int32_t(ms / 1000)); }},
      {"seconds as a double", [](std::int64_t ms) { return Value(ms / 1000.0); }},
      {"milliseconds as int64", [](std::int64_t ms) { return Value(std::int64_t{ms}); }},
      {"milliseconds as a double", [](std::int64_t ms) { return Value(double(ms)); }},
  };
  const std::int64_t tenDaysAgo = day_ - 9 * 86400;
  const std::int64_t start = day_ * 1000, end = (day_ + 86400) * 1000;
  std::set<std::string> requested, checked;
  std::int64_t t = tenDaysAgo + 100;
  for (const auto& f : forms) {
    SCOPED_TRACE(f.Form);
    // Missing, stale, up to date: at the day's first millisecond, in it, and
    // at its last.
    requested.insert(Add(t++, {{"updated", f.At(start)}, {"v", 1}}, std::nullopt));
    requested.insert(Add(t++, {{"updated", f.At(start + 3600000)}, {"v", 2}}, json{{"v", 1}}));
    checked.insert(Add(t++, {{"updated", f.At(end - 1000)}, {"v", 3}}, json{{"v", 3}}));
    // Changed the day before, and today: outside.
    Add(t++, {{"updated", f.At(start - 1000)}, {"v", 1}}, std::nullopt);
    Add(t++, {{"updated", f.At(end)}, {"v", 1}}, std::nullopt);
  }
  // Changed as text, which is none of the forms: outside.
  Add(t++, {{"updated", std::to_string(day_ + 10)}, {"v", 1}}, std::nullopt);
  // Created and changed yesterday, missing: read once, requested once, not
  // counted as changed.
  const std::string both =
      Add(day_ + 50, {{"updated", DateTime{start + 60000}}, {"v", 1}}, std::nullopt);
  requested.insert(both);
  Seed();

  {
    JobEnv env = ChangedEnv();
    FakeService service;
    ASSERT_TRUE(service.Bound());
    auto run = RunJob(env, {"--summary", "--report", Path("report.json"), "--metrics-file",
                            Path("metrics.prom")});
    EXPECT_EQ(run.Status, 0) << run.Err;
    const auto got = RequestedIds(service);
    EXPECT_EQ(AsSet(got), requested) << run.Err;
    EXPECT_EQ(got.size(), requested.size()) << "a document requested twice";
    const std::size_t changed = 3 * std::size(forms);
    EXPECT_THAT(run.Lines(), Contains(HasSubstr("scanned " + std::to_string(changed + 1) +
                                                " changed " + std::to_string(changed))))
        << run.Err;
    const json day = json::parse(ReadFile(Path("report.json")))["days"][0];
    EXPECT_EQ(day["changed"], changed);
    EXPECT_EQ(day["scanned"], changed + 1);
    EXPECT_EQ(day["present"], std::size(forms));
    EXPECT_EQ(day["stale"], std::size(forms));
    EXPECT_EQ(day["absent"], std::size(forms) + 1);
    EXPECT_EQ(Metric(ReadFile(Path("metrics.prom")), "escheck_documents_changed"),
              static_cast<double>(changed));
  }
  // Without the setting none of the earlier ones is read.
  JobEnv plain = env_;
  FakeService again;
  auto before = RunJob(plain, {"--summary"});
  EXPECT_EQ(RequestedIds(again), std::vector<std::string>{both}) << before.Err;
}

// One batch of 100 holds a copy whose compared text is over 2 MiB, larger
// than an answer may be, and one written by a JavaScript indexer that cut a
// text by UTF-16 units, halving a surrogate pair (the bson package's EJSON,
// which both engines take and hand back as they were given it). Each fails
// only itself: the large copy is present and not compared, the cut one
// present and not comparable, and their neighbours are checked as ever
// (stale, absent, up to date); no check fails and no range is made.
TEST_F(ContentTest, OneCopyFailsOnlyItself) {
  ESCHECK_REQUIRE_SERIALIZERS();
  const std::string big(2 * 1024 * 1024 + 1000, 'x');
  const std::string large = Add(day_ + 1, {{"v", big}}, json{{"v", big}});
  // The cut copy, as the Node indexer writes it.
  const std::string emoji = "ab😀cd";
  const std::string cutId = Add(day_ + 2, {{"v", emoji}}, std::nullopt);
  {
    bson_t* b = bson_new();
    mgo::AppendDocument(b, docs_.back());
    std::ofstream(Path("cut.bson"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bson_get_data(b)), b->len);
    bson_destroy(b);
  }
  auto argv = testing::NodeWrite("ejson-relaxed", Path("cut.bson"), Path("cut.copy"));
  argv.push_back("--cut");
  argv.push_back("3");
  ASSERT_TRUE(testing::RunTool(argv, Path("node")));
  const std::string cutCopy = testing::ReadCopies(Path("cut.copy")).at(cutId);
  ASSERT_THAT(cutCopy, HasSubstr("\\ud83d\""));
  copies_.emplace_back(cutId, cutCopy);
  std::set<std::string> stale, absent, fresh;
  for (int i = 0; i < 98; ++i) {
    const std::int64_t t = day_ + 10 + i;
    if (i % 10 == 3) {
      stale.insert(Add(t, {{"v", i}}, json{{"v", i + 1}}));
    } else if (i % 10 == 7) {
      absent.insert(Add(t, {{"v", i}}, std::nullopt));
    } else {
      fresh.insert(Add(t, {{"v", i}}, json{{"v", i}}));
    }
  }
  Seed();
  JobEnv env = env_;
  env["ESCHECK_COMPARE_FIELDS"] = "v";
  FakeService service;
  ASSERT_TRUE(service.Bound());
  auto run = RunJob(env, {"--summary", "--report", Path("report.json")});
  EXPECT_EQ(run.Status, 0) << run.Err;
  std::set<std::string> want = stale;
  want.insert(absent.begin(), absent.end());
  EXPECT_EQ(AsSet(RequestedIds(service)), want) << run.Err;
  EXPECT_THAT(
      run.Lines(),
      Contains(::testing::MatchesRegex("not compared: 1 copies too large to read \\(e\\.g\\. " +
                                       large + ", (over )?[0-9]+ bytes\\)")))
      << run.Err;
  EXPECT_THAT(run.Lines(), Contains("not comparable: 1 documents in v (e.g. " + cutId +
                                    ": store \"ab😀cd\" index <unreadable>)"))
      << run.Err;
  EXPECT_THAT(run.Err, Not(HasSubstr("checks failed")));
  EXPECT_THAT(run.Err, Not(HasSubstr("missing range")));
  EXPECT_THAT(run.Lines(),
              Contains(HasSubstr("candidates 100 present " + std::to_string(fresh.size() + 2) +
                                 " absent " + std::to_string(absent.size()) + " stale " +
                                 std::to_string(stale.size()) + " not_comparable 2 failed 0")))
      << run.Err;
  const json day = json::parse(ReadFile(Path("report.json")))["days"][0];
  EXPECT_EQ(day["too_large"]["count"], 1);
  EXPECT_EQ(day["too_large"]["example"], large);
  EXPECT_EQ(day["not_comparable_fields"][0]["field"], "v");
  EXPECT_EQ(day["not_comparable_fields"][0]["count"], 1);
}

// A run over three days with the change window: a document created on the
// first and changed on the third, one created before the run and changed on
// the second, one created on the second and changed on the third: each is
// read, checked and requested once, by the first window that holds it.
TEST_F(ContentTest, ADocumentTouchingSeveralDaysOfARunIsReadOnce) {
  const std::int64_t first = day_ - 2 * 86400, second = day_ - 86400, third = day_;
  auto ms = [](std::int64_t t) { return toolbelt::DateTime{t * 1000}; };
  const std::string early =
      Add(first + 100, {{"updated", ms(third + 100)}, {"v", 1}}, std::nullopt);
  const std::string before =
      Add(first - 86400, {{"updated", ms(second + 100)}, {"v", 1}}, json{{"v", 2}});
  const std::string middle =
      Add(second + 200, {{"updated", ms(third + 200)}, {"v", 3}}, json{{"v", 4}});
  Add(second + 300, {{"updated", ms(third + 300)}, {"v", 5}}, json{{"v", 5}});
  Seed();
  JobEnv env = ChangedEnv();
  FakeService service;
  ASSERT_TRUE(service.Bound());
  auto run = RunJob(env, {"--from", testing::DateIn(kZone, first), "--to",
                          testing::DateIn(kZone, third), "--report", Path("report.json")});
  EXPECT_EQ(run.Status, 0) << run.Err;
  const auto got = RequestedIds(service);
  EXPECT_THAT(got, ::testing::UnorderedElementsAre(early, before, middle)) << run.Err;
  const json days = json::parse(ReadFile(Path("report.json")))["days"];
  ASSERT_EQ(days.size(), 3u);
  // Read by the first day's id window, the second's change window, the
  // second's id window (twice): nothing is left for the third.
  EXPECT_EQ(days[0]["scanned"], 1);
  EXPECT_EQ(days[1]["scanned"], 3);
  EXPECT_EQ(days[1]["changed"], 1);
  EXPECT_EQ(days[2]["scanned"], 0);
  EXPECT_EQ(days[2]["changed"], 0);
}

struct BadNameCase {
  const char* Var;
  const char* Value;
  const char* Want;
};

// A field name that cannot be one stops the run before anything is
// contacted, with a line that names the setting and not the value.
TEST_F(ContentTest, BadFieldNamesStopTheRunAtStart) {
  const BadNameCase cases[] = {
      {"ESCHECK_COMPARE_FIELDS", "a,,b", "CompareFields (ESCHECK_COMPARE_FIELDS) name 2 is empty"},
      {"ESCHECK_COMPARE_FIELDS", "a.b", "name 1 holds a \".\""},
      {"ESCHECK_COMPARE_FIELDS", "_id", "name 1 is _id"},
      {"ESCHECK_COMPARE_FIELDS", "x,y,x", "names 1 and 3 are the same"},
      {"ESCHECK_CHANGED_FIELD", "$gt", "ChangedField (ESCHECK_CHANGED_FIELD) starts with $"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    JobEnv env = env_;
    env["ESCHECK_MONGODB_ADDR"] = "127.0.0.1:1";  // never reached
    env[c.Var] = c.Value;
    auto run = RunJob(env);
    EXPECT_EQ(run.Status, 2) << run.Err;
    EXPECT_THAT(run.Err, HasSubstr(c.Want));
    EXPECT_THAT(run.Err, Not(HasSubstr("mgo")));
  }
}

}  // namespace
}  // namespace escheck
