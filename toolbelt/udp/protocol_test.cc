/*
 * Checks the frame codec with tables of cases. It covers the byte conversions at their edges, and
 * encoded frames that must be exactly the buffer size with the length field, the copied prefix and
 * a zero tail. It also decodes damaged or short input placed in a zero-filled 1024-byte buffer,
 * where a payload must start at byte 5 and end inside the buffer.
 */
#include "toolbelt/udp/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace toolbelt::udp {
namespace {

using ::testing::ElementsAre;

TEST(ProtocolTest, IntBytes) {
  EXPECT_THAT(Int2Byte(5), ElementsAre(0, 0, 0, 5));
  EXPECT_THAT(Int2Byte(-1), ElementsAre(0xff, 0xff, 0xff, 0xff));
  const std::uint8_t b256[] = {0, 0, 1, 0};
  EXPECT_EQ(Byte2Int(b256), 256);
  const std::uint8_t neg[] = {0x80, 0, 0, 0};
  EXPECT_EQ(Byte2Int(neg), INT32_MIN);
  const std::uint8_t shortBytes[] = {1, 2, 3};
  EXPECT_EQ(Byte2Int(shortBytes), 0);
}

struct EncodeCase {
  const char* Name;
  std::size_t PayloadSize;
  std::size_t BufSize;
  std::uint8_t WantLen[4];
  std::size_t WantCopied;
};

TEST(ProtocolTest, FramesFillExactlyBufSize) {
  // In "cut, full length kept", the length field holds 2000 (0x07d0) while only 1024 - 5 = 1019
  // bytes are copied. In "smallest frame", bufSize 5 holds the header alone, so a length of 3 is
  // written and nothing is copied.
  const EncodeCase cases[] = {
      {"10 bytes", 10, 1024, {0, 0, 0, 10}, 10},
      {"fills exactly", 1019, 1024, {0, 0, 0x03, 0xfb}, 1019},
      {"cut, full length kept", 2000, 1024, {0, 0, 0x07, 0xd0}, 1019},
      {"empty", 0, 1024, {0, 0, 0, 0}, 0},
      {"smallest frame", 3, 5, {0, 0, 0, 3}, 0},
  };
  for (const auto& c : cases) {
    std::string payload(c.PayloadSize, '\0');
    // A repeating alphabet rather than zeros, so a payload copied to the wrong place cannot pass
    // as the zero tail.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::vector<std::uint8_t> out;
    EncodeFrame(OP_TYPE_DATA, payload, c.BufSize, out);
    ASSERT_EQ(out.size(), c.BufSize) << c.Name;
    EXPECT_EQ(out[0], 4) << c.Name;
    EXPECT_THAT(std::vector<std::uint8_t>(out.begin() + 1, out.begin() + 5),
                ElementsAre(c.WantLen[0], c.WantLen[1], c.WantLen[2], c.WantLen[3]))
        << c.Name;
    EXPECT_EQ(std::string(out.begin() + 5, out.begin() + 5 + static_cast<long>(c.WantCopied)),
              payload.substr(0, c.WantCopied))
        << c.Name;
    for (std::size_t i = 5 + c.WantCopied; i < out.size(); ++i) {
      ASSERT_EQ(out[i], 0) << c.Name << " at " << i;
    }
  }
}

struct DecodeCase {
  const char* Name;
  std::vector<std::uint8_t> Received;  // the bytes that arrived
  std::uint8_t WantAct;
  std::size_t WantSize;
};

// A zero-filled buffer of the frame size receives whatever arrived; the
// payload is bounded by the length field and the buffer alone.
TEST(ProtocolTest, DecodesDamagedFramesWithinTheBuffer) {
  // 0x0fa0 is 4000 and is cut to 1019. A length of 10 past the 2 bytes that arrived is kept,
  // because the zero bytes of the buffer follow. INT32_MAX is cut to 1019.
  const DecodeCase cases[] = {
      {"good reply", {0, 0, 0, 0, 2, 'o', 'k'}, 0, 2},
      {"shorter than a header", {7, 0, 0}, 7, 0},
      {"single byte", {9}, 9, 0},
      {"length zero", {2, 0, 0, 0, 0, 'x'}, 2, 0},
      {"length negative", {4, 0xff, 0xff, 0xff, 0xfe, 'x'}, 4, 0},
      {"length beyond the frame", {0, 0, 0, 0x0f, 0xa0}, 0, 1019},
      {"length past what arrived", {0, 0, 0, 0, 10, 'a', 'b'}, 0, 10},
      {"int32 max length", {1, 0x7f, 0xff, 0xff, 0xff}, 1, 1019},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> buf(1024, 0);
    std::copy(c.Received.begin(), c.Received.end(), buf.begin());
    DecodedFrame f = DecodeFrame(buf);
    EXPECT_EQ(f.Act, c.WantAct) << c.Name;
    EXPECT_EQ(f.Payload.size(), c.WantSize) << c.Name;
    if (!f.Payload.empty()) {
      // The payload must point into buf itself, at byte 5, not into a copy.
      EXPECT_EQ(f.Payload.data(), buf.data() + 5) << c.Name;
      EXPECT_LE(f.Payload.data() + f.Payload.size(), buf.data() + buf.size()) << c.Name;
    }
  }
}

}  // namespace
}  // namespace toolbelt::udp
