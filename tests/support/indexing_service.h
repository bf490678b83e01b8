// The indexing service's side of the datagram conversation, played by a
// test: FakeService records every datagram the job sends to the test
// process's indexing port (IndexerAddr) and answers each, so that a test
// can assert exactly what was requested.
//
// Each test process has a port of its own for the service, so that suites
// (and tests of one suite) run side by side: PeerJobEnv names it as the
// job's IndexerAddr. The process holds it for its whole life with a socket
// that takes no datagram of the job's (it is connected elsewhere), so a
// run without a FakeService finds nobody listening there, as a run whose
// service is down does; a FakeService shares the port while it lives.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "toolbelt/fd.h"
#include "toolbelt/udp/protocol.h"
#include "toolbelt/udp/udp.h"

namespace escheck::testing {

namespace udp = toolbelt::udp;

// True once something has bound UDP 127.0.0.1:port.
inline bool UdpPortBound(int port) {
  std::ifstream in("/proc/net/udp");
  char want[16];
  std::snprintf(want, sizeof(want), "0100007F:%04X", port);
  for (std::string line; std::getline(in, line);) {
    if (line.find(want) != std::string::npos) return true;
  }
  return false;
}

// IndexerPort is the test process's port for the indexing service.
inline int IndexerPort() {
  static const int port = [] {
    static toolbelt::Fd held(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = udp::Ipv4("127.0.0.1", 0);
    socklen_t len = sizeof(a);
    if (::bind(held.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::getsockname(held.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return 0;
    }
    // Shared only after it is bound, so no other socket is handed the port
    // by a bind to port 0; connected to the discard port, it takes none of
    // the job's datagrams, which the kernel then answers port unreachable.
    int on = 1;
    ::setsockopt(held.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in nowhere = udp::Ipv4("127.0.0.1", 9);
    ::connect(held.Get(), reinterpret_cast<sockaddr*>(&nowhere), sizeof(nowhere));
    return static_cast<int>(ntohs(a.sin_port));
  }();
  return port;
}
inline std::string IndexerAddr() { return "127.0.0.1:" + std::to_string(IndexerPort()); }

// FreeUdpPort is a loopback port nothing had bound a moment ago, for a run
// whose reply port a test must know.
inline int FreeUdpPort() {
  toolbelt::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = udp::Ipv4("127.0.0.1", 0);
  socklen_t len = sizeof(a);
  if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return 0;
  }
  return static_cast<int>(ntohs(a.sin_port));
}

// The indexing service played by the test: records every datagram with its
// arrival time, and answers each one with the given replies.
class FakeService {
 public:
  struct Datagram {
    std::vector<std::uint8_t> Bytes;
    std::chrono::steady_clock::time_point At;
  };
  FakeService() : sock_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = udp::Ipv4("127.0.0.1", static_cast<std::uint16_t>(IndexerPort()));
    int on = 1;
    ::setsockopt(sock_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    bound_ =
        IndexerPort() != 0 && ::bind(sock_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    timeval tv{0, 200000};
    ::setsockopt(sock_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // Runs with no pause between requests send a day's worth at once; on a
    // loaded machine the reader may not be scheduled before a default
    // buffer (a few hundred datagrams) fills, and the kernel drops the rest.
    int bytes = 16 << 20;
    if (::setsockopt(sock_.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0) {
      ::setsockopt(sock_.Get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    }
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
  // Sends one reply frame to the port a request came from, as the service
  // answers.
  void Reply(std::uint8_t act, const std::string& payload, const sockaddr_in& to) {
    std::vector<std::uint8_t> frame;
    udp::EncodeFrame(act, payload, 1024, frame);
    ::sendto(sock_.Get(), frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof(to));
  }

 private:
  void read() {
    while (!stop_) {
      std::vector<std::uint8_t> buf(4096);
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(sock_.Get(), buf.data(), buf.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      buf.resize(static_cast<std::size_t>(n));
      {
        std::lock_guard<std::mutex> hold(mu_);
        got_.push_back({buf, std::chrono::steady_clock::now()});
      }
      Reply(0, "ok", from);
      Reply(2, "bye", from);
      Reply(4, "ignored", from);
    }
  }
  toolbelt::Fd sock_;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards got_
  std::vector<Datagram> got_;
  std::thread reader_;
};

// RequestedIds are the "infoid" members of the requests a service got, in
// arrival order.
inline std::vector<std::string> RequestedIds(FakeService& service) {
  std::vector<std::string> out;
  for (const auto& d : service.Got()) {
    if (d.Bytes.size() < 5 || d.Bytes[0] != udp::OP_TYPE_DATA) continue;
    const auto stated = udp::Byte2Int(std::span<const std::uint8_t>(d.Bytes).subspan(1, 4));
    const std::size_t len =
        std::min(static_cast<std::size_t>(std::max(0, stated)), d.Bytes.size() - 5);
    const std::string payload(d.Bytes.begin() + 5,
                              d.Bytes.begin() + 5 + static_cast<std::ptrdiff_t>(len));
    const std::string key = "\"infoid\":\"";
    const auto at = payload.find(key);
    if (at == std::string::npos) continue;
    const auto end = payload.find('"', at + key.size());
    out.push_back(payload.substr(at + key.size(), end - at - key.size()));
  }
  return out;
}

}  // namespace escheck::testing
