// The datagram frame decoder on arbitrary received bytes: the payload never
// reaches past the frame, and a frame the encoder makes decodes to what was
// encoded.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "toolbelt/udp/protocol.h"

using namespace toolbelt::udp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // What the reader does: a zero-filled buffer of the frame size, with as
  // many bytes as arrived.
  constexpr std::size_t kBuf = 1024;
  std::vector<std::uint8_t> buf(kBuf, 0);
  std::copy(data, data + std::min(size, kBuf), buf.begin());
  DecodedFrame f = DecodeFrame(buf);
  if (f.Payload.size() > kBuf - FRAME_HEADER_SIZE) std::abort();
  if (!f.Payload.empty() && f.Payload.data() != buf.data() + FRAME_HEADER_SIZE) std::abort();
  if (size > 0 && f.Act != data[0]) std::abort();

  // Round trip: the input's tail as a payload.
  if (size >= 1) {
    std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::uint8_t> frame;
    EncodeFrame(data[0], payload, kBuf, frame);
    if (frame.size() != kBuf) std::abort();
    DecodedFrame back = DecodeFrame(frame);
    const std::size_t kept = std::min(payload.size(), kBuf - FRAME_HEADER_SIZE);
    if (back.Act != data[0] || back.Payload.size() != kept) std::abort();
    if (kept > 0 && std::memcmp(back.Payload.data(), payload.data(), kept) != 0) std::abort();
    if (Byte2Int(std::span<const std::uint8_t>(frame).subspan(1)) !=
        static_cast<std::int32_t>(payload.size())) {
      std::abort();
    }
  }
  return 0;
}
