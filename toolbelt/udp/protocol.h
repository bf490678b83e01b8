// The datagram frame: one datagram of exactly BufSize bytes holding a
// one-byte act code, the payload length as a signed 32-bit big-endian
// integer, the payload, and zero bytes up to BufSize. A payload too long for
// the frame is cut short while the length field keeps its full length.
//
// Thread contract: pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace toolbelt::udp {

// Act codes: the kind of a datagram.
inline constexpr std::uint8_t OP_NOOP = 0;
inline constexpr std::uint8_t OP_JOIN = 1;
inline constexpr std::uint8_t OP_BYE = 2;
inline constexpr std::uint8_t OP_SAY_ONLINE = 3;
inline constexpr std::uint8_t OP_TYPE_DATA = 4;
inline constexpr std::uint8_t OP_GET_DOWNLOADERCODE = 5;
inline constexpr std::uint8_t OP_WILLCHANGEIP = 6;
inline constexpr std::uint8_t OP_PUSH_DOWNLOADERCODES = 7;
inline constexpr std::uint8_t OP_DELETE_DOWNLOADERCODES = 8;
inline constexpr std::uint8_t OP_SEND_EMAIL = 9;

inline constexpr std::size_t FRAME_HEADER_SIZE = 5;

// Int2Byte writes src as 4 big-endian bytes.
std::array<std::uint8_t, 4> Int2Byte(std::int32_t src);

// Byte2Int reads the first 4 bytes of src as a big-endian signed integer; 0
// when src is shorter than 4 bytes.
std::int32_t Byte2Int(std::span<const std::uint8_t> src);

// EncodeFrame fills out (resized to bufSize) with the frame of data and act.
void EncodeFrame(std::uint8_t act, std::string_view data, std::size_t bufSize,
                 std::vector<std::uint8_t>& out);

// The payload a received frame carries: bounded by its length field and by
// the frame, never by how many bytes arrived (the rest of the buffer is zero).
struct DecodedFrame {
  std::uint8_t Act = 0;
  std::span<const std::uint8_t> Payload;
};

// DecodeFrame reads a zero-filled buffer of the frame size. A length of 0 or
// less gives an empty payload; a length beyond the frame is cut to it.
DecodedFrame DecodeFrame(std::span<const std::uint8_t> buffer);

}  // namespace toolbelt::udp
