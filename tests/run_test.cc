// The escheck binary end to end, on the real peers: what an operator sees in
// the log and the exit status.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/http_stub.h"
#include "tests/support/job.h"
#include "tests/support/peers.h"
#include "tests/support/search.h"
#include "tests/support/store.h"
#include "tests/support/tcp_relay.h"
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
using testing::IndexerAddr;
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

// The shared store's port, for a relay in front of it.
int StorePort() {
  const std::string addr = PeerEnv("ESCHECK_TEST_MONGO_ADDR");
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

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

  // Nobody serves the indexing port here: the requests go out, the host
  // answers each with "port unreachable", and the run says so and fails.
  auto run = RunJob(env_);
  EXPECT_EQ(run.Status, 1) << run.Err;
  auto lines = run.Lines();
  ASSERT_EQ(lines.size(), 3u + 3u * static_cast<std::size_t>(missing)) << run.Err;
  EXPECT_EQ(lines.front(), "current: 0 0");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), IndexerAddr()), missing);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "re-index request not delivered: " + IndexerAddr() +
                           " answered port unreachable "
                           "(is the indexing service running?)"),
            missing);
  EXPECT_EQ(lines[lines.size() - 2], "re-index requests not delivered: " + std::to_string(missing) +
                                         " of " + std::to_string(missing));
  EXPECT_EQ(lines.back(), "over " + std::to_string(missing));
  EXPECT_THAT(run.Out, IsEmpty());
}

// CollectionName names the collection every query reads: a day in another
// collection is checked there, and the default one is not read.
TEST_F(RunTest, CollectionNameIsTheOneRead) {
  const std::int64_t st = YesterdayStart();
  const toolbelt::ObjectId id = IdAt(st + 30, salt_);
  store_.Reset(db_, "bids_v2", {{{"_id", id}}});
  JobEnv env = env_;
  env["ESCHECK_COLLECTION_NAME"] = "bids_v2";
  auto run = RunJob(env, {"--report-only"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_THAT(run.Lines(),
              ElementsAre("current: 0 0", "missing: " + mgo::ObjectIdHex(id), "over 1"));
  // The default collection is the test's empty one: nothing of that day.
  run = RunJob(env_, {"--report-only"});
  EXPECT_THAT(run.Lines(), Contains("over 0")) << run.Err;
}

// A day that read nothing while the store holds documents of the days
// around it is said once, and the run goes on: a store that lacks the day
// (restored from an old copy, a lagging secondary) reads as a quiet one.
// With documents of no day near, an empty day is quiet.
TEST_F(RunTest, AnEmptyDayAmongFullOnesIsSaid) {
  const std::int64_t before = YesterdayStart() - 3600, far = YesterdayStart() - 30 * 86400;
  for (const auto& [id, said] :
       std::vector<std::pair<toolbelt::ObjectId, bool>>{{IdAt(before), true}, {IdAt(far), false}}) {
    store_.Reset(db_, "bidding", {{{"_id", id}}});
    auto run = RunJob(env_, {"--report-only", "--report", Path("r.json")});
    EXPECT_EQ(run.Status, 0) << run.Err;
    if (said) {
      EXPECT_THAT(run.Lines(),
                  ElementsAre(AllOf(HasSubstr("warning: the store holds no document of "),
                                    HasSubstr("though it holds documents of the days around it")),
                              "over 0"));
    } else {
      EXPECT_THAT(run.Lines(), ElementsAre("over 0"));
    }
    EXPECT_EQ(
        nlohmann::json::parse(testing::ReadFile(Path("r.json")))["days"][0]["empty_among_full"],
        said);
  }
}

TEST_F(RunTest, EmptyDayIsQuiet) {
  store_.Reset(db_, "bidding", {});
  const auto before = std::filesystem::file_time_type::clock::now();
  auto run = RunJob(env_);
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_THAT(run.Lines(), ElementsAre("over 0"));
  // Nothing is left behind: the store driver keeps no shared-memory file.
  // One of that name may be an older process's that had the same pid (pids
  // wrap, and other programs leave theirs), so only one the run made counts.
  const std::string shm = "/dev/shm/mongoc-" + std::to_string(run.Pid);
  std::error_code ec;
  const auto made = std::filesystem::last_write_time(shm, ec);
  EXPECT_TRUE(ec || made < before) << shm << " was written by the run";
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
  const testing::RefusedPort refused, noStore;
  const StartupCase cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(refused.Port()),
       PeerEnv("ESCHECK_TEST_ES_USER"), "创建 Elasticsearch 客户端失败：no node available"},
      {"never answers", silent.Url(), PeerEnv("ESCHECK_TEST_ES_USER"),
       "创建 Elasticsearch 客户端失败：the search node did not answer in time"},
      {"401 without credentials", PeerEnv("ESCHECK_TEST_ES_URL"), std::nullopt,
       "创建 Elasticsearch 客户端失败：authentication failed"},
  };
  for (const auto& c : cases) {
    JobEnv env = env_;
    env["ESCHECK_MONGODB_ADDR"] = "127.0.0.1:" + std::to_string(noStore.Port());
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
      // A password that holds "," must not be split into the log.
      {"user info in the address",
       {{"ESCHECK_MONGODB_ADDR", "mongodb://escheck:pa,s3cr3t@127.0.0.1:1"}},
       "mgo init error: the address holds user info"},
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
    EXPECT_THAT(lines[lines.size() - 2], HasSubstr("(documents read: 0)")) << c.Name;
    EXPECT_EQ(lines.back(), "over 0") << c.Name;
    EXPECT_THAT(run.Err, Not(HasSubstr(PeerEnv("ESCHECK_TEST_MONGO_PASSWORD")))) << c.Name;
    EXPECT_THAT(run.Err, Not(HasSubstr("s3cr3t"))) << c.Name;
    EXPECT_THAT(run.Err, Not(HasSubstr("escheck:pa"))) << c.Name;
  }
}

