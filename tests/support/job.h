// Runs the built escheck binary as a process, the way cron or systemd would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/indexing_service.h"
#include "tests/support/peers.h"
#include "tests/support/process.h"
#include "tests/support/search.h"
#include "tests/support/store.h"

#ifndef ESCHECK_BINARY
#error "ESCHECK_BINARY must name the escheck executable"
#endif

namespace escheck::testing {

struct JobRun {
  int Status = -1000;  // exit status, -signal, or -1000 when it did not end in time
  std::string Err;     // standard error: the log
  std::string Out;     // standard output
  std::chrono::milliseconds Took{0};
  pid_t Pid = -1;

  // The log lines without their date-and-time prefix.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(Err);
    for (std::string l; std::getline(in, l);) out.push_back(l.size() >= 20 ? l.substr(20) : l);
    return out;
  }
};

// Env maps each ESCHECK_* variable to its value; nullopt removes it.
using JobEnv = std::map<std::string, std::optional<std::string>>;

// SuiteFiles: the files a test process shares among its runs of the job,
// an empty settings file and a lock path of the suite's own (in a directory
// of its own: the job takes no lock in a directory others can write),
// removed when the process ends so that the suite leaves nothing in the
// temporary directory.
class SuiteFiles {
 public:
  static const SuiteFiles& Get() {
    static const SuiteFiles files;
    return files;
  }
  std::string EmptyConfig, Lock;

 private:
  SuiteFiles() {
    const auto tmp = std::filesystem::temp_directory_path();
    const std::string pid = std::to_string(::getpid());
    EmptyConfig = (tmp / ("escheck-empty-" + pid + ".toml")).string();
    lockDir_ = tmp / ("escheck-test-" + pid + ".lock.d");
    std::filesystem::create_directories(lockDir_);
    std::filesystem::permissions(lockDir_, std::filesystem::perms(0755));
    Lock = (lockDir_ / "escheck.lock").string();
    // Made now, so that runs as other users open it as they find it.
    std::ofstream(Lock) << "";
    std::filesystem::permissions(Lock, std::filesystem::perms(0644));
    std::ofstream(EmptyConfig) << "";
  }
  ~SuiteFiles() {
    std::error_code ec;
    std::filesystem::remove(EmptyConfig, ec);
    std::filesystem::remove_all(lockDir_, ec);
  }
  std::filesystem::path lockDir_;
};

// PeerJobEnv points the job at the shared peers with the right credentials
// and an empty settings file.
inline JobEnv PeerJobEnv(const std::string& dbName) {
  JobEnv env{
      {"ESCHECK_CONFIG", SuiteFiles::Get().EmptyConfig},
      {"ESCHECK_MONGODB_ADDR", PeerEnv("ESCHECK_TEST_MONGO_ADDR")},
      {"ESCHECK_DB_NAME", dbName},
      {"ESCHECK_USER_NAME", PeerEnv("ESCHECK_TEST_MONGO_USER")},
      {"ESCHECK_PASSWORD", PeerEnv("ESCHECK_TEST_MONGO_PASSWORD")},
      {"ESCHECK_ES_URL", PeerEnv("ESCHECK_TEST_ES_URL")},
      {"ESCHECK_ES_USER_NAME", PeerEnv("ESCHECK_TEST_ES_USER")},
      {"ESCHECK_ES_PASSWORD", PeerEnv("ESCHECK_TEST_ES_PASSWORD")},
      {"TZ", "Asia/Shanghai"},
      // A lock of the suite's own, so that a demo or a real run on the same
      // host never collides with the tests.
      {"ESCHECK_LOCK_FILE", SuiteFiles::Get().Lock},
      // Ports of the test's own, so that runs side by side never take each
      // other's datagrams: the reply port is one the system picks.
      {"ESCHECK_INDEXER_ADDR", IndexerAddr()},
      {"ESCHECK_REPLY_PORT", "0"},
  };
  // Elasticsearch serves HTTPS only, with a CA of its own.
  if (const std::string ca = PeerEnv("ESCHECK_TEST_ES_CA_FILE"); !ca.empty()) {
    env["ESCHECK_ES_CA_FILE"] = ca;
  }
  return env;
}

// JobProcess is one run of the binary going on in the background.
class JobProcess {
 public:
  // The run gets the ESCHECK_ variables of env alone, not those of the
  // suite's own environment (the peers' ESCHECK_TEST_ ones), which it
  // would warn of.
  JobProcess(const JobEnv& given, const std::vector<std::string>& args) : base_(nextBase()) {
    JobEnv env = given;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const std::string name = kv.substr(0, kv.find('='));
      if (name.rfind("ESCHECK_", 0) == 0 && !env.count(name)) env[name] = std::nullopt;
    }
    std::vector<std::string> argv{ESCHECK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = std::make_unique<Child>(argv, env, base_ + ".out", base_ + ".err");
    EXPECT_TRUE(child_->Started());
  }
  ~JobProcess() {
    child_.reset();
    std::filesystem::remove(base_ + ".out");
    std::filesystem::remove(base_ + ".err");
  }
  JobProcess(const JobProcess&) = delete;
  JobProcess& operator=(const JobProcess&) = delete;

  pid_t Pid() const { return child_->Pid(); }
  // What the run has logged so far.
  std::string ErrSoFar() const { return ReadFile(base_ + ".err"); }
  // WaitForLog waits up to limit for the log to hold text.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (ErrSoFar().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Finish waits up to limit for the run to end and collects what it wrote.
  JobRun Finish(std::chrono::seconds limit = std::chrono::seconds(120)) {
    JobRun r;
    r.Pid = child_->Pid();
    if (auto st = child_->Wait(limit)) r.Status = *st;
    r.Took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start_);
    r.Out = ReadFile(base_ + ".out");
    r.Err = ReadFile(base_ + ".err");
    return r;
  }

 private:
  static std::string nextBase() {
    static int runs = 0;
    return (std::filesystem::temp_directory_path() /
            ("escheck-run-" + std::to_string(::getpid()) + "-" + std::to_string(runs++)))
        .string();
  }
  std::string base_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::unique_ptr<Child> child_;
};

inline JobRun RunJob(const JobEnv& env, const std::vector<std::string>& args = {},
                     std::chrono::seconds limit = std::chrono::seconds(120)) {
  return JobProcess(env, args).Finish(limit);
}

// JobTest: a test that runs the binary on a database of its own in the shared
// store, with the "bidding" index in place. A subclass that sets up more
// returns early when the base skipped or failed.
class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ESCHECK_REQUIRE_PEERS();
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    db_ = "escheck_" + name;
    env_ = PeerJobEnv(db_);
    EnsureIndex("bidding");
    // The test's store starts as an empty collection, as a store that has
    // had no document yet.
    store_.Reset(db_, "bidding", {});
    if (HasFatalFailure()) return;
    // A directory of the test's own (reports, state files), root's: runs
    // as other users keep the lock of PeerJobEnv.
    dir_ = std::filesystem::temp_directory_path() /
           ("escheck-job-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool Ready() const { return !IsSkipped() && !HasFatalFailure(); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }

  std::string db_;
  JobEnv env_;
  TestStore store_;
  std::filesystem::path dir_;
  // Ids of the test's own start from it: the search index is shared by
  // every test and run, and a document another left indexed is not missing.
  std::uint32_t salt_ = std::random_device{}();
};

}  // namespace escheck::testing
