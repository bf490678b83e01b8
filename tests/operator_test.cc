// The operator features of the binary on the real peers: backfill days,
// report-only runs, the summary line, the JSON report and the metrics file,
// the request limit, the run lock and an unverified TLS node.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ids.h"
#include "tests/support/job.h"
#include "tests/support/peers.h"
#include "tests/support/search.h"
#include "tests/support/store.h"
#include "tests/support/store_client.h"
#include "tests/support/tls.h"
#include "tests/support/zone.h"
#include "timed_tasks/escheck/operator_files/catch_up.h"
#include "toolbelt/common.h"
#include "toolbelt/mongodb/mongodb.h"

namespace escheck {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::IdAt;
using testing::JobEnv;
using ::testing::Not;
using testing::PeerJobEnv;
using testing::RunJob;
using toolbelt::Document;
namespace mgo = toolbelt::mongodb;

// Local midnight of a date in the zone the job runs in.
std::int64_t StartOf(int y, int m, int d) { return testing::DayStartIn("Asia/Shanghai", y, m, d); }

class OperatorTest : public testing::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    if (!Ready()) return;
    env_["ESCHECK_LOCK_FILE"] = Path("escheck.lock");
  }
  std::vector<std::string> Missing(const testing::JobRun& run) const {
    std::vector<std::string> out;
    for (const auto& l : run.Lines()) {
      if (l.rfind("missing: ", 0) == 0) out.push_back(l.substr(9));
    }
    return out;
  }
};

TEST_F(OperatorTest, BackfillDaysInReportOnlyMode) {
  const std::int64_t dec1 = StartOf(2026, 12, 1), dec2 = StartOf(2026, 12, 2),
                     dec3 = StartOf(2026, 12, 3);
  const auto a = IdAt(dec1 + 10, salt_), b = IdAt(dec2 + 20, salt_ + 1),
             c = IdAt(dec3 + 30, salt_ + 2);
  store_.Reset(db_, "bidding",
               {{{"_id", a}},
                {{"_id", b}},
                {{"_id", c}},
                {{"_id", IdAt(dec2 + 40, salt_ + 3)}, {"dataging", std::int32_t{1}}}});

  auto one = RunJob(env_, {"--day", "2026-12-02", "--report-only"});
  EXPECT_EQ(one.Status, 0) << one.Err;
  EXPECT_THAT(one.Lines(),
              ElementsAre("current: 0 0", "missing: " + mgo::ObjectIdHex(b), "over 1"));
  EXPECT_LT(one.Took, std::chrono::seconds(5));  // no requests, no pauses

  auto range =
      RunJob(env_, {"--from", "2026-12-01", "--to", "2026-12-03", "--report-only", "--summary"});
  EXPECT_EQ(range.Status, 0) << range.Err;
  EXPECT_THAT(Missing(range),
              ElementsAre(mgo::ObjectIdHex(a), mgo::ObjectIdHex(b), mgo::ObjectIdHex(c)));
  std::vector<std::string> summaries;
  for (const auto& l : range.Lines()) {
    if (l.rfind("summary: ", 0) == 0) summaries.push_back(l);
  }
  ASSERT_EQ(summaries.size(), 3u) << range.Err;
  EXPECT_EQ(
      summaries[1],
      "summary: day 2026-12-02 scanned 2 rejected 1 (extracttype 0 sensitive 0 dataging 1 "
      "infoformat 0) candidates 1 present 0 absent 1 failed 0 sent 0 dropped 0 undelivered 0");
  EXPECT_THAT(range.Err, Not(HasSubstr("map[")));
}

