/*
 * Holds one process-wide datagram client and target address as function-local statics, sends one
 * re-index request per id and handles the datagrams that come back. SetUpEndpoint fills both
 * before any send; until then the target address is all zeros. Dispatch builds an index_by_id
 * document for each id and sends it through SendUdpMsg, counting failures, while processUdpMsg
 * logs replies only after EscapeForLog has made them safe for a log line.
 */
#include "timed_tasks/escheck/reindex.h"

#include <thread>

#include "timed_tasks/escheck/json_payload.h"
#include "toolbelt/log.h"
#include "toolbelt/udp/protocol.h"

namespace escheck {
namespace udp = toolbelt::udp;

udp::UdpClient& ProcessUdpClient() {
  static udp::UdpClient client;
  return client;
}

namespace {
sockaddr_in& nextAddr() {
  // Value-initialised, so every field is zero until SetUpEndpoint assigns it.
  static sockaddr_in addr{};
  return addr;
}
}  // namespace

const sockaddr_in& NextAddr() { return nextAddr(); }

void SetUpEndpoint() {
  udp::UdpClient& c = ProcessUdpClient();
  c.Local = UDP_LOCAL_ADDR;
  c.BufSize = UDP_BUF_SIZE;
  nextAddr() = udp::Ipv4(NEXT_ADDR_HOST, NEXT_ADDR_PORT);
  udp::Listen(c, processUdpMsg);
}

toolbelt::Status SendUdpMsg(const toolbelt::Document& data, const sockaddr_in& target) {
  const std::string payload = EncodeJsonObject(data);
  toolbelt::Status st = udp::WriteUdp(ProcessUdpClient(), payload, udp::OP_TYPE_DATA, target);
  // The payload and target are logged whether or not the send succeeded.
  toolbelt::Log(data);
  toolbelt::Log(udp::AddrText(target));
  if (!st) toolbelt::Log("re-index request dropped:", st.Err().Message);
  return st;
}

std::string EscapeForLog(std::span<const std::uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // A length of 0 from Utf8Length is taken below as an invalid sequence.
    std::size_t n = c < 0x80 ? 1 : Utf8Length(s, i);
    bool control = c < 0x20 || c == 0x7f;
    // C1 controls (U+0080 to U+009F) and the line and paragraph separators
    // also end lines in some viewers.
    bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
    // The mask accepts both E2 80 A8 and E2 80 A9.
    bool sep = n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (n == 0 || control || c1 || sep) {
      // An invalid sequence escapes its lead byte alone; the scan then restarts at the next byte.
      std::size_t len = n == 0 ? 1 : n;
      for (std::size_t k = 0; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        // For example, byte 0x1b becomes the four characters \x1b.
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
      }
      i += len;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void processUdpMsg(std::uint8_t act, std::span<const std::uint8_t> data,
                   const sockaddr_in& /*ra*/) {
  switch (act) {
    case udp::OP_NOOP:
      toolbelt::Log("收到回复数据", EscapeForLog(data));
      break;
    case udp::OP_TYPE_DATA:
      // Data datagrams received here carry nothing the job acts on.
      break;
    default:
      toolbelt::Print("current_listen : processUdpMsg =====", static_cast<int>(act));
      break;
  }
}

std::size_t Dispatch(const std::vector<std::string>& ids, std::chrono::milliseconds pause) {
  std::size_t dropped = 0;
  for (const auto& id : ids) {
    toolbelt::Document data{{"stype", "index_by_id"}, {"infoid", id}};
    // A dropped request is counted and the loop goes on to the next id.
    if (!SendUdpMsg(data, NextAddr())) ++dropped;
    // The pause follows the last id too, so a call takes at least ids.size() times pause.
    std::this_thread::sleep_for(pause);
  }
  return dropped;
}

}  // namespace escheck
