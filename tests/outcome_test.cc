// Where the run's features meet, through the binary on the real peers: a
// catch-up whose oldest day keeps failing, every due day checked within the
// bound night after night, a state moved ahead by a clock that was ahead, a
// report-only catch-up's due days, the request limit over several
// days, the report and the metrics beside each other when one cannot be
// written, and a settings file that exists but cannot be read. A stop in
// each phase of a run has a table of its own (stop_test.cc).

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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
#include "toolbelt/fd.h"
#include "toolbelt/mongodb/mongodb.h"

namespace escheck {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeService;
using ::testing::HasSubstr;
using testing::IdAt;
using ::testing::IsEmpty;
using testing::JobEnv;
using ::testing::Not;
using testing::ReadFile;
using testing::RequestedIds;
using testing::RunJob;
using toolbelt::Document;
namespace fs = std::filesystem;
namespace mgo = toolbelt::mongodb;

constexpr const char* kZone = "Asia/Shanghai";

// The local date of a Unix second in the job's zone.
class OutcomeTest : public testing::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    if (!Ready()) return;
    env_["ESCHECK_LOCK_FILE"] = Path("escheck.lock");
    env_["ESCHECK_REQUEST_INTERVAL"] = "0";
    day_ = testing::YesterdayStartIn(kZone);
  }
  // A missing document created at second t, its id's text.
  std::string Missing(std::int64_t t, std::vector<Document>& docs) {
    const auto id = IdAt(t, salt_++);
    docs.push_back({{"_id", id}});
    return mgo::ObjectIdHex(id);
  }

  std::int64_t day_ = 0;  // local midnight that began yesterday
};

// libfaketime moves the job's calendar clock (not its monotonic clock), so
// that one test can run the job on several nights.
std::string FakeTimeLibrary() {
  for (const char* p : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                        "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1"}) {
    if (fs::exists(p)) return p;
  }
  return "";
}

// Why libfaketime cannot move the job's clock in this build, or empty.
std::string WhyNoFakeTime() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return "libfaketime cannot be preloaded before a sanitizer's runtime";
#endif
  if (FakeTimeLibrary().empty()) return "libfaketime is not installed (scripts/install-deps)";
  return "";
}

// The job's clock days from now (negative: behind).
void ClockAhead(JobEnv& env, int days) {
  env["LD_PRELOAD"] = FakeTimeLibrary();
  env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
  env["FAKETIME"] = (days < 0 ? "" : "+") + std::to_string(days) + "d";
}