// Which requests reach the node is what the check mode says: one HEAD per
// candidate, or batched lookups and no HEAD per document. Both find the same
// documents missing.
TEST_F(RunTest, ChecksReachTheNodeAsTheModeSays) {
  const std::int64_t st = YesterdayStart();
  const auto salt = static_cast<std::uint32_t>(std::time(nullptr)) * 2;
  std::vector<Document> docs;
  std::vector<std::string> candidates;
  for (std::uint32_t i = 0; i < 40; ++i) {
    toolbelt::ObjectId id = IdAt(st + 100 * i, salt + i);
    Document d{{"_id", id}};
    if (i % 5 == 0) {
      d["infoformat"] = std::int32_t{3};
    } else {
      candidates.push_back(mgo::ObjectIdHex(id));
      if (i % 2 == 0) IndexDoc("bidding", candidates.back());
    }
    docs.push_back(std::move(d));
  }
  store_.Reset(db_, "bidding", docs);

  std::map<std::string, std::vector<std::string>> missingBy;
  for (const char* mode : {"head", "mget"}) {
    testing::FaultProxy node("");
    JobEnv env = env_;
    env["ESCHECK_ES_URL"] = node.Url();
    env["ESCHECK_CHECK_MODE"] = mode;
    env["ESCHECK_MGET_BATCH_SIZE"] = "7";
    const std::string report = Path("mode.json");
    auto run = RunJob(env, {"--report-only", "--report", report});
    ASSERT_EQ(run.Status, 0) << mode << "\n" << run.Err;
    std::vector<std::string> heads, posts;
    for (const auto& r : node.Requests()) {
      if (r.rfind("HEAD /bidding/_doc/", 0) == 0) heads.push_back(r.substr(19));
      if (r.rfind("POST /bidding/_mget", 0) == 0) posts.push_back(r);
    }
    if (std::string(mode) == "head") {
      EXPECT_THAT(heads, ::testing::UnorderedElementsAreArray(candidates)) << mode;
      EXPECT_THAT(posts, IsEmpty()) << mode;
    } else {
      EXPECT_THAT(heads, IsEmpty()) << mode;
      EXPECT_EQ(posts.size(), (candidates.size() + 6) / 7) << mode;  // batches of 7
    }
    EXPECT_THAT(testing::ReadFile(report), HasSubstr("\"check_mode\": \"" + std::string(mode)))
        << mode;
    for (const auto& l : run.Lines()) {
      if (l.rfind("missing: ", 0) == 0) missingBy[mode].push_back(l.substr(9));
    }
    std::sort(missingBy[mode].begin(), missingBy[mode].end());
  }
  EXPECT_EQ(missingBy["head"].size(), candidates.size() / 2);
  EXPECT_EQ(missingBy["head"], missingBy["mget"]);
}

