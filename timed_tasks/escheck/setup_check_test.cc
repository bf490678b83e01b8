#include "timed_tasks/escheck/setup_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace escheck {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each privilege the node denies is named, the cluster's and each index's.
TEST(SetupCheckTest, MissingPrivilegesNamesEachDenied) {
  auto all = MissingPrivileges(
      R"({"username":"u","has_all_requested":true,"cluster":{"monitor":true},)"
      R"("index":{"bidding":{"read":true,"view_index_metadata":true}},"application":{}})");
  ASSERT_TRUE(all) << all.Err().Message;
  EXPECT_THAT(*all, IsEmpty());
  auto some = MissingPrivileges(
      R"({"has_all_requested":false,"cluster":{"monitor":false},"index":{"bidding":)"
      R"({"delete":false,"read":true},"bidding-2":{"delete":true,"read":false}}})");
  ASSERT_TRUE(some) << some.Err().Message;
  EXPECT_THAT(*some, ElementsAre("the cluster privilege monitor", "delete on bidding",
                                 "read on bidding-2"));
  for (const char* notOne : {"", "[]", R"({"cluster":{}})", R"({"error":"x","status":403})"}) {
    EXPECT_FALSE(MissingPrivileges(notOne)) << notOne;
  }
}

// A port is served where an unconnected socket is bound to the loopback
// or to every address; a connected one takes its peer's datagrams alone.
TEST(SetupCheckTest, UdpBoundAtReadsProcNetUdp) {
  const std::string table =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode ref pointer drops\n"
      "  1: 0100007F:4569 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 "
      "1 2 0000000000000000 0\n"
      "  2: 00000000:04AF 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 "
      "3 2 0000000000000000 0\n"
      "  3: 0100007F:A000 0100007F:0009 01 00000000:00000000 00:00000000 00000000     0        0 "
      "4 2 0000000000000000 0\n"
      "  4: 0200007F:0050 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 "
      "5 2 0000000000000000 0\n";
  EXPECT_TRUE(UdpBoundAt(table, "127.0.0.1", 17769));   // 0x4569 on 127.0.0.1
  EXPECT_TRUE(UdpBoundAt(table, "127.0.0.1", 1199));    // 0x04AF on every address
  EXPECT_FALSE(UdpBoundAt(table, "127.0.0.1", 40960));  // connected
  EXPECT_FALSE(UdpBoundAt(table, "127.0.0.1", 80));     // on 127.0.0.2 only
  EXPECT_TRUE(UdpBoundAt(table, "127.0.0.2", 80));
  EXPECT_FALSE(UdpBoundAt(table, "127.0.0.1", 17833));
  EXPECT_FALSE(UdpBoundAt("", "127.0.0.1", 17833));
}

}  // namespace
}  // namespace escheck
