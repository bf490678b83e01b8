/*
 * Keeps one UDP client and one indexer address for the whole process. SetUpEndpoint fills both and
 * starts listening, with processUdpMsg as the handler for incoming datagrams. SendUdpMsg and
 * Dispatch read both afterwards, so SetUpEndpoint must run first. Dispatch sends one request per
 * id, pauses after each, and then reads the client's port-unreachable reports to count requests
 * that were undelivered.
 */
#include "timed_tasks/escheck/requests/reindex.h"

#include <algorithm>
#include <string_view>

#include "timed_tasks/escheck/requests/json_payload.h"
#include "toolbelt/common.h"
#include "toolbelt/log.h"
#include "toolbelt/stop_signal.h"
#include "toolbelt/text_escape.h"
#include "toolbelt/udp/protocol.h"

namespace escheck {
namespace udp = toolbelt::udp;

// A function-local static: it is built on the first call and then shared by every caller.
udp::UdpClient& ProcessUdpClient() {
  static udp::UdpClient client;
  return client;
}

namespace {
// Only this file can write the address; every other caller gets NextAddr's const view.
sockaddr_in& nextAddr() {
  static sockaddr_in addr{};
  return addr;
}
}  // namespace

const sockaddr_in& NextAddr() { return nextAddr(); }

toolbelt::Status SetUpEndpoint(std::uint16_t replyPort, const std::string& indexer) {
  udp::UdpClient& c = ProcessUdpClient();
  c.Local = std::string(UDP_LOCAL_HOST) + ":" + std::to_string(replyPort);
  c.BufSize = UDP_BUF_SIZE;
  // The settings have checked its form.
  const auto colon = indexer.rfind(':');
  nextAddr() = udp::Ipv4(indexer.substr(0, colon).c_str(),
                         static_cast<std::uint16_t>(std::stoi(indexer.substr(colon + 1))));
  // Local and BufSize are set above because Listen uses the client as configured at this point.
  return udp::Listen(c, processUdpMsg);
}

toolbelt::Status SendUdpMsg(const toolbelt::Document& data, const sockaddr_in& target) {
  const std::string payload = EncodeJsonObject(data);
  // The status is kept while logging happens, so a failed send is still logged and then returned.
  toolbelt::Status st = udp::WriteUdp(ProcessUdpClient(), payload, udp::OP_TYPE_DATA, target);
  // Ids come from the store: a text id could hold line breaks.
  toolbelt::Document shown;
  for (const auto& [k, v] : data) {
    // The escaped copy is only for the log; the datagram carries the payload as encoded.
    shown.emplace(k, toolbelt::EscapeForLog(toolbelt::ObjToStringView(v)));
  }
  toolbelt::Log(shown);
  toolbelt::Log(udp::AddrText(target));
  if (!st) toolbelt::Log(toolbelt::Severity::Error, "re-index request dropped:", st.Err().Message);
  return st;
}

// The sender's address is not used.
void processUdpMsg(std::uint8_t act, std::span<const std::uint8_t> data,
                   const sockaddr_in& /*ra*/) {
  switch (act) {
    case udp::OP_NOOP:
      toolbelt::Log("收到回复数据", toolbelt::EscapeForLog(data));
      break;
    case udp::OP_TYPE_DATA:
      break;
    default:
      toolbelt::Print("current_listen : processUdpMsg =====", static_cast<int>(act));
      break;
  }
}

DispatchResult Dispatch(const RequestLists& lists, std::chrono::milliseconds pause,
                        const DispatchProgress& progress, std::size_t most) {
  DispatchResult r;
  std::size_t total = 0;
  for (const MissingIds* ids : lists) total += ids->size();
  // Example: lists of 3 and 4 ids with most 5 give total 5, so the loop returns after the second
  // id of the second list.
  total = std::min(total, most);
  // Clears out earlier reports so that they are not charged to this day's first request.
  udp::TakeUnreachable(ProcessUdpClient(), NextAddr());  // reports from before this day
  for (const MissingIds* ids : lists) {
    for (const std::string id : *ids) {
      // This is checked before the stop request, so a day that has finished is never marked
      // Interrupted.
      if (r.Done == total) return r;
      if (toolbelt::StopRequested()) {
        r.Interrupted = true;
        return r;
      }
      toolbelt::Document data{{"stype", "index_by_id"}, {"infoid", id}};
      const bool sent = SendUdpMsg(data, NextAddr()).Ok();
      // The position is Done before it is incremented, so positions are zero-based and ascending.
      if (!sent) r.DroppedAt.push_back(r.Done);
      const bool paused = toolbelt::SleepUnlessStopped(pause);
      // Only sent requests are checked, and the check comes after the pause so that a report has
      // had time to arrive.
      if (sent && udp::TakeUnreachable(ProcessUdpClient(), NextAddr()) > 0) {
        ++r.Undelivered;
        toolbelt::Log(toolbelt::Severity::Error,
                      "re-index request not delivered:", udp::AddrText(NextAddr()),
                      "answered port unreachable (is the indexing service running?)");
      }
      // Dropped requests count as done too, because each one used up its id.
      ++r.Done;
      if (progress) progress(r.Done);
      // A pause cut short after the last id does not mark the day Interrupted, since nothing was
      // left to send.
      if (!paused && r.Done < total) {
        r.Interrupted = true;
        return r;
      }
    }
  }
  return r;
}

}  // namespace escheck