TEST_F(OperatorTest, ReportAndMetricsFiles) {
  const std::int64_t st = testing::YesterdayStartIn("Asia/Shanghai");
  const auto present = IdAt(st + 1, salt_), absent = IdAt(st + 2, salt_ + 1);
  testing::IndexDoc("bidding", mgo::ObjectIdHex(present));
  store_.Reset(db_, "bidding",
               {{{"_id", present}},
                {{"_id", absent}},
                {{"_id", IdAt(st + 3, salt_ + 2)}, {"sensitive", "测试"}}});
  const std::string report = Path("report.json"), metrics = Path("escheck.prom");

  auto run = RunJob(env_, {"--report-only", "--report", report, "--metrics-file", metrics});
  ASSERT_EQ(run.Status, 0) << run.Err;
  auto j = nlohmann::json::parse(testing::ReadFile(report));
  EXPECT_EQ(j["exit_status"], 0);
  EXPECT_EQ(j["report_only"], true);
  ASSERT_EQ(j["days"].size(), 1u);
  const auto& day = j["days"][0];
  EXPECT_EQ(day["scanned"], 3);
  EXPECT_EQ(day["rejected"]["sensitive"], 1);
  EXPECT_EQ(day["candidates"], 2);
  EXPECT_EQ(day["present"], 1);
  EXPECT_EQ(day["absent"], 1);
  EXPECT_EQ(day["check_failed"], 0);
  EXPECT_EQ(day["requests_sent"], 0);
  EXPECT_EQ(day["complete"], true);
  EXPECT_EQ(day["window"]["start_unix"], st);
  EXPECT_EQ(day["missing_ids"], nlohmann::json::array({mgo::ObjectIdHex(absent)}));
  EXPECT_EQ(j["totals"]["scanned"], 3);

  std::string prom = testing::ReadFile(metrics);
  EXPECT_THAT(prom, HasSubstr("escheck_documents_scanned 3\n"));
  EXPECT_THAT(prom, HasSubstr("escheck_documents_rejected{rule=\"sensitive\"} 1\n"));
  EXPECT_THAT(prom, HasSubstr("escheck_documents_absent 1\n"));
  EXPECT_THAT(prom, HasSubstr("escheck_run_exit_status 0\n"));
  EXPECT_THAT(prom, HasSubstr("escheck_info{version=\"0.1.0\",check_mode=\"head\"} 1\n"));
  // For tools: a layout version, and times in RFC 3339 with Unix seconds.
  EXPECT_EQ(j["schema_version"], 1);
  EXPECT_EQ(j["check_mode"], "head");
  EXPECT_THAT(j["started"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\+08:00"));
  EXPECT_NEAR(j["started_unix"].get<double>(), static_cast<double>(std::time(nullptr)), 60);
  EXPECT_THAT(day["window"]["start"].get<std::string>(), HasSubstr("T00:00:00+08:00"));
  // A report-only run repairs nothing: it is no success to alert on.
  EXPECT_THAT(prom, Not(HasSubstr("escheck_last_success_timestamp_seconds")));

  // A run that repairs (here: nothing is missing any more) is.
  testing::IndexDoc("bidding", mgo::ObjectIdHex(absent));
  auto repaired = RunJob(env_, {"--report", report, "--metrics-file", metrics});
  ASSERT_EQ(repaired.Status, 0) << repaired.Err;
  prom = testing::ReadFile(metrics);
  EXPECT_THAT(prom, HasSubstr("escheck_last_success_timestamp_seconds "));
  std::string lastSuccess = prom.substr(prom.find("escheck_last_success_timestamp_seconds "));
  // A later report-only run keeps that time.
  auto again = RunJob(env_, {"--report-only", "--metrics-file", metrics});
  ASSERT_EQ(again.Status, 0) << again.Err;
  EXPECT_THAT(testing::ReadFile(metrics), HasSubstr(lastSuccess));

  // A failing run keeps the time of the last success, and says it failed.
  JobEnv bad = env_;
  bad["ESCHECK_PASSWORD"] = "wrong";
  auto failed = RunJob(bad, {"--report-only", "--report", report, "--metrics-file", metrics});
  EXPECT_EQ(failed.Status, 1) << failed.Err;
  prom = testing::ReadFile(metrics);
  EXPECT_THAT(prom, HasSubstr("escheck_run_exit_status 1\n"));
  EXPECT_THAT(prom, HasSubstr(lastSuccess));
  j = nlohmann::json::parse(testing::ReadFile(report));
  EXPECT_EQ(j["exit_status"], 1);
  EXPECT_EQ(j["days"][0]["complete"], false);
  // No temporary files are left behind.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    files += e.path().filename().string().find(".tmp.") == std::string::npos ? 0 : 1;
  }
  EXPECT_EQ(files, 0u);
}

TEST_F(OperatorTest, TooManyMissingSendsNone) {
  const std::int64_t st = testing::YesterdayStartIn("Asia/Shanghai");
  std::vector<Document> docs;
  for (std::uint32_t i = 0; i < 3; ++i) docs.push_back({{"_id", IdAt(st + i, salt_ + i)}});
  store_.Reset(db_, "bidding", docs);
  JobEnv env = env_;
  env["ESCHECK_MAX_REQUESTS"] = "2";
  auto run = RunJob(env);
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_THAT(run.Lines(),
              ElementsAre("current: 0 0",
                          "too many missing documents: 3 would exceed MaxRequests 2 for this day; "
                          "sending no requests",
                          "over 3"));
  env["ESCHECK_MAX_REQUESTS"] = "3";
  auto allowed = RunJob(env, {"--report-only"});
  EXPECT_EQ(allowed.Status, 0) << allowed.Err;
}

TEST_F(OperatorTest, OverlappingRunExitsAtOnce) {
  const std::string lockPath = Path("held.lock");
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  JobEnv env = env_;
  env["ESCHECK_LOCK_FILE"] = lockPath;
  // Peers nobody answers for: touching either would take seconds and log.
  env["ESCHECK_MONGODB_ADDR"] = "127.0.0.1:" + std::to_string(testing::FreePort());
  env["ESCHECK_ES_URL"] = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  auto run = RunJob(env);
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_THAT(run.Lines(),
              ElementsAre("another escheck run holds the lock " + lockPath + "; not starting"));
  EXPECT_LT(run.Took, std::chrono::seconds(2));
  ::close(fd);
}

TEST_F(OperatorTest, UnverifiedTlsNodeIsAWarning) {
  testing::HttpsSearchNode node;
  ASSERT_TRUE(node.Ok());
  store_.Reset(db_, "bidding", {});
  JobEnv env = env_;
  env["ESCHECK_ES_URL"] = node.Url();
  env["ESCHECK_ES_USER_NAME"] = node.User();
  env["ESCHECK_ES_PASSWORD"] = node.Password();

  env["ESCHECK_ES_CA_FILE"] = node.CaFile();
  auto verified = RunJob(env);
  EXPECT_EQ(verified.Status, 0) << verified.Err;
  EXPECT_THAT(verified.Lines(), ElementsAre("over 0"));

  env["ESCHECK_ES_CA_FILE"] = std::nullopt;
  env["ESCHECK_ES_INSECURE_SKIP_VERIFY"] = "true";
  auto skipped = RunJob(env);
  EXPECT_EQ(skipped.Status, 0) << skipped.Err;
  EXPECT_THAT(
      skipped.Lines(),
      ElementsAre(
          "warning: the search node's TLS certificate is not verified (EsInsecureSkipVerify)",
          "over 0"));
}

// Failed checks are told apart by why they failed, in the log, the report
// and the metrics; a run with no failed check says nothing of it.
TEST_F(OperatorTest, WhyChecksFailed) {
  const std::int64_t st = testing::YesterdayStartIn("Asia/Shanghai");
  std::vector<Document> docs;
  for (std::uint32_t i = 0; i < 6; ++i) docs.push_back({{"_id", IdAt(st + i, salt_ + i)}});
  store_.Reset(db_, "bidding", docs);
  // Ids whose counter is even end in an even hex digit: those answer 503.
  testing::FaultProxy node("    location ~ ^/bidding/_doc/.*[02468ace]$ { return 503; }\n");
  JobEnv env = env_;
  env["ESCHECK_ES_URL"] = node.Url();
  const std::string report = Path("why.json"), metrics = Path("why.prom");
  auto run = RunJob(env, {"--report-only", "--report", report, "--metrics-file", metrics});
  // Half the day's checks failed: more than MaxFailedCheckShare allows.
  EXPECT_EQ(run.Status, 1) << run.Err;
  std::vector<std::string> why;
  for (const auto& l : run.Lines()) {
    if (l.rfind("checks failed: ", 0) == 0) why.push_back(l);
  }
  ASSERT_EQ(why.size(), 1u) << run.Err;
  EXPECT_THAT(why[0], ::testing::MatchesRegex(
                          "checks failed: 3 answered 503 \\(e\\.g\\. [0-9a-f]{23}[02468ace]\\)"));
  EXPECT_EQ(run.Lines().back(), "over 6");
  auto j = nlohmann::json::parse(testing::ReadFile(report));
  ASSERT_EQ(j["days"][0]["check_failures"].size(), 1u);
  EXPECT_EQ(j["days"][0]["check_failures"][0]["cause"], "answered 503");
  EXPECT_EQ(j["days"][0]["check_failures"][0]["count"], 3);
  EXPECT_EQ(j["totals"]["check_failures"][0]["count"], 3);
  EXPECT_THAT(testing::ReadFile(metrics),
              HasSubstr("escheck_checks_failed_by_cause{cause=\"answered 503\"} 3\n"));
  EXPECT_EQ(j["days"][0]["incomplete_cause"],
            "3 of 6 checks failed, more than MaxFailedCheckShare (1 %)");
  // A share the operator allows: the same day completes, its failed checks
  // still requested as missing.
  env["ESCHECK_MAX_FAILED_CHECK_SHARE"] = "0.5";
  auto allowed = RunJob(env, {"--report-only", "--report", report});
  EXPECT_EQ(allowed.Status, 0) << allowed.Err;
  EXPECT_EQ(allowed.Lines().back(), "over 6");

  auto healthy = RunJob(env_, {"--report-only", "--metrics-file", metrics});
  EXPECT_EQ(healthy.Status, 0) << healthy.Err;
  EXPECT_THAT(healthy.Err, Not(HasSubstr("checks failed")));
  EXPECT_THAT(testing::ReadFile(metrics), Not(HasSubstr("escheck_checks_failed_by_cause")));
}

// The local date n days before yesterday, in the job's zone.
std::string DaysBeforeYesterday(int n) {
  testing::ScopedZone z("Asia/Shanghai");
  return toolbelt::LocalTimeText(toolbelt::GetDayStartSecond(-1 - n) + 43200, "%Y-%m-%d");
}

// Catch-up checks the days after the state file's, oldest first, and keeps
// every day that did not complete due.
TEST_F(OperatorTest, CatchUpChecksTheDaysSinceTheLastCompletedOne) {
  // One indexed document on each of the last six days; a missing one, two
  // days before yesterday, is kept out until the failing case.
  std::vector<Document> docs;
  for (int back = 0; back < 6; ++back) {
    const std::int64_t st = testing::YesterdayStartIn("Asia/Shanghai") - back * 86400;
    const auto id = IdAt(st + 100, salt_ + static_cast<std::uint32_t>(back));
    testing::IndexDoc("bidding", mgo::ObjectIdHex(id));
    docs.push_back({{"_id", id}});
  }
  store_.Reset(db_, "bidding", docs);
  const std::string state = Path("state"), report = Path("catchup.json");
  JobEnv env = env_;
  env["ESCHECK_STATE_FILE"] = state;
  auto overLines = [](const testing::JobRun& run) {
    const auto lines = run.Lines();
    return std::count(lines.begin(), lines.end(), "over 0");
  };

  // Without a state file: yesterday only, then the state names it.
  auto first = RunJob(env, {"--catch-up", "--report", report});
  ASSERT_EQ(first.Status, 0) << first.Err;
  EXPECT_EQ(overLines(first), 1);
  EXPECT_EQ(testing::ReadFile(state), DaysBeforeYesterday(0) + "\n");
  EXPECT_EQ(nlohmann::json::parse(testing::ReadFile(report))["state_day"], DaysBeforeYesterday(0));

  // Up to date: nothing to check.
  auto again = RunJob(env, {"--catch-up"});
  ASSERT_EQ(again.Status, 0) << again.Err;
  EXPECT_THAT(again.Lines(), ElementsAre("catch-up: every day up to " + DaysBeforeYesterday(0) +
                                         " has been checked"));

  // Five days behind, at most three a run besides yesterday: the oldest
  // three and yesterday, and a word on the rest, which stays due.
  std::ofstream(state) << DaysBeforeYesterday(5) << "\n";
  auto behind = RunJob(env, {"--catch-up=3", "--report", report});
  ASSERT_EQ(behind.Status, 0) << behind.Err;
  EXPECT_EQ(overLines(behind), 4);
  EXPECT_THAT(behind.Lines(),
              Contains("catch-up: 1 more days are due; the next catch-up run goes on"));
  EXPECT_EQ(testing::ReadFile(state),
            DaysBeforeYesterday(0) + "\n" +
                "# Days that have not completed: catch-up runs check them again, the longest "
                "waiting first.\n# Delete a line to give its day up.\n" +
                "due " + DaysBeforeYesterday(1) + " since " + DaysBeforeYesterday(-1) + ": " +
                NOT_CHECKED_YET + "\n" + std::string(STATE_END_LINE) + "\n");
  auto j = nlohmann::json::parse(testing::ReadFile(report));
  ASSERT_EQ(j["days"].size(), 4u);
  EXPECT_EQ(j["days"][0]["date"], DaysBeforeYesterday(4));
  EXPECT_EQ(j["days"][2]["date"], DaysBeforeYesterday(2));
  EXPECT_EQ(j["days"][3]["date"], DaysBeforeYesterday(0));
  EXPECT_EQ(j["days_left"], 1);
  ASSERT_EQ(j["due_days"].size(), 1u);
  EXPECT_EQ(j["due_days"][0]["date"], DaysBeforeYesterday(1));

  // A report-only run repairs nothing, so the state stays.
  auto reportOnly = RunJob(env, {"--catch-up", "--report-only"});
  ASSERT_EQ(reportOnly.Status, 0) << reportOnly.Err;
  EXPECT_EQ(overLines(reportOnly), 1);
  EXPECT_THAT(testing::ReadFile(state), HasSubstr("due " + DaysBeforeYesterday(1)));
  // The next catch-up run checks the day left over, and the state is one date again.
  auto rest = RunJob(env, {"--catch-up"});
  ASSERT_EQ(rest.Status, 0) << rest.Err;
  EXPECT_EQ(overLines(rest), 1);
  EXPECT_EQ(testing::ReadFile(state), DaysBeforeYesterday(0) + "\n");

  // A plain run neither reads nor writes it.
  std::ofstream(state) << "not a date\n";
  auto plain = RunJob(env);
  ASSERT_EQ(plain.Status, 0) << plain.Err;
  EXPECT_EQ(testing::ReadFile(state), "not a date\n");
  // A catch-up run does, and says so.
  auto corrupt = RunJob(env, {"--catch-up"});
  EXPECT_EQ(corrupt.Status, 1) << corrupt.Err;
  EXPECT_THAT(corrupt.Lines(),
              ElementsAre("the state file " + state +
                          " does not hold one date (YYYY-MM-DD); correct or remove it"));

  // A day that does not complete (its requests exceed the limit) stays due;
  // the days after it are still checked, and the state reaches yesterday.
  const auto missing = IdAt(testing::YesterdayStartIn("Asia/Shanghai") - 86400 + 200, salt_ + 9);
  docs.push_back({{"_id", missing}});
  store_.Reset(db_, "bidding", docs);
  std::ofstream(state) << DaysBeforeYesterday(3) << "\n";
  JobEnv limited = env;
  limited["ESCHECK_MAX_REQUESTS"] = "0";
  auto stopped = RunJob(limited, {"--catch-up"});
  EXPECT_EQ(stopped.Status, 1) << stopped.Err;
  EXPECT_THAT(stopped.Lines(), Contains("over 1"));
  EXPECT_EQ(overLines(stopped), 2);  // the days before and after the failing one
  EXPECT_THAT(testing::ReadFile(state), ::testing::StartsWith(DaysBeforeYesterday(0) + "\n"));
  EXPECT_THAT(testing::ReadFile(state),
              HasSubstr("due " + DaysBeforeYesterday(1) + " since " + DaysBeforeYesterday(-1) +
                        " tried " + DaysBeforeYesterday(-1) +
                        ": too many missing documents: 1 missing, MaxRequests 0\n"));

  // Catch-up needs a state file to name.
  env["ESCHECK_STATE_FILE"] = std::nullopt;
  auto unnamed = RunJob(env, {"--catch-up"});
  EXPECT_EQ(unnamed.Status, 2) << unnamed.Err;
  EXPECT_THAT(unnamed.Err, HasSubstr("--catch-up needs the setting StateFile"));
}

// In the JSON format every log line is one object with the time, the text
// line as msg, and its figures as members of their own.
TEST_F(OperatorTest, JsonLogLines) {
  const std::int64_t st = testing::YesterdayStartIn("Asia/Shanghai");
  store_.Reset(
      db_, "bidding",
      {{{"_id", IdAt(st + 1, salt_)}}, {{"_id", IdAt(st + 2, salt_ + 1)}, {"dataging", 1}}});
  const std::string id = mgo::ObjectIdHex(IdAt(st + 1, salt_));
  // A misspelt variable: warned of before the day, with the name it is a
  // slip of, and ignored.
  env_["ESCHECK_MAX_REQUEST"] = "0";
  auto text = RunJob(env_, {"--report-only", "--summary"});
  ASSERT_EQ(text.Status, 0) << text.Err;
  ASSERT_FALSE(text.Lines().empty());
  EXPECT_EQ(text.Lines()[0],
            "warning: the environment's ESCHECK_MAX_REQUEST is no setting of escheck, and is "
            "ignored (did you mean ESCHECK_MAX_REQUESTS?)");
  for (const auto& [args, change] : std::vector<std::pair<std::vector<std::string>, JobEnv>>{
           {{"--report-only", "--summary", "--log-format", "json"}, {}},
           {{"--report-only", "--summary"}, {{"ESCHECK_LOG_FORMAT", "json"}}},
       }) {
    JobEnv env = env_;
    for (const auto& [k, v] : change) env[k] = v;
    auto run = RunJob(env, args);
    ASSERT_EQ(run.Status, 0) << run.Err;
    std::vector<nlohmann::json> lines;
    std::istringstream in(run.Err);
    for (std::string l; std::getline(in, l);) {
      ASSERT_NO_THROW(lines.push_back(nlohmann::json::parse(l))) << l;
    }
    // The same lines as the text form, in the same order.
    ASSERT_EQ(lines.size(), text.Lines().size()) << run.Err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i]["msg"], text.Lines()[i]);
      EXPECT_THAT(lines[i]["time"].get<std::string>(),
                  ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\+08:00"));
    }
    // The warning is about no day; every line of the day names it.
    EXPECT_EQ(lines[0]["level"], "warning");
    EXPECT_FALSE(lines[0].contains("day"));
    const std::string day = testing::DateIn("Asia/Shanghai", st);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i]["day"], day) << lines[i].dump();
      EXPECT_EQ(lines[i]["level"], "info") << lines[i].dump();
    }
    EXPECT_EQ(lines[1]["msg"], "current: 0 0");
    EXPECT_EQ(lines[1]["read"], 0);
    EXPECT_EQ(lines[2]["msg"], "missing: " + id);
    EXPECT_EQ(lines[3]["msg"], "over 1");
    EXPECT_EQ(lines[3]["missing"], 1);
    EXPECT_EQ(lines[4]["scanned"], 2);
    EXPECT_EQ(lines[4]["dataging"], 1);
    EXPECT_EQ(lines[4]["absent"], 1);
  }
}

