// Re-index requests end to end: the escheck binary on the real peers, with
// the test itself or the stand-in playing the indexing service.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_stub.h"
#include "tests/support/indexing_service.h"
#include "tests/support/job.h"
#include "tests/support/peers.h"
#include "tests/support/process.h"
#include "tests/support/pty.h"
#include "tests/support/search.h"
#include "tests/support/store.h"
#include "timed_tasks/escheck/checks/head_stage.h"
#include "timed_tasks/escheck/requests/reindex.h"
#include "timed_tasks/escheck/search_node/es_client.h"
#include "timed_tasks/escheck/store_side/day_scan.h"
#include "toolbelt/common.h"
#include "toolbelt/fd.h"
#include "toolbelt/mongodb/mongodb.h"
#include "toolbelt/udp/protocol.h"
#include "toolbelt/udp/udp.h"

#ifndef ESCHECK_STANDIN
#error "ESCHECK_STANDIN must name the stand-in indexing service"
#endif

namespace escheck {
namespace {

using testing::Child;
using ::testing::Contains;
using testing::FakeService;
using ::testing::HasSubstr;
using testing::IdAt;
using testing::IndexDoc;
using testing::JobEnv;
using ::testing::Not;
using testing::PeerEnv;
using testing::PeerJobEnv;
using testing::TestStore;
using testing::UdpPortBound;
using testing::YesterdayStartIn;
using toolbelt::Document;
using Clock = std::chrono::steady_clock;
namespace mgo = toolbelt::mongodb;
namespace udp = toolbelt::udp;

class DispatchTest : public testing::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    if (!Ready()) return;
    st_ = YesterdayStartIn("Asia/Shanghai");
  }

