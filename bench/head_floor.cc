// The floor under the HEAD check stage as the search node sees it: the same
// exchange (15 kept connections, one HEAD /bidding/_doc/{id} each in flight,
// the answer read to the end of its headers) from a minimal client on plain
// sockets and one epoll loop, no HTTP library. The node's CPU per check
// under this client is what the stage's is compared with.
//
// Usage: head_floor HOST:PORT IDS_FILE [REPEAT [SPEND_US]] (no
// authentication: the node straight). SPEND_US makes the client spend that
// much CPU on each answer before its next request, as a client with more
// work per check would; it tells apart what the node spends because of the
// requests from what it loses to a client competing for the same cores.
// Prints "CHECKS SECONDS" on standard output.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "timed_tasks/escheck/store_side/day_scan.h"
#include "toolbelt/fd.h"

namespace {

struct Connection {
  toolbelt::Fd Sock;
  std::string Got;  // the answer so far
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: head_floor HOST:PORT IDS_FILE [REPEAT [SPEND_US]]\n");
    return 2;
  }
  const std::string hostPort = argv[1];
  const auto colon = hostPort.rfind(':');
  std::vector<std::string> ids;
  std::ifstream in(argv[2]);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) ids.push_back(l);
  }
  const int repeat = argc > 3 ? std::atoi(argv[3]) : 1;
  const long spendNs = argc > 4 ? std::atol(argv[4]) * 1000L : 0;
  auto spend = [spendNs] {
    if (spendNs <= 0) return;
    auto cpuNs = [] {
      timespec t{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      return t.tv_sec * 1000000000L + t.tv_nsec;
    };
    for (const long until = cpuNs() + spendNs; cpuNs() < until;) {
    }
  };
  if (ids.empty() || colon == std::string::npos) return 2;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(hostPort.c_str() + colon + 1)));
  ::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &addr.sin_addr);

  const toolbelt::Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  std::vector<Connection> conns(escheck::CHECK_SLOTS);
  for (std::size_t i = 0; i < conns.size(); ++i) {
    conns[i].Sock = toolbelt::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = conns[i].Sock.Get();
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      std::perror("head_floor: connect");
      return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, fd, &ev);
  }
  const std::size_t total = ids.size() * static_cast<std::size_t>(repeat);
  std::size_t next = 0, done = 0, failed = 0;
  auto send = [&](Connection& c) {
    if (next == total) return;
    const std::string request = "HEAD /bidding/_doc/" + ids[next++ % ids.size()] +
                                " HTTP/1.1\r\nHost: " + hostPort +
                                "\r\nUser-Agent: escheck\r\n\r\n";
    if (::send(c.Sock.Get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) ++failed;
  };
  const auto start = std::chrono::steady_clock::now();
  for (auto& c : conns) send(c);
  std::array<epoll_event, 32> events;
  char buf[4096];
  while (done + failed < total) {
    const int n = ::epoll_wait(epoll.Get(), events.data(), static_cast<int>(events.size()), 5000);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      Connection& c = conns[events[static_cast<std::size_t>(i)].data.u64];
      const ssize_t got = ::recv(c.Sock.Get(), buf, sizeof(buf), 0);
      if (got <= 0) {
        std::fprintf(stderr, "head_floor: the node closed a connection\n");
        return 1;
      }
      c.Got.append(buf, static_cast<std::size_t>(got));
      if (c.Got.find("\r\n\r\n") == std::string::npos) continue;
      const bool known =
          c.Got.size() > 12 && (c.Got.compare(9, 3, "200") == 0 || c.Got.compare(9, 3, "404") == 0);
      ++(known ? done : failed);
      c.Got.clear();
      spend();
      send(c);
    }
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu %.3f\n", done, secs);
  if (failed > 0) std::fprintf(stderr, "head_floor: %zu checks failed\n", failed);
  return failed > 0 ? 1 : 0;
}