// When the run returns the process ends, whatever the peers do: a store that
// stops answering once the day has been read cannot hold it (or its lock).
// The checks are slow, so that the store client's background heartbeat finds
// the store silent before the run ends.
TEST_F(RunTest, EndsRightAfterItsClosingLine) {
  const std::int64_t st = YesterdayStart();
  const auto salt = static_cast<std::uint32_t>(std::time(nullptr)) * 3;
  std::vector<Document> docs;
  for (std::uint32_t i = 0; i < 3; ++i) docs.push_back({{"_id", IdAt(st + i, salt + i)}});
  store_.Reset(db_, "bidding", docs);
  testing::TcpRelay relay(StorePort());
  testing::HttpStub node([](const std::string& path) { return testing::NodeOnly(path); },
                         std::chrono::milliseconds(0), std::chrono::seconds(12));
  JobEnv env = env_;
  env["ESCHECK_MONGODB_ADDR"] = relay.Addr();
  env["ESCHECK_ES_URL"] = node.Url();
  testing::JobProcess job(env, {"--report-only"});
  // The whole day comes in the first batch, before the first progress line.
  ASSERT_TRUE(job.WaitForLog("current: 0 0", std::chrono::seconds(60))) << job.ErrSoFar();
  relay.Freeze();
  // While it runs: a peer closing its end mid-write must not kill the
  // process, so SIGPIPE is ignored.
  const std::string status = testing::ReadFile("/proc/" + std::to_string(job.Pid()) + "/status");
  const auto sigIgn = status.find("SigIgn:");
  ASSERT_NE(sigIgn, std::string::npos);
  EXPECT_TRUE(std::stoull(status.substr(sigIgn + 7), nullptr, 16) & (1ULL << (SIGPIPE - 1)));
  ASSERT_TRUE(job.WaitForLog("over 3", std::chrono::seconds(60))) << job.ErrSoFar();
  const auto closed = std::chrono::steady_clock::now();
  auto run = job.Finish(std::chrono::seconds(60));
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(2));
}

