// --check-setup through the binary, against the real peers: a set-up that
// is whole passes every check without reading a day or sending a request;
// each fault an operator makes fails its own check, with the reason, and the
// run's exit status; each privilege the run needs, taken away in turn, is
// named (on Elasticsearch by the node's own account, on OpenSearch by the
// run's requests meeting a refusal).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/api_keys.h"
#include "tests/support/index_day.h"
#include "tests/support/indexing_service.h"
#include "tests/support/job.h"
#include "tests/support/tls.h"

namespace escheck {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::EndsWith;
using testing::FakeService;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::JobEnv;
using ::testing::Not;
using testing::PeerEnv;
using testing::RunJob;
using ::testing::StartsWith;

bool OnElasticsearch() { return testing::TestEngine() == testing::Engine::Elasticsearch; }

// The check lines of a run, each without its "check: " prefix.
std::vector<std::string> CheckLines(const testing::JobRun& run) {
  std::vector<std::string> out;
  for (const auto& l : run.Lines()) {
    if (l.rfind("check: ", 0) == 0) out.push_back(l.substr(7));
  }
  return out;
}

// A test's own day on the shared peers, with a time field mapped on the
// index so that the index's side can be checked as well.
class CheckSetupTest : public testing::IndexDayTest {
 protected:
  void SetUp() override {
    IndexDayTest::SetUp();
    if (!Ready()) return;
    MapField(field_, testing::Unit::Date);
    env_["ESCHECK_STATE_FILE"] = Path("state");
  }
  // A whole run's options, as the unit gives them, and the files beside.
  std::vector<std::string> RunArgs() const {
    return {"--check-setup", "--catch-up", "--summary",   "--metrics-file",
            Path("m.prom"),  "--report",   Path("r.json")};
  }
};

// A whole set-up: every check passes (exit 0), and nothing of a run is done:
// no file written, no datagram sent, no document read or looked up.
TEST_F(CheckSetupTest, AWholeSetUpPassesAndRunsNothing) {
  if (!Ready()) return;
  FakeService service;
  ASSERT_TRUE(service.Bound());
  testing::FaultProxy seen("");
  for (const bool deletes : {false, true}) {
    JobEnv env = deletes ? Deleter() : env_;
    env["ESCHECK_ES_URL"] = seen.Url();
    std::vector<std::string> args = RunArgs();
    if (deletes) args.push_back("--delete-orphans");
    const auto run = RunJob(env, args);
    EXPECT_EQ(run.Status, 0) << run.Err;
    const auto lines = CheckLines(run);
    EXPECT_THAT(lines, Each(HasSubstr(": ok"))) << run.Err;
    for (const char* check : {"settings", "lock", "state file", "metrics file", "report",
                              "reply port", "indexing service", "store", "collection",
                              "search node", "index bidding", "IndexTimeField"}) {
      EXPECT_THAT(lines, Contains(StartsWith(check))) << check << "\n" << run.Err;
    }
    EXPECT_THAT(lines, Contains(StartsWith(OnElasticsearch() ? "privileges: ok (monitor, read"
                                                             : "existence checks (HEAD): ok")));
    if (deletes) {
      EXPECT_THAT(lines, Contains("read preference of the deletions' look-ups: ok (the primary)"));
      if (!OnElasticsearch()) {
        EXPECT_THAT(lines, Contains("deletions: ok"));
      }
    }
    EXPECT_THAT(run.Lines().back(),
                AllOf(StartsWith("check-setup: all "), EndsWith(" checks passed")));
  }
  EXPECT_FALSE(std::filesystem::exists(Path("m.prom")));
  EXPECT_FALSE(std::filesystem::exists(Path("r.json")));
  EXPECT_FALSE(std::filesystem::exists(Path("state")));
  EXPECT_THAT(service.Got(), IsEmpty());
  for (const auto& r : seen.Requests()) {
    // The probes ask for an id no document has, and no listing is opened.
    if (r.find("/_doc/") != std::string::npos) {
      EXPECT_THAT(r, HasSubstr("escheck-check-setup-"));
    }
    EXPECT_THAT(r, Not(HasSubstr("_pit")));
    EXPECT_THAT(r, Not(HasSubstr("point_in_time")));
    EXPECT_THAT(r, Not(HasSubstr("_mget")));
  }
}

// Each mistake fails its own check, says why, and the others still run.
TEST_F(CheckSetupTest, EachMistakeFailsItsCheck) {
  if (!Ready()) return;
  testing::HttpsSearchNode https;
  ASSERT_TRUE(https.Ok());
  testing::TestCertificates otherCa;
  ASSERT_TRUE(otherCa.Ok());
  toolbelt::Fd squatter(::socket(AF_INET, SOCK_DGRAM, 0));
  const int taken = testing::FreeUdpPort();
  sockaddr_in a = toolbelt::udp::Ipv4("127.0.0.1", static_cast<std::uint16_t>(taken));
  ASSERT_EQ(::bind(squatter.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  struct Case {
    const char* Name;
    JobEnv Change;
    std::vector<std::string> Args;
    std::string Check;  // the line's start
    std::string Said;
    bool Service = true;  // the indexing service runs
    int Failed = 1;       // the checks that fail
  };
  const Case cases[] = {
      {"a collection the database lacks",
       {{"ESCHECK_COLLECTION_NAME", "bidding_none"}},
       {},
       "collection escheck_EachMistakeFailsItsCheck.bidding_none",
       "the database has no such collection"},
      {"a report in a directory that cannot be written",
       {},
       {"--report", "/proc/escheck-report.json"},
       "report /proc/escheck-report.json",
       "cannot create a temporary file for /proc/escheck-report.json"},
      {"a metrics file in a directory others can write",
       {},
       {"--metrics-file", "/tmp/escheck-metrics.prom"},
       "metrics file /tmp/escheck-metrics.prom",
       "can be changed by another user"},
      {"a wrong CA",
       {{"ESCHECK_ES_URL", https.Url()},
        {"ESCHECK_ES_USER_NAME", https.User()},
        {"ESCHECK_ES_PASSWORD", https.Password()},
        {"ESCHECK_ES_CA_FILE", otherCa.CaFile()}},
       {},
       "search node https://",
       "TLS: the search node's certificate was not accepted"},
      {"http:// to a node that serves HTTPS",
       {{"ESCHECK_ES_URL", "http" + https.Url().substr(5)},
        {"ESCHECK_ES_USER_NAME", https.User()},
        {"ESCHECK_ES_PASSWORD", https.Password()},
        {"ESCHECK_ES_CA_FILE", std::nullopt}},
       {},
       "search node http://",
       OnElasticsearch() ? "does it serve HTTPS on that port?" : "its port serves HTTPS"},
      // On Elasticsearch the job's role names bidding alone: the node
      // refuses to say whether another index is there, and the privileges
      // check says the role does not cover it.
      {"an index that is not there",
       {{"ESCHECK_INDEX_NAME", "escheck-no-such-index"}},
       {},
       "index escheck-no-such-index",
       OnElasticsearch() ? "needs view_index_metadata on it"
                         : "the node has no such index or alias",
       true,
       OnElasticsearch() ? 2 : 1},
      {"no indexing service",
       {},
       {},
       "indexing service 127.0.0.1:",
       "nothing is bound there",
       false},
      {"a reply port that is taken",
       {{"ESCHECK_REPLY_PORT", std::to_string(taken)}},
       {},
       "reply port 127.0.0.1:" + std::to_string(taken),
       "cannot be bound: Address already in use"},
      {"a state file that is not one",
       {{"ESCHECK_STATE_FILE", "/"}},
       {"--catch-up"},
       "state file /",
       "not a regular file"},
  };
  for (const Case& c : cases) {
    std::optional<FakeService> service;
    if (c.Service) service.emplace();
    JobEnv env = env_;
    for (const auto& [k, v] : c.Change) env[k] = v;
    std::vector<std::string> args{"--check-setup"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const auto run = RunJob(env, args);
    EXPECT_EQ(run.Status, 1) << c.Name << "\n" << run.Err;
    const auto lines = CheckLines(run);
    const auto failed = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find(": ok") == std::string::npos && l.find("not checked") == std::string::npos;
    });
    EXPECT_EQ(failed, c.Failed) << c.Name << "\n" << run.Err;
    EXPECT_THAT(lines, Contains(AllOf(StartsWith(c.Check), HasSubstr(c.Said)))) << c.Name << "\n"
                                                                                << run.Err;
    const auto notChecked = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("not checked") != std::string::npos;
    });
    const auto made = static_cast<long>(lines.size()) - notChecked;
    EXPECT_EQ(run.Lines().back(), "check-setup: " + std::to_string(c.Failed) + " of " +
                                      std::to_string(made) + " checks failed")
        << c.Name;
  }
  // Settings that cannot be used are a settings error, as for a run.
  JobEnv env = env_;
  env["ESCHECK_ES_CA_FILE"] = Path("none.pem");
  const auto run = RunJob(env, {"--check-setup"});
  EXPECT_EQ(run.Status, 2) << run.Err;
}

