#include "toolbelt/udp/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "toolbelt/udp/protocol.h"

namespace toolbelt::udp {
namespace {

// Resolves "host:port" (host may be empty) as an IPv4 address.
bool resolveLocal(const std::string& local, sockaddr_in& out) {
  auto colon = local.rfind(':');
  if (colon == std::string::npos || colon + 1 >= local.size()) return false;
  std::string host = local.substr(0, colon);
  std::string port = local.substr(colon + 1);
  long p = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9' || p > 65535) return false;
    p = p * 10 + (ch - '0');
  }
  if (p > 65535) return false;
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(p));
  if (host.empty()) {
    out.sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);
  out.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  return true;
}

void readUdp(UdpClient& c, Handler fn, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    auto buf = std::make_unique<std::vector<std::uint8_t>>(c.BufSize, 0);
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    ssize_t n = -1;
    if (c.Connect.Valid()) {
      n = ::recvfrom(c.Connect.Get(), buf->data(), buf->size(), 0,
                     reinterpret_cast<sockaddr*>(&from), &fromLen);
    }
    if (stop.load()) return;
    if (n <= 0) {
      std::this_thread::sleep_for(RECEIVE_RETRY_PAUSE);
      continue;
    }
    // The handler gets its own thread and owns the buffer it reads.
    std::thread([fn, owned = std::move(buf), from] {
      DecodedFrame f = DecodeFrame(*owned);
      fn(f.Act, f.Payload, from);
    }).detach();
  }
}

}  // namespace

UdpClient::~UdpClient() {
  stop_.store(true);
  if (Connect.Valid()) ::shutdown(Connect.Get(), SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
}

int UdpClient::BoundPort() const {
  if (!Connect.Valid()) return 0;
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (::getsockname(Connect.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

void Listen(UdpClient& c, Handler fn) {
  sockaddr_in addr{};
  if (!resolveLocal(c.Local, addr)) {
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = 0;
  }
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.Valid() && ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    c.Connect = std::move(fd);
  }
  c.reader_ = std::thread([&c, fn = std::move(fn)] { readUdp(c, fn, c.stop_); });
}

Status WriteUdp(UdpClient& c, std::string_view data, std::uint8_t act, const sockaddr_in& toaddr) {
  std::vector<std::uint8_t> frame;
  EncodeFrame(act, data, c.BufSize, frame);
  std::string last = "no socket (the local port could not be bound)";
  for (int attempt = 0; attempt < SEND_ATTEMPTS; ++attempt) {
    if (c.Connect.Valid()) {
      ssize_t n = ::sendto(c.Connect.Get(), frame.data(), frame.size(), 0,
                           reinterpret_cast<const sockaddr*>(&toaddr), sizeof(toaddr));
      if (n == static_cast<ssize_t>(frame.size())) return {};
      last = n < 0 ? std::strerror(errno) : "short send";
    }
    std::this_thread::sleep_for(SEND_RETRY_PAUSE);
  }
  return Error{"not sent after " + std::to_string(SEND_ATTEMPTS) + " attempts: " + last};
}

sockaddr_in Ipv4(const char* dotted, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, dotted, &a.sin_addr);
  return a;
}

std::string AddrText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace toolbelt::udp