// With a replica-set name the client discovers the set from a list of
// members, one of them dead; without it a list of several cannot be used.
TEST_F(OperatorTest, ReplicaSetMembers) {
  const std::string dir = Path("rs");
  std::filesystem::create_directories(dir + "/data");
  std::filesystem::create_directories(dir + "/state");
  const int port = testing::FreePort();
  testing::Child server(
      {testing::PeerEnv("ESCHECK_TEST_FERRETDB_BIN"), "--handler=sqlite",
       "--sqlite-url=file:" + dir + "/data/", "--listen-addr=127.0.0.1:" + std::to_string(port),
       "--state-dir=" + dir + "/state", "--telemetry=disable", "--debug-addr=-", "--log-level=warn",
       "--repl-set-name=rs0"},
      {}, dir + "/out.log", dir + "/err.log");
  ASSERT_TRUE(testing::WaitForPort(port, std::chrono::seconds(30)));
  const auto id = IdAt(testing::YesterdayStartIn("Asia/Shanghai") + 7, salt_);
  {
    auto client = testing::DirectClient("127.0.0.1:" + std::to_string(port), "", "");
    ASSERT_TRUE(client);
    mgo::CollectionPtr c(mongoc_client_get_collection(client.get(), db_.c_str(), "bidding"));
    bson_t* doc = bson_new();
    mgo::AppendDocument(doc, {{"_id", id}});
    bson_error_t error;
    const bool ok = mongoc_collection_insert_one(c.get(), doc, nullptr, nullptr, &error);
    bson_destroy(doc);
    ASSERT_TRUE(ok) << error.message;
  }
  JobEnv env = env_;
  env["ESCHECK_MONGODB_ADDR"] =
      "127.0.0.1:" + std::to_string(testing::FreePort()) + ",127.0.0.1:" + std::to_string(port);
  env["ESCHECK_USER_NAME"] = std::nullopt;
  env["ESCHECK_PASSWORD"] = std::nullopt;
  env["ESCHECK_REPL_SET"] = "rs0";
  auto set = RunJob(env, {"--report-only"});
  EXPECT_EQ(set.Status, 0) << set.Err;
  EXPECT_THAT(set.Lines(), Contains("missing: " + mgo::ObjectIdHex(id))) << set.Err;
  env["ESCHECK_REPL_SET"] = std::nullopt;
  auto direct = RunJob(env, {"--report-only"});
  EXPECT_EQ(direct.Status, 1) << direct.Err;
  EXPECT_THAT(direct.Err, HasSubstr("mgo init error")) << direct.Err;
  server.Terminate();
}

