// HttpStub: a small HTTP/1.1 server on 127.0.0.1 for the cases the real node
// cannot show on demand: a listener that accepts and never answers, and one
// that counts connections and requests in flight.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace escheck::testing {

// NodeOnly answers as a node whose index "bidding" exists and holds no
// document: 200 for the node and the index, 404 for everything else.
inline int NodeOnly(const std::string& path) {
  return path == "/" || path == "/bidding" ? 200 : 404;
}

// HeaderLines gives the lines of a request's head (as Heads holds it) that
// carry the header name ("Name: value"), in order.
inline std::vector<std::string> HeaderLines(const std::string& head, const std::string& name) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t end = std::min(head.find("\r\n", at), head.size());
    if (head.compare(at, name.size() + 1, name + ":") == 0)
      out.push_back(head.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

class HttpStub {
 public:
  // answer(path) gives the status to send; 0 means never answer. delay
  // holds back every answer, checkDelay those to paths other than "/".
  explicit HttpStub(std::function<int(const std::string&)> answer,
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                    std::chrono::milliseconds checkDelay = std::chrono::milliseconds(0))
      : answer_(std::move(answer)), delay_(delay), checkDelay_(checkDelay) {
    listen_ = ListenLoopback(&port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~HttpStub() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> hold(mu_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : handlers_) t.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_);
  }
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_.load(); }
  int Requests() const { return requests_.load(); }
  int MaxInFlight() const { return maxInFlight_.load(); }
  // DropConnections ends every connection so far from the stub's side, as a
  // node closing its idle keep-alive connections does.
  void DropConnections() {
    std::lock_guard<std::mutex> hold(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  // PostBodies makes every answer to a POST carry a body of bytes (spaces),
  // sent until the client stops taking it; BodyBytesSent counts what went.
  void PostBodies(std::size_t bytes) { postBody_ = bytes; }
  std::size_t BodyBytesSent() const { return bodySent_.load(); }

  // "METHOD path" of every request so far, in arrival order.
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> hold(mu_);
    return seen_;
  }
  // The request line and headers of every request so far.
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> hold(mu_);
    return heads_;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      std::lock_guard<std::mutex> hold(mu_);
      conns_.push_back(fd);
      handlers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string buf;
    char chunk[4096];
    while (!stop_) {
      auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
        continue;
      }
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      // A request's own body is read and set aside.
      std::size_t bodyLeft = 0;
      if (auto cl = head.find("Content-Length: "); cl != std::string::npos) {
        bodyLeft = std::stoul(head.substr(cl + 16));
      }
      while (buf.size() < bodyLeft) {
        ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      buf.erase(0, bodyLeft);
      const bool post = head.rfind("POST ", 0) == 0;
      auto sp1 = head.find(' ');
      auto sp2 = head.find(' ', sp1 + 1);
      std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard<std::mutex> hold(mu_);
        seen_.push_back(head.substr(0, sp2));
        heads_.push_back(head);
      }
      ++requests_;
      int now = ++inFlight_;
      int seen = maxInFlight_.load();
      while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
      }
      int status = answer_(path);
      if (status == 0) {
        // Never answer: hold the connection until the peer or the stub closes it.
        while (!stop_ && ::recv(fd, chunk, sizeof(chunk), 0) > 0) {
        }
        --inFlight_;
        return;
      }
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
      if (path != "/" && checkDelay_.count() > 0) {
        const auto until = std::chrono::steady_clock::now() + checkDelay_;
        while (!stop_ && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      --inFlight_;
      const std::size_t body = post ? postBody_.load() : 0;
      std::string resp =
          "HTTP/1.1 " + std::to_string(status) +
          " Stub\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body) +
          "\r\n\r\n";
      if (::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL) < 0) return;
      const std::string spaces(64 * 1024, ' ');
      for (std::size_t left = body; left > 0;) {
        ssize_t n = ::send(fd, spaces.data(), std::min(left, spaces.size()), MSG_NOSIGNAL);
        if (n <= 0) return;
        bodySent_ += static_cast<std::size_t>(n);
        left -= static_cast<std::size_t>(n);
      }
    }
  }

  std::function<int(const std::string&)> answer_;
  std::chrono::milliseconds delay_;
  std::chrono::milliseconds checkDelay_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};
  std::atomic<std::size_t> postBody_{0};
  std::atomic<std::size_t> bodySent_{0};
  std::thread acceptor_;
  std::mutex mu_;  // guards conns_, handlers_, seen_ and heads_
  std::vector<int> conns_;
  std::vector<std::string> seen_;
  std::vector<std::string> heads_;
  std::vector<std::thread> handlers_;
};

}  // namespace escheck::testing
