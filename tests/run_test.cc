// The escheck binary end to end, on the real peers: what an operator sees in
// the log and the exit status.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/http_stub.h"
#include "tests/support/job.h"
#include "tests/support/peers.h"
#include "tests/support/search.h"
#include "tests/support/store.h"
#include "toolbelt/common.h"
#include "toolbelt/mongodb/mongodb.h"

namespace escheck {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FreePort;
using ::testing::HasSubstr;
using testing::IdAt;
using testing::IndexDoc;
using ::testing::IsEmpty;
using testing::JobEnv;
using ::testing::Not;
using testing::PeerEnv;
using testing::PeerJobEnv;
using testing::RunJob;
using testing::TestStore;
using toolbelt::Document;
namespace mgo = toolbelt::mongodb;

// Yesterday's local midnight in the zone the job runs in.
std::int64_t YesterdayStart() { return testing::YesterdayStartIn("Asia/Shanghai"); }

class RunTest : public testing::JobTest {};

TEST_F(RunTest, SeededDayFindsTheMissingOnes) {
  const std::int64_t st = YesterdayStart();
  const auto salt = static_cast<std::uint32_t>(std::time(nullptr));
  std::vector<Document> docs;
  int missing = 0;
  for (std::uint32_t i = 0; i < 12; ++i) {
    toolbelt::ObjectId id = IdAt(st + 60 * i, salt + i);
    Document d{{"_id", id}, {"site", "example"}};
    if (i % 4 == 0) d["extracttype"] = std::int32_t{-1};        // rejected
    if (i % 4 == 1) IndexDoc("bidding", mgo::ObjectIdHex(id));  // present
    if (i % 4 >= 2) ++missing;                                  // absent
    docs.push_back(std::move(d));
  }
  docs.push_back({{"_id", IdAt(st + 86400, salt)}});  // today: outside the window
  store_.Reset(db_, "bidding", docs);

  auto run = RunJob(env_);
  EXPECT_EQ(run.Status, 0) << run.Err;
  auto lines = run.Lines();
  ASSERT_EQ(lines.size(), 2u + 2u * static_cast<std::size_t>(missing)) << run.Err;
  EXPECT_EQ(lines.front(), "current: 0 0");
  EXPECT_EQ(lines.back(), "over " + std::to_string(missing));
  // Nobody serves the indexing port here: the requests still go out.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "127.0.0.1:17833"), missing);
  EXPECT_THAT(run.Out, IsEmpty());
}

TEST_F(RunTest, EmptyDayIsQuiet) {
  store_.Reset(db_, "bidding", {});
  auto run = RunJob(env_);
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_THAT(run.Lines(), ElementsAre("over 0"));
  // Nothing is left behind: the store driver keeps no shared-memory file.
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/mongoc-" + std::to_string(run.Pid)));
}

struct StartupCase {
  const char* Name;
  std::string Url;
  std::optional<std::string> User;  // nullopt: no credentials at all
  const char* Want;
};

// The search client cannot be created: exit 1 with the fixed message, and the
// store is never queried (its address answers nobody, so a query would show
// as "mgo find err" after 30 s).
TEST_F(RunTest, SearchNodeUnavailableAtStart) {
  testing::HttpStub silent([](const std::string&) { return 0; });
  const StartupCase cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(FreePort()), PeerEnv("ESCHECK_TEST_ES_USER"),
       "创建 Elasticsearch 客户端失败：no node available"},
      {"never answers", silent.Url(), PeerEnv("ESCHECK_TEST_ES_USER"),
       "创建 Elasticsearch 客户端失败：the search node did not answer in time"},
      {"401 from the proxy", PeerEnv("ESCHECK_TEST_ES_URL"), std::nullopt,
       "创建 Elasticsearch 客户端失败：authentication failed"},
  };
  for (const auto& c : cases) {
    JobEnv env = env_;
    env["ESCHECK_MONGODB_ADDR"] = "127.0.0.1:" + std::to_string(FreePort());
    env["ESCHECK_ES_URL"] = c.Url;
    if (!c.User) {
      env["ESCHECK_ES_USER_NAME"] = std::nullopt;
      env["ESCHECK_ES_PASSWORD"] = std::nullopt;
    }
    auto run = RunJob(env);
    EXPECT_EQ(run.Status, 1) << c.Name << "\n" << run.Err;
    ASSERT_EQ(run.Lines().size(), 1u) << c.Name << "\n" << run.Err;
    EXPECT_THAT(run.Lines()[0], HasSubstr(c.Want)) << c.Name;
    EXPECT_LT(run.Took, std::chrono::seconds(15)) << c.Name;
    EXPECT_THAT(run.Err, Not(HasSubstr(PeerEnv("ESCHECK_TEST_ES_PASSWORD")))) << c.Name;
  }
}