// A day that cannot be read whole still reports what was read, and fails: a
// document the decoder refuses (nested deeper than it allows) is stepped
// over, and a connection to the store that breaks between two batches ends
// the scan when no resume is allowed.
TEST_F(RunTest, DayNotFullyRead) {
  const std::int64_t st = YesterdayStart();
  const auto salt = static_cast<std::uint32_t>(std::time(nullptr)) * 7;
  {
    Document deep;
    for (int i = 0; i < 250; ++i) deep = Document{{"a", std::move(deep)}};
    store_.Reset(db_, "bidding",
                 {{{"_id", IdAt(st + 1, salt)}},
                  {{"_id", IdAt(st + 2, salt + 1)}},
                  {{"_id", IdAt(st + 3, salt + 2)}, {"site", std::move(deep)}},
                  {{"_id", IdAt(st + 4, salt + 3)}}});
    auto run = RunJob(env_, {"--report-only"});
    // The document that cannot be decoded is stepped over: the day is not
    // complete, and the documents after it are still checked.
    EXPECT_EQ(run.Status, 1) << run.Err;
    // The cursor is read a little ahead of the filter, so the decoder's line
    // may come before the first progress line.
    EXPECT_THAT(run.Lines(), ::testing::UnorderedElementsAre(
                                 "mgo cur err documents nested deeper than 200 levels; document " +
                                     mgo::ObjectIdHex(IdAt(st + 3, salt + 2)) + " stepped over",
                                 "current: 0 0", "missing: " + mgo::ObjectIdHex(IdAt(st + 1, salt)),
                                 "missing: " + mgo::ObjectIdHex(IdAt(st + 2, salt + 1)),
                                 "missing: " + mgo::ObjectIdHex(IdAt(st + 4, salt + 3)), "over 3"))
        << run.Err;
    EXPECT_EQ(run.Lines().back(), "over 3");
  }
  {
    std::vector<Document> docs;
    for (std::uint32_t i = 0; i < 2000; ++i) docs.push_back({{"_id", IdAt(st + i, salt + i)}});
    store_.Reset(db_, "bidding", docs);
    testing::TcpRelay relay(StorePort());
    testing::HttpStub node([](const std::string& path) { return testing::NodeOnly(path); },
                           std::chrono::milliseconds(0), std::chrono::milliseconds(50));
    JobEnv env = env_;
    env["ESCHECK_MONGODB_ADDR"] = relay.Addr();
    env["ESCHECK_ES_URL"] = node.Url();
    // Without tries left, a failed cursor ends the day's scan.
    env["ESCHECK_SCAN_RESUME_TRIES"] = "0";
    testing::JobProcess job(env, {"--report-only"});
    ASSERT_TRUE(job.WaitForLog("current: 0 0", std::chrono::seconds(60))) << job.ErrSoFar();
    relay.Cut();
    auto run = job.Finish(std::chrono::seconds(120));
    EXPECT_EQ(run.Status, 1) << run.Err;
    auto lines = run.Lines();
    ASSERT_GE(lines.size(), 3u) << run.Err;
    EXPECT_THAT(lines[lines.size() - 2], HasSubstr("day not fully read: mgo cursor failed:"));
    const auto read = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("missing: ", 0) == 0;
    });
    EXPECT_GT(read, 0);
    EXPECT_LT(read, 2000);
    EXPECT_THAT(lines[lines.size() - 2],
                HasSubstr("(documents read: " + std::to_string(read) + ")"));
    EXPECT_EQ(lines.back(), "over " + std::to_string(read));
  }
}

