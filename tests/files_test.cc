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
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/http_stub.h"
#include "tests/support/ids.h"
#include "tests/support/job.h"
#include "tests/support/zone.h"
#include "toolbelt/common.h"
#include "toolbelt/fd.h"

namespace escheck {
namespace {

using ::testing::ElementsAre;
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

// The account that owns the job's state directory can point the report or
// the metrics of a run as root anywhere. Each path then holds the run's own
// file, 0644, and what the link pointed to is as it was. (A link at the
// state's path is not read at all: see the next test.)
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
    for (const char* which : {"report", "metrics"}) {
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
    fs::remove(Path("state"));
    std::ofstream(Path("state")) << dayBefore_ << "\n";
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

// What another user of the host can plant where a run as root reads or
// writes, and what becomes of it: each case plants one thing as user 65534
// (root makes it, then gives it away, as that user could have), runs the
// binary, and looks at the run's line and at what the path holds after.
TEST_F(FilesTest, AFileAnotherUserPlantedSteersNothing) {
  if (!Ready()) return;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the run that could be misled is root's";
  constexpr uid_t kOther = 65534;
  const std::string password = testing::PeerEnv("ESCHECK_TEST_MONGO_PASSWORD");
  auto give = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kOther, kOther), 0); };
  auto modeOf = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? std::make_pair(st.st_mode & 07777, st.st_uid)
                                        : std::make_pair(0u, uid_t(-1));
  };
  // A report at the path before the run, of owner's and mode's, and the
  // mode and owner (root) of the run's.
  auto plantReport = [&](unsigned mode, uid_t owner) {
    return [&, mode, owner] {
      std::ofstream(Path("r.json")) << "{}";
      ASSERT_EQ(::chmod(Path("r.json").c_str(), mode), 0);
      if (owner != 0) give(Path("r.json"));
    };
  };
  auto reportIs = [&](unsigned mode) {
    return [&, mode] { EXPECT_EQ(modeOf(Path("r.json")), std::make_pair(mode, uid_t(0))); };
  };
  const std::vector<std::string> reportOnly{"--report-only", "--report", Path("r.json")};
  // Metrics before the run, and the last success a failing run carries
  // over from them (empty: none).
  auto plantMetrics = [&](const std::string& text, uid_t owner) {
    return [&, text, owner] {
      std::ofstream(Path("m.prom")) << text;
      if (owner != 0) give(Path("m.prom"));
    };
  };
  auto metricsCarry = [&](const std::string& line) {
    return [&, line] {
      const std::string m = ReadFile(Path("m.prom"));
      if (line.empty()) {
        EXPECT_THAT(m, Not(HasSubstr("escheck_last_success_timestamp_seconds")));
      } else {
        EXPECT_THAT(m, HasSubstr(line));
      }
    };
  };
  const std::vector<std::string> failing{"--catch-up", "--metrics-file", Path("m.prom")};
  const JobEnv failingEnv{{"ESCHECK_STATE_FILE", dir_.string()}};  // a directory: the run fails
  const std::string past = "escheck_last_success_timestamp_seconds 1700000000\n";
  const std::string future = "escheck_last_success_timestamp_seconds 4102444800\n";
  struct Case {
    const char* Name;
    std::function<void()> Plant;
    std::vector<std::string> Args;
    JobEnv Env;
    int Status;
    std::string Line;  // a log line the run must say; empty: none in particular
    std::function<void()> Check;
  };
  const fs::path sub = dir_ / "sub";
  const Case cases[] = {
      {"a report planted 0666: the run's file is root's, 0644",
       plantReport(0666, kOther),
       reportOnly,
       {},
       0,
       "",
       reportIs(0644)},
      {"root's own report, 0640, keeps its mode",
       plantReport(0640, 0),
       reportOnly,
       {},
       0,
       "",
       reportIs(0640)},
      {"root's own report, 0666, loses the write bits of others",
       plantReport(0666, 0),
       reportOnly,
       {},
       0,
       "",
       reportIs(0644)},
      // A failing run (its state cannot be read) carries the last success
      // over from the file before; a planted one, or one from the future,
      // is not carried.
      {"metrics planted with a success in 2100", plantMetrics(future, kOther), failing, failingEnv,
       1, "", metricsCarry("")},
      {"root's metrics with a success in 2100", plantMetrics(future, 0), failing, failingEnv, 1, "",
       metricsCarry("")},
      {"root's metrics with a success in the past", plantMetrics(past, 0), failing, failingEnv, 1,
       "", metricsCarry(past)},
      {"a report's directory of another user's",
       [&] {
         fs::create_directories(sub);
         give(sub);
       },
       {"--report-only", "--report", (sub / "r.json").string()},
       {},
       1,
       "report not written: cannot write " + (sub / "r.json").string() + ": the directory " +
           sub.string() + " can be changed by another user (owner uid 65534, mode 0755)",
       [&] { EXPECT_FALSE(fs::exists(sub / "r.json")); }},
      {"a metrics directory every user can write, sticky as /tmp is",
       [&] {
         fs::create_directories(sub);
         ASSERT_EQ(::chmod(sub.c_str(), 01777), 0);
       },
       {"--report-only", "--metrics-file", (sub / "m.prom").string()},
       {},
       1,
       "metrics not written: cannot write " + (sub / "m.prom").string() + ": the directory " +
           sub.string() + " can be changed by another user (owner uid 0, mode 1777)",
       [&] { EXPECT_FALSE(fs::exists(sub / "m.prom")); }},
      {"a link at the state's path",
       [&] {
         std::ofstream(Path("theirs")) << dayBefore_ << "\n";
         give(Path("theirs"));
         fs::create_symlink(Path("theirs"), Path("state"));
         give(Path("state"));
       },
       {"--catch-up"},
       {{"ESCHECK_STATE_FILE", Path("state")}},
       1,
       "cannot read the state file " + Path("state") + ": a symbolic link, which is not followed",
       [&] {
         EXPECT_TRUE(fs::is_symlink(Path("state")));
         EXPECT_EQ(ReadFile(Path("theirs")), dayBefore_ + "\n");
       }},
      {"a settings file another user owns",
       [&] {
         std::ofstream(Path("s.toml")) << "DbName = \"" << db_ << "\"\n";
         ASSERT_EQ(::chmod(Path("s.toml").c_str(), 0600), 0);
         give(Path("s.toml"));
       },
       {"--report-only"},
       {{"ESCHECK_CONFIG", Path("s.toml")}},
       0,
       "warning: the settings file " + Path("s.toml") +
           " can be changed by users other than root and this run's (the file (owner uid 65534, "
           "mode 0600)): whoever changes it chooses the files a run replaces and where the "
           "passwords go; make it root's, 0600 (or 0640 and group escheck for cron), in a "
           "directory only root can write",
       {}},
      {"a settings file its group can write",
       [&] {
         std::ofstream(Path("s.toml")) << "DbName = \"" << db_ << "\"\n";
         ASSERT_EQ(::chmod(Path("s.toml").c_str(), 0660), 0);
       },
       {"--report-only"},
       {{"ESCHECK_CONFIG", Path("s.toml")}},
       0,
       "warning: the settings file " + Path("s.toml") +
           " can be changed by users other than root and this run's (the file (owner uid 0, mode "
           "0660))",
       {}},
      {"a settings file in a directory of another user's",
       [&] {
         fs::create_directories(sub);
         std::ofstream(sub / "s.toml") << "DbName = \"" << db_ << "\"\n";
         give(sub);
       },
       {"--report-only"},
       {{"ESCHECK_CONFIG", (sub / "s.toml").string()}},
       0,
       "warning: the settings file " + (sub / "s.toml").string() +
           " can be changed by users other than root and this run's (the directory " +
           sub.string() + " can be changed by another user (owner uid 65534, mode 0755))",
       {}},
      {"a link at the settings file's path",
       [&] {
         std::ofstream(Path("theirs.toml")) << "DbName = \"" << db_ << "\"\n";
         fs::create_symlink(Path("theirs.toml"), Path("s.toml"));
         give(Path("s.toml"));
       },
       {"--report-only"},
       {{"ESCHECK_CONFIG", Path("s.toml")}},
       2,
       "escheck: settings file " + Path("s.toml") +
           " (ESCHECK_CONFIG) cannot be read: a symbolic link, which is not followed",
       {}},
      {"a FIFO as the password's file, which no one writes",
       [&] {
         ASSERT_EQ(::mkfifo(Path("pw").c_str(), 0600), 0);
         give(Path("pw"));
       },
       {"--report-only"},
       {{"ESCHECK_PASSWORD", std::nullopt}, {"ESCHECK_PASSWORD_FILE", Path("pw")}},
       2,
       "escheck: setting ESCHECK_PASSWORD_FILE: cannot read file " + Path("pw") +
           ": not a regular file",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const char* name :
         {"r.json", "m.prom", "state", "theirs", "s.toml", "theirs.toml", "pw"}) {
      fs::remove(Path(name));
    }
    fs::remove_all(sub);
    c.Plant();
    if (HasFatalFailure()) return;
    JobEnv env = env_;
    for (const auto& [k, v] : c.Env) env[k] = v;
    auto run = RunJob(env, c.Args, std::chrono::seconds(60));
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    if (!c.Line.empty()) {
      bool said = false;
      for (const auto& l : run.Lines()) said = said || l.rfind(c.Line, 0) == 0;
      EXPECT_TRUE(said) << c.Line << "\n" << run.Err;
    }
    EXPECT_THAT(run.Err, Not(HasSubstr(password)));
    if (c.Check) c.Check();
  }
}

