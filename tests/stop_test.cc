// A stop is obeyed in every phase of a run, through the binary on the real
// peers: whatever the run waits on when SIGTERM (or SIGINT) comes, it exits
// within two seconds with the interrupted outcome in its report and
// metrics, sends no request after it, and leaves the day it cut short due
// for the next catch-up run. Nor can what the run writes to or reads from
// hold a stop up: a standard error that nobody reads, a FIFO whose reader
// never reads, a name server that never answers, a state of 100 000 lines.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_stub.h"
#include "tests/support/ids.h"
#include "tests/support/indexing_service.h"
#include "tests/support/job.h"
#include "tests/support/pty.h"
#include "tests/support/search.h"
#include "tests/support/tcp_relay.h"
#include "tests/support/zone.h"
#include "toolbelt/common.h"
#include "toolbelt/fd.h"
#include "toolbelt/mongodb/mongodb.h"

namespace escheck {
namespace {

using testing::FakeService;
using ::testing::HasSubstr;
using testing::JobEnv;
using ::testing::Not;
using testing::ReadFile;
using testing::RequestedIds;
using toolbelt::Document;
using Clock = std::chrono::steady_clock;
namespace mgo = toolbelt::mongodb;

constexpr const char* kZone = "Asia/Shanghai";

// What stands between the job and its peers in one row.
enum class Store {
  Direct,
  HoldFind,         // the relay holds the window's query
  HoldCount,        // ... the count that --progress makes
  HoldGetMore,      // ... the store's next batch
  CutAfterBatch,    // ... the next batch, and then cuts every connection
  Down,             // nothing behind the relay: every connection it takes is closed
  HoldLaterFinds,   // ... every find after the window's own, with the index's side
  HoldSecondReads,  // ... the same, without it: the second check's reads
};
enum class Node {
  Real,
  Silent,         // the node and the index answer, documents never
  SilentIndex,    // the node answers, the index never
  SilentResolve,  // the node and the index answer, what the index stands for never
  NeverAnswers,
  Overloaded,  // every _mget is answered 429
  // The real node, but for one kind of request, which a proxy sends where
  // it is never answered: a page of the index's listing, or a count.
  ListingNeverAnswered,
  CountNeverAnswered,
};

// What the row can watch to tell that the run is in its phase.
struct Watch {
  testing::TcpRelay* Relay = nullptr;
  testing::HttpStub* Stub = nullptr;
  std::function<std::string()> Log;
  int Posts() const {
    int n = 0;
    for (const auto& s : Stub->Seen()) n += s.rfind("POST ", 0) == 0;
    return n;
  }
};

struct Phase {
  const char* Name = "";
  Store Between = Store::Direct;
  Node Search = Node::Real;
  std::vector<std::string> Args{};
  JobEnv Env{};
  std::function<bool(const Watch&)> Reached{};  // the run is in the phase
  std::size_t MinSent = 0, MaxSent = 0;         // requests the run sends before it stops
  bool DayBegun = true;                         // the stop comes during the day's run
  int Signal = SIGTERM;
  bool Terminal = false;  // standard error is a terminal (--progress draws)
  bool CatchUp = true;    // a catch-up run, whose state keeps the day due
};

class StopTest : public testing::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    if (!Ready()) return;
    env_["ESCHECK_LOCK_FILE"] = Path("escheck.lock");
    env_["ESCHECK_STATE_FILE"] = Path("state");
    day_ = testing::YesterdayStartIn(kZone);
  }
  std::int64_t day_ = 0;  // local midnight that began yesterday
};