  // StartStandin runs the stand-in indexing service straight against the
  // node, and waits until it listens.
  // The runs with `runs` then send to it.
  std::unique_ptr<Child> StartStandin(JobEnv& runs) {
    JobEnv standinEnv = env_;
    testing::WriterJobEnv(standinEnv);
    const std::string dir = dir_.string() + "/";
    const int port = testing::FreeUdpPort();
    runs["ESCHECK_INDEXER_ADDR"] = "127.0.0.1:" + std::to_string(port);
    auto standin = std::make_unique<Child>(
        std::vector<std::string>{ESCHECK_STANDIN, "--listen", "127.0.0.1:" + std::to_string(port)},
        standinEnv, dir + "standin.out", dir + "standin.err");
    auto until = Clock::now() + std::chrono::seconds(10);
    while (!UdpPortBound(port) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return standin;
  }
  void Seed(std::uint32_t n, std::int64_t offset) {
    std::vector<Document> docs;
    for (std::uint32_t i = 0; i < n; ++i) {
      docs.push_back({{"_id", IdAt(st_ + offset + i, salt_ + i)}});
    }
    store_.Reset(db_, "bidding", docs);
  }

  std::int64_t st_ = 0;
};

TEST_F(DispatchTest, OneFramedRequestPerMissingIdEverySecond) {
  FakeService service;
  ASSERT_TRUE(service.Bound()) << "the indexing port is taken";
  const toolbelt::ObjectId present = IdAt(st_ + 10, salt_);
  IndexDoc("bidding", mgo::ObjectIdHex(present));
  std::vector<toolbelt::ObjectId> missing = {IdAt(st_ + 20, salt_ + 1), IdAt(st_ + 30, salt_ + 2),
                                             IdAt(st_ + 40, salt_ + 3)};
  std::vector<Document> docs = {
      {{"_id", present}}, {{"_id", IdAt(st_ + 50, salt_ + 4)}, {"dataging", std::int32_t{1}}}};
  for (const auto& id : missing) docs.push_back({{"_id", id}});
  store_.Reset(db_, "bidding", docs);

  // Hold the startup check back a little (the second HEAD / waits for its
  // turn), so that replies sent at once arrive before the scan begins.
  testing::FaultProxy slowStart("    location = / { limit_req zone=slow burst=5; proxy_pass " +
                                    testing::ProxiedNode() + "; }\n",
                                "  limit_req_zone $server_name zone=slow:1m rate=1r/s;");
  JobEnv env = env_;
  env["ESCHECK_ES_URL"] = slowStart.Url();
  const int replyPort = testing::FreeUdpPort();
  env["ESCHECK_REPLY_PORT"] = std::to_string(replyPort);
  testing::JobProcess job(env, {});
  auto until = Clock::now() + std::chrono::seconds(10);
  while (!UdpPortBound(replyPort) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const sockaddr_in jobPort = udp::Ipv4("127.0.0.1", static_cast<std::uint16_t>(replyPort));
  service.Reply(0, "early", jobPort);
  service.Reply(5, "", jobPort);
  auto run = job.Finish(std::chrono::seconds(60));
  ASSERT_EQ(run.Status, 0) << run.Err;

  auto got = service.Got();
  ASSERT_EQ(got.size(), missing.size());
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& b = got[i].Bytes;
    ASSERT_EQ(b.size(), 1024u);
    EXPECT_EQ(b[0], 4);
    EXPECT_EQ(udp::Byte2Int(std::span<const std::uint8_t>(b).subspan(1)), 59);
    std::string payload(b.begin() + 5, b.begin() + 64);
    EXPECT_EQ(std::count(b.begin() + 64, b.end(), 0), 1024 - 64);
    sent.push_back(payload);
    if (i > 0) {
      EXPECT_GE(got[i].At - got[i - 1].At, std::chrono::milliseconds(900));
    }
  }
  for (const auto& id : missing) {
    EXPECT_THAT(
        sent, Contains("{\"infoid\":\"" + mgo::ObjectIdHex(id) + "\",\"stype\":\"index_by_id\"}"));
  }

  // The log: the early reply before the scan, then per request the payload
  // and the target, and the closing line last.
  std::vector<std::string> lines = run.Lines(), requestLines;
  ASSERT_FALSE(lines.empty());
  auto early = std::find(lines.begin(), lines.end(), "收到回复数据 early");
  auto scan = std::find(lines.begin(), lines.end(), "current: 0 0");
  ASSERT_NE(early, lines.end()) << run.Err;
  ASSERT_NE(scan, lines.end()) << run.Err;
  EXPECT_LT(early, scan) << run.Err;
  for (const auto& l : lines) {
    if (l.rfind("收到回复数据", 0) != 0) requestLines.push_back(l);
  }
  ASSERT_EQ(requestLines.size(), 2 + 2 * missing.size()) << run.Err;
  EXPECT_EQ(requestLines.front(), "current: 0 0");
  for (std::size_t i = 0; i < missing.size(); ++i) {
    std::string id = sent[i].substr(11, 24);
    EXPECT_EQ(requestLines[1 + 2 * i], "map[infoid:" + id + " stype:index_by_id]");
    EXPECT_EQ(requestLines[2 + 2 * i], testing::IndexerAddr());
  }
  EXPECT_EQ(requestLines.back(), "over 3");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "收到回复数据 ok"), 3);
  EXPECT_THAT(run.Err, Not(HasSubstr("ignored")));
  // Act 2 replies (one per request) and the early act 5 go to standard output.
  EXPECT_THAT(run.Out, HasSubstr("current_listen : processUdpMsg ===== 5\n"));
  EXPECT_EQ(std::count(run.Out.begin(), run.Out.end(), '\n'), 4) << run.Out;
}

// RequestInterval sets the pause after each request.
TEST_F(DispatchTest, RequestIntervalSetsThePace) {
  FakeService service;
  ASSERT_TRUE(service.Bound()) << "the indexing port is taken";
  std::vector<Document> docs;
  for (std::uint32_t i = 0; i < 4; ++i) docs.push_back({{"_id", IdAt(st_ + 400 + i, salt_ + i)}});
  store_.Reset(db_, "bidding", docs);
  JobEnv env = env_;
  env["ESCHECK_REQUEST_INTERVAL"] = "0.2";
  auto run = testing::RunJob(env);
  ASSERT_EQ(run.Status, 0) << run.Err;
  auto got = service.Got();
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i = 1; i < got.size(); ++i) {
    const auto gap = got[i].At - got[i - 1].At;
    EXPECT_GE(gap, std::chrono::milliseconds(150)) << i;
    EXPECT_LT(gap, std::chrono::milliseconds(800)) << i;
  }
}

