#include "toolbelt/udp/udp.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "toolbelt/log.h"
#include "toolbelt/stop_signal.h"
#include "toolbelt/thread.h"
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

bool sameAddr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

void readUdp(UdpClient& c, Handler handler) {
  const std::shared_ptr<UdpClient::State> state = c.state_;
  // One handler for every datagram's task, shared rather than copied each time.
  const auto fn = std::make_shared<const Handler>(std::move(handler));
  bool refusing = false;  // the system refuses handler threads: said once per burst
  while (!state->Stop.load()) {
    // Shared, so that the handler's function object can be copied: should
    // its thread not start, the reader still has it.
    auto buf = std::make_shared<std::vector<std::uint8_t>>(c.BufSize, 0);
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    ssize_t n = -1;
    int err = 0;
    if (c.Connect.Valid()) {
      n = ::recvfrom(c.Connect.Get(), buf->data(), buf->size(), 0,
                     reinterpret_cast<sockaddr*>(&from), &fromLen);
      err = errno;
    }
    if (state->Stop.load()) return;
    if (n < 0 && (err == ECONNREFUSED || err == EINTR)) {
      // A delivery report for a datagram we sent; it stays queued for
      // TakeUnreachable. Nothing is wrong with receiving.
      continue;
    }
    if (n <= 0) {
      std::this_thread::sleep_for(RECEIVE_RETRY_PAUSE);
      continue;
    }
    auto handle = [fn, buf, from] {
      DecodedFrame f = DecodeFrame(*buf);
      (*fn)(f.Act, f.Payload, from);
    };
    if (state->Handlers.load() < MAX_HANDLER_THREADS) {
      state->Handlers.fetch_add(1);
      auto task = [handle, state] {
        handle();
        state->Handlers.fetch_sub(1);
      };
      auto t = StartThread("a thread for a datagram's handler", task);
      if (t) {
        t->detach();
        refusing = false;
        continue;
      }
      state->Handlers.fetch_sub(1);
      if (!refusing) {
        Log(Severity::Warning,
            t.Err().Message + "; handling datagrams on the reader until threads can be started");
        refusing = true;
      }
      state->OnReader.fetch_add(1);
    }
    // Enough handlers run already, or none could be started: this one runs
    // here, which also slows the reader down to the pace of the handlers.
    handle();
  }
}

UdpClient::~UdpClient() {
  state_->Stop.store(true);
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

Status Listen(UdpClient& c, Handler fn) {
  // One reader per endpoint: a second would be moved over a running one.
  if (c.reader_.joinable() || c.Connect.Valid()) {
    return Error{"the endpoint " + c.Local + " is already listening"};
  }
  sockaddr_in addr{};
  if (!resolveLocal(c.Local, addr)) {
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = 0;
  }
  Status bound;
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    bound = Error{std::string("cannot create a UDP socket: ") + std::strerror(errno)};
  } else if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    bound = Error{"cannot bind UDP " + AddrText(addr) + ": " + std::strerror(errno)};
  } else {
    int size = RECEIVE_BUFFER_BYTES;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    // Port-unreachable reports for what we send are queued for
    // TakeUnreachable instead of being thrown away.
    int on = 1;
    ::setsockopt(fd.Get(), IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
    c.Connect = std::move(fd);
  }
  auto reader = StartThread("the datagram reader", [&c, fn = std::move(fn)] { readUdp(c, fn); });
  if (!reader) return reader.Err();
  c.reader_ = std::move(*reader);
  return bound;
}

Status WriteUdp(UdpClient& c, std::string_view data, std::uint8_t act, const sockaddr_in& toaddr) {
  std::vector<std::uint8_t> frame;
  EncodeFrame(act, data, c.BufSize, frame);
  std::string last = "no socket (the local port could not be bound)";
  for (int attempt = 0; attempt < SEND_ATTEMPTS; ++attempt) {
    if (c.Connect.Valid()) {
      // A pending report about an earlier datagram makes one send fail
      // without sending; that is no attempt of this datagram's.
      for (int pending = 0; pending < 4; ++pending) {
        ssize_t n = ::sendto(c.Connect.Get(), frame.data(), frame.size(), 0,
                             reinterpret_cast<const sockaddr*>(&toaddr), sizeof(toaddr));
        if (n == static_cast<ssize_t>(frame.size())) return {};
        last = n < 0 ? std::strerror(errno) : "short send";
        if (n >= 0 || errno != ECONNREFUSED) break;
      }
    }
    // A run asked to stop does not wait out the retries.
    if (!SleepUnlessStopped(SEND_RETRY_PAUSE)) break;
  }
  return Error{"not sent after " + std::to_string(SEND_ATTEMPTS) + " attempts: " + last};
}

int TakeUnreachable(UdpClient& c, const sockaddr_in& toaddr) {
  if (!c.Connect.Valid()) return 0;
  int count = 0;
  while (true) {
    sockaddr_in dest{};
    char data[64];
    char control[512];
    iovec iov{data, sizeof(data)};
    msghdr msg{};
    msg.msg_name = &dest;
    msg.msg_namelen = sizeof(dest);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (::recvmsg(c.Connect.Get(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level != IPPROTO_IP || cm->cmsg_type != IP_RECVERR) continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(cm), sizeof(ee));
      // The original destination comes back in msg_name.
      if (ee.ee_origin == SO_EE_ORIGIN_ICMP && ee.ee_errno == ECONNREFUSED &&
          sameAddr(dest, toaddr)) {
        ++count;
      }
    }
  }
  return count;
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