bool Within(std::chrono::seconds limit, const std::function<bool()>& reached) {
  const auto until = Clock::now() + limit;
  while (!reached()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(StopTest, AStopIsObeyedPromptlyInEveryPhase) {
  const auto held = [](const Watch& w) { return w.Relay->Held() >= 1; };
  const auto logged = [](std::string text) {
    return [text](const Watch& w) { return w.Log().find(text) != std::string::npos; };
  };
  const Phase phases[] = {
      {.Name = "the search node's start-up check, on a node that never answers",
       .Search = Node::NeverAnswers,
       .Reached = [](const Watch& w) { return w.Stub->Requests() >= 1; },
       .DayBegun = false},
      {.Name = "the check of the index itself, which the node never answers",
       .Search = Node::SilentIndex,
       .Reached =
           [](const Watch& w) {
             for (const auto& s : w.Stub->Seen()) {
               if (s == "HEAD /bidding") return true;
             }
             return false;
           },
       .DayBegun = false},
      {.Name = "server selection, with the store down",
       .Between = Store::Down,
       .Reached = [](const Watch& w) { return w.Relay->Accepted() >= 1; }},
      {.Name = "the store's first answer held back", .Between = Store::HoldFind, .Reached = held},
      {.Name = "the count for --progress held back",
       .Between = Store::HoldCount,
       .Args = {"--progress"},
       .Reached = held,
       .Terminal = true},
      {.Name = "the scan, the store's next batch held back",
       .Between = Store::HoldGetMore,
       .Reached = held},
      {.Name = "a resume's back-off",
       .Between = Store::CutAfterBatch,
       .Env = {{"ESCHECK_SCAN_RESUME_TRIES", "5"}},
       .Reached = held},
      {.Name = "what the index name stands for, which the node never says",
       .Search = Node::SilentResolve,
       .Reached =
           [](const Watch& w) {
             for (const auto& s : w.Stub->Seen()) {
               if (s == "GET /_resolve/index/bidding") return true;
             }
             return false;
           },
       .DayBegun = false},
      {.Name = "the HEAD checks, on a node that never answers them",
       .Search = Node::Silent,
       .Reached = [](const Watch& w) { return w.Stub->Requests() >= 5; }},
      {.Name = "the HEAD checks, on a node that never answers them (SIGINT)",
       .Search = Node::Silent,
       .Reached = [](const Watch& w) { return w.Stub->Requests() >= 5; },
       .Signal = SIGINT},
      // Fifteen batches fail at once, which takes the back-off to its 5 s
      // at most; every later batch waits for it.
      {.Name = "the _mget back-off after 429 answers",
       .Search = Node::Overloaded,
       .Env = {{"ESCHECK_CHECK_MODE", "mget"}, {"ESCHECK_MGET_BATCH_SIZE", "1"}},
       .Reached = [](const Watch& w) { return w.Posts() >= 15; }},
      {.Name = "the index's listing, a page the node never answers",
       .Search = Node::ListingNeverAnswered,
       .Args = {"--orphans"},
       .Reached = [](const Watch& w) { return w.Stub->Requests() >= 1; }},
      // An id the index lists and the scan did not read is looked up in
      // the store, by a find of its own.
      {.Name = "the store's look-up of listed ids, which the store never answers",
       .Between = Store::HoldLaterFinds,
       .Args = {"--orphans"},
       .Reached = held},
      {.Name = "a count of the index (--counts), which the node never answers",
       .Search = Node::CountNeverAnswered,
       .Args = {"--counts"},
       .Reached = [](const Watch& w) { return w.Stub->Requests() >= 1; },
       .CatchUp = false},
      {.Name = "the dispatch",
       .Env = {{"ESCHECK_REQUEST_INTERVAL", "1"}},
       .Reached = logged(testing::IndexerAddr()),
       .MinSent = 1,
       .MaxSent = 2},  // the one under way when the signal came, at most
      // With compared fields the second check reads each requested
      // document from the store again.
      {.Name = "the second check's store reads, which the store never answers",
       .Between = Store::HoldSecondReads,
       .Args = {"--verify-after", "0.2"},
       .Env = {{"ESCHECK_COMPARE_FIELDS", "title"}},
       .Reached = held,
       .MinSent = 40,
       .MaxSent = 40},
      {.Name = "the --verify-after wait",
       .Args = {"--verify-after", "60"},
       .Reached = logged(" over 40\n"),
       .MinSent = 40,
       .MaxSent = 40},
  };

  // Every document of the day is missing: forty of them, so that a store
  // batch (100) is not the whole day only where the rows need more.
  std::vector<Document> docs;
  for (int i = 0; i < 250; ++i) docs.push_back({{"_id", testing::IdAt(day_ + 10 + i, salt_++)}});
  store_.Reset(db_, "bidding", docs);
  std::vector<Document> few(docs.begin(), docs.begin() + 40);
  const std::string storeAddr = testing::PeerEnv("ESCHECK_TEST_MONGO_ADDR");
  const int storePort = std::stoi(storeAddr.substr(storeAddr.rfind(':') + 1));
  const std::string yesterday = testing::DateIn(kZone, day_);

  for (const auto& c : phases) {
    SCOPED_TRACE(c.Name);
    // The rows that hold a later batch need more than one store batch.
    const bool manyDocs = c.Between == Store::HoldGetMore || c.Between == Store::CutAfterBatch;
    store_.Reset(db_, "bidding", manyDocs ? docs : few);
    std::ofstream(Path("state"), std::ios::trunc) << testing::DateIn(kZone, day_ - 86400) << "\n";

    JobEnv env = env_;
    env["ESCHECK_REQUEST_INTERVAL"] = "0";
    for (const auto& [k, v] : c.Env) env[k] = v;
    testing::RefusedPort refused;
    std::unique_ptr<testing::TcpRelay> relay;
    if (c.Between != Store::Direct) {
      relay = std::make_unique<testing::TcpRelay>(c.Between == Store::Down ? refused.Port()
                                                                           : storePort);
      env["ESCHECK_MONGODB_ADDR"] = relay->Addr();
      if (c.Between == Store::HoldFind) relay->Hold("find");
      if (c.Between == Store::HoldCount) relay->Hold("aggregate");
      if (c.Between == Store::HoldLaterFinds || c.Between == Store::HoldSecondReads) {
        relay->Hold("find", 1);
      }
      if (c.Between == Store::HoldGetMore || c.Between == Store::CutAfterBatch) {
        relay->Hold("getMore");
      }
    }
    std::unique_ptr<testing::HttpStub> stub;
    std::unique_ptr<testing::FaultProxy> proxy;
    // The rows that meet the index's side of a day need its time field.
    const bool listing = c.Search == Node::ListingNeverAnswered ||
                         c.Search == Node::CountNeverAnswered || c.Between == Store::HoldLaterFinds;
    if (listing) {
      env["ESCHECK_INDEX_TIME_FIELD"] = "made_stop";
      std::string answer;
      ASSERT_EQ(
          testing::DirectWriter().Send("PUT", "/bidding/_mapping",
                                       R"({"properties":{"made_stop":{"type":"long"}}})", &answer),
          200)
          << answer;
    }
    if (c.Between == Store::HoldLaterFinds) {
      // One index document of the day that the store does not hold.
      std::string answer;
      const std::string orphan = mgo::ObjectIdHex(testing::IdAt(day_ + 5000, salt_++));
      ASSERT_EQ(testing::DirectWriter().Send("PUT", "/bidding/_doc/" + orphan + "?refresh=true",
                                             "{\"made_stop\":" + std::to_string(day_ + 5000) + "}",
                                             &answer),
                201)
          << answer;
    }
    if (c.Search == Node::ListingNeverAnswered || c.Search == Node::CountNeverAnswered) {
      stub = std::make_unique<testing::HttpStub>([](const std::string&) { return 0; });
      const std::string silent = "proxy_pass http://127.0.0.1:" + std::to_string(stub->Port());
      proxy = std::make_unique<testing::FaultProxy>(
          c.Search == Node::ListingNeverAnswered ? "    location /_search { " + silent + "; }\n"
                                                 : "    location ~ /_count$ { " + silent + "; }\n");
      env["ESCHECK_ES_URL"] = proxy->Url();
    } else if (c.Search != Node::Real) {
      const Node kind = c.Search;
      stub = std::make_unique<testing::HttpStub>([kind](const std::string& path) {
        switch (kind) {
          case Node::Silent:
            if (path.rfind("/_resolve/", 0) == 0) return 404;
            return path == "/" || path == "/bidding" ? 200 : 0;
          case Node::SilentResolve:
            return path == "/" || path == "/bidding" ? 200 : 0;
          case Node::SilentIndex:
            return path == "/" ? 200 : 0;
          case Node::Overloaded:
            return path.rfind("/bidding/_mget", 0) == 0 ? 429 : testing::NodeOnly(path);
          default:
            return 0;
        }
      });
      env["ESCHECK_ES_URL"] = stub->Url();
      env["ESCHECK_ES_USER_NAME"] = std::nullopt;
      env["ESCHECK_ES_PASSWORD"] = std::nullopt;
    }

    FakeService service;
    ASSERT_TRUE(service.Bound());
    std::vector<std::string> argv{ESCHECK_BINARY, "--report", Path("report.json"), "--metrics-file",
                                  Path("m.prom")};
    if (c.CatchUp) argv.push_back("--catch-up");
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    testing::Pty pty;
    ASSERT_TRUE(!c.Terminal || pty.Ok());
    std::string terminal;  // what the job wrote to the terminal so far
    testing::Child job(argv, env, Path("out"), c.Terminal ? pty.SlavePath() : Path("err"));
    ASSERT_TRUE(job.Started());
    Watch watch{relay.get(), stub.get(), [&] {
                  if (!c.Terminal) return ReadFile(Path("err"));
                  terminal += pty.Drain();
                  return terminal;
                }};
    ASSERT_TRUE(Within(std::chrono::seconds(60), [&] { return c.Reached(watch); })) << watch.Log();
    if (c.Between == Store::CutAfterBatch) {
      // The cursor fails at once; its first resume waits 2 s before it asks.
      relay->Cut();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (c.Search == Node::Overloaded) {
      // The workers that took the next batches wait out the back-off now.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    const auto stopped = Clock::now();
    ASSERT_EQ(::kill(job.Pid(), c.Signal), 0);
    const auto status = job.Wait(std::chrono::seconds(10));
    const auto took = Clock::now() - stopped;
    const int want = 128 + c.Signal;
    if (!status) {
      ADD_FAILURE() << "still running 10 s after the signal\n" << watch.Log();
      continue;  // the next rows still tell which phases obey
    }
    EXPECT_EQ(*status, want) << watch.Log();
    EXPECT_LT(took, std::chrono::seconds(2)) << watch.Log();
    const std::string log = watch.Log();
    EXPECT_THAT(log, HasSubstr("stop requested")) << log;
    if (c.Between == Store::CutAfterBatch) {
      EXPECT_THAT(log, Not(HasSubstr("scan resumed"))) << log;  // stopped in the pause
    }

    const auto sent = RequestedIds(service);
    EXPECT_GE(sent.size(), c.MinSent) << log;
    EXPECT_LE(sent.size(), c.MaxSent) << log;
    const std::string m = ReadFile(Path("m.prom"));
    EXPECT_THAT(m, HasSubstr("escheck_run_exit_status " + std::to_string(want) + "\n"));
    EXPECT_THAT(m, HasSubstr("escheck_run_interrupted 1\n"));
    auto report = nlohmann::json::parse(ReadFile(Path("report.json")));
    EXPECT_EQ(report["interrupted"], c.Signal == SIGTERM ? "SIGTERM" : "SIGINT");
    EXPECT_EQ(report["exit_status"], want);
    const std::string state = ReadFile(Path("state"));
    if (c.DayBegun) {
      ASSERT_EQ(report["days"].size(), 1u);
      EXPECT_EQ(report["days"][0]["complete"], false);
      EXPECT_EQ(report["days"][0]["incomplete_cause"], "interrupted");
      EXPECT_EQ(report["days"][0]["requests_sent"], sent.size());
      if (c.CatchUp) {
        EXPECT_THAT(state, HasSubstr("due " + yesterday + " since ")) << state;
        EXPECT_THAT(state, HasSubstr(": interrupted\n")) << state;
      }
    } else {
      EXPECT_EQ(report["days"].size(), 0u);
      // The state has not reached yesterday, or names it due: it stays due.
      EXPECT_TRUE(state.rfind(testing::DateIn(kZone, day_ - 86400) + "\n", 0) == 0 ||
                  state.find("due " + yesterday + " since ") != std::string::npos)
          << state;
    }
  }
}

// SilentNameServer: name servers on loopback addresses of their own that
// take every query and answer none, as a resolver that went away does.
class SilentNameServers {
 public:
  explicit SilentNameServers(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string address = "127.53.37." + std::to_string(i + 1);
      toolbelt::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(53);
      ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
      if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
      addresses_.push_back(address);
      fds_.push_back(std::move(fd));
    }
  }
  bool Ok() const { return !fds_.empty(); }
  // ResolvConf: a resolv.conf that names them, and nothing else.
  std::string ResolvConf() const {
    std::string out;
    for (const auto& a : addresses_) out += "nameserver " + a + "\n";
    return out;
  }
  // Queries: how many queries are waiting, unanswered, on every server.
  int Queries() const {
    int n = 0;
    for (const auto& fd : fds_) {
      char buf[512];
      while (::recv(fd.Get(), buf, sizeof(buf), MSG_DONTWAIT | MSG_PEEK) > 0 &&
             ::recv(fd.Get(), buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        ++seen_;
      }
    }
    n = seen_;
    return n;
  }

 private:
  std::vector<std::string> addresses_;
  std::vector<toolbelt::Fd> fds_;
  mutable int seen_ = 0;
};

// fillFifo puts into a FIFO (that a reader holds open) as much as it takes.
void fillFifo(const std::string& fifo) {
  toolbelt::Fd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(writer.Valid());
  const std::string chunk(4096, '#');
  while (::write(writer.Get(), chunk.data(), chunk.size()) > 0) {
  }
}

// signalsBlocked: the job's main thread blocks SIGTERM, as it does once its
// stop is set up; a signal before that would end it the default way.
bool signalsBlocked(pid_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask & (1ull << (SIGTERM - 1))) != 0;
  }
  return false;
}

// Nothing the run writes to or reads from holds a stop: a reader that
// stopped reading standard error or a FIFO the report goes to, a name
// server that never answers the search node's name, and a state file of
// 100 000 lines read as the stop comes. Each run exits within two seconds
// of SIGTERM.
TEST_F(StopTest, NothingTheRunWritesOrReadsHoldsAStop) {
  if (!Ready()) return;
  enum class Holder { StalledStandardError, UnreadFifo, SilentNameServer, LargeState };
  struct Case {
    const char* Name;
    Holder What;
    int Want;  // exit status
  };
  const Case cases[] = {
      {"a standard error that nobody reads", Holder::StalledStandardError, 143},
      // The run was over when the stop came: the report it could not
      // write fails it.
      {"a report to a FIFO whose reader never reads", Holder::UnreadFifo, 1},
      {"a name server that never answers", Holder::SilentNameServer, 143},
      {"a state of 100 000 lines, read as the stop comes", Holder::LargeState, 143},
  };
  std::vector<Document> docs;
  for (int i = 0; i < 40; ++i) docs.push_back({{"_id", testing::IdAt(day_ + 10 + i, salt_++)}});
  store_.Reset(db_, "bidding", docs);
  const std::string yesterday = testing::DateIn(kZone, day_);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.What == Holder::SilentNameServer && ::geteuid() != 0) {
      continue;  // needs root, for a mount namespace of its own (CI runs as root)
    }
    std::filesystem::remove(Path("report.json"));
    std::filesystem::remove(Path("m.prom"));
    std::filesystem::remove(Path("err"));
    std::ofstream(Path("state"), std::ios::trunc) << testing::DateIn(kZone, day_ - 86400) << "\n";
    JobEnv env = env_;
    env["ESCHECK_REQUEST_INTERVAL"] = "0";
    // A node that takes the HEAD checks and never answers them: the run
    // cannot be over before the stop.
    testing::HttpStub silent(
        [](const std::string& path) { return path == "/" || path == "/bidding" ? 200 : 0; });
    std::vector<std::string> argv;
    std::string report = Path("report.json");
    std::string err = Path("err");
    toolbelt::Fd reader;
    std::unique_ptr<SilentNameServers> dns;
    std::function<bool()> reached;
    switch (c.What) {
      case Holder::StalledStandardError:
      case Holder::UnreadFifo: {
        const std::string fifo = Path("fifo");
        std::filesystem::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        reader = toolbelt::Fd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(reader.Valid());
        fillFifo(fifo);
        if (c.What == Holder::StalledStandardError) {
          err = fifo;
          env["ESCHECK_ES_URL"] = silent.Url();
          env["ESCHECK_ES_USER_NAME"] = std::nullopt;
          env["ESCHECK_ES_PASSWORD"] = std::nullopt;
          reached = [&] { return silent.Requests() >= 4; };
        } else {
          report = fifo;
          // The files that are replaced go first; the report, in place, last.
          reached = [&] { return std::filesystem::exists(Path("m.prom")); };
        }
        break;
      }
      case Holder::SilentNameServer: {
        dns = std::make_unique<SilentNameServers>(3);
        ASSERT_TRUE(dns->Ok());
        std::ofstream(Path("resolv.conf"), std::ios::trunc) << dns->ResolvConf();
        env["ESCHECK_ES_URL"] = "http://search-node.invalid:9200";
        argv = {"/usr/bin/unshare", "-m", "--",
                "/bin/sh",          "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                Path("resolv.conf")};
        reached = [&] { return dns->Queries() >= 1; };
        break;
      }
      case Holder::LargeState: {
        // Each day of 20 000 five times over, newest first, as a copy
        // appended to itself would have them.
        std::ostringstream state;
        state << testing::DateIn(kZone, day_ - 86400) << "\n";
        for (int i = 1; i <= 20000; ++i) {
          const std::string d = testing::DateIn(kZone, day_ - 86400 * (i + 1));
          for (int k = 0; k < 5; ++k) state << "due " << d << " since " << d << ": interrupted\n";
        }
        std::ofstream(Path("state"), std::ios::trunc) << state.str();
        env["ESCHECK_ES_URL"] = silent.Url();
        env["ESCHECK_ES_USER_NAME"] = std::nullopt;
        env["ESCHECK_ES_PASSWORD"] = std::nullopt;
        break;
      }
    }
    FakeService service;
    ASSERT_TRUE(service.Bound());
    argv.insert(argv.end(), {ESCHECK_BINARY, "--catch-up", "--report", report, "--metrics-file",
                             Path("m.prom")});
    testing::Child job(argv, env, Path("out"), err);
    ASSERT_TRUE(job.Started());
    if (!reached) reached = [&] { return signalsBlocked(job.Pid()); };
    ASSERT_TRUE(Within(std::chrono::seconds(60), reached)) << ReadFile(Path("err"));
    const auto stopped = Clock::now();
    ASSERT_EQ(::kill(job.Pid(), SIGTERM), 0);
    const auto status = job.Wait(std::chrono::seconds(10));
    const auto took = Clock::now() - stopped;
    const std::string log = c.What == Holder::StalledStandardError ? "" : ReadFile(Path("err"));
    if (!status) {
      ADD_FAILURE() << "still running 10 s after the signal\n" << log;
      continue;
    }
    EXPECT_EQ(*status, c.Want) << log;
    EXPECT_LT(took, std::chrono::seconds(2)) << log;
    const std::string m = ReadFile(Path("m.prom"));
    EXPECT_THAT(m, HasSubstr("escheck_run_exit_status " + std::to_string(c.Want) + "\n"));
    switch (c.What) {
      case Holder::StalledStandardError:
        // The stop's own line, at least, did not get through.
        EXPECT_THAT(m, ::testing::Not(HasSubstr("escheck_log_lines_lost 0\n"))) << m;
        break;
      case Holder::UnreadFifo:
        EXPECT_THAT(log, HasSubstr("report not written: cannot write " + Path("fifo") +
                                   ": its reader took nothing before the stop"));
        EXPECT_EQ(RequestedIds(service).size(), docs.size()) << log;
        break;
      case Holder::SilentNameServer:
        EXPECT_THAT(log, HasSubstr("stop requested (SIGTERM)")) << log;
        break;
      case Holder::LargeState: {
        // No due day is lost, whether the run stopped before or after it
        // read them: every one still due, or completed by this run.
        const auto written = nlohmann::json::parse(ReadFile(Path("report.json")));
        std::size_t completed = 0;
        for (const auto& d : written["days"]) completed += d["complete"] == true ? 1 : 0;
        std::set<std::string> due;
        std::istringstream state(ReadFile(Path("state")));
        for (std::string line; std::getline(state, line);) {
          if (line.rfind("due ", 0) == 0) due.insert(line.substr(4, 10));
        }
        EXPECT_EQ(due.size() + completed, 20000u + (due.count(yesterday) ? 1 : 0)) << log;
        break;
      }
    }
  }

  // Nor does a name server that never answers hold the start-up check
  // beyond its own time: three of them, each asked twice, would be 30 s.
  if (::geteuid() != 0) return;
  SilentNameServers dns(3);
  ASSERT_TRUE(dns.Ok());
  std::ofstream(Path("resolv.conf"), std::ios::trunc) << dns.ResolvConf();
  JobEnv env = env_;
  env["ESCHECK_ES_URL"] = "http://search-node.invalid:9200";
  const auto started = Clock::now();
  testing::Child job({"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c",
                      "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", Path("resolv.conf"),
                      ESCHECK_BINARY, "--report-only"},
                     env, Path("out"), Path("err"));
  const auto status = job.Wait(std::chrono::seconds(40));
  ASSERT_TRUE(status) << ReadFile(Path("err"));
  EXPECT_EQ(*status, 1) << ReadFile(Path("err"));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10)) << ReadFile(Path("err"));
  EXPECT_GE(dns.Queries(), 1);
}

}  // namespace
}  // namespace escheck