// The names of the process's own descriptors are the caller's to give only
// for descriptors it handed over: /dev/fd/7 names nothing of the caller's
// when it opened none (the job's own sockets take such numbers), and the
// report goes nowhere; handed over, it goes there.
TEST_F(FilesTest, ADescriptorNameIsTheCallersOnlyWhenItHandedItOver) {
  if (!Ready()) return;
  auto none = RunJob(env_, {"--report-only", "--report", "/dev/fd/7"});
  EXPECT_EQ(none.Status, 1) << none.Err;
  EXPECT_THAT(none.Lines(), ::testing::Contains("report not written: cannot write /dev/fd/7: "
                                                "descriptor 7 was not open when the run started"));
  testing::Child handed({"/bin/sh", "-c", "exec 7>\"$0\"; exec \"$@\"", Path("seven"),
                         ESCHECK_BINARY, "--report-only", "--report", "/dev/fd/7"},
                        env_, Path("out"), Path("err"));
  EXPECT_EQ(handed.Wait(std::chrono::seconds(60)), 0) << ReadFile(Path("err"));
  EXPECT_EQ(nlohmann::json::parse(ReadFile(Path("seven")))["exit_status"], 0);
}

// The search node's credentials are said to cross the network unencrypted
// when EsURL is http:// to a host that is not loopback by its form (here a
// name that this run's hosts file gives 127.0.0.1, so nothing leaves the
// host); a %00 in the URL's password, which would cut it short, is refused.
TEST_F(FilesTest, CredentialsOverPlainHttpAreSaidAndACutPasswordRefused) {
  if (!Ready()) return;
  JobEnv env = env_;
  env["ESCHECK_ES_USER_NAME"] = std::nullopt;
  env["ESCHECK_ES_PASSWORD"] = std::nullopt;
  env["ESCHECK_ES_URL"] = "http://escheck:pa%00ss@127.0.0.1:1";
  auto cut = RunJob(env, {"--report-only"});
  EXPECT_EQ(cut.Status, 2) << cut.Err;
  EXPECT_THAT(cut.Lines(), ElementsAre("escheck: setting EsURL (ESCHECK_ES_URL): its user or "
                                       "password holds %00, which would cut it short"));
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  std::ofstream(Path("hosts")) << "127.0.0.1 localhost\n127.0.0.1 search-node.test\n";
  struct Case {
    const char* Url;
    bool Said;
  };
  const testing::RefusedPort port;
  const std::string at = ":" + std::to_string(port.Port());
  const Case cases[] = {
      {"http://escheck:secret@search-node.test", true},
      {"http://search-node.test", false},  // nothing to say: no credentials
      {"http://escheck:secret@127.0.0.1", false},
      {"http://escheck:secret@localhost", false},
      {"http://escheck:secret@[::1]", false},
  };
  // Said with the settings, before anything is contacted: a catch-up run
  // without a state file ends right after them.
  env["ESCHECK_STATE_FILE"] = std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    env["ESCHECK_ES_URL"] = c.Url + at;
    testing::Child job({"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c",
                        "mount --bind \"$0\" /etc/hosts && exec \"$@\"", Path("hosts"),
                        ESCHECK_BINARY, "--catch-up"},
                       env, Path("out"), Path("err"));
    EXPECT_EQ(job.Wait(std::chrono::seconds(60)), 2) << ReadFile(Path("err"));
    const std::string log = ReadFile(Path("err"));
    EXPECT_EQ(log.find("warning: EsURL is http:// to search-node.test, which is not this host's "
                       "loopback: the search node's credentials cross the network unencrypted; "
                       "use https://") != std::string::npos,
              c.Said)
        << log;
    EXPECT_THAT(log, Not(HasSubstr("secret")));
  }
}

