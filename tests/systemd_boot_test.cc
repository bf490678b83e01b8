// The deployed form under a real systemd: a container booted with
// systemd-nspawn over a throw-away overlay of this machine's root, the
// package installed in it with dpkg, and the README's scheduling steps run
// there against the real peers (over TLS, with passwords).

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ids.h"
#include "tests/support/indexing_service.h"
#include "tests/support/peers.h"
#include "tests/support/process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/search.h"
#include "tests/support/store_client.h"
#include "tests/support/tls.h"
#include "tests/support/zone.h"
#include "toolbelt/common.h"
#include "toolbelt/mongodb/bson_codec.h"
#include "toolbelt/mongodb/mongodb.h"

#ifndef ESCHECK_SOURCE_DIR
#error "ESCHECK_SOURCE_DIR must name the source tree"
#endif
#ifndef ESCHECK_BUILD_DIR
#error "ESCHECK_BUILD_DIR must name the build tree to package"
#endif

namespace escheck {
namespace {

using testing::FakeService;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PeerEnv;
using testing::ReadFile;
using ::testing::UnorderedElementsAreArray;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace mgo = toolbelt::mongodb;

constexpr const char* kZone = "Asia/Shanghai";

struct Ran {
  int Status = -1;
  std::string Out;  // standard output
  std::string Err;
};

// Host runs a command here, its output collected.
Ran Host(const std::vector<std::string>& argv,
         std::chrono::seconds limit = std::chrono::seconds(300)) {
  static int n = 0;
  const std::string out = ::testing::TempDir() + "escheck-boot-" + std::to_string(::getpid()) +
                          "-" + std::to_string(n++);
  Ran r;
  {
    testing::Child c(argv, {}, out, out + ".err");
    if (auto st = c.Wait(limit)) r.Status = *st;
  }
  r.Out = ReadFile(out);
  r.Err = ReadFile(out + ".err");
  fs::remove(out);
  fs::remove(out + ".err");
  return r;
}

// Why no container can be booted here, or empty when one can.
std::string Unavailable() {
  if (::geteuid() != 0) return "booting a container needs root";
  if (!fs::exists("/usr/bin/systemd-nspawn")) {
    return "systemd-nspawn is not installed (Debian's systemd-container; scripts/install-deps)";
  }
  if (ReadFile("/proc/filesystems").find("overlay") == std::string::npos) {
    return "the kernel has no overlay file system";
  }
  if (!fs::exists("/usr/lib/systemd/systemd")) return "systemd is not installed";
  return "";
}

// Container: systemd as PID 1 of a container over an overlay of this
// machine's root, with a throw-away upper layer in a tmpfs. It shares the
// machine's network, so the peers on 127.0.0.1 and the datagram ports are
// the same. The machine's own enabled services are masked in the copy.
class Container {
 public:
  Container() {
    base_ = fs::temp_directory_path() / ("escheck-nspawn-" + std::to_string(::getpid()));
    fs::create_directories(base_);
    if (::mount("tmpfs", base_.c_str(), "tmpfs", 0, "size=2g") != 0) {
      ADD_FAILURE() << "cannot mount a tmpfs: " << std::strerror(errno);
      return;
    }
    mountedTmp_ = true;
    for (const char* d : {"u", "w", "root"}) fs::create_directories(base_ / d);
    const std::string opts =
        "lowerdir=/,upperdir=" + (base_ / "u").string() + ",workdir=" + (base_ / "w").string();
    if (::mount("overlay", Root().c_str(), "overlay", 0, opts.c_str()) != 0) {
      ADD_FAILURE() << "cannot mount the overlay: " << std::strerror(errno);
      return;
    }
    mountedRoot_ = true;
    // The machine's enabled services (a web server, a database) must not
    // start on the shared network.
    const fs::path units = Root() / "etc/systemd/system";
    std::error_code ec;
    for (const auto& wants : fs::directory_iterator(units, ec)) {
      if (!wants.is_directory() || wants.path().extension() != ".wants") continue;
      for (const auto& unit : fs::directory_iterator(wants.path())) {
        const fs::path mask = units / unit.path().filename();
        fs::remove(mask, ec);
        fs::create_symlink("/dev/null", mask, ec);
      }
    }
  }

