// The job's files on a host it shares, through the binary run as root: a
// link planted at the report, metrics or state path is replaced and its
// target left alone, the process's own output is written as it stands, a
// settings file with a password that every user can read is said, and a
// lock path that is not a plain file is refused.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/ids.h"
#include "tests/support/job.h"
#include "tests/support/zone.h"
#include "toolbelt/common.h"
#include "toolbelt/fd.h"

namespace escheck {
namespace {

using ::testing::HasSubstr;
using testing::JobEnv;
using ::testing::Not;
using testing::ReadFile;
using testing::RunJob;
namespace fs = std::filesystem;

constexpr const char* kZone = "Asia/Shanghai";

class FilesTest : public testing::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    if (!Ready()) return;
    env_["ESCHECK_LOCK_FILE"] = Path("escheck.lock");
    store_.Reset(db_, "bidding", {});
    yesterday_ = testing::DateIn(kZone, testing::YesterdayStartIn(kZone));
    dayBefore_ = testing::DateIn(kZone, testing::YesterdayStartIn(kZone) - 86400);
  }
  std::string yesterday_, dayBefore_;
};

// What a planted link points to, and what it must still be after the run.
struct Target {
  fs::path Path;
  bool Exists = false;
  struct stat Before {};
  std::string Bytes;

  void Remember() {
    Exists = ::stat(Path.c_str(), &Before) == 0;
    if (Exists && S_ISREG(Before.st_mode)) Bytes = ReadFile(Path.string());
  }
  void ExpectUnchanged() const {
    SCOPED_TRACE(Path.string());
    struct stat after {};
    ASSERT_EQ(::stat(Path.c_str(), &after) == 0, Exists);
    if (!Exists) return;
    EXPECT_EQ(after.st_ino, Before.st_ino);
    EXPECT_EQ(after.st_mode, Before.st_mode);
    EXPECT_EQ(after.st_uid, Before.st_uid);
    if (S_ISREG(Before.st_mode)) {
      EXPECT_EQ(ReadFile(Path.string()), Bytes);
    }
  }
};