struct StoreFailureCase {
  const char* Name;
  JobEnv Change;
  const char* WantLog;
};

// A run that could not read the whole window must not look like success.
TEST_F(RunTest, IncompleteReadExitsOne) {
  store_.Reset(db_, "bidding", {{{"_id", IdAt(YesterdayStart() + 5)}}});
  const StoreFailureCase cases[] = {
      {"bad credentials", {{"ESCHECK_PASSWORD", "wrong"}}, "mgo find err"},
      {"rejected setting",
       {{"ESCHECK_MONGODB_ADDR", PeerEnv("ESCHECK_TEST_MONGO_ADDR") + ",127.0.0.1:1"}},
       "mgo init error:"},
      {"unreachable store",
       {{"ESCHECK_MONGODB_ADDR", "127.0.0.1:" + std::to_string(FreePort())}},
       "mgo find err"},
  };
  for (const auto& c : cases) {
    JobEnv env = env_;
    for (const auto& [k, v] : c.Change) env[k] = v;
    auto run = RunJob(env);
    EXPECT_EQ(run.Status, 1) << c.Name << "\n" << run.Err;
    auto lines = run.Lines();
    ASSERT_GE(lines.size(), 3u) << c.Name << "\n" << run.Err;
    EXPECT_THAT(lines.front(), HasSubstr(c.WantLog)) << c.Name;
    EXPECT_THAT(lines[lines.size() - 2], HasSubstr("day not fully read:")) << c.Name;
    EXPECT_EQ(lines.back(), "over 0") << c.Name;
    EXPECT_THAT(run.Err, Not(HasSubstr(PeerEnv("ESCHECK_TEST_MONGO_PASSWORD")))) << c.Name;
  }
}

struct CliCase {
  const char* Name;
  std::vector<std::string> Args;
  JobEnv Change;
  int Status;
  const char* WantErr;
  const char* WantOut;
};

// Bad arguments and settings end the run before any peer is contacted.
TEST_F(RunTest, CommandLineAndSettings) {
  const CliCase cases[] = {
      {"help", {"--help"}, {}, 0, "", "Exit status:"},
      {"version", {"--version"}, {}, 0, "", "escheck "},
      {"stray argument", {"--day"}, {}, 2, "usage: escheck", ""},
      {"no store address",
       {},
       {{"ESCHECK_MONGODB_ADDR", std::nullopt}},
       2,
       "setting MongodbAddr (ESCHECK_MONGODB_ADDR) is required",
       ""},
      {"unreadable password file",
       {},
       {{"ESCHECK_PASSWORD", std::nullopt}, {"ESCHECK_PASSWORD_FILE", "/nonexistent"}},
       2,
       "ESCHECK_PASSWORD_FILE: cannot read file /nonexistent",
       ""},
  };
  for (const auto& c : cases) {
    JobEnv env = env_;
    for (const auto& [k, v] : c.Change) env[k] = v;
    auto run = RunJob(env, c.Args);
    EXPECT_EQ(run.Status, c.Status) << c.Name << "\n" << run.Err;
    EXPECT_THAT(run.Err, HasSubstr(c.WantErr)) << c.Name;
    EXPECT_THAT(run.Out, HasSubstr(c.WantOut)) << c.Name;
    EXPECT_LT(run.Took, std::chrono::seconds(5)) << c.Name;
  }
}

}  // namespace
}  // namespace escheck