  // Boot starts systemd and waits until it has booted.
  bool Boot() {
    if (!mountedRoot_) return false;
    const std::string log = (base_ / "nspawn.log").string();
    nspawn_ = std::make_unique<testing::Child>(
        std::vector<std::string>{
            "/usr/bin/systemd-nspawn", "--boot", "--directory=" + Root().string(),
            "--machine=escheck-test-" + std::to_string(::getpid()), "--register=no", "--keep-unit",
            "--console=passive", "--timezone=off", "systemd.firstboot=off"},
        std::map<std::string, std::optional<std::string>>{}, log, log + ".err");
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (init_ <= 0 && Clock::now() < until) {
      init_ = initOf(nspawn_->Pid());
      if (init_ <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (init_ <= 0) {
      ADD_FAILURE() << "systemd did not start in the container\n" << ReadFile(log + ".err");
      return false;
    }
    // Until systemd's bus is up, systemctl cannot ask; then it waits for
    // the boot to finish.
    Ran state;
    const auto booted = Clock::now() + std::chrono::seconds(180);
    while (!booted_ && Clock::now() < booted) {
      // An attempt that hangs (a bus that went away) costs only its own
      // part of the budget, and ends inside the container too.
      state = Run("timeout 25 systemctl is-system-running --wait", std::chrono::seconds(30));
      booted_ = state.Out.find("running") != std::string::npos ||
                state.Out.find("degraded") != std::string::npos;
      if (!booted_) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (!booted_) {
      // What the boot still waits for, to tell a slow machine from a unit
      // that hangs.
      const Ran jobs =
          Run("systemctl is-system-running; systemctl list-jobs --no-pager; "
              "journalctl -b --no-pager -n 60",
              std::chrono::seconds(30));
      ADD_FAILURE() << "the container did not finish booting: " << state.Out << state.Err
                    << jobs.Out << jobs.Err << ReadFile((base_ / "nspawn.log").string());
    }
    return booted_;
  }

  ~Container() {
    if (init_ > 0) {
      Run("systemctl poweroff", std::chrono::seconds(30));
      if (!nspawn_->Wait(std::chrono::seconds(60))) {
        ::kill(nspawn_->Pid(), SIGKILL);
        nspawn_->Wait(std::chrono::seconds(10));
      }
    }
    nspawn_.reset();
    if (mountedRoot_) ::umount2(Root().c_str(), MNT_DETACH);
    if (mountedTmp_) ::umount2(base_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  fs::path Root() const { return base_ / "root"; }

  // Run runs a shell command in the container as root, with a plain
  // environment; Out holds its standard output and error.
  Ran Run(const std::string& command, std::chrono::seconds limit = std::chrono::seconds(300)) {
    return Host({"/usr/bin/nsenter", "-t", std::to_string(init_), "-a", "/usr/bin/env", "-i",
                 "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "/bin/sh", "-c", "(" + command + ") 2>&1"},
                limit);
  }

 private:
  // initOf finds the container's systemd among the children of nspawn.
  // nspawn first forks a helper of its own, which ends once init runs: only
  // a child that is systemd already is init, not the helper.
  static pid_t initOf(pid_t parent) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::istringstream stat(ReadFile((e.path() / "stat").string()));
      std::string pid, comm, state;
      pid_t ppid = 0;
      // comm may hold spaces, but not the container's init.
      stat >> pid >> comm >> state >> ppid;
      if (ppid == parent && comm == "(systemd)") return static_cast<pid_t>(std::stoi(pid));
    }
    return 0;
  }

  fs::path base_;
  bool mountedTmp_ = false, mountedRoot_ = false, booted_ = false;
  std::unique_ptr<testing::Child> nspawn_;
  pid_t init_ = 0;
};

// The unit's Result and ExecMainStatus.
std::string UnitResult(Container& c) {
  Ran r = c.Run("systemctl show -p Result -p ExecMainStatus escheck.service");
  std::string out = r.Out;
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// The cron line of README, its command part (after the time and the user).
std::string CronCommand() {
  const std::string readme = ReadFile(ESCHECK_SOURCE_DIR "/README.md");
  const auto block = readme.find("```cron\n");
  if (block == std::string::npos) return "";
  std::istringstream in(readme.substr(block + 8));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("30 1 ", 0) != 0) continue;
    std::istringstream words(line);
    std::string w;
    for (int i = 0; i < 6; ++i) words >> w;  // minute hour day month weekday user
    std::string rest;
    std::getline(words, rest);
    return rest.substr(rest.find_first_not_of(' '));
  }
  return "";
}

TEST(SystemdBootTest, ThePackageUnderARealSystemd) {
  ESCHECK_REQUIRE_PEERS();
  if (const std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testing::ScopedZone zone(kZone);

  // The peers, over TLS and with passwords: a store of its own that takes
  // SCRAM logins over TLS, and the node over HTTPS with a password (on
  // OpenSearch an HTTPS basic-auth proxy in front of it).
  testing::TestCertificates certs;
  ASSERT_TRUE(certs.Ok());
  const testing::ScratchDir scratch("escheck-boot-" + std::to_string(::getpid()));
  const fs::path& work = scratch.Path();
  fs::create_directories(work / "data");
  fs::create_directories(work / "state");
  const std::string mongoPassword = "p@ss,w0rd/x", esPassword = "s3arch:pw";
  const int plainPort = testing::FreePort(), tlsPort = testing::FreePort();
  testing::Child store(
      {PeerEnv("ESCHECK_TEST_FERRETDB_BIN"), "--handler=sqlite",
       "--sqlite-url=file:" + (work / "data").string() + "/",
       "--listen-addr=127.0.0.1:" + std::to_string(plainPort),
       "--listen-tls=127.0.0.1:" + std::to_string(tlsPort),
       "--listen-tls-cert-file=" + certs.CertFile(), "--listen-tls-key-file=" + certs.KeyFile(),
       "--state-dir=" + (work / "state").string(), "--telemetry=disable", "--debug-addr=-",
       "--log-level=warn", "--test-enable-new-auth=true", "--setup-database=admin",
       "--setup-username=escheck", "--setup-password=" + mongoPassword},
      {}, (work / "store.out").string(), (work / "store.err").string());
  ASSERT_TRUE(testing::WaitForPort(tlsPort, std::chrono::seconds(30)))
      << ReadFile((work / "store.err").string());
  testing::HttpsSearchNode node("searcher", esPassword);
  ASSERT_TRUE(node.Ok());
  testing::EnsureIndex("bidding");

  // Yesterday: one document indexed, six missing.
  const std::int64_t st = testing::YesterdayStartIn(kZone);
  const auto salt = static_cast<std::uint32_t>(std::time(nullptr)) * 64;
  const std::string db = "escheck_boot";
  std::vector<std::string> missing;
  {
    auto client =
        testing::DirectClient("127.0.0.1:" + std::to_string(plainPort), "escheck", mongoPassword);
    ASSERT_TRUE(client);
    mgo::CollectionPtr coll(mongoc_client_get_collection(client.get(), db.c_str(), "bidding"));
    for (int i = 0; i < 7; ++i) {
      const auto id = testing::IdAt(st + 3600 + i, salt + static_cast<std::uint32_t>(i));
      if (i == 0) {
        testing::IndexDoc("bidding", mgo::ObjectIdHex(id));
      } else {
        missing.push_back(mgo::ObjectIdHex(id));
      }
      mgo::StackBson doc;
      mgo::AppendDocument(doc.Get(), toolbelt::Document{{"_id", id}});
      bson_error_t error;
      ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), doc.Get(), nullptr, nullptr, &error))
          << error.message;
    }
  }

  // The package, built from this tree (scripts/package prints its path).
  Ran built =
      Host({ESCHECK_SOURCE_DIR "/scripts/package", ESCHECK_BUILD_DIR}, std::chrono::seconds(900));
  ASSERT_EQ(built.Status, 0) << built.Err;
  std::string debPath = built.Out;
  while (!debPath.empty() && debPath.back() == '\n') debPath.pop_back();
  ASSERT_TRUE(fs::exists(debPath)) << built.Out << built.Err;

  Container c;
  ASSERT_FALSE(::testing::Test::HasFailure());
  fs::remove(c.Root() / "etc/localtime");
  fs::create_symlink(std::string("/usr/share/zoneinfo/") + kZone, c.Root() / "etc/localtime");
  fs::create_directories(c.Root() /
                         "var/lib/prometheus/node-exporter");  // as Debian's exporter has it
  fs::copy_file(debPath, c.Root() / "root/escheck.deb");
  ASSERT_TRUE(c.Boot());

  // 1. Install.
  Ran install = c.Run("dpkg -i /root/escheck.deb");
  ASSERT_EQ(install.Status, 0) << install.Out;
  EXPECT_EQ(c.Run("getent passwd escheck").Status, 0);
  // The days come from the clock: the service waits for its synchronization.
  EXPECT_THAT(c.Run("systemctl show -p After escheck.service").Out, HasSubstr("time-sync.target"));
  // The process holds passwords: no core dump of it is written.
  EXPECT_THAT(c.Run("systemctl show -p LimitCORE escheck.service").Out, HasSubstr("LimitCORE=0\n"));
  // 2, 3. The settings, passwords included, root-only; the CA file where README says.
  for (const auto& [from, to] :
       {std::pair{certs.CaFile(), "mongo-ca.pem"}, std::pair{node.CaFile(), "search-ca.pem"}}) {
    fs::copy_file(from, c.Root() / "etc/escheck/tls" / to);
    ::chmod((c.Root() / "etc/escheck/tls" / to).c_str(), 0644);
  }
  const fs::path settings = c.Root() / "etc/escheck/escheck.toml";
  std::ofstream(settings) << "MongodbAddr = \"127.0.0.1:" << tlsPort << "\"\n"
                          << "DbName = \"" << db << "\"\nUserName = \"escheck\"\n"
                          << "Password = \"" << mongoPassword << "\"\n"
                          << "MongoCAFile = \"/etc/escheck/tls/mongo-ca.pem\"\n"
                          << "EsURL = \"" << node.Url() << "\"\nEsUserName = \"" << node.User()
                          << "\"\n"
                          << "EsPassword = \"" << node.Password() << "\"\n"
                          << "EsCAFile = \"/etc/escheck/tls/search-ca.pem\"\n"
                          // The container shares this host's network: the
                          // test's own ports, so suites run side by side.
                          << "IndexerAddr = \"" << testing::IndexerAddr() << "\"\nReplyPort = 0\n";
  ::chmod(settings.c_str(), 0600);

  // The modes README gives: the settings and the lock are root's and the
  // escheck group's alone. A user of neither can read the settings, even
  // a copy left 0644 by umask 022 (which the job warns of), nor take the
  // lock, which would stop every run.
  EXPECT_EQ(c.Run("stat -c '%a %U:%G %n' /etc/escheck /etc/escheck/tls /run/lock/escheck "
                  "/run/lock/escheck/escheck.lock /var/lib/escheck")
                .Out,
            "750 root:escheck /etc/escheck\n750 root:escheck /etc/escheck/tls\n"
            "750 root:escheck /run/lock/escheck\n640 root:escheck /run/lock/escheck/escheck.lock\n"
            "755 escheck:escheck /var/lib/escheck\n");
  const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  ::chmod(settings.c_str(), 0644);
  Ran readByAll = c.Run("escheck --report-only");
  EXPECT_THAT(readByAll.Out, HasSubstr("warning: the settings file /etc/escheck/escheck.toml holds "
                                       "EsPassword and Password, and every user of this host can "
                                       "read it (mode 0644)"));
  for (const char* command :
       {"cat /etc/escheck/escheck.toml", "flock -n /run/lock/escheck/escheck.lock true",
        "flock -n /run/lock/escheck true"}) {
    Ran denied = c.Run(asNobody + command);
    EXPECT_NE(denied.Status, 0) << command << ": " << denied.Out;
    EXPECT_THAT(denied.Out, HasSubstr("Permission denied")) << command;
    EXPECT_THAT(denied.Out, Not(HasSubstr(mongoPassword))) << command;
  }
  ::chmod(settings.c_str(), 0600);
  // The service's own user opens the lock, but cannot put another file in
  // its place while a run holds it, which would let a second run in.
  const std::string asEscheck = "setpriv --reuid=escheck --regid=escheck --init-groups ";
  EXPECT_EQ(c.Run(asEscheck + "flock -n /run/lock/escheck/escheck.lock true").Status, 0);
  for (const char* command : {"rm -f /run/lock/escheck/escheck.lock",
                              "mv /run/lock/escheck/escheck.lock /run/lock/escheck/old",
                              "touch /run/lock/escheck/other"}) {
    Ran denied = c.Run(asEscheck + command);
    EXPECT_NE(denied.Status, 0) << command << ": " << denied.Out;
    EXPECT_THAT(denied.Out, HasSubstr("Permission denied")) << command;
  }
  EXPECT_EQ(c.Run("test -f /run/lock/escheck/escheck.lock").Status, 0);

  // 4. The set-up checked before the timer is enabled, by the unit that
  // runs as the nightly one does: with no indexing service it fails, and the
  // journal names the check at its priority; then it passes.
  Ran check = c.Run("systemctl start escheck-check-setup.service");
  EXPECT_NE(check.Status, 0) << check.Out;
  EXPECT_THAT(
      c.Run("journalctl -u escheck-check-setup.service -p err --no-pager -o cat").Out,
      HasSubstr("check: indexing service " + testing::IndexerAddr() + ": nothing is bound there"));
  {
    FakeService service;
    ASSERT_TRUE(service.Bound());
    check = c.Run("systemctl start escheck-check-setup.service");
    EXPECT_EQ(check.Status, 0) << check.Out
                               << c.Run("journalctl -u escheck-check-setup --no-pager").Out;
    EXPECT_TRUE(testing::RequestedIds(service).empty());
  }
  EXPECT_THAT(c.Run("journalctl -u escheck-check-setup.service --no-pager -o cat").Out,
              HasSubstr("check-setup: all "));
  EXPECT_NE(c.Run("test -e /var/lib/escheck/escheck.prom").Status, 0) << "the check wrote metrics";

  // 6. A run now, on a clean day: every missing id requested, the journal,
  // the state, and the metrics a collector can read.
  {
    FakeService service;
    ASSERT_TRUE(service.Bound());
    Ran run = c.Run("systemctl start escheck.service");
    EXPECT_EQ(run.Status, 0) << run.Out << c.Run("journalctl -u escheck --no-pager").Out;
    EXPECT_THAT(UnitResult(c), HasSubstr("Result=success"));
    EXPECT_THAT(UnitResult(c), HasSubstr("ExecMainStatus=0"));
    EXPECT_THAT(testing::RequestedIds(service), UnorderedElementsAreArray(missing));
  }
  const std::string journal = c.Run("journalctl -u escheck.service --no-pager").Out;
  EXPECT_THAT(journal, HasSubstr("over 6"));
  EXPECT_THAT(journal, Not(HasSubstr(mongoPassword)));
  EXPECT_THAT(journal, Not(HasSubstr(node.Password())));
  EXPECT_EQ(c.Run("cat /var/lib/escheck/last-completed-day").Out,
            toolbelt::LocalTimeText(st, "%Y-%m-%d") + "\n");
  const std::string asCollector = asNobody;
  Ran metrics = c.Run(asCollector + "cat /var/lib/prometheus/node-exporter/escheck.prom");
  EXPECT_EQ(metrics.Status, 0) << metrics.Out;
  EXPECT_THAT(metrics.Out, HasSubstr("escheck_run_exit_status 0\n"));
  EXPECT_THAT(metrics.Out, HasSubstr("escheck_requests_sent 6\n"));

  // A failing day (nothing listens for the requests): a failed unit.
  c.Run("rm /var/lib/escheck/last-completed-day");
  Ran failing = c.Run("systemctl start escheck.service");
  EXPECT_NE(failing.Status, 0);
  EXPECT_THAT(UnitResult(c), HasSubstr("Result=exit-code"));
  EXPECT_THAT(UnitResult(c), HasSubstr("ExecMainStatus=1"));
  EXPECT_THAT(c.Run("journalctl -u escheck.service --no-pager").Out,
              HasSubstr("re-index requests not delivered: 6 of 6"));
  // The journal reads each line's priority: the faults are errors, the
  // closing and summary lines information, and no prefix is left in a line.
  const std::string errors = c.Run("journalctl -u escheck.service -p err --no-pager -o cat").Out;
  EXPECT_THAT(errors, HasSubstr("re-index requests not delivered: 6 of 6"));
  EXPECT_THAT(errors, Not(HasSubstr("over 6")));
  const std::string info = c.Run("journalctl -u escheck.service -p info --no-pager -o cat").Out;
  EXPECT_THAT(info, HasSubstr("over 6\n"));
  EXPECT_THAT(info, HasSubstr("summary: day " + toolbelt::LocalTimeText(st, "%Y-%m-%d")));
  EXPECT_THAT(info, Not(HasSubstr("<3>")));
  EXPECT_THAT(info, Not(HasSubstr("<6>")));
  EXPECT_THAT(c.Run("journalctl -u escheck.service -p warning --no-pager -o cat").Out,
              Not(HasSubstr("summary: day")));

  // 9. A manual run beside the unit's is stopped by the shared lock; then
  // systemctl stop during the dispatch leaves an interrupted outcome.
  {
    FakeService service;
    c.Run("rm -f /var/lib/escheck/last-completed-day");
    ASSERT_EQ(c.Run("systemctl start --no-block escheck.service").Status, 0);
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (testing::RequestedIds(service).empty() && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(testing::RequestedIds(service).empty())
        << c.Run("journalctl -u escheck --no-pager").Out;
    Ran manual = c.Run("escheck --report-only");
    EXPECT_EQ(manual.Status, 1) << manual.Out;
    EXPECT_THAT(manual.Out,
                HasSubstr("another escheck run holds the lock /run/lock/escheck/escheck.lock"));
    Ran stop = c.Run("systemctl stop escheck.service");
    EXPECT_EQ(stop.Status, 0) << stop.Out;
    EXPECT_LT(testing::RequestedIds(service).size(), missing.size());
  }
  EXPECT_THAT(UnitResult(c), HasSubstr("ExecMainStatus=143"));
  metrics = c.Run(asCollector + "cat /var/lib/escheck/escheck.prom");
  EXPECT_THAT(metrics.Out, HasSubstr("escheck_run_exit_status 143\n"));
  EXPECT_THAT(metrics.Out, HasSubstr("escheck_run_interrupted 1\n"));
  EXPECT_THAT(c.Run("cat /var/lib/escheck/last-completed-day").Out, HasSubstr(": interrupted\n"));

  // 5. The timer, with its next run.
  EXPECT_EQ(c.Run("systemctl enable --now escheck.timer").Status, 0);
  Ran timers = c.Run("systemctl list-timers --all escheck.timer");
  EXPECT_THAT(timers.Out, HasSubstr("escheck.timer"));
  EXPECT_TRUE(std::regex_search(timers.Out, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} 01:3[0-5]")))
      << timers.Out;

  // README's cron recipe, exactly as written, as the user it names.
  const std::string cron = CronCommand();
  ASSERT_FALSE(cron.empty()) << "README has no cron line";
  c.Run("chgrp escheck /etc/escheck/escheck.toml && chmod 0640 /etc/escheck/escheck.toml");
  {
    FakeService service;
    Ran viaCron = c.Run(
        "SHELL=/bin/bash setpriv --reuid=escheck --regid=escheck --init-groups "
        "/bin/bash -c '" +
        cron + "'");
    EXPECT_EQ(viaCron.Status, 0) << viaCron.Out;
    EXPECT_THAT(testing::RequestedIds(service), UnorderedElementsAreArray(missing));
  }
  EXPECT_THAT(c.Run("journalctl -t escheck --no-pager").Out, HasSubstr("over 6"));
  EXPECT_THAT(c.Run(asCollector + "cat /var/lib/escheck/escheck.prom").Out,
              HasSubstr("escheck_run_exit_status 0\n"));

  // Removing the package leaves no timer.
  Ran removed = c.Run("dpkg -r escheck");
  EXPECT_EQ(removed.Status, 0) << removed.Out;
  EXPECT_THAT(c.Run("systemctl list-timers --all").Out, Not(HasSubstr("escheck")))
      << removed.Out
      << c.Run(
              "systemctl show -p LoadState -p ActiveState -p WantedBy -p TriggeredBy "
              "escheck.timer; "
              "ls -l /etc/systemd/system/timers.target.wants/")
             .Out;
  EXPECT_NE(c.Run("systemctl is-active escheck.timer").Out, "active\n");
  EXPECT_NE(c.Run("test -e /run/lock/escheck").Status, 0);
  // The settings and the state stay until a purge; the system user stays.
  EXPECT_EQ(c.Run("test -e /etc/escheck/escheck.toml && test -d /var/lib/escheck").Status, 0);
  Ran purged = c.Run("dpkg --purge escheck");
  EXPECT_EQ(purged.Status, 0) << purged.Out;
  EXPECT_NE(c.Run("test -e /etc/escheck").Status, 0);
  EXPECT_NE(c.Run("test -e /var/lib/escheck").Status, 0);
  EXPECT_EQ(c.Run("getent passwd escheck").Status, 0);

  store.Terminate();
}

}  // namespace
}  // namespace escheck