// The account that owns the job's state directory can point the report, the
// metrics or the state file of a run as root anywhere. Each path then holds
// the run's own file, 0644, and what the link pointed to is as it was.
TEST_F(FilesTest, ALinkAtAFilePathIsReplacedNotWrittenThrough) {
  if (!Ready()) return;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the run that could be misled is root's";
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string fifo = (elsewhere / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  toolbelt::Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.Valid());

  // A secret file, 0600, of its owner; a state target must read as a state
  // for the run to go on to write one.
  auto secretFile = [&](const std::string& name, const std::string& text, uid_t owner) {
    const fs::path p = elsewhere / name;
    std::ofstream(p, std::ios::trunc) << text;
    EXPECT_EQ(::chmod(p.c_str(), 0600), 0);
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    return p;
  };
  struct Case {
    const char* Name;
    // For "report", "metrics" and "state": where the link points.
    std::function<fs::path(const std::string& which)> Point;
  };
  const std::string asState = dayBefore_ + "\n";
  const Case cases[] = {
      {"a file in another directory",
       [&](const std::string& which) {
         return secretFile(which, which == "state" ? asState : "root:secret\n", 0);
       }},
      {"a file of another user",
       [&](const std::string& which) {
         return secretFile(which, which == "state" ? asState : "nobody's\n", 65534);
       }},
      {"nothing (a dangling link)",
       [&](const std::string& which) { return elsewhere / ("none-" + which); }},
      // The state is read before it is written: a device there is no state.
      {"a device",
       [&](const std::string& which) {
         return which == "state" ? secretFile(which, asState, 0) : fs::path("/dev/null");
       }},
      {"a FIFO",
       [&](const std::string& which) {
         return which == "state" ? secretFile(which, asState, 0) : fs::path(fifo);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<Target> targets;
    for (const char* which : {"report", "metrics", "state"}) {
      const fs::path link = dir_ / which;
      fs::remove(link);
      Target t;
      t.Path = c.Point(which);
      t.Remember();
      fs::create_symlink(t.Path, link);
      targets.push_back(t);
    }
    JobEnv env = env_;
    env["ESCHECK_STATE_FILE"] = Path("state");
    auto run =
        RunJob(env, {"--catch-up", "--report", Path("report"), "--metrics-file", Path("metrics")});
    EXPECT_EQ(run.Status, 0) << run.Err;

    for (const char* which : {"report", "metrics", "state"}) {
      struct stat st {};
      ASSERT_EQ(::lstat(Path(which).c_str(), &st), 0) << which;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << which;
      EXPECT_EQ(st.st_mode & 07777, 0644u) << which;
    }
    EXPECT_EQ(nlohmann::json::parse(ReadFile(Path("report")))["exit_status"], 0);
    EXPECT_THAT(ReadFile(Path("metrics")), HasSubstr("escheck_run_exit_status 0\n"));
    EXPECT_EQ(ReadFile(Path("state")), yesterday_ + "\n");
    for (const auto& t : targets) t.ExpectUnchanged();
    char buf[64];
    EXPECT_LE(::read(reader.Get(), buf, sizeof(buf)), 0) << "written through the link";
  }
}

// The names of the process's own descriptors lead where its caller pointed
// them: /dev/stdout (itself a link, to /proc/self/fd/1) is the run's
// standard output, here a file the caller opened.
TEST_F(FilesTest, TheProcesssOwnOutputIsWrittenAsItStands) {
  if (!Ready()) return;
  auto run = RunJob(
      env_, {"--report-only", "--report", "/dev/stdout", "--metrics-file", "/proc/self/fd/2"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(nlohmann::json::parse(run.Out)["exit_status"], 0) << run.Out;
  EXPECT_THAT(run.Err, HasSubstr("escheck_run_exit_status 0\n"));
  struct stat st {};
  ASSERT_EQ(::lstat("/dev/stdout", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A settings file that holds a password and that every user of the host
// can read (the sample copied under umask 022) is said at every run; one
// kept from others is not. The password itself is never in the log.
TEST_F(FilesTest, ASettingsFileWithAPasswordThatEveryoneCanReadIsSaid) {
  if (!Ready()) return;
  const std::string password = testing::PeerEnv("ESCHECK_TEST_MONGO_PASSWORD");
  struct Case {
    const char* Name;
    unsigned Mode;
    bool Said;
  };
  const Case cases[] = {
      {"0644, as a copy under umask 022 is", 0644, true},
      {"0604", 0604, true},
      {"0640, for cron", 0640, false},
      {"0600, for the unit", 0600, false},
  };
  const std::string file = Path("escheck.toml");
  std::ofstream(file) << "Password = \"" << password << "\"\n";
  JobEnv env = env_;
  env["ESCHECK_CONFIG"] = file;
  env["ESCHECK_PASSWORD"] = std::nullopt;  // the file's is the one used
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(::chmod(file.c_str(), c.Mode), 0);
    auto run = RunJob(env, {"--report-only"});
    EXPECT_EQ(run.Status, 0) << run.Err;
    char mode[16];
    std::snprintf(mode, sizeof(mode), "%04o", c.Mode);
    const std::string line = "warning: the settings file " + file +
                             " holds Password, and every user of this host can read it (mode " +
                             mode + "): make it 0600, or 0640 and group escheck for cron";
    if (c.Said) {
      EXPECT_THAT(run.Lines(), ::testing::Contains(line)) << run.Err;
    } else {
      EXPECT_THAT(run.Err, Not(HasSubstr("every user of this host"))) << run.Err;
    }
    EXPECT_THAT(run.Err, Not(HasSubstr(password)));
  }
  // The same line in the JSON log.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto json = RunJob(env, {"--report-only", "--log-format", "json"});
  EXPECT_EQ(json.Status, 0) << json.Err;
  EXPECT_THAT(json.Err, HasSubstr("\"msg\":\"warning: the settings file " + file + " holds"));
}

// Whoever can open the lock can hold it and stop every run: a lock path
// that leads anywhere but to a plain file is refused at once, and the run
// touches nothing.
TEST_F(FilesTest, ALockPathThatIsNotAPlainFileIsRefused) {
  if (!Ready()) return;
  const std::string lock = Path("planted.lock"), target = Path("target.lock");
  std::ofstream(target) << "";
  struct Case {
    const char* Name;
    std::function<void()> Plant;
    const char* Reason;
  };
  const Case cases[] = {
      {"a FIFO (which would hold the open)", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       "not a regular file"},
      {"a link", [&] { fs::create_symlink(target, lock); }, "Too many levels of symbolic links"},
      {"a directory", [&] { fs::create_directories(lock); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(lock);
    c.Plant();
    JobEnv env = env_;
    env["ESCHECK_LOCK_FILE"] = lock;
    auto run = RunJob(env, {"--report-only", "--report", Path("r.json")}, std::chrono::seconds(30));
    EXPECT_EQ(run.Status, 1) << run.Err;
    EXPECT_THAT(run.Lines(),
                ::testing::ElementsAre("cannot take the lock " + lock + ": " + c.Reason));
    EXPECT_FALSE(fs::exists(Path("r.json")));
  }
}

}  // namespace
}  // namespace escheck
