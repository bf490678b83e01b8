// UdpClient: one datagram endpoint. It binds one local IPv4 port, reads
// datagrams on a thread of its own and hands each one, decoded, to a handler
// running on a thread of its own; it sends framed datagrams to any address,
// retrying a failed send.
//
// Calling order: set Local and BufSize, call Listen once, then WriteUdp and
// TakeUnreachable from any thread.
//
// Ownership: the endpoint owns its socket and its reader thread. Each
// received datagram gets a fresh buffer, owned by the handler's thread, so a
// handler may keep its payload for as long as it runs. At most
// MAX_HANDLER_THREADS handler threads run at once; beyond that, or when the
// system refuses a new thread (a task or memory limit), the reader runs the
// handler itself, so a flood of datagrams can neither stop the process nor
// take the threads the rest of the program needs.
//
// Thread contract: WriteUdp may be called from many threads at once (each
// send is one datagram). Local and BufSize must not change after Listen.
// Destroying the endpoint stops the reader; handler threads already started
// run to their end on their own.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "toolbelt/fd.h"
#include "toolbelt/result.h"

namespace toolbelt::udp {

inline constexpr int SEND_ATTEMPTS = 5;
inline constexpr std::chrono::seconds SEND_RETRY_PAUSE{1};
inline constexpr std::chrono::seconds RECEIVE_RETRY_PAUSE{1};
inline constexpr int MAX_HANDLER_THREADS = 64;
// Asked of the kernel for the receive buffer (it caps the size at
// net.core.rmem_max): room for a burst of a few thousand replies.
inline constexpr int RECEIVE_BUFFER_BYTES = 4 << 20;

using Handler = std::function<void(std::uint8_t act, std::span<const std::uint8_t> data,
                                   const sockaddr_in& ra)>;

class UdpClient {
 public:
  std::string Local;  // "host:port", or ":port" for every local address
  Fd Connect;         // the bound socket; unset until Listen, and if binding failed
  std::size_t BufSize = 1024;

  UdpClient() = default;
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;
  ~UdpClient();

  // The port the socket is bound to, or 0 without a socket.
  int BoundPort() const;
  // Datagrams whose handler ran on the reader because no thread could be
  // started for it.
  std::int64_t HandledOnReader() const { return state_->OnReader.load(); }

 private:
  friend void readUdp(UdpClient& c, Handler fn);
  friend  // Listen refuses a second call on an endpoint that listens already.
      Status
      Listen(UdpClient& c, Handler fn);
  // Shared with the detached handler threads, which may outlive the client.
  struct State {
    std::atomic<bool> Stop{false};
    std::atomic<int> Handlers{0};  // handler threads running now
    std::atomic<std::int64_t> OnReader{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread reader_;
};

// Listen binds c.Local and starts the reader. An address that cannot be
// resolved binds a system-chosen port on every local address instead. A
// failed bind leaves Connect unset (every receive and send then fails); the
// returned error says which address and why, for callers that cannot work
// without their port. An error is also returned when the reader thread
// cannot be started, and for a second call on an endpoint that listens
// already.
Status Listen(UdpClient& c, Handler fn);

// WriteUdp frames data with act and sends it to toaddr, trying up to
// SEND_ATTEMPTS times with SEND_RETRY_PAUSE after each failure. It reports
// the last failure when no attempt succeeded.
Status WriteUdp(UdpClient& c, std::string_view data, std::uint8_t act, const sockaddr_in& toaddr);

// TakeUnreachable reads the socket's queue of delivery reports and returns
// how many say that a datagram sent to toaddr found no one listening there
// ("port unreachable"); reports about other addresses are dropped. Such a
// datagram left the socket, so WriteUdp counted it as sent.
int TakeUnreachable(UdpClient& c, const sockaddr_in& toaddr);

// Ipv4 builds an address from dotted text and a port (host order).
sockaddr_in Ipv4(const char* dotted, std::uint16_t port);

// AddrText writes an address as "a.b.c.d:port".
std::string AddrText(const sockaddr_in& a);

}  // namespace toolbelt::udp
