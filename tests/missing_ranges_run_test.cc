// Missing ranges through the binary on the real peers: a block of
// consecutive missing candidates among indexed ones is logged as one range
// and reported, in every check mode, repairing or not; a day with more
// ranges than it logs; a day whose checks were cut short reports none.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/support/http_stub.h"
#include "tests/support/ids.h"
#include "tests/support/indexing_service.h"
#include "tests/support/job.h"
#include "tests/support/zone.h"
#include "toolbelt/common.h"
#include "toolbelt/mongodb/mongodb.h"

namespace escheck {
namespace {

using ::testing::Contains;
using testing::FakeService;
using ::testing::HasSubstr;
using testing::IdAt;
using testing::JobEnv;
using ::testing::Not;
using testing::ReadFile;
using testing::RunJob;
using toolbelt::Document;
using Clock = std::chrono::steady_clock;
namespace mgo = toolbelt::mongodb;

constexpr const char* kZone = "Asia/Shanghai";

std::string TimeAt(std::int64_t t) {
  testing::ScopedZone z(kZone);
  return toolbelt::Rfc3339Text(t);
}

class MissingRangesRunTest : public testing::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    if (!Ready()) return;
    env_["ESCHECK_LOCK_FILE"] = Path("escheck.lock");
    env_["ESCHECK_REQUEST_INTERVAL"] = "0";
    day_ = testing::YesterdayStartIn(kZone);
  }
  // A candidate created at offset seconds into yesterday; indexed when present.
  void Add(std::int64_t offset, bool present, Document extra = {}) {
    const auto id = IdAt(day_ + offset, salt_++);
    extra["_id"] = id;
    docs_.push_back(std::move(extra));
    if (present) indexed_.push_back(mgo::ObjectIdHex(id));
  }
  void Seed() {
    store_.Reset(db_, "bidding", docs_);
    if (indexed_.empty()) return;
    ASSERT_EQ(testing::DirectWriter().Bulk("bidding", indexed_), 200);
  }
  // The "missing range" lines of a run's log.
  static std::vector<std::string> RangeLines(const testing::JobRun& run) {
    std::vector<std::string> out;
    for (const auto& l : run.Lines()) {
      if (l.rfind("missing range", 0) == 0) out.push_back(l);
    }
    return out;
  }
  std::string Line(std::int64_t from, std::int64_t to, int n) const {
    return "missing range: " + TimeAt(day_ + from) + " .. " + TimeAt(day_ + to) + ": " +
           std::to_string(n) + " candidates, all missing";
  }
  nlohmann::json Range(std::int64_t from, std::int64_t to, int n) const {
    return {{"from", TimeAt(day_ + from)},
            {"to", TimeAt(day_ + to)},
            {"from_unix", day_ + from},
            {"to_unix", day_ + to},
            {"candidates", n}};
  }

  std::int64_t day_ = 0;
  std::vector<Document> docs_;
  std::vector<std::string> indexed_;
};

