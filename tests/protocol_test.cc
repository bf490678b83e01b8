// docs/protocol.md's minimal indexing service, exactly as the page gives
// it, serves the built binary's requests: each missing document is asked
// for once, and each reply is taken as the job takes replies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ids.h"
#include "tests/support/indexing_service.h"
#include "tests/support/job.h"
#include "tests/support/search.h"
#include "toolbelt/mongodb/mongodb.h"

#ifndef ESCHECK_SOURCE_DIR
#error "ESCHECK_SOURCE_DIR must name the source tree"
#endif

namespace escheck {
namespace {

using ::testing::Contains;
using ::testing::UnorderedElementsAreArray;
namespace mgo = toolbelt::mongodb;

// The page's Python block, the one after "## A minimal service".
std::string DocumentedService() {
  const std::string page = testing::ReadFile(ESCHECK_SOURCE_DIR "/docs/protocol.md");
  const auto section = page.find("## A minimal service");
  if (section == std::string::npos) return "";
  const auto from = page.find("```python\n", section);
  if (from == std::string::npos) return "";
  const auto to = page.find("\n```", from + 10);
  return page.substr(from + 10, to - from - 10 + 1);
}

class ProtocolDocTest : public testing::JobTest {};

TEST_F(ProtocolDocTest, TheDocumentedServiceServesTheJob) {
  if (!Ready()) return;
  const std::string code = DocumentedService();
  ASSERT_FALSE(code.empty()) << "docs/protocol.md has no service";
  std::ofstream(Path("service.py")) << code;
  const int port = testing::FreeUdpPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  testing::Child service({"/usr/bin/python3", Path("service.py"), addr}, {}, Path("service.out"),
                         Path("service.err"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!testing::UdpPortBound(port) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(testing::UdpPortBound(port)) << testing::ReadFile(Path("service.err"));

  // Two missing documents of yesterday and one the index holds.
  const std::int64_t st = testing::YesterdayStartIn("Asia/Shanghai");
  const auto a = testing::IdAt(st + 60, salt_), b = testing::IdAt(st + 70, salt_ + 1),
             held = testing::IdAt(st + 80, salt_ + 2);
  testing::IndexDoc("bidding", mgo::ObjectIdHex(held));
  store_.Reset(db_, "bidding", {{{"_id", a}}, {{"_id", b}}, {{"_id", held}}});
  const std::vector<std::string> wanted{mgo::ObjectIdHex(a), mgo::ObjectIdHex(b)};
  testing::JobEnv env = env_;
  env["ESCHECK_INDEXER_ADDR"] = addr;
  env["ESCHECK_REQUEST_INTERVAL"] = "0.2";
  const auto run = testing::RunJob(env);
  EXPECT_EQ(run.Status, 0) << run.Err;
  const auto lines = run.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "收到回复数据 ok"), 2) << run.Err;
  EXPECT_EQ(lines.back(), "over 2") << run.Err;

  service.Terminate();
  std::vector<std::string> indexed;
  std::istringstream out(testing::ReadFile(Path("service.out")));
  for (std::string l; std::getline(out, l);) {
    if (l.rfind("index ", 0) == 0) indexed.push_back(l.substr(6));
  }
  EXPECT_THAT(indexed, UnorderedElementsAreArray(wanted)) << testing::ReadFile(Path("service.err"));
}

}  // namespace
}  // namespace escheck