// A day with more missing ids than MaxRequests never completes. Night after
// night, with a catch-up limit of one day, each run still checks and
// repairs yesterday, checks the failing day again, names it, and keeps it
// due.
TEST_F(OutcomeTest, CatchUpNeverStarvesLaterDays) {
  if (const std::string why = WhyNoFakeTime(); !why.empty()) GTEST_SKIP() << why;
  std::vector<Document> docs;
  const std::string failing = testing::DateIn(kZone, day_);
  for (int i = 0; i < 3; ++i) Missing(day_ + 100 + i, docs);
  const int nights = 4;
  std::vector<std::string> laterIds;
  for (int k = 1; k < nights; ++k) laterIds.push_back(Missing(day_ + k * 86400 + 100, docs));
  store_.Reset(db_, "bidding", docs);

  JobEnv env = env_;
  env["ESCHECK_STATE_FILE"] = Path("state");
  env["ESCHECK_MAX_REQUESTS"] = "2";
  const std::string firstRun =
      testing::DateIn(kZone, day_ + 86400);  // today, the night the day first failed
  for (int k = 0; k < nights; ++k) {
    SCOPED_TRACE("night " + std::to_string(k));
    ClockAhead(env, k);
    FakeService service;
    ASSERT_TRUE(service.Bound());
    auto run = RunJob(env, {"--catch-up=1", "--report", Path("report.json")});
    EXPECT_EQ(run.Status, 1) << run.Err;
    const std::string yesterday = testing::DateIn(kZone, day_ + k * 86400);
    std::vector<std::string> want;
    if (k > 0) want.push_back(laterIds[static_cast<std::size_t>(k - 1)]);
    EXPECT_EQ(RequestedIds(service), want) << run.Err;
    EXPECT_THAT(run.Err, HasSubstr("too many missing documents: 3 would exceed MaxRequests 2"));
    if (k > 0) {
      EXPECT_THAT(run.Lines(),
                  Contains("catch-up: " + failing + " has not completed since " + firstRun +
                           ": too many missing documents: 3 missing, MaxRequests 2"));
    }
    const std::string dueLine = "due " + failing + " since " + firstRun + " tried " +
                                testing::DateIn(kZone, day_ + (k + 1) * 86400) +
                                ": too many missing documents: 3 missing, MaxRequests 2\n";
    EXPECT_THAT(ReadFile(Path("state")), ::testing::StartsWith(yesterday + "\n"));
    EXPECT_THAT(ReadFile(Path("state")), HasSubstr(dueLine));
    auto report = nlohmann::json::parse(ReadFile(Path("report.json")));
    EXPECT_EQ(report["state_day"], yesterday);
    ASSERT_EQ(report["due_days"].size(), 1u);
    EXPECT_EQ(report["due_days"][0]["date"], failing);
    EXPECT_EQ(report["days"].back()["date"], yesterday);
    EXPECT_EQ(report["days"].back()["complete"], k > 0);
  }

  // The operator gives the day up by deleting its line: the next night is clean.
  std::ofstream(Path("state"), std::ios::trunc)
      << testing::DateIn(kZone, day_ + (nights - 1) * 86400) << "\n";
  ClockAhead(env, nights);
  FakeService service;
  auto run = RunJob(env, {"--catch-up=1"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_THAT(RequestedIds(service), IsEmpty());
  EXPECT_EQ(ReadFile(Path("state")), testing::DateIn(kZone, day_ + nights * 86400) + "\n");
}

// With --catch-up=1, two older days that never complete (one over
// MaxRequests, one with a document that cannot be decoded) and two days no
// run has checked yet: night after night yesterday is checked and repaired,
// and every day due at a night's run is checked within ceil(D / 1) nights, D
// the due days besides yesterday. Before, the two failing days were the
// oldest and took the one place every night, and the other two were never
// checked.
TEST_F(OutcomeTest, CatchUpChecksEveryDueDayWithinTheBound) {
  if (const std::string why = WhyNoFakeTime(); !why.empty()) GTEST_SKIP() << why;
  auto dayAt = [&](int n) { return day_ + n * 86400; };  // n days after yesterday
  const std::string overLimit = testing::DateIn(kZone, dayAt(-6)),
                    undecodable = testing::DateIn(kZone, dayAt(-5));
  const std::string unchecked = testing::DateIn(kZone, dayAt(-4)),
                    unreached = testing::DateIn(kZone, dayAt(-1));
  const int nights = 6;
  std::vector<Document> docs;
  for (int i = 0; i < 3; ++i) Missing(dayAt(-6) + 100 + i, docs);
  Document deep{{"leaf", 1}};
  for (int i = 0; i < 210; ++i) deep = Document{{"in", std::move(deep)}};
  docs.push_back({{"_id", IdAt(dayAt(-5) + 100, salt_++)}, {"attach_text", std::move(deep)}});
  std::map<std::string, std::string> missingOn;  // the one missing id of each day that can complete
  missingOn[unchecked] = Missing(dayAt(-4) + 100, docs);
  missingOn[unreached] = Missing(dayAt(-1) + 100, docs);
  for (int k = 0; k < nights; ++k)
    missingOn[testing::DateIn(kZone, dayAt(k))] = Missing(dayAt(k) + 100, docs);
  store_.Reset(db_, "bidding", docs);

  // The state as last night's run left it: the failing days tried then, one
  // day beyond that run's limit, and the day after its newest not reached.
  const std::string lastNight = testing::DateIn(kZone, dayAt(0));
  std::ofstream(Path("state")) << testing::DateIn(kZone, dayAt(-2)) << "\n"
                               << "due " << overLimit << " since "
                               << testing::DateIn(kZone, dayAt(-4)) << " tried " << lastNight
                               << ": too many missing documents: 3 missing, MaxRequests 2\n"
                               << "due " << undecodable << " since "
                               << testing::DateIn(kZone, dayAt(-3)) << " tried " << lastNight
                               << ": 1 documents could not be decoded\n"
                               << "due " << unchecked << " since "
                               << testing::DateIn(kZone, dayAt(-2)) << ": not checked yet\n";
  JobEnv env = env_;
  env["ESCHECK_STATE_FILE"] = Path("state");
  env["ESCHECK_MAX_REQUESTS"] = "2";

  std::set<std::string> due = {overLimit, undecodable, unchecked, unreached};
  std::map<std::string, int> nightsLeft;  // the bound: nights left to check the day in
  for (int k = 0; k < nights; ++k) {
    SCOPED_TRACE("night " + std::to_string(k));
    const std::string yesterday = testing::DateIn(kZone, dayAt(k));
    const int others = static_cast<int>(due.size());
    for (const auto& d : due) {
      auto [it, added] = nightsLeft.emplace(d, others);
      if (!added) it->second = std::min(it->second, others);
    }
    ClockAhead(env, k);
    FakeService service;
    ASSERT_TRUE(service.Bound());
    auto run = RunJob(env, {"--catch-up=1", "--report", Path("report.json")});
    const auto report = nlohmann::json::parse(ReadFile(Path("report.json")));
    ASSERT_EQ(report["days"].size(), 2u) << run.Err;
    const std::string checked = report["days"][0]["date"];
    EXPECT_EQ(report["days"][1]["date"], yesterday);
    EXPECT_EQ(report["days"][1]["complete"], true);
    EXPECT_EQ(report["days_left"], others - 1);
    if (others > 1) {
      EXPECT_THAT(run.Lines(), Contains("catch-up: " + std::to_string(others - 1) +
                                        " more days are due; the next catch-up run goes on"));
    }
    std::vector<std::string> want;
    if (missingOn.count(checked)) want.push_back(missingOn[checked]);
    want.push_back(missingOn[yesterday]);
    EXPECT_EQ(RequestedIds(service), want) << run.Err;
    const bool fails = checked == overLimit || checked == undecodable;
    EXPECT_EQ(report["days"][0]["complete"], !fails) << checked;
    EXPECT_EQ(run.Status, fails ? 1 : 0) << run.Err;

    ASSERT_EQ(due.count(checked), 1u) << checked << " was not due";
    nightsLeft.erase(checked);
    if (!fails) due.erase(checked);
    for (auto& [d, left] : nightsLeft) {
      ASSERT_GT(left, 1) << d << " was not checked within the bound";
      --left;
    }
    EXPECT_EQ(report["due_days"].size(), due.size());
  }
  EXPECT_EQ(due, (std::set<std::string>{overLimit, undecodable}));
}

// A run whose clock was ten days ahead moved the state into the future,
// checking days before they ended. The runs after it, at the true time or
// with a clock behind it, leave the state as it is, check nothing and
// fail, saying which days and what to do; a run that takes the state as
// of yesterday checks yesterday (its missing id is requested) and brings
// the state back to it, and the nights after go on as usual.
TEST_F(OutcomeTest, AStateAheadOfTheClockIsLeftUntilTheOperatorTakesIt) {
  if (const std::string why = WhyNoFakeTime(); !why.empty()) GTEST_SKIP() << why;
  JobEnv env = env_;
  env["ESCHECK_STATE_FILE"] = Path("state");
  std::ofstream(Path("state")) << testing::DateIn(kZone, day_ - 86400) << "\n";
  std::vector<Document> docs;
  Missing(day_ + 100, docs);
  store_.Reset(db_, "bidding", docs);
  const std::string ahead = testing::DateIn(kZone, day_ + 10 * 86400);
  {
    ClockAhead(env, 10);
    FakeService service;
    auto run = RunJob(env, {"--catch-up"});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_THAT(ReadFile(Path("state")), ::testing::StartsWith(ahead + "\n"));
  }
  const std::string left = ReadFile(Path("state"));
  const std::string yesterday = testing::DateIn(kZone, day_ + 86400);
  const std::string id = Missing(day_ + 86400 + 100, docs);
  store_.Reset(db_, "bidding", docs);
  for (int clock : {1, -2}) {
    SCOPED_TRACE("clock " + std::to_string(clock) + " days from now");
    ClockAhead(env, clock);
    FakeService service;
    ASSERT_TRUE(service.Bound());
    auto run = RunJob(env, {"--catch-up", "--report", Path("report.json")});
    EXPECT_EQ(run.Status, 1) << run.Err;
    const std::string runsYesterday = testing::DateIn(kZone, day_ + clock * 86400);
    EXPECT_THAT(run.Lines(),
                Contains("the state file " + Path("state") + "'s newest day, " + ahead +
                         ", is after yesterday, " + runsYesterday +
                         " (a clock that was ahead, or is behind now): a run checked days before "
                         "they ended, and which cannot be known; nothing is checked and the "
                         "state is left as it is. Check the days up to " +
                         runsYesterday +
                         " that the clock may have reached with --from/--to, then run "
                         "--catch-up --accept-state to take the state as of yesterday"));
    EXPECT_THAT(RequestedIds(service), IsEmpty());
    EXPECT_EQ(ReadFile(Path("state")), left);
    const auto report = nlohmann::json::parse(ReadFile(Path("report.json")));
    EXPECT_THAT(report["days"], IsEmpty());
    EXPECT_EQ(report["exit_status"], 1);
  }
  ClockAhead(env, 1);
  {
    FakeService service;
    ASSERT_TRUE(service.Bound());
    auto run = RunJob(env, {"--catch-up", "--accept-state", "--report", Path("report.json")});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(RequestedIds(service), std::vector<std::string>{id}) << run.Err;
    EXPECT_THAT(run.Lines(), Contains("warning: the state file's newest day " + ahead +
                                      " is after yesterday, " + yesterday +
                                      ", and is taken as of yesterday (--accept-state): its due "
                                      "days after yesterday are out of it, and yesterday is "
                                      "checked"));
    EXPECT_EQ(ReadFile(Path("state")), yesterday + "\n");
    const auto report = nlohmann::json::parse(ReadFile(Path("report.json")));
    ASSERT_EQ(report["days"].size(), 1u);
    EXPECT_EQ(report["days"][0]["date"], yesterday);
  }
  ClockAhead(env, 2);
  FakeService service;
  auto next = RunJob(env, {"--catch-up"});
  EXPECT_EQ(next.Status, 0) << next.Err;
  EXPECT_THAT(next.Err, Not(HasSubstr("state file")));
  EXPECT_EQ(ReadFile(Path("state")), testing::DateIn(kZone, day_ + 2 * 86400) + "\n");
  // Taking the state needs a catch-up run.
  EXPECT_EQ(RunJob(env, {"--accept-state"}).Status, 2);
}

// A report-only catch-up run moves nothing, and its report and metrics show
// every day that is due as it stands: those it checked, and those beyond
// its limit that no run has checked yet.
TEST_F(OutcomeTest, AReportOnlyCatchUpShowsTheDueDaysAsTheyStand) {
  JobEnv env = env_;
  env["ESCHECK_STATE_FILE"] = Path("state");
  const std::string state = testing::DateIn(kZone, day_ - 5 * 86400) + "\n";
  std::ofstream(Path("state")) << state;
  std::vector<Document> docs;
  Missing(day_ + 100, docs);
  store_.Reset(db_, "bidding", docs);
  FakeService service;
  ASSERT_TRUE(service.Bound());
  auto run = RunJob(env, {"--catch-up=1", "--report-only", "--report", Path("report.json"),
                          "--metrics-file", Path("m.prom")});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_THAT(RequestedIds(service), IsEmpty());
  EXPECT_EQ(ReadFile(Path("state")), state);
  const auto report = nlohmann::json::parse(ReadFile(Path("report.json")));
  ASSERT_EQ(report["days"].size(), 2u);
  EXPECT_EQ(report["days"][0]["date"], testing::DateIn(kZone, day_ - 4 * 86400));
  EXPECT_EQ(report["days"][1]["date"], testing::DateIn(kZone, day_));
  EXPECT_EQ(report["days_left"], 3);
  EXPECT_EQ(report["state_day"], testing::DateIn(kZone, day_ - 5 * 86400));
  std::vector<std::string> dueDays;
  for (const auto& d : report["due_days"]) dueDays.push_back(d["date"]);
  EXPECT_THAT(dueDays,
              ElementsAre(testing::DateIn(kZone, day_ - 4 * 86400),
                          testing::DateIn(kZone, day_ - 3 * 86400),
                          testing::DateIn(kZone, day_ - 2 * 86400),
                          testing::DateIn(kZone, day_ - 86400), testing::DateIn(kZone, day_)));
  EXPECT_EQ(report["due_days"][2]["cause"], "not checked yet");
  EXPECT_THAT(ReadFile(Path("m.prom")), HasSubstr("\nescheck_dates_due 5\n"));
}

// MaxRequests bounds each day: a day over it sends none, and the other days
// of the run still send theirs.
TEST_F(OutcomeTest, MaxRequestsBoundsEachDay) {
  std::vector<Document> docs;
  Missing(day_ - 86400 + 10, docs);
  Missing(day_ - 86400 + 20, docs);
  const std::string second = Missing(day_ + 10, docs);
  store_.Reset(db_, "bidding", docs);
  JobEnv env = env_;
  env["ESCHECK_MAX_REQUESTS"] = "1";
  FakeService service;
  ASSERT_TRUE(service.Bound());
  auto run = RunJob(env, {"--from", testing::DateIn(kZone, day_ - 86400), "--to",
                          testing::DateIn(kZone, day_), "--report", Path("report.json")});
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_THAT(RequestedIds(service), ElementsAre(second));
  EXPECT_THAT(run.Lines(), Contains("too many missing documents: 2 would exceed MaxRequests 1 for "
                                    "this day; sending no requests"));
  auto report = nlohmann::json::parse(ReadFile(Path("report.json")));
  EXPECT_EQ(report["days"][0]["complete"], false);
  EXPECT_EQ(report["days"][0]["request_limit_exceeded"], true);
  EXPECT_EQ(report["days"][1]["complete"], true);
  EXPECT_EQ(report["days"][1]["requests_sent"], 1);
  EXPECT_EQ(report["exit_status"], 1);
}

// The exit status, the report and the metrics say the same, also when one
// of the files cannot be written; a path that is not a file of ours (a
// device, a FIFO) is written in place and left as it is.
TEST_F(OutcomeTest, ReportAndMetricsSayTheExitStatus) {
  const std::string metrics = Path("m.prom"), report = Path("r.json");
  const std::string nowhere = Path("no-such-dir") + "/x";
  // An earlier success that a failed run must not move.
  auto seedMetrics = [&] {
    std::ofstream(metrics, std::ios::trunc) << "escheck_last_success_timestamp_seconds 42\n";
  };

  seedMetrics();
  auto noReport = RunJob(env_, {"--report-only", "--metrics-file", metrics, "--report", nowhere});
  EXPECT_EQ(noReport.Status, 1) << noReport.Err;
  EXPECT_THAT(noReport.Err, HasSubstr("report not written:"));
  EXPECT_THAT(ReadFile(metrics), HasSubstr("escheck_run_exit_status 1\n"));
  EXPECT_THAT(ReadFile(metrics), HasSubstr("escheck_last_success_timestamp_seconds 42\n"));

  auto noMetrics = RunJob(env_, {"--metrics-file", nowhere, "--report", report});
  EXPECT_EQ(noMetrics.Status, 1) << noMetrics.Err;
  EXPECT_THAT(noMetrics.Err, HasSubstr("metrics not written:"));
  EXPECT_EQ(nlohmann::json::parse(ReadFile(report))["exit_status"], 1);

  // The run's own output cannot be taken back: it gets one report, written
  // once the metrics have failed, that says 1.
  auto toStdout = RunJob(env_, {"--metrics-file", nowhere, "--report", "/dev/stdout"});
  EXPECT_EQ(toStdout.Status, 1) << toStdout.Err;
  const auto streamed = nlohmann::json::parse(toStdout.Out, nullptr, false);
  EXPECT_FALSE(streamed.is_discarded()) << toStdout.Out;
  if (!streamed.is_discarded()) {
    EXPECT_EQ(streamed["exit_status"], 1);
  }

  // Both written: both say 0, and the success moves.
  seedMetrics();
  auto both = RunJob(env_, {"--metrics-file", metrics, "--report", report});
  EXPECT_EQ(both.Status, 0) << both.Err;
  EXPECT_EQ(nlohmann::json::parse(ReadFile(report))["exit_status"], 0);
  EXPECT_THAT(ReadFile(metrics), Not(HasSubstr("escheck_last_success_timestamp_seconds 42\n")));
  struct stat st {};
  ASSERT_EQ(::stat(report.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader is there before the run writes (a FIFO nobody reads is an error).
  toolbelt::Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader.Valid());
  auto inPlace = RunJob(env_, {"--report-only", "--report", "/dev/null", "--metrics-file", fifo});
  EXPECT_EQ(inPlace.Status, 0) << inPlace.Err;
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(reader.Get(), buf, sizeof(buf))) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  EXPECT_THAT(got, HasSubstr("escheck_run_exit_status 0\n"));
  ASSERT_EQ(::lstat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// An _mget answer larger than its batch can need is asked again in halves,
// down to each document, and the rest of each answer is never read: here
// the node would send 200 MB to every request. Answers that show no
// document found are failed checks, and say why.
TEST_F(OutcomeTest, ABatchedAnswerIsReadOnlyUpToItsBound) {
  std::vector<Document> docs;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(Missing(day_ + 10 + i, docs));
  store_.Reset(db_, "bidding", docs);
  testing::HttpStub node(testing::NodeOnly);
  constexpr std::size_t kHuge = 200u << 20;
  node.PostBodies(kHuge);
  JobEnv env = env_;
  env["ESCHECK_ES_URL"] = node.Url();
  env["ESCHECK_ES_USER_NAME"] = std::nullopt;
  env["ESCHECK_ES_PASSWORD"] = std::nullopt;
  env["ESCHECK_CHECK_MODE"] = "mget";
  auto run = RunJob(env, {"--report-only"});
  // Every check of the day failed: the day did not complete.
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_THAT(run.Lines(), Contains("checks failed: 3 answer too large (e.g. " + ids[0] + ")"));
  for (const auto& id : ids) EXPECT_THAT(run.Lines(), Contains("missing: " + id));
  // Five requests (the three, then one and two, then each of those two),
  // each read up to its bound and the socket buffers, not the answers.
  EXPECT_LT(node.BodyBytesSent(), kHuge / 4);
}

// A settings file that exists but cannot be read is an error, named or at
// its default path; before, it was skipped as if absent, and its settings
// (here, the request limit) silently dropped.
TEST_F(OutcomeTest, ASettingsFileThatCannotBeReadIsAnError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the job as another user";
  const std::string file = Path("escheck.toml");
  std::ofstream(file) << "MaxRequests = 1\n";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
  struct Case {
    const char* Name;
    std::vector<std::string> Argv;
    std::optional<std::string> Config;
    std::string Want;
  };
  std::vector<std::string> named = asNobody;
  named.push_back(ESCHECK_BINARY);
  // The default path, in a mount namespace of its own with a scratch /etc.
  const std::string script =
      "mount -t tmpfs tmpfs /etc && mkdir /etc/escheck && echo 'MaxRequests = 1' > "
      "/etc/escheck/escheck.toml && chmod 600 /etc/escheck/escheck.toml && exec " +
      asNobody[0] + " " + asNobody[1] + " " + asNobody[2] + " " + asNobody[3] + " " +
      ESCHECK_BINARY;
  const Case cases[] = {
      {"named by ESCHECK_CONFIG", named, file,
       "settings file " + file + " (ESCHECK_CONFIG) cannot be read: permission denied"},
      {"at the default path",
       {"/usr/bin/unshare", "-m", "/bin/sh", "-c", script},
       std::nullopt,
       "settings file /etc/escheck/escheck.toml cannot be read: permission denied"},
  };
  for (const auto& c : cases) {
    JobEnv env = env_;
    env["ESCHECK_CONFIG"] = c.Config;
    env["ESCHECK_LOCK_FILE"] = "";
    testing::Child job(c.Argv, env, Path("out"), Path("err"));
    ASSERT_TRUE(job.Started()) << c.Name;
    EXPECT_EQ(job.Wait(std::chrono::seconds(60)), 2) << c.Name << "\n" << ReadFile(Path("err"));
    const std::string err = ReadFile(Path("err"));
    EXPECT_THAT(err, HasSubstr(c.Want)) << c.Name;
    EXPECT_THAT(err, Not(HasSubstr("current:"))) << c.Name;
  }
}

}  // namespace
}  // namespace escheck