// The process holds passwords: it is not dumpable, so no core dump holds
// them and no other process of its user reads its memory. The kernel shows
// it in the owner of the process's files in /proc, root's for a process
// that is not dumpable, even when it runs as another user.
TEST_F(FilesTest, TheProcessIsNotDumpable) {
  if (!Ready()) return;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the job as another user";
  testing::HttpStub silent([](const std::string&) { return 0; });  // holds the start-up check
  JobEnv env = env_;
  env["ESCHECK_ES_URL"] = silent.Url();
  env["ESCHECK_LOCK_FILE"] = "";
  testing::Child job({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                      ESCHECK_BINARY, "--report-only"},
                     env, "/dev/null", "/dev/null");
  ASSERT_TRUE(job.Started());
  const std::string environ = "/proc/" + std::to_string(job.Pid()) + "/environ";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (silent.Requests() < 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(silent.Requests(), 1);
  struct stat st {};
  ASSERT_EQ(::stat(environ.c_str(), &st), 0);
  std::ifstream status("/proc/" + std::to_string(job.Pid()) + "/status");
  std::string uidLine;
  for (std::string l; std::getline(status, l);) {
    if (l.rfind("Uid:", 0) == 0) uidLine = l;
  }
  EXPECT_THAT(uidLine, HasSubstr("65534")) << "the job runs as the other user";
  EXPECT_EQ(st.st_uid, 0u) << "the process is dumpable";
  job.Terminate();
}

}  // namespace
}  // namespace escheck
