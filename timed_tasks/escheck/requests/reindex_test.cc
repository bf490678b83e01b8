/*
 * Checks how processUdpMsg routes each datagram by act code: a reply is logged, act 4 leaves no
 * output at all, and an unknown code is printed to standard output.
 */
#include "timed_tasks/escheck/requests/reindex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace escheck {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;

std::span<const std::uint8_t> Bytes(const std::string& s) {
  // A view of the string's bytes; the strings passed here are temporaries that live until the call
  // returns.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ProcessUdpMsgTest, ByActCode) {
  sockaddr_in from = toolbelt::udp::Ipv4("127.0.0.1", 17833);
  {
    LogCapture cap;
    processUdpMsg(0, Bytes("ok"), from);
    std::string text = cap.Text();
    // The guard keeps substr(20) from throwing; the comparison skips the first 20 characters of
    // the logged line.
    ASSERT_GE(text.size(), 20u);
    EXPECT_EQ(text.substr(20), "收到回复数据 ok\n");
  }
  {
    LogCapture cap;
    processUdpMsg(0, Bytes(""), from);
    EXPECT_EQ(cap.Text().substr(20), "收到回复数据 \n");
  }
  {
    LogCapture cap;  // captures standard output too
    processUdpMsg(2, Bytes("bye"), from);
    // The printed line is compared whole, because Print adds no 20-character lead like the log's.
    EXPECT_EQ(cap.Text(), "current_listen : processUdpMsg ===== 2\n");
  }
  {
    LogCapture cap;
    processUdpMsg(4, Bytes("{}"), from);
    EXPECT_EQ(cap.Text(), "");
  }
}

}  // namespace
}  // namespace escheck
