// requests/: what the job asks of the indexing service: the request's JSON
// payload (json_payload) and the datagrams that carry it and come back
// (reindex).
//
// The job's side of the datagram conversation with the indexing service: the
// process-wide endpoint, the re-index request, the dispatch of one request
// per missing id, and the handler for whatever comes back.
//
// Ownership: UdpClient and nextAddr live for the whole process; SetUpEndpoint
// sets them once, on the main thread, before any other thread reads them.
//
// Thread contract: processUdpMsg runs on the endpoint's handler threads at
// any time and touches no run state. SendUdpMsg and Dispatch run on the main
// thread.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "timed_tasks/escheck/tallies/missing_ids.h"
#include "toolbelt/result.h"
#include "toolbelt/udp/udp.h"
#include "toolbelt/value.h"

namespace escheck {

// The reply endpoint binds the loopback address only: the indexing service
// runs on the same host. The ports are the defaults of the settings
// ReplyPort and IndexerAddr.
inline constexpr const char* UDP_LOCAL_HOST = "127.0.0.1";
inline constexpr std::uint16_t UDP_LOCAL_PORT = 1199;
inline constexpr std::size_t UDP_BUF_SIZE = 1024;
inline constexpr const char* NEXT_ADDR_HOST = "127.0.0.1";
inline constexpr std::uint16_t NEXT_ADDR_PORT = 17833;

toolbelt::udp::UdpClient& ProcessUdpClient();
const sockaddr_in& NextAddr();

// SetUpEndpoint configures the endpoint on 127.0.0.1:replyPort (0: a port
// the system picks) and nextAddr (indexer, "a.b.c.d:port") and starts
// listening. The error says why the reply port could not be bound (or the
// reader not started); without the port no request can be sent.
toolbelt::Status SetUpEndpoint(std::uint16_t replyPort = UDP_LOCAL_PORT,
                               const std::string& indexer = "127.0.0.1:17833");

// SendUdpMsg sends data, encoded as JSON, as one OP_TYPE_DATA datagram to
// target, then logs the payload document (its texts escaped as received
// bytes are) and the target. A request that could not be sent is logged as
// dropped and reported.
toolbelt::Status SendUdpMsg(const toolbelt::Document& data, const sockaddr_in& target);

// processUdpMsg handles one received datagram: act 0 (a reply) is logged,
// act 4 ignored, any other act code printed on standard output.
void processUdpMsg(std::uint8_t act, std::span<const std::uint8_t> data, const sockaddr_in& ra);

// What became of a day's requests.
struct DispatchResult {
  std::size_t Done = 0;                // requests made, sent or dropped: the first Done ids
  std::vector<std::size_t> DroppedAt;  // not sent after every attempt: positions, ascending
  std::size_t Undelivered = 0;         // sent, but the target reported that no one listens
  bool Interrupted = false;            // a stop was requested before every id was done
};

// Called after each request with the number done so far.
using DispatchProgress = std::function<void(std::size_t done)>;

// The lists whose ids a day requests, one list after the other.
using RequestLists = std::vector<const MissingIds*>;

// Dispatch sends one request per id, in order, pausing pause after each,
// for the first `most` ids of the lists. After the pause it reads the
// endpoint's delivery reports: a request the target's host answered with
// "port unreachable" is logged as not delivered. A stop request ends it
// before the next request (and cuts the pause short).
DispatchResult Dispatch(const RequestLists& lists, std::chrono::milliseconds pause,
                        const DispatchProgress& progress = {},
                        std::size_t most = static_cast<std::size_t>(-1));
inline DispatchResult Dispatch(const MissingIds& ids, std::chrono::milliseconds pause,
                               const DispatchProgress& progress = {}) {
  return Dispatch(RequestLists{&ids}, pause, progress);
}

}  // namespace escheck