// The startup checks ask for the node URL in canonical form: a trailing
// slash of its path is not sent.
TEST_F(RunTest, StartupChecksUseTheCanonicalUrl) {
  store_.Reset(db_, "bidding", {{{"_id", IdAt(YesterdayStart() + 9)}}});
  testing::HttpStub node([](const std::string& path) {
    return path == "/prefix" || path == "/prefix/bidding" ? 200 : 404;
  });
  JobEnv env = env_;
  env["ESCHECK_ES_URL"] = node.Url() + "/prefix/";
  auto run = RunJob(env, {"--report-only"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  auto seen = node.Seen();
  ASSERT_EQ(seen.size(), 5u) << run.Err;
  EXPECT_EQ(seen[0], "HEAD /prefix");
  EXPECT_EQ(seen[1], "HEAD /prefix");
  EXPECT_EQ(seen[2], "HEAD /prefix/bidding");                // the index itself
  EXPECT_EQ(seen[3], "GET /prefix/_resolve/index/bidding");  // what it stands for
  EXPECT_EQ(seen[4], "HEAD /prefix/bidding/_doc/" + mgo::ObjectIdHex(IdAt(YesterdayStart() + 9)));
}

// A run that cannot take its lock does not start. The default lock's
// directory is made when it is missing (as after a reboot on a host without
// systemd-tmpfiles), root's and 0755; one that another user made, can
// write, or points a link at, counts as the lock held elsewhere. Each case
// runs as root in a mount namespace of its own, with /run/lock a fresh
// tmpfs (1777, as the system's) and a second user planting what it shows.
TEST_F(RunTest, LockThatCannotBeTaken) {
  store_.Reset(db_, "bidding", {});
  JobEnv env = env_;
  env["ESCHECK_LOCK_FILE"] = "/nonexistent/escheck.lock";
  auto named = RunJob(env, {"--report-only"});
  EXPECT_EQ(named.Status, 1) << named.Err;
  EXPECT_THAT(named.Lines(), ElementsAre("cannot take the lock /nonexistent/escheck.lock: cannot "
                                         "open its directory /nonexistent: No such file or "
                                         "directory"));
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  env["ESCHECK_LOCK_FILE"] = std::nullopt;
  const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  const std::string untrusted =
      ", so another user could hold it: taken as held elsewhere; not starting";
  struct Case {
    const char* Name;
    std::string Plant;  // shell commands after the tmpfs is mounted
    int Status;
    std::string Line;       // the log line that says what became of the lock; empty: none
    std::string Directory;  // stat -c '%a %u' of /run/lock/escheck after the run
  };
  const Case cases[] = {
      {"missing: made", "true", 0, "", "755 0"},
      {"read-only", "mkdir /run/lock/escheck && mount -o remount,ro /run/lock", 1,
       "cannot take the lock /run/lock/escheck/escheck.lock: Read-only file system", "755 0"},
      {"made by another user", nobody + "mkdir /run/lock/escheck", 1,
       "cannot take the lock /run/lock/escheck/escheck.lock: the directory /run/lock/escheck can "
       "be changed by another user (owner uid 65534, mode 0755)" +
           untrusted,
       "755 65534"},
      {"root's, but all can write it", "mkdir -m 0777 /run/lock/escheck", 1,
       "cannot take the lock /run/lock/escheck/escheck.lock: the directory /run/lock/escheck can "
       "be changed by another user (owner uid 0, mode 0777)" +
           untrusted,
       "777 0"},
      {"a link another user planted to a directory of theirs",
       nobody + "mkdir /run/lock/theirs && " + nobody + "ln -s theirs /run/lock/escheck", 1,
       "cannot take the lock /run/lock/escheck/escheck.lock: the directory /run/lock/escheck can "
       "be changed by another user (owner uid 65534, mode 0755)" +
           untrusted,
       "755 65534"},
      {"as tmpfiles makes it", "mkdir -m 0750 /run/lock/escheck", 0, "", "750 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> argv = {
        "/usr/bin/unshare",
        "-m",
        "sh",
        "-c",
        "mount -t tmpfs -o mode=1777 tmpfs /run/lock && " + c.Plant +
            " && \"$0\" \"$@\"; st=$?; stat -L -c '%a %u' /run/lock/escheck; exit $st",
        ESCHECK_BINARY,
        "--report-only"};
    const std::string out = Path("lock.out"), err = Path("lock.err");
    testing::Child child(argv, env, out, err);
    EXPECT_EQ(child.Wait(std::chrono::seconds(60)), c.Status) << testing::ReadFile(err);
    const std::string log = testing::ReadFile(err);
    if (c.Line.empty()) {
      EXPECT_THAT(log, Not(HasSubstr("lock"))) << log;
      EXPECT_THAT(log, HasSubstr(" over 0\n"));
    } else {
      EXPECT_THAT(log, HasSubstr(" " + c.Line + "\n")) << log;
      EXPECT_THAT(log, Not(HasSubstr(" over "))) << log;
    }
    EXPECT_EQ(testing::ReadFile(out), c.Directory + "\n");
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
