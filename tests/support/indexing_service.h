// The indexing service's side of the datagram conversation, played by a
// test: FakeService records every datagram the job sends to 127.0.0.1:17833
// and answers each, so that a test can assert exactly what was requested.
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
    std::chrono::steady_clock::time_point At;
  };
  FakeService() : sock_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a = udp::Ipv4("127.0.0.1", 17833);
    bound_ = ::bind(sock_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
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
        got_.push_back({buf, std::chrono::steady_clock::now()});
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
