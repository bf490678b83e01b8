// The installed systemd unit, run the way systemd would run it: its
// ExecStart= command as an unprivileged user of its own, in a clean
// environment holding the unit's Environment= lines, with the settings file
// handed over through CREDENTIALS_DIRECTORY and a state directory of its own.
// systemd itself is not PID 1 on the test machines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ids.h"
#include "tests/support/job.h"
#include "tests/support/peers.h"
#include "tests/support/process.h"
#include "tests/support/search.h"
#include "tests/support/store.h"
#include "tests/support/zone.h"
#include "toolbelt/common.h"

#ifndef ESCHECK_BUILD_DIR
#error "ESCHECK_BUILD_DIR must name the build tree to install from"
#endif

namespace escheck {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::PeerEnv;

// The parts of a unit file the test lays out.
struct Unit {
  std::vector<std::string> Environment;            // "K=V", in order
  std::map<std::string, std::string> Credentials;  // name -> source path
  std::string ExecStart;
  std::string StateDirectory;
};

Unit ParseUnit(const std::string& text) {
  Unit u;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto value = [&](const char* key) -> std::optional<std::string> {
      const std::string k = std::string(key) + "=";
      if (line.rfind(k, 0) != 0) return std::nullopt;
      return line.substr(k.size());
    };
    if (auto v = value("Environment")) u.Environment.push_back(*v);
    if (auto v = value("LoadCredential")) {
      u.Credentials[v->substr(0, v->find(':'))] = v->substr(v->find(':') + 1);
    }
    if (auto v = value("ExecStart")) u.ExecStart = *v;
    if (auto v = value("StateDirectory")) u.StateDirectory = *v;
  }
  return u;
}

// Replaces the specifiers systemd would fill in.
std::string Expand(std::string s, const std::map<std::string, std::string>& specifiers) {
  for (const auto& [specifier, value] : specifiers) {
    for (auto at = s.find(specifier); at != std::string::npos;
         at = s.find(specifier, at + value.size())) {
      s.replace(at, specifier.size(), value);
    }
  }
  return s;
}

std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

void Own(const fs::path& p, uid_t uid, mode_t mode) {
  ASSERT_EQ(::chown(p.c_str(), uid, uid), 0) << p;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

class SystemdUnitTest : public testing::JobTest {};

TEST_F(SystemdUnitTest, ExecStartRunsAsTheUnitsUser) {
  if (!Ready()) return;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const fs::path root =
      fs::path(::testing::TempDir()) / ("escheck-unit-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  ASSERT_EQ(std::system(("cmake --install '" ESCHECK_BUILD_DIR "' --prefix '" +
                         (root / "prefix").string() + "' >/dev/null")
                            .c_str()),
            0);
  const Unit unit =
      ParseUnit(testing::ReadFile((root / "prefix/lib/systemd/system/escheck.service").string()));
  ASSERT_FALSE(unit.ExecStart.empty());
  ASSERT_EQ(unit.Credentials.count("escheck.toml"), 1u);
  EXPECT_EQ(unit.Credentials.at("escheck.toml"), "/etc/escheck/escheck.toml");

  // A seeded day: one document indexed, one rejected.
  const std::int64_t st = testing::YesterdayStartIn("Asia/Shanghai");
  const auto salt = static_cast<std::uint32_t>(std::time(nullptr)) * 5;
  const auto indexed = testing::IdAt(st + 11, salt);
  testing::IndexDoc("bidding", toolbelt::ObjectIdHex(indexed));
  store_.Reset(
      db_, "bidding",
      {{{"_id", indexed}}, {{"_id", testing::IdAt(st + 12, salt + 1)}, {"dataging", "1"}}});

  // The settings, passwords included, in a root-only file: the stand-in for
  // /etc/escheck/escheck.toml.
  const fs::path settings = root / "escheck.toml";
  std::ofstream(settings) << "MongodbAddr = \"" << PeerEnv("ESCHECK_TEST_MONGO_ADDR") << "\"\n"
                          << "DbName = \"" << db_ << "\"\n"
                          << "UserName = \"" << PeerEnv("ESCHECK_TEST_MONGO_USER") << "\"\n"
                          << "Password = \"" << PeerEnv("ESCHECK_TEST_MONGO_PASSWORD") << "\"\n"
                          << "EsURL = \"" << PeerEnv("ESCHECK_TEST_ES_URL") << "\"\n"
                          << "EsUserName = \"" << PeerEnv("ESCHECK_TEST_ES_USER") << "\"\n"
                          << "EsPassword = \"" << PeerEnv("ESCHECK_TEST_ES_PASSWORD") << "\"\n";
  Own(settings, 0, 0600);

  // What systemd lays out for a dynamic user: a private copy of each
  // credential, readable by that user only, and its state directory.
  const uid_t uid = 61000 + static_cast<uid_t>(::getpid() % 1000);
  const fs::path creds = root / "credentials", state = root / "state";
  fs::create_directories(creds);
  fs::copy_file(settings, creds / "escheck.toml");
  Own(creds / "escheck.toml", uid, 0400);
  Own(creds, uid, 0500);
  fs::create_directories(state / unit.StateDirectory);
  Own(state / unit.StateDirectory, uid, 0700);
  Own(root, 0, 0755);
  const std::map<std::string, std::string> specifiers = {
      {"%d", creds.string()}, {"%S", state.string()}, {"%t", "/run"}};

  std::vector<std::string> argv = {"/usr/bin/env",
                                   "-i",
                                   "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin",
                                   "CREDENTIALS_DIRECTORY=" + creds.string(),
                                   "STATE_DIRECTORY=" + (state / unit.StateDirectory).string(),
                                   "TZ=Asia/Shanghai"};
  for (const auto& e : unit.Environment) argv.push_back(Expand(e, specifiers));
  argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                           "--regid=" + std::to_string(uid), "--clear-groups"});
  for (const auto& w : Words(Expand(unit.ExecStart, specifiers))) argv.push_back(w);

  testing::Child run(argv, {}, (root / "out").string(), (root / "err").string());
  const auto status = run.Wait(std::chrono::seconds(120));
  const std::string log = testing::ReadFile((root / "err").string());
  ASSERT_EQ(status, 0) << log;
  EXPECT_THAT(log, HasSubstr(" current: 0 0\n"));
  EXPECT_THAT(log, HasSubstr(" over 0\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(PeerEnv("ESCHECK_TEST_MONGO_PASSWORD"))));
  const std::string metrics =
      testing::ReadFile((state / unit.StateDirectory / "escheck.prom").string());
  EXPECT_THAT(metrics, HasSubstr("escheck_documents_scanned 2\n"));
  EXPECT_THAT(metrics, HasSubstr("escheck_run_exit_status 0\n"));
  // The unit catches up: its first run checks yesterday and remembers it.
  testing::ScopedZone zone("Asia/Shanghai");
  EXPECT_EQ(testing::ReadFile((state / unit.StateDirectory / "last-completed-day").string()),
            toolbelt::LocalTimeText(st, "%Y-%m-%d") + "\n");
  fs::remove_all(root);
}

}  // namespace
}  // namespace escheck