struct KnobCase {
  const char* Name;  // the option or setting the row is about
  std::vector<std::string> Args;
  JobEnv Change;
  int Status;
  std::string Want;           // text of the log (or, for files, of the file) the run must show
  std::string WantFile = "";  // the file to look in instead of the log
};

// Every option and setting of the docs changes what the built binary does:
// each row would fail if the run ignored it. (The TLS settings, the lock,
// the check mode and its batch size have tests of their own that run the
// binary: UnverifiedTlsNodeIsAWarning, StoreOverTls, LockThatCannotBeTaken,
// OverlappingRunExitsAtOnce, ChecksReachTheNodeAsTheModeSays.)
TEST_F(OperatorTest, EveryOptionAndSettingReachesTheRun) {
  const std::int64_t st = testing::YesterdayStartIn("Asia/Shanghai");
  const auto missing = IdAt(st + 5, salt_), other = IdAt(StartOf(2026, 12, 2) + 5, salt_ + 1);
  store_.Reset(db_, "bidding",
               {{{"_id", missing}},
                {{"_id", other}},
                {{"_id", IdAt(st + 6, salt_ + 2)}, {"extracttype", "-1"}}});
  const std::string pwFile = Path("mongo.pw"), esPwFile = Path("es.pw");
  std::ofstream(pwFile) << testing::PeerEnv("ESCHECK_TEST_MONGO_PASSWORD") << "\n";
  std::ofstream(esPwFile) << testing::PeerEnv("ESCHECK_TEST_ES_PASSWORD") << "\n";
  const std::string report = Path("knob.json"), metrics = Path("knob.prom");
  const std::string id = mgo::ObjectIdHex(missing);
  const KnobCase cases[] = {
      {"--day",
       {"--day", "2026-12-02", "--report-only"},
       {},
       0,
       "missing: " + mgo::ObjectIdHex(other) + "\n"},
      {"--from/--to",
       {"--from", "2026-12-01", "--to", "2026-12-03", "--report-only"},
       {},
       0,
       "missing: " + mgo::ObjectIdHex(other) + "\n"},
      {"--report-only", {"--report-only"}, {}, 0, "missing: " + id + "\n"},
      {"--summary", {"--report-only", "--summary"}, {}, 0, "candidates 1 present 0 absent 1"},
      {"--report", {"--report-only", "--report", report}, {}, 0, "\"missing_ids\": [\n", report},
      {"--metrics-file",
       {"--report-only", "--metrics-file", metrics},
       {},
       0,
       "escheck_documents_absent 1\n",
       metrics},
      {"MongodbAddr",
       {"--report-only"},
       {{"ESCHECK_MONGODB_ADDR", "bad host!:27017"}},
       1,
       "mgo init error: bad host in address"},
      {"DbName",
       {"--report-only"},
       {{"ESCHECK_DB_NAME", "escheck_no_such_db"}},
       1,
       "the store has no collection bidding in the database escheck_no_such_db"},
      // On Elasticsearch an index outside the job's role is refused, not
      // missing.
      {"IndexName",
       {"--report-only"},
       {{"ESCHECK_INDEX_NAME", "escheck-no-such-index"}},
       1,
       testing::ByEngine<std::string>("the search index escheck-no-such-index does not exist",
                                      "answered 403 (needs read on escheck-no-such-index)")},
      {"UserName", {"--report-only"}, {{"ESCHECK_USER_NAME", "no-such-user"}}, 1, "mgo find err"},
      {"Password", {"--report-only"}, {{"ESCHECK_PASSWORD", "wrong"}}, 1, "mgo find err"},
      {"ESCHECK_PASSWORD_FILE",
       {"--report-only"},
       {{"ESCHECK_PASSWORD", std::nullopt}, {"ESCHECK_PASSWORD_FILE", pwFile}},
       0,
       "missing: " + id + "\n"},
      {"EsURL",
       {"--report-only"},
       {{"ESCHECK_ES_URL", "no url at all"}},
       1,
       "创建 Elasticsearch 客户端失败：cannot parse the search node URL"},
      {"EsUserName and EsPassword",
       {"--report-only"},
       {{"ESCHECK_ES_USER_NAME", "someone"}, {"ESCHECK_ES_PASSWORD", "else"}},
       1,
       "创建 Elasticsearch 客户端失败：authentication failed"},
      {"ESCHECK_ES_PASSWORD_FILE",
       {"--report-only"},
       {{"ESCHECK_ES_PASSWORD", std::nullopt}, {"ESCHECK_ES_PASSWORD_FILE", esPwFile}},
       0,
       "missing: " + id + "\n"},
      {"MaxRequests",
       {},
       {{"ESCHECK_MAX_REQUESTS", "0"}},
       1,
       "too many missing documents: 1 would exceed MaxRequests 0"},
      {"AuthSource",
       {"--report-only"},
       {{"ESCHECK_AUTH_SOURCE", "escheck_not_the_users_db"}},
       1,
       "mgo find err"},
      {"--force and AllowMissingIndex (no effect while the index exists)",
       {"--force", "--report-only"},
       {{"ESCHECK_ALLOW_MISSING_INDEX", "true"}},
       0,
       "missing: " + id + "\n"},
      {"LogFormat", {"--report-only"}, {{"ESCHECK_LOG_FORMAT", "json"}}, 0, "\"msg\":\"over 1\""},
      {"--log-format wins over LogFormat",
       {"--report-only", "--log-format", "text"},
       {{"ESCHECK_LOG_FORMAT", "json"}},
       0,
       " over 1\n"},
      {"--progress (the log is not a terminal: no status line)",
       {"--report-only", "--progress"},
       {},
       0,
       " over 1\n"},
      {"CheckMode",
       {"--report-only", "--report", report},
       {{"ESCHECK_CHECK_MODE", "mget"}},
       0,
       "\"check_mode\": \"mget\"",
       report},
  };
  for (const auto& c : cases) {
    JobEnv env = env_;
    for (const auto& [k, v] : c.Change) env[k] = v;
    auto run = RunJob(env, c.Args);
    EXPECT_EQ(run.Status, c.Status) << c.Name << "\n" << run.Err;
    const std::string text = c.WantFile.empty() ? run.Err : testing::ReadFile(c.WantFile);
    EXPECT_THAT(text, HasSubstr(c.Want)) << c.Name << "\n" << run.Err;
    EXPECT_THAT(run.Err, Not(HasSubstr(testing::PeerEnv("ESCHECK_TEST_MONGO_PASSWORD")))) << c.Name;
    EXPECT_THAT(run.Err, Not(HasSubstr("\x1b["))) << c.Name;  // never a status line in a log
  }
}

}  // namespace
}  // namespace escheck
