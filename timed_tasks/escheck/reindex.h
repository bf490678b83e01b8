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

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "toolbelt/result.h"
#include "toolbelt/udp/udp.h"
#include "toolbelt/value.h"

namespace escheck {

// The reply endpoint binds the loopback address only: the indexing service
// runs on the same host.
inline constexpr const char* UDP_LOCAL_ADDR = "127.0.0.1:1199";
inline constexpr std::size_t UDP_BUF_SIZE = 1024;
inline constexpr const char* NEXT_ADDR_HOST = "127.0.0.1";
inline constexpr std::uint16_t NEXT_ADDR_PORT = 17833;

toolbelt::udp::UdpClient& ProcessUdpClient();
const sockaddr_in& NextAddr();

// SetUpEndpoint configures the endpoint and nextAddr and starts listening.
void SetUpEndpoint();

// SendUdpMsg sends data, encoded as JSON, as one OP_TYPE_DATA datagram to
// target, then logs the payload document and the target. A request that
// could not be sent is logged as dropped and reported.
toolbelt::Status SendUdpMsg(const toolbelt::Document& data, const sockaddr_in& target);

// processUdpMsg handles one received datagram: act 0 (a reply) is logged,
// act 4 ignored, any other act code printed on standard output.
void processUdpMsg(std::uint8_t act, std::span<const std::uint8_t> data, const sockaddr_in& ra);

// EscapeForLog makes received bytes safe to put in a log line: printable text
// (valid UTF-8 included) stays, a backslash becomes \\, and control bytes and
// invalid UTF-8 become \xNN, so that a datagram cannot start a log line of its
// own.
std::string EscapeForLog(std::span<const std::uint8_t> data);

// Dispatch sends one request per id, in order, pausing pause after each.
// It returns how many requests were dropped.
std::size_t Dispatch(const std::vector<std::string>& ids, std::chrono::milliseconds pause);

}  // namespace escheck
