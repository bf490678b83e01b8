#include "toolbelt/udp/udp.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "toolbelt/log.h"
#include "toolbelt/udp/protocol.h"

namespace toolbelt::udp {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Collects what a handler receives. Handler threads may outlive the test's
// endpoint, so they hold the inbox's state, never the inbox.
class Inbox {
 public:
  struct Got {
    std::uint8_t Act;
    std::string Data;
    sockaddr_in From;
  };

  Handler Fn() {
    return
        [s = state_](std::uint8_t act, std::span<const std::uint8_t> data, const sockaddr_in& ra) {
          std::lock_guard<std::mutex> hold(s->Mu);
          s->Items.push_back({act, std::string(data.begin(), data.end()), ra});
          s->Cv.notify_all();
        };
  }
  std::vector<Got> Await(std::size_t n) {
    std::unique_lock<std::mutex> hold(state_->Mu);
    state_->Cv.wait_for(hold, std::chrono::seconds(10), [&] { return state_->Items.size() >= n; });
    return state_->Items;
  }

 private:
  struct State {
    std::mutex Mu;  // guards Items
    std::condition_variable Cv;
    std::vector<Got> Items;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

void Ignore(std::uint8_t, std::span<const std::uint8_t>, const sockaddr_in&) {}

// A raw socket to play the peer.
struct Peer {
  Fd S{::socket(AF_INET, SOCK_DGRAM, 0)};
  Peer() {
    sockaddr_in a = Ipv4("127.0.0.1", 0);
    ::bind(S.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  int Port() const {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(S.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  sockaddr_in Addr() const { return Ipv4("127.0.0.1", static_cast<std::uint16_t>(Port())); }
  void SendTo(int port, const std::vector<std::uint8_t>& bytes) const {
    sockaddr_in to = Ipv4("127.0.0.1", static_cast<std::uint16_t>(port));
    ::sendto(S.Get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  std::vector<std::uint8_t> Receive() const {
    std::vector<std::uint8_t> buf(4096);
    timeval tv{5, 0};
    ::setsockopt(S.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ssize_t n = ::recv(S.Get(), buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }
};

int threadsOfThisProcess() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 1;
  char line[256];
  int n = 1;
  while (std::fgets(line, sizeof(line), f)) {
    if (std::sscanf(line, "Threads: %d", &n) == 1) break;
  }
  std::fclose(f);
  return n;
}

// An address on this host where nothing listens for datagrams.
sockaddr_in Silent() {
  Peer gone;
  return gone.Addr();  // the port is free again once the socket closes
}

TEST(UdpTest, SendsFixedSizeFrames) {
  Inbox inbox;
  UdpClient c;
  c.Local = "127.0.0.1:0";
  ASSERT_TRUE(Listen(c, inbox.Fn()).Ok());
  Peer peer;
  ASSERT_TRUE(WriteUdp(c, "0123456789", OP_TYPE_DATA, peer.Addr()).Ok());
  auto got = peer.Receive();
  ASSERT_EQ(got.size(), 1024u);
  EXPECT_THAT(std::vector<std::uint8_t>(got.begin(), got.begin() + 5),
              ::testing::ElementsAre(4, 0, 0, 0, 10));
  EXPECT_EQ(std::string(got.begin() + 5, got.begin() + 15), "0123456789");
  EXPECT_EQ(std::count(got.begin() + 15, got.end(), 0), 1009);
}

TEST(UdpTest, EveryDatagramReachesTheHandlerDecoded) {
  Inbox inbox;
  UdpClient c;
  c.Local = "127.0.0.1:0";
  ASSERT_TRUE(Listen(c, inbox.Fn()).Ok());
  Peer peer;
  peer.SendTo(c.BoundPort(), {0, 0, 0, 0, 2, 'o', 'k'});
  peer.SendTo(c.BoundPort(), {2, 0, 0});                    // shorter than a header
  peer.SendTo(c.BoundPort(), {4, 0xff, 0xff, 0xff, 0xff});  // negative length
  peer.SendTo(c.BoundPort(), {9, 0, 0, 0x0f, 0xa0, 'x'});   // length 4000
  auto items = inbox.Await(4);
  ASSERT_EQ(items.size(), 4u);
  std::map<int, std::string> byAct;
  for (const auto& i : items) byAct[i.Act] = i.Data;
  EXPECT_EQ(byAct[0], "ok");
  EXPECT_EQ(byAct[2], "");
  EXPECT_EQ(byAct[4], "");
  EXPECT_EQ(byAct[9].size(), 1019u);
  EXPECT_EQ(byAct[9][0], 'x');
  EXPECT_EQ(ntohs(items[0].From.sin_port), peer.Port());
}

// A burst of replies sent faster than handlers start must not overflow the
// socket's receive buffer.
TEST(UdpTest, ABurstOfRepliesIsReceivedWhole) {
  Inbox inbox;
  UdpClient c;
  c.Local = "127.0.0.1:0";
  ASSERT_TRUE(Listen(c, inbox.Fn()).Ok());
  Peer peer;
  std::vector<std::uint8_t> frame;
  EncodeFrame(OP_NOOP, "ok", 1024, frame);
  for (int i = 0; i < 1000; ++i) peer.SendTo(c.BoundPort(), frame);
  EXPECT_EQ(inbox.Await(1000).size(), 1000u);
}

TEST(UdpTest, UnresolvableLocalBindsAChosenPort) {
  for (const char* local : {"", "1199", "127.0.0.1:70000", "no-such-host.invalid:1199"}) {
    UdpClient c;
    c.Local = local;
    EXPECT_TRUE(Listen(c, Ignore).Ok()) << local;
    EXPECT_TRUE(c.Connect.Valid()) << local;
    EXPECT_NE(c.BoundPort(), 0) << local;
  }
}

// A second Listen would replace a running reader (std::terminate): it is
// refused, and the first keeps listening.
TEST(UdpTest, ASecondListenIsRefused) {
  UdpClient c;
  c.Local = "127.0.0.1:0";
  ASSERT_TRUE(Listen(c, Ignore).Ok());
  const int port = c.BoundPort();
  auto again = Listen(c, Ignore);
  ASSERT_FALSE(again.Ok());
  EXPECT_THAT(again.Err().Message, ::testing::HasSubstr("already listening"));
  EXPECT_EQ(c.BoundPort(), port);
}

TEST(UdpTest, FailedBindIsReportedAndSendsNothing) {
  UdpClient first;
  first.Local = "127.0.0.1:0";
  ASSERT_TRUE(Listen(first, Ignore).Ok());
  UdpClient second;
  const std::string taken = "127.0.0.1:" + std::to_string(first.BoundPort());
  second.Local = taken;
  Status bound = Listen(second, Ignore);
  ASSERT_FALSE(bound.Ok());
  EXPECT_EQ(bound.Err().Message, "cannot bind UDP " + taken + ": Address already in use");
  EXPECT_FALSE(second.Connect.Valid());
  Status st = WriteUdp(second, "x", OP_TYPE_DATA, Ipv4("127.0.0.1", 9));
  ASSERT_FALSE(st.Ok());
  EXPECT_THAT(st.Err().Message, HasSubstr("not sent after 5 attempts"));
}

// Five attempts, with the one-second pause after every failed one, the fifth
// included; the broadcast address refuses a socket without SO_BROADCAST.
TEST(UdpTest, AFailingSendIsTriedFiveTimesWithPauses) {
  UdpClient c;
  c.Local = "127.0.0.1:0";
  ASSERT_TRUE(Listen(c, Ignore).Ok());
  const auto start = Clock::now();
  Status st = WriteUdp(c, "x", OP_TYPE_DATA, Ipv4("255.255.255.255", 9));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(st.Ok());
  EXPECT_THAT(st.Err().Message, HasSubstr("not sent after 5 attempts: Permission denied"));
  EXPECT_GE(took, 5 * SEND_RETRY_PAUSE);
  EXPECT_LT(took, 6 * SEND_RETRY_PAUSE);
}

// The host reports a datagram sent where no one listens; replies keep
// flowing on the same socket, and later sends are not held up by the report.
TEST(UdpTest, PortUnreachableIsReportedForItsTarget) {
  Inbox inbox;
  UdpClient c;
  c.Local = "127.0.0.1:0";
  ASSERT_TRUE(Listen(c, inbox.Fn()).Ok());
  const sockaddr_in nobody = Silent();
  Peer peer;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    ASSERT_TRUE(WriteUdp(c, "req", OP_TYPE_DATA, nobody).Ok()) << i;
    EXPECT_LT(Clock::now() - start, SEND_RETRY_PAUSE) << i;
  }
  ASSERT_TRUE(WriteUdp(c, "req", OP_TYPE_DATA, peer.Addr()).Ok());
  EXPECT_EQ(peer.Receive().size(), 1024u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(TakeUnreachable(c, nobody), 3);
  EXPECT_EQ(TakeUnreachable(c, nobody), 0);  // taken
  ASSERT_TRUE(WriteUdp(c, "req", OP_TYPE_DATA, nobody).Ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(TakeUnreachable(c, peer.Addr()), 0);  // reports of other targets are not its
  peer.SendTo(c.BoundPort(), {0, 0, 0, 0, 2, 'o', 'k'});
  EXPECT_EQ(inbox.Await(1).size(), 1u);
}

// Under a task limit no handler thread can start: every datagram is still
// handled, on the reader, and the refusal is logged once for the burst. The
// limit is set in a child running as a user of its own (root ignores it).
TEST(UdpTest, HandlersRunOnTheReaderWhenNoThreadCanStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the child as another user";
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer starts a thread of its own at the first thread start,
  // which takes the one place left; the binary's flood test covers this
  // under it.
  GTEST_SKIP() << "the limit cannot be exact under ThreadSanitizer";
#endif
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uid_t uid = 60000 + static_cast<uid_t>(::getpid() % 5000);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(10);
    // Room for the threads this process has and the reader, and for nothing
    // more.
    const rlim_t room = static_cast<rlim_t>(threadsOfThisProcess()) + 1;
    rlimit lim{room, room};
    if (::setrlimit(RLIMIT_NPROC, &lim) != 0) ::_exit(11);
    SetLogFd(fileno(log));
    Inbox inbox;
    auto* c = new UdpClient();  // left to the exit, like the job's own
    c->Local = "127.0.0.1:0";
    if (!Listen(*c, inbox.Fn()).Ok()) ::_exit(12);
    Peer peer;
    for (int i = 0; i < 50; ++i) peer.SendTo(c->BoundPort(), {0, 0, 0, 0, 1, 'x'});
    if (inbox.Await(50).size() != 50) ::_exit(13);
    ::_exit(c->HandledOnReader() == 50 ? 0 : 14);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  std::string text(8192, '\0');
  const ssize_t n = ::pread(fileno(log), text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  std::fclose(log);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_THAT(text, HasSubstr("cannot start a thread for a datagram's handler: Resource "
                              "temporarily unavailable; handling datagrams on the reader"));
}

TEST(UdpTest, AddressText) { EXPECT_EQ(AddrText(Ipv4("127.0.0.1", 17833)), "127.0.0.1:17833"); }

}  // namespace
}  // namespace toolbelt::udp
