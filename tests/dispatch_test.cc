// Re-index requests end to end: the escheck binary on the real peers, with
// the test itself or the stand-in playing the indexing service.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/job.h"
#include "tests/support/peers.h"
#include "tests/support/process.h"
#include "tests/support/search.h"
#include "tests/support/store.h"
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
using ::testing::HasSubstr;
using testing::IdAt;
using testing::IndexDoc;
using testing::JobEnv;
using ::testing::Not;
using testing::PeerEnv;
using testing::PeerJobEnv;
using testing::TestStore;
using testing::YesterdayStartIn;
using toolbelt::Document;
using Clock = std::chrono::steady_clock;
namespace mgo = toolbelt::mongodb;
namespace udp = toolbelt::udp;

// True once something has bound UDP 127.0.0.1:port.
bool UdpPortBound(int port) {
  std::ifstream in("/proc/net/udp");
  char want[16];
  std::snprintf(want, sizeof(want), "0100007F:%04X", port);
  for (std::string line; std::getline(in, line);) {
    if (line.find(want) != std::string::npos) return true;
  }
  return false;
}

// The indexing service played by the test: records every datagram with its
// arrival time, and answers each one with the given replies.
class FakeService {
 public:
  struct Datagram {
    std::vector<std::uint8_t> Bytes;
    Clock::time_point At;
  };
  FakeService() : sock_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a = udp::Ipv4("127.0.0.1", 17833);
    bound_ = ::bind(sock_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    timeval tv{0, 200000};
    ::setsockopt(sock_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    reader_ = std::thread([this] { read(); });
  }
  ~FakeService() {
    stop_ = true;
    reader_.join();
  }
  bool Bound() const { return bound_; }
  std::vector<Datagram> Got() {
    std::lock_guard<std::mutex> hold(mu_);
    return got_;
  }
  // Sends one reply frame to the job's port.
  void Reply(std::uint8_t act, const std::string& payload) {
    std::vector<std::uint8_t> frame;
    udp::EncodeFrame(act, payload, 1024, frame);
    sockaddr_in to = udp::Ipv4("127.0.0.1", 1199);
    ::sendto(sock_.Get(), frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof(to));
  }

 private:
  void read() {
    while (!stop_) {
      std::vector<std::uint8_t> buf(4096);
      ssize_t n = ::recv(sock_.Get(), buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      buf.resize(static_cast<std::size_t>(n));
      {
        std::lock_guard<std::mutex> hold(mu_);
        got_.push_back({buf, Clock::now()});
      }
      Reply(0, "ok");
      Reply(2, "bye");
      Reply(4, "ignored");
    }
  }
  toolbelt::Fd sock_;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards got_
  std::vector<Datagram> got_;
  std::thread reader_;
};

class DispatchTest : public testing::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    if (!Ready()) return;
    st_ = YesterdayStartIn("Asia/Shanghai");
    salt_ = static_cast<std::uint32_t>(std::time(nullptr)) * 16;
  }

  std::int64_t st_ = 0;
  std::uint32_t salt_ = 0;
};

TEST_F(DispatchTest, OneFramedRequestPerMissingIdEverySecond) {
  FakeService service;
  ASSERT_TRUE(service.Bound()) << "port 17833 is taken";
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
  testing::FaultProxy slowStart(
      "    location = / { limit_req zone=slow burst=5; proxy_pass http://search; }\n",
      "  limit_req_zone $server_name zone=slow:1m rate=1r/s;");
  JobEnv env = env_;
  env["ESCHECK_ES_URL"] = slowStart.Url();
  env["ESCHECK_ES_USER_NAME"] = std::nullopt;
  env["ESCHECK_ES_PASSWORD"] = std::nullopt;
  testing::JobProcess job(env, {});
  auto until = Clock::now() + std::chrono::seconds(10);
  while (!UdpPortBound(1199) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  service.Reply(0, "early");
  service.Reply(5, "");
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
    EXPECT_EQ(requestLines[2 + 2 * i], "127.0.0.1:17833");
  }
  EXPECT_EQ(requestLines.back(), "over 3");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "收到回复数据 ok"), 3);
  EXPECT_THAT(run.Err, Not(HasSubstr("ignored")));
  // Act 2 replies (one per request) and the early act 5 go to standard output.
  EXPECT_THAT(run.Out, HasSubstr("current_listen : processUdpMsg ===== 5\n"));
  EXPECT_EQ(std::count(run.Out.begin(), run.Out.end(), '\n'), 4) << run.Out;
}

TEST_F(DispatchTest, SecondRunFindsNothingMissing) {
  std::vector<Document> docs;
  for (std::uint32_t i = 0; i < 4; ++i) docs.push_back({{"_id", IdAt(st_ + 100 + i, salt_ + i)}});
  store_.Reset(db_, "bidding", docs);
  JobEnv standinEnv = env_;
  standinEnv["ESCHECK_ES_URL"] = PeerEnv("ESCHECK_TEST_ES_DIRECT_URL");
  standinEnv["ESCHECK_ES_USER_NAME"] = std::nullopt;
  standinEnv["ESCHECK_ES_PASSWORD"] = std::nullopt;
  const std::string dir = ::testing::TempDir();
  Child standin({ESCHECK_STANDIN}, standinEnv, dir + "standin.out", dir + "standin.err");
  auto until = Clock::now() + std::chrono::seconds(10);
  while (!UdpPortBound(17833) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  auto first = testing::RunJob(env_);
  EXPECT_EQ(first.Status, 0) << first.Err;
  const auto lines = first.Lines();
  ASSERT_FALSE(lines.empty()) << first.Err;
  EXPECT_EQ(lines.back(), "over 4") << first.Err;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "收到回复数据 ok"), 4) << first.Err;

  auto second = testing::RunJob(env_);
  EXPECT_EQ(second.Status, 0) << second.Err;
  EXPECT_THAT(second.Lines(), ::testing::ElementsAre("current: 0 0", "over 0"));
  standin.Terminate();
}

// With its reply port taken the job could send no request: it says so and
// stops before the store is queried (its address answers nobody here, so a
// query would take 30 seconds and log "mgo find err").
TEST_F(DispatchTest, ReplyPortTakenStopsTheRunAtOnce) {
  toolbelt::Fd squatter(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a = udp::Ipv4("127.0.0.1", 1199);
  ASSERT_EQ(::bind(squatter.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  JobEnv env = env_;
  env["ESCHECK_MONGODB_ADDR"] = "127.0.0.1:" + std::to_string(testing::FreePort());
  auto run = testing::RunJob(env);
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_THAT(run.Lines(),
              ::testing::ElementsAre("cannot bind UDP 127.0.0.1:1199: Address already in use; no "
                                     "re-index request could be sent, so the run stops here"));
  EXPECT_LT(run.Took, std::chrono::seconds(3));
  // A report-only run sends nothing and needs no port.
  auto look = testing::RunJob(env_, {"--report-only"});
  EXPECT_EQ(look.Status, 0) << look.Err;
}

}  // namespace
}  // namespace escheck