TEST_F(DispatchTest, SecondRunFindsNothingMissing) {
  std::vector<Document> docs;
  for (std::uint32_t i = 0; i < 4; ++i) docs.push_back({{"_id", IdAt(st_ + 100 + i, salt_ + i)}});
  store_.Reset(db_, "bidding", docs);
  auto standin = StartStandin(env_);
  auto first = testing::RunJob(env_);
  EXPECT_EQ(first.Status, 0) << first.Err;
  const auto lines = first.Lines();
  ASSERT_FALSE(lines.empty()) << first.Err;
  EXPECT_EQ(lines.back(), "over 4") << first.Err;
  // The stand-in indexes each document before it answers, and the run ends
  // a pause after its last request without waiting for answers: on a loaded
  // machine the last answers come after it. So each request's outcome is
  // read from the stand-in, and the run's reply lines are those it got.
  const std::string standinLog = Path("standin.out");
  const auto until = Clock::now() + std::chrono::seconds(30);
  std::size_t indexed = 0;
  while (Clock::now() < until) {
    const std::string out = testing::ReadFile(standinLog);
    indexed = 0;
    for (std::size_t at = out.find("-> ok"); at != std::string::npos;
         at = out.find("-> ok", at + 1))
      ++indexed;
    if (indexed >= 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(indexed, 4u) << testing::ReadFile(standinLog);
  const auto replies = std::count(lines.begin(), lines.end(), "收到回复数据 ok");
  EXPECT_GE(replies, 1) << first.Err;
  EXPECT_LE(replies, 4) << first.Err;

  auto second = testing::RunJob(env_);
  EXPECT_EQ(second.Status, 0) << second.Err;
  EXPECT_THAT(second.Lines(), ::testing::ElementsAre("current: 0 0", "over 0"));
  standin->Terminate();
}

// --verify-after checks the requested ids again once the service has had
// time to act: all indexed with the stand-in; none when the service only
// takes the requests, and then each is named and the run fails.
TEST_F(DispatchTest, VerifyAfterChecksTheRequestedIdsAgain) {
  const std::string report = Path("verify.json");
  const std::string metrics = Path("verify.prom");
  JobEnv env = env_;
  env["ESCHECK_REQUEST_INTERVAL"] = "0.1";
  {
    Seed(3, 500);
    auto standin = StartStandin(env);
    auto run = testing::RunJob(
        env, {"--verify-after", "1", "--report", report, "--metrics-file", metrics});
    EXPECT_EQ(run.Status, 0) << run.Err;
    const auto lines = run.Lines();
    auto over = std::find(lines.begin(), lines.end(), "over 3");
    ASSERT_NE(over, lines.end()) << run.Err;
    EXPECT_EQ(lines.back(), "verified: 3 of 3 requested are now indexed") << run.Err;
    auto j = nlohmann::json::parse(testing::ReadFile(report));
    EXPECT_EQ(j["days"][0]["verified"]["indexed"], 3);
    EXPECT_EQ(j["days"][0]["verified"]["still_missing"], nlohmann::json::array());
    EXPECT_THAT(testing::ReadFile(metrics), HasSubstr("escheck_verified_indexed 3\n"));
    standin->Terminate();
  }
  env["ESCHECK_INDEXER_ADDR"] = testing::IndexerAddr();
  {
    FakeService service;
    ASSERT_TRUE(service.Bound()) << "the indexing port is taken";
    Seed(2, 600);
    auto run = testing::RunJob(
        env, {"--verify-after", "0.5", "--report", report, "--metrics-file", metrics});
    EXPECT_EQ(run.Status, 1) << run.Err;
    const auto lines = run.Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "verified: 0 of 2 requested are now indexed") << run.Err;
    for (std::uint32_t i = 0; i < 2; ++i) {
      EXPECT_THAT(lines,
                  Contains("still missing: " + mgo::ObjectIdHex(IdAt(st_ + 600 + i, salt_ + i))));
    }
    auto j = nlohmann::json::parse(testing::ReadFile(report));
    EXPECT_EQ(j["days"][0]["verified"]["still_missing"].size(), 2u);
    EXPECT_THAT(testing::ReadFile(metrics), HasSubstr("escheck_verified_still_missing 2\n"));
  }
}

// A node that answers 404 for the index itself has lost it: every candidate
// would be requested. The run sends none and fails, unless told to send
// them. The proxy maps the path /lost/bidding to an index that does not
// exist (on Elasticsearch as a user with rights on that index: the job's
// own role names only bidding, and the node refuses a name it does not).
TEST_F(DispatchTest, MissingIndexHoldsTheRequests) {
  const std::string node = testing::ProxiedNode(), as = testing::AsWriter();
  testing::FaultProxy lost(
      "    location = /lost { " + as + "proxy_pass " + node + "/; }\n" +
      "    location /lost/ { rewrite ^/lost/bidding(.*)$ /escheck_lost_index$1 break;\n" +
      "                      " + as + "proxy_pass " + node + "; }\n");
  Seed(2, 700);
  const std::string report = Path("lost.json");
  JobEnv env = env_;
  env["ESCHECK_ES_URL"] = lost.Url() + "/lost";
  env["ESCHECK_ES_USER_NAME"] = std::nullopt;
  env["ESCHECK_ES_PASSWORD"] = std::nullopt;
  env["ESCHECK_REQUEST_INTERVAL"] = "0.1";
  {
    FakeService service;
    ASSERT_TRUE(service.Bound()) << "the indexing port is taken";
    auto run = testing::RunJob(env, {"--report", report});
    EXPECT_EQ(run.Status, 1) << run.Err;
    EXPECT_THAT(run.Lines(),
                ::testing::ElementsAre(
                    "the search index bidding does not exist (the node answered 404): every "
                    "candidate would be requested; sending no re-index requests in this run "
                    "(--force sends them)",
                    "current: 0 0", "over 2"));
    EXPECT_TRUE(service.Got().empty());
    EXPECT_THAT(lost.Requests(), Contains("HEAD /lost/bidding"));
    auto j = nlohmann::json::parse(testing::ReadFile(report));
    EXPECT_EQ(j["index_missing"], true);
    EXPECT_EQ(j["days"][0]["requests_held"], true);
    // A report-only run sends nothing anyway, but the missing index still
    // fails it.
    auto look = testing::RunJob(env, {"--report-only"});
    EXPECT_EQ(look.Status, 1) << look.Err;
  }
  for (const auto& [args, change] : std::vector<std::pair<std::vector<std::string>, JobEnv>>{
           {{"--force"}, {}}, {{}, {{"ESCHECK_ALLOW_MISSING_INDEX", "true"}}}}) {
    FakeService service;
    ASSERT_TRUE(service.Bound()) << "the indexing port is taken";
    JobEnv forced = env;
    for (const auto& [k, v] : change) forced[k] = v;
    auto run = testing::RunJob(forced, args);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_THAT(run.Lines(), Contains("warning: the search index bidding does not exist (the node "
                                      "answered 404); sending the re-index requests anyway"));
    EXPECT_EQ(service.Got().size(), 2u) << run.Err;
  }
}

// --progress at a terminal: a status line redrawn in place during the scan
// (against the window's total) and the dispatch, cleared before every log
// line, which therefore stays whole.
TEST_F(DispatchTest, ProgressLineAtATerminal) {
  FakeService service;
  ASSERT_TRUE(service.Bound()) << "the indexing port is taken";
  Seed(3, 800);
  testing::Pty pty;
  ASSERT_TRUE(pty.Ok());
  JobEnv env = env_;
  env["ESCHECK_REQUEST_INTERVAL"] = "0.3";
  const std::string out = Path("progress.out");
  Child job({ESCHECK_BINARY, "--progress"}, env, out, pty.SlavePath());
  auto status = job.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  const std::string term = pty.Drain();
  const std::string clear = "\r\x1b[K";
  EXPECT_THAT(term, HasSubstr(": read 0 of 3 documents, ")) << term;
  EXPECT_THAT(term, HasSubstr(": sent 1 of 3 requests, 1 s left")) << term;
  EXPECT_THAT(term, HasSubstr("sent 3 of 3 requests, 0 s left")) << term;
  // Log lines start on a cleared line, whole.
  EXPECT_TRUE(std::regex_search(term, std::regex("\r\x1b\\[K[0-9/]{10} [0-9:]{8} map\\[infoid:")))
      << term;
  EXPECT_TRUE(std::regex_search(term, std::regex("\r\x1b\\[K[0-9/]{10} [0-9:]{8} over 3\r\n")))
      << term;
  // The status line is gone at the end.
  EXPECT_EQ(term.substr(term.size() - 2), "\r\n") << term;
}

// A document whose _id is not an object id or a text (an integer here) has
// the empty id: its check fails without a request, and its re-index request
// goes out with an empty "infoid". The day's range query on _id can only
// match object ids, so the store never yields such a document; the path is
// shown from the check stage on, in this process.
TEST_F(DispatchTest, EmptyIdIsCheckedWithoutARequestAndStillSent) {
  FakeService service;
  ASSERT_TRUE(service.Bound()) << "the indexing port is taken";
  testing::HttpStub node([](const std::string& path) { return path == "/" ? 200 : 404; });
  auto client = EsClient::Create(node.Url(), "", "");
  ASSERT_TRUE(client) << client.Err().Message;
  const int startup = node.Requests();
  EsClient& es = **client;
  MissingIds ids;
  {
    HeadStage checks(es, INDEX_NAME, CHECK_SLOTS);
    checks.Submit({{"_id", std::int32_t{5}}});
    ids = checks.Finish();
    EXPECT_EQ(checks.Counts().Failed, 1u);
  }
  EXPECT_EQ(node.Requests(), startup);  // no request for it
  ASSERT_EQ(ids.Texts(), std::vector<std::string>{""});

  ASSERT_TRUE(SetUpEndpoint(0, testing::IndexerAddr()).Ok());
  DispatchResult sent = Dispatch(ids, std::chrono::milliseconds(100));
  EXPECT_TRUE(sent.DroppedAt.empty());
  EXPECT_EQ(sent.Undelivered, 0u);
  auto until = Clock::now() + std::chrono::seconds(5);
  while (service.Got().empty() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto got = service.Got();
  ASSERT_EQ(got.size(), 1u);
  const std::string want = "{\"infoid\":\"\",\"stype\":\"index_by_id\"}";
  EXPECT_EQ(udp::Byte2Int(std::span<const std::uint8_t>(got[0].Bytes).subspan(1)),
            static_cast<std::int32_t>(want.size()));
  EXPECT_EQ(std::string(got[0].Bytes.begin() + 5, got[0].Bytes.begin() + 5 + want.size()), want);
}

// A user of the test's own for a run under a task limit (root ignores
// RLIMIT_NPROC); no other process runs as it, so the limit counts the job's
// threads alone.
uid_t LimitedUser() { return 62000 + static_cast<uid_t>(::getpid() % 1000); }

int ThreadsOf(pid_t pid) {
  const std::string status = testing::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("Threads:");
  return at == std::string::npos ? 0 : std::stoi(status.substr(at + 8));
}

// A flood of datagrams to the reply port while no thread can be started:
// every datagram is handled on the reader, the refusal is logged once, and
// the dispatch goes on to its end.
TEST_F(DispatchTest, FloodUnderATaskLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the job as another user";
  FakeService service;
  ASSERT_TRUE(service.Bound()) << "the indexing port is taken";
  std::vector<Document> docs;
  for (std::uint32_t i = 0; i < 3; ++i) docs.push_back({{"_id", IdAt(st_ + 200 + i, salt_ + i)}});
  store_.Reset(db_, "bidding", docs);
  const int replyPort = testing::FreeUdpPort();
  JobEnv env = env_;
  env["ESCHECK_REPLY_PORT"] = std::to_string(replyPort);
  // The job may run 64 tasks. Once its dispatch has begun, other processes
  // of the same user take every place left, so no thread can start.
  const std::string uid = std::to_string(LimitedUser());
  const std::string out = Path("flood.out"), err = Path("flood.err");
  Child job({"/usr/bin/prlimit", "--nproc=64", "/usr/bin/setpriv", "--reuid=" + uid,
             "--regid=" + uid, "--clear-groups", ESCHECK_BINARY},
            env, out, err);
  auto until = Clock::now() + std::chrono::seconds(60);
  while (testing::ReadFile(err).find("map[infoid:") == std::string::npos && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(testing::ReadFile(err).find("map[infoid:"), std::string::npos)
      << testing::ReadFile(err);
  // With a margin: reply handlers running now may end and free places.
  const int places = 64 - ThreadsOf(job.Pid()) + 16;
  ASSERT_GT(places, 0);
  Child blocker(
      {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "/bin/bash", "-c",
       "for i in $(seq " + std::to_string(places) + "); do sleep 30 & done; wait"},
      {}, Path("blocker.out"), Path("blocker.err"));
  // The sleeps go first, so that their shell reaps them: an orphan would
  // stay a zombie here, counted against the user.
  struct EndBlocker {
    std::string Uid;
    Child& Blocker;
    ~EndBlocker() {
      std::system(("pkill -KILL -U " + Uid + " -x sleep 2>/dev/null").c_str());
      Blocker.Wait(std::chrono::seconds(10));
    }
  } cleanup{uid, blocker};
  until = Clock::now() + std::chrono::seconds(10);
  while (std::system(
             ("test $(pgrep -c -U " + uid + " sleep) -ge " + std::to_string(places)).c_str()) !=
             0 &&
         Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  toolbelt::Fd flood(::socket(AF_INET, SOCK_DGRAM, 0));
  std::vector<std::uint8_t> frame;
  udp::EncodeFrame(udp::OP_NOOP, "flood", 1024, frame);
  sockaddr_in to = udp::Ipv4("127.0.0.1", static_cast<std::uint16_t>(replyPort));
  for (int i = 0; i < 2000; ++i) {
    ::sendto(flood.Get(), frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof(to));
  }
  ASSERT_EQ(job.Wait(std::chrono::seconds(60)), 0) << testing::ReadFile(err);
  const std::string log = testing::ReadFile(err);
  EXPECT_EQ(service.Got().size(), 3u);
  EXPECT_THAT(log, HasSubstr(" over 3\n"));
  std::size_t refused = 0, floods = 0;
  for (std::size_t at = log.find("cannot start a thread"); at != std::string::npos;
       at = log.find("cannot start a thread", at + 1)) {
    ++refused;
  }
  for (std::size_t at = log.find("收到回复数据 flood"); at != std::string::npos;
       at = log.find("收到回复数据 flood", at + 1)) {
    ++floods;
  }
  EXPECT_EQ(refused, 1u) << log.substr(0, 2000);
  EXPECT_EQ(floods, 2000u);
}

// Under a task limit from the start, whichever thread the run cannot start
// ends it with a clear line and status 1, never with an abort.
TEST_F(DispatchTest, TaskLimitFromTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the job as another user";
  store_.Reset(db_, "bidding", {{{"_id", IdAt(st_ + 300, salt_)}}});
  const std::string uid = std::to_string(LimitedUser() + 1000);
  // 1: the health checker; 2 and 16: the check workers; 18: the scan's
  // reader; 40: room for everything.
  for (int limit : {1, 2, 16, 18, 40}) {
    const std::string out = Path("limit.out"), err = Path("limit.err");
    Child job(
        {"/usr/bin/prlimit", "--nproc=" + std::to_string(limit), "/usr/bin/setpriv",
         "--reuid=" + uid, "--regid=" + uid, "--clear-groups", ESCHECK_BINARY, "--report-only"},
        env_, out, err);
    auto status = job.Wait(std::chrono::seconds(90));
    const std::string log = testing::ReadFile(err);
    ASSERT_TRUE(status) << limit << "\n" << log;
    EXPECT_TRUE(*status == 0 || *status == 1) << limit << " ended with " << *status << "\n" << log;
    if (status == 1) {
      EXPECT_THAT(log, HasSubstr("cannot start")) << limit << "\n" << log;
    } else {
      EXPECT_THAT(log, HasSubstr(" over 1\n")) << limit << "\n" << log;
    }
  }
}

// With its reply port taken the job could send no request: it says so and
// stops before the store is queried (its address answers nobody here, so a
// query would take 30 seconds and log "mgo find err").
TEST_F(DispatchTest, ReplyPortTakenStopsTheRunAtOnce) {
  toolbelt::Fd squatter(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a = udp::Ipv4("127.0.0.1", 0);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::bind(squatter.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::getsockname(squatter.Get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  JobEnv env = env_;
  env["ESCHECK_MONGODB_ADDR"] = "127.0.0.1:" + std::to_string(testing::FreePort());
  env["ESCHECK_REPLY_PORT"] = port;
  auto run = testing::RunJob(env);
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_THAT(run.Lines(),
              ::testing::ElementsAre("cannot bind UDP 127.0.0.1:" + port +
                                     ": Address already in use; no "
                                     "re-index request could be sent, so the run stops here"));
  EXPECT_LT(run.Took, std::chrono::seconds(3));
  // A report-only run sends nothing and needs no port.
  auto look = testing::RunJob(env_, {"--report-only"});
  EXPECT_EQ(look.Status, 0) << look.Err;
}

}  // namespace
}  // namespace escheck