// A day among indexed documents: a block of 12 seconds all missing (13
// candidates, one second holding two, a rejected document among them), nine
// missing in a row (too few), and ten missing that a second holding one
// present and one missing candidate ends. Two ranges, whether the run
// repairs or only reports, in either check mode.
TEST_F(MissingRangesRunTest, ABlockOfMissingCandidatesIsOneRange) {
  for (int s = 3600; s < 3605; ++s) Add(s, true);
  for (int s = 3605; s <= 3616; ++s) Add(s, false);
  Add(3610, false);
  Add(3608, false, {{"dataging", std::int32_t{1}}});
  Add(3617, true);
  for (int s = 7200; s < 7209; ++s) Add(s, false);
  Add(7209, true);
  for (int s = 8000; s < 8010; ++s) Add(s, false);
  Add(8010, true);
  Add(8010, false);
  for (int s = 8011; s < 8020; ++s) Add(s, false);
  Seed();
  if (HasFatalFailure()) return;
  const std::size_t missing = 13 + 9 + 10 + 1 + 9;

  struct Case {
    const char* Name;
    const char* Mode;
    bool ReportOnly;
  };
  const Case cases[] = {
      {"report-only, HEAD checks", "head", true},
      {"report-only, batched checks", "mget", true},
      {"repairing, HEAD checks", "head", false},
      {"repairing, batched checks", "mget", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    JobEnv env = env_;
    env["ESCHECK_CHECK_MODE"] = c.Mode;
    FakeService service;
    ASSERT_TRUE(service.Bound());
    std::vector<std::string> args = {"--summary", "--report", Path("report.json"), "--metrics-file",
                                     Path("m.prom")};
    if (c.ReportOnly) args.push_back("--report-only");
    auto run = RunJob(env, args);
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(testing::RequestedIds(service).size(), c.ReportOnly ? 0 : missing) << run.Err;

    EXPECT_EQ(RangeLines(run),
              (std::vector<std::string>{Line(3605, 3616, 13), Line(8000, 8009, 10)}))
        << run.Err;
    // Logged once the checks are done, before the day's closing line.
    const auto lines = run.Lines();
    const auto first = std::find(lines.begin(), lines.end(), Line(3605, 3616, 13));
    const auto over = std::find(lines.begin(), lines.end(), "over " + std::to_string(missing));
    EXPECT_LT(first, over) << run.Err;
    EXPECT_THAT(run.Err, HasSubstr("(missing ranges 2)"));

    auto report = nlohmann::json::parse(ReadFile(Path("report.json")));
    ASSERT_EQ(report["days"].size(), 1u);
    EXPECT_EQ(report["days"][0]["missing_ranges"],
              nlohmann::json::array({Range(3605, 3616, 13), Range(8000, 8009, 10)}));
    EXPECT_THAT(ReadFile(Path("m.prom")), HasSubstr("\nescheck_missing_ranges 2\n"));
  }
}

// Twelve ranges, the k-th of 10 + k candidates: the ten largest are logged
// in time order, a line says two more were left out, and the report holds
// all twelve. A JSON log line carries the range's figures as members.
TEST_F(MissingRangesRunTest, ADayLogsItsTenLargestRangesAndReportsAll) {
  std::vector<nlohmann::json> want;
  for (int k = 0; k < 12; ++k) {
    const int at = 10000 + 100 * k;
    for (int i = 0; i < 10 + k; ++i) Add(at + i, false);
    Add(at + 10 + k, true);
    want.push_back(Range(at, at + 9 + k, 10 + k));
  }
  Seed();
  if (HasFatalFailure()) return;
  JobEnv env = env_;
  env["ESCHECK_CHECK_MODE"] = "mget";
  auto run = RunJob(env, {"--report-only", "--report", Path("report.json")});
  ASSERT_EQ(run.Status, 0) << run.Err;
  std::vector<std::string> wantLines;
  for (int k = 2; k < 12; ++k) {
    const int at = 10000 + 100 * k;
    wantLines.push_back(Line(at, at + 9 + k, 10 + k));
  }
  wantLines.push_back("missing ranges: 2 more not logged; the report lists them all");
  EXPECT_EQ(RangeLines(run), wantLines) << run.Err;
  auto report = nlohmann::json::parse(ReadFile(Path("report.json")));
  EXPECT_EQ(report["days"][0]["missing_ranges"], nlohmann::json(want));

  env["ESCHECK_LOG_FORMAT"] = "json";
  auto json = RunJob(env, {"--report-only"});
  ASSERT_EQ(json.Status, 0) << json.Err;
  bool seen = false;
  std::istringstream in(json.Err);
  for (std::string l; std::getline(in, l);) {
    auto j = nlohmann::json::parse(l);
    if (j["msg"] != wantLines.back() && j["msg"] != Line(10200, 10211, 12)) continue;
    if (j["msg"] == wantLines.back()) {
      EXPECT_EQ(j["more"], 2) << l;
      continue;
    }
    seen = true;
    EXPECT_EQ(j["candidates"], 12) << l;
    EXPECT_EQ(j["from_unix"], day_ + 10200) << l;
    EXPECT_EQ(j["to_unix"], day_ + 10211) << l;
  }
  EXPECT_TRUE(seen) << json.Err;
}

// A check that failed says nothing of its document: a node that cannot
// answer makes no range of its own ("checks failed" says it), and a failed
// check among missing candidates does not cut their range.
TEST_F(MissingRangesRunTest, FailedChecksMakeNoRange) {
  std::map<std::string, int> answers;
  auto add = [&](std::int64_t offset, int status) {
    Add(offset, false);
    answers[mgo::ObjectIdHex(*toolbelt::Field(docs_.back(), "_id").As<toolbelt::ObjectId>())] =
        status;
  };
  for (int s = 100; s < 112; ++s) add(s, 503);
  add(150, 200);
  // A failed check within a run of missing ones ends it: the seconds on
  // either side are two ranges, not one that says all missing across it.
  for (int s = 200; s < 224; ++s) add(s, s == 211 ? 503 : 404);
  add(300, 200);
  Seed();
  if (HasFatalFailure()) return;
  testing::HttpStub node([&answers](const std::string& path) {
    if (path == "/" || path == "/bidding") return 200;
    const std::string prefix = "/bidding/_doc/";
    auto it = answers.find(path.substr(prefix.size()));
    return path.rfind(prefix, 0) == 0 && it != answers.end() ? it->second : 404;
  });
  JobEnv env = env_;
  env["ESCHECK_ES_URL"] = node.Url();
  env["ESCHECK_ES_USER_NAME"] = std::nullopt;
  env["ESCHECK_ES_PASSWORD"] = std::nullopt;
  auto run = RunJob(env, {"--report-only", "--report", Path("report.json")});
  // 13 of the day's 38 checks failed: more than MaxFailedCheckShare allows.
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_THAT(RangeLines(run), ::testing::ElementsAre(Line(200, 210, 11), Line(212, 223, 12)))
      << run.Err;
  EXPECT_THAT(run.Lines(), Contains(HasSubstr("checks failed: 13 answered 503")));
  auto report = nlohmann::json::parse(ReadFile(Path("report.json")));
  EXPECT_EQ(report["days"][0]["missing_ranges"],
            nlohmann::json::array({Range(200, 210, 11), Range(212, 223, 12)}));
}

// Checks given up at a stop count as missing; a day cut short in its checks
// reports its ranges as not known rather than one made of them.
TEST_F(MissingRangesRunTest, ADayStoppedInItsChecksHasNoRanges) {
  for (int s = 100; s < 112; ++s) Add(s, false);
  Seed();
  if (HasFatalFailure()) return;
  // The node and the index answer; documents never do.
  testing::HttpStub silent(
      [](const std::string& path) { return path == "/" || path == "/bidding" ? 200 : 0; });
  JobEnv env = env_;
  env["ESCHECK_ES_URL"] = silent.Url();
  env["ESCHECK_ES_USER_NAME"] = std::nullopt;
  env["ESCHECK_ES_PASSWORD"] = std::nullopt;
  FakeService service;
  ASSERT_TRUE(service.Bound());
  testing::JobProcess job(env, {"--summary", "--report", Path("report.json")});
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (silent.Requests() < 12 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(silent.Requests(), 12) << job.ErrSoFar();
  ASSERT_EQ(::kill(job.Pid(), SIGINT), 0);
  auto run = job.Finish(std::chrono::seconds(30));
  EXPECT_EQ(run.Status, 130) << run.Err;
  EXPECT_THAT(RangeLines(run), ::testing::IsEmpty()) << run.Err;
  auto report = nlohmann::json::parse(ReadFile(Path("report.json")));
  ASSERT_EQ(report["days"].size(), 1u);
  EXPECT_EQ(report["days"][0]["interrupted"], true);
  EXPECT_TRUE(report["days"][0]["missing_ranges"].is_null()) << report["days"][0].dump();
}

}  // namespace
}  // namespace escheck
