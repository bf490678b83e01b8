#include "toolbelt/udp/udp.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "toolbelt/udp/protocol.h"

namespace toolbelt::udp {
namespace {

// Collects what a handler receives.
struct Inbox {
  struct Got {
    std::uint8_t Act;
    std::string Data;
    sockaddr_in From;
  };
  std::mutex Mu;  // guards Items
  std::condition_variable Cv;
  std::vector<Got> Items;

  Handler Fn() {
    return [this](std::uint8_t act, std::span<const std::uint8_t> data, const sockaddr_in& ra) {
      std::lock_guard<std::mutex> hold(Mu);
      Items.push_back({act, std::string(data.begin(), data.end()), ra});
      Cv.notify_all();
    };
  }
  std::vector<Got> Await(std::size_t n) {
    std::unique_lock<std::mutex> hold(Mu);
    Cv.wait_for(hold, std::chrono::seconds(10), [&] { return Items.size() >= n; });
    return Items;
  }
};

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

TEST(UdpTest, SendsFixedSizeFrames) {
  UdpClient c;
  c.Local = "127.0.0.1:0";
  Inbox inbox;
  Listen(c, inbox.Fn());
  ASSERT_TRUE(c.Connect.Valid());
  Peer peer;
  ASSERT_TRUE(WriteUdp(c, "0123456789", OP_TYPE_DATA,
                       Ipv4("127.0.0.1", static_cast<std::uint16_t>(peer.Port())))
                  .Ok());
  auto got = peer.Receive();
  ASSERT_EQ(got.size(), 1024u);
  EXPECT_THAT(std::vector<std::uint8_t>(got.begin(), got.begin() + 5),
              ::testing::ElementsAre(4, 0, 0, 0, 10));
  EXPECT_EQ(std::string(got.begin() + 5, got.begin() + 15), "0123456789");
  EXPECT_EQ(std::count(got.begin() + 15, got.end(), 0), 1009);
}

TEST(UdpTest, EveryDatagramReachesTheHandlerDecoded) {
  UdpClient c;
  c.Local = "127.0.0.1:0";
  Inbox inbox;
  Listen(c, inbox.Fn());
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

TEST(UdpTest, UnresolvableLocalBindsAChosenPort) {
  for (const char* local : {"", "1199", "127.0.0.1:70000", "no-such-host.invalid:1199"}) {
    UdpClient c;
    c.Local = local;
    Listen(c, [](std::uint8_t, std::span<const std::uint8_t>, const sockaddr_in&) {});
    EXPECT_TRUE(c.Connect.Valid()) << local;
    EXPECT_NE(c.BoundPort(), 0) << local;
  }
}

TEST(UdpTest, FailedBindSendsNothingAndSaysSo) {
  UdpClient first;
  first.Local = "127.0.0.1:0";
  Listen(first, [](std::uint8_t, std::span<const std::uint8_t>, const sockaddr_in&) {});
  UdpClient second;
  second.Local = "127.0.0.1:" + std::to_string(first.BoundPort());  // taken
  Listen(second, [](std::uint8_t, std::span<const std::uint8_t>, const sockaddr_in&) {});
  EXPECT_FALSE(second.Connect.Valid());
  Status st = WriteUdp(second, "x", OP_TYPE_DATA, Ipv4("127.0.0.1", 9));
  ASSERT_FALSE(st.Ok());
  EXPECT_THAT(st.Err().Message, ::testing::HasSubstr("not sent after 5 attempts"));
}

TEST(UdpTest, AddressText) { EXPECT_EQ(AddrText(Ipv4("127.0.0.1", 17833)), "127.0.0.1:17833"); }

}  // namespace
}  // namespace toolbelt::udp
