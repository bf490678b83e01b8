// TcpRelay: a TCP relay on 127.0.0.1 in front of a peer, which a test can
// make stop forwarding at a moment of its choosing: from then on it accepts
// and reads, but passes nothing on in either direction, so the peer seems
// alive and never answers. It can also hold one MongoDB command: the first
// message that runs it, and everything after it on that connection, is
// never passed on, while the other connections (the driver's monitoring,
// its login) go on. In front of an HTTP peer it can pause the requests that
// begin with a given text until the test releases them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace escheck::testing {

class TcpRelay {
 public:
  explicit TcpRelay(int targetPort) : target_(targetPort) {
    listen_ = ListenLoopback(&port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TcpRelay() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    std::lock_guard<std::mutex> hold(mu_);
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Freeze stops all forwarding, on every connection, old and new.
  void Freeze() { frozen_ = true; }
  // Hold makes the relay hold every message that runs command ("find",
  // "getMore", "aggregate") from now on, after letting the next `passing`
  // of them through; Held counts the messages held.
  void Hold(const std::string& command, int passing = 0) {
    std::lock_guard<std::mutex> hold(mu_);
    held_.push_back({command, passing});
  }
  int Held() const { return heldCount_.load(); }
  // PauseRequests keeps each request that begins with prefix ("POST
  // /_bulk"), and what follows it on its connection, until Release; Paused
  // counts them.
  void PauseRequests(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(mu_);
    pausePrefix_ = prefix;
  }
  int Paused() const { return pausedCount_.load(); }
  void Release() { released_ = true; }
  // Accepted counts the connections accepted so far (also those the target
  // refused, which the relay closes at once).
  int Accepted() const { return accepted_.load(); }
  // Cut closes every connection made so far, as a failing network would.
  void Cut() {
    std::lock_guard<std::mutex> hold(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) return;
      ++accepted_;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard<std::mutex> hold(mu_);
      fds_.push_back(client);
      fds_.push_back(server);
      pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
  }

  // The command a client's message runs: the first key of an OP_MSG's
  // body (header 16 bytes, flags 4, section kind 1, document length 4, the
  // element's type 1); empty for anything else.
  static std::string commandOf(const char* m, std::size_t n) {
    constexpr std::size_t kKey = 26;
    if (n <= kKey) return "";
    std::int32_t op = 0;
    std::memcpy(&op, m + 12, sizeof(op));
    if (op != 2013 || m[20] != 0) return "";
    const void* end = std::memchr(m + kKey, '\0', n - kKey);
    return end ? std::string(m + kKey) : "";
  }
  bool holds(const char* m, std::size_t n) {
    const std::string command = commandOf(m, n);
    if (command.empty()) return false;
    std::lock_guard<std::mutex> hold(mu_);
    for (HeldCommand& h : held_) {
      if (h.Command != command) continue;
      if (h.Passing == 0) return true;
      --h.Passing;
    }
    return false;
  }

  bool pauses(const char* m, std::size_t n) {
    std::lock_guard<std::mutex> hold(mu_);
    return !pausePrefix_.empty() && n >= pausePrefix_.size() &&
           std::memcmp(m, pausePrefix_.data(), pausePrefix_.size()) == 0;
  }

  // Moves bytes both ways until either side closes or the relay stops.
  void pump(int a, int b) {
    char buf[65536];
    bool holding = false;  // this connection runs a held command
    std::string paused;    // what the client sent since a paused request began
    bool pausing = false;
    while (!stop_) {
      if (pausing && released_) {
        ::send(b, paused.data(), paused.size(), MSG_NOSIGNAL);
        paused.clear();
        pausing = false;
      }
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof(buf), 0);
        if (n <= 0) return;
        if (i == 0 && !holding && holds(buf, static_cast<std::size_t>(n))) {
          holding = true;
          ++heldCount_;
        }
        if (i == 0 && !pausing && !released_ && pauses(buf, static_cast<std::size_t>(n))) {
          pausing = true;
          ++pausedCount_;
        }
        if (i == 0 && pausing) {
          paused.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (frozen_ || holding) continue;  // swallowed
        ::send(i == 0 ? b : a, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> frozen_{false};
  std::atomic<int> heldCount_{0};
  std::atomic<int> pausedCount_{0};
  std::atomic<bool> released_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  struct HeldCommand {
    std::string Command;
    int Passing;  // messages of it still let through
  };
  std::mutex mu_;  // guards fds_, pumps_, held_ and pausePrefix_
  std::vector<HeldCommand> held_;
  std::string pausePrefix_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

}  // namespace escheck::testing
