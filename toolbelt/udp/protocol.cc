/*
 * Packs and unpacks the fixed-size datagram frame: byte 0 holds the act, bytes 1 to 4 hold the
 * payload length big-endian through Int2Byte and Byte2Int, and the payload starts at
 * FRAME_HEADER_SIZE. EncodeFrame writes into a zero-filled vector of exactly bufSize bytes.
 * DecodeFrame returns a view into the caller's buffer, so its payload is valid only while that
 * buffer lives.
 */
#include "toolbelt/udp/protocol.h"

#include <algorithm>
#include <cstring>

namespace toolbelt::udp {

std::array<std::uint8_t, 4> Int2Byte(std::int32_t src) {
  auto u = static_cast<std::uint32_t>(src);
  return {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
          static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
}

std::int32_t Byte2Int(std::span<const std::uint8_t> src) {
  if (src.size() < 4) return 0;
  std::uint32_t u = static_cast<std::uint32_t>(src[0]) << 24 |
                    static_cast<std::uint32_t>(src[1]) << 16 |
                    static_cast<std::uint32_t>(src[2]) << 8 | static_cast<std::uint32_t>(src[3]);
  return static_cast<std::int32_t>(u);
}

void EncodeFrame(std::uint8_t act, std::string_view data, std::size_t bufSize,
                 std::vector<std::uint8_t>& out) {
  out.assign(bufSize, 0);
  if (bufSize == 0) return;
  out[0] = act;
  auto len = Int2Byte(static_cast<std::int32_t>(data.size()));
  // A frame shorter than the header gets only the length bytes that fit: with bufSize 3, two of
  // them.
  std::size_t headerBytes = std::min<std::size_t>(4, bufSize - 1);
  std::memcpy(out.data() + 1, len.data(), headerBytes);
  if (bufSize > FRAME_HEADER_SIZE) {
    std::size_t n = std::min(data.size(), bufSize - FRAME_HEADER_SIZE);
    std::memcpy(out.data() + FRAME_HEADER_SIZE, data.data(), n);
  }
}

DecodedFrame DecodeFrame(std::span<const std::uint8_t> buffer) {
  DecodedFrame f;
  if (buffer.empty()) return f;
  f.Act = buffer[0];
  std::int32_t size = Byte2Int(buffer.subspan(1));
  // Fewer than four bytes after the act make Byte2Int give 0, so such a buffer also yields an
  // empty payload.
  if (size < 1 || buffer.size() <= FRAME_HEADER_SIZE) return f;
  // Example: a length of 4000 in a 1024-byte buffer gives a payload of 1019 bytes.
  std::size_t n = std::min(static_cast<std::size_t>(size), buffer.size() - FRAME_HEADER_SIZE);
  f.Payload = buffer.subspan(FRAME_HEADER_SIZE, n);
  return f;
}

}  // namespace toolbelt::udp