// Each privilege the run needs, taken away in turn, is named: on
// Elasticsearch by API keys of the job's role less one privilege (and an
// expired key), on OpenSearch by a proxy refusing the requests that need it.
TEST_F(CheckSetupTest, EachPrivilegeTakenAwayIsNamed) {
  if (!Ready()) return;
  FakeService service;
  struct Case {
    std::string Without;
    std::string Check;
    std::string Said;
  };
  if (OnElasticsearch()) {
    const Case cases[] = {
        {"monitor", "search node", "the cluster privilege monitor"},
        {"read", "privileges", "lacks read on bidding"},
        {"view_index_metadata", "privileges", "lacks view_index_metadata on bidding"},
        {"delete", "privileges", "lacks delete on bidding"},
    };
    for (const Case& c : cases) {
      JobEnv env = env_;
      env["ESCHECK_ES_USER_NAME"] = std::nullopt;
      env["ESCHECK_ES_PASSWORD"] = std::nullopt;
      env["ESCHECK_ES_API_KEY"] =
          c.Without == "delete"
              ? testing::CreateApiKey(db_ + "-nodelete", testing::ReaderPrivileges())
              : testing::CreateApiKey(db_ + "-no" + c.Without,
                                      testing::ReaderPrivileges(c.Without));
      std::vector<std::string> args{"--check-setup"};
      if (c.Without == "delete") args.push_back("--delete-orphans");
      const auto run = RunJob(env, args);
      EXPECT_EQ(run.Status, 1) << c.Without << "\n" << run.Err;
      EXPECT_THAT(CheckLines(run), Contains(AllOf(StartsWith(c.Check), HasSubstr(c.Said))))
          << c.Without << "\n"
          << run.Err;
      // The privileges line names the one taken away, and no other.
      for (const char* other : {"monitor", "read on", "view_index_metadata on", "delete on"}) {
        if (c.Said.find(other) != std::string::npos) continue;
        EXPECT_THAT(CheckLines(run),
                    Not(Contains(AllOf(StartsWith("privileges"), HasSubstr(other)))))
            << c.Without << "\n"
            << run.Err;
      }
    }
    // A key of the whole role passes, and says when it expires; an expired
    // one is refused as the node says.
    JobEnv env = env_;
    env["ESCHECK_ES_USER_NAME"] = std::nullopt;
    env["ESCHECK_ES_PASSWORD"] = std::nullopt;
    env["ESCHECK_ES_API_KEY"] = testing::CreateApiKey(db_ + "-whole", testing::ReaderPrivileges());
    auto run = RunJob(env, {"--check-setup"});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_THAT(CheckLines(run), Contains(AllOf(StartsWith("API key: ok, but it expires "),
                                                HasSubstr("in 0 hours"))))
        << run.Err;
    std::string made;
    ASSERT_EQ(
        testing::DirectWriter().Post(
            "/_security/api_key",
            R"({"name":")" + db_ + R"(-expired","expiration":"1s","role_descriptors":{}})", made),
        200)
        << made;
    env["ESCHECK_ES_API_KEY"] = nlohmann::json::parse(made)["encoded"].get<std::string>();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    run = RunJob(env, {"--check-setup"});
    EXPECT_EQ(run.Status, 1) << run.Err;
    EXPECT_THAT(CheckLines(run), Contains(AllOf(StartsWith("search node"),
                                                HasSubstr("(API key: api key is expired)"))))
        << run.Err;
    return;
  }
  const Case cases[] = {
      {"location = / { return 403; }", "search node", "the cluster privilege monitor"},
      {"location = /bidding { return 403; }", "index bidding", "needs view_index_metadata"},
      {"location ~ ^/bidding/_doc/ { if ($request_method = HEAD) { return 403; } proxy_pass " +
           testing::ProxiedNode() + "; }",
       "existence checks (HEAD)", "needs read on bidding"},
      {"location ~ ^/bidding/_count { return 403; }", "listings and counts (_count)",
       "needs read on bidding"},
      {"location ~ ^/bidding/_doc/ { if ($request_method = DELETE) { return 403; } proxy_pass " +
           testing::ProxiedNode() + "; }",
       "deletions", "needs delete on bidding"},
  };
  for (const Case& c : cases) {
    testing::FaultProxy refusing("    " + c.Without + "\n");
    JobEnv env = env_;
    env["ESCHECK_ES_URL"] = refusing.Url();
    const auto run = RunJob(env, {"--check-setup", "--delete-orphans"});
    EXPECT_EQ(run.Status, 1) << c.Without << "\n" << run.Err;
    EXPECT_THAT(CheckLines(run), Contains(AllOf(StartsWith(c.Check), HasSubstr(c.Said))))
        << c.Without << "\n"
        << run.Err;
  }
}

}  // namespace
}  // namespace escheck
