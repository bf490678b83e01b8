// The job's credentials and rights on the search node, through the binary:
// an API key on every request, as the only credential and in the form the
// node gives it; a key or user with exactly the job's privileges, or one
// less, each refusal named in the log. On Elasticsearch with keys made for
// the test; on either engine where a stand-in or a proxy's refusal shows it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/api_keys.h"
#include "tests/support/base64.h"
#include "tests/support/http_stub.h"
#include "tests/support/ids.h"
#include "tests/support/indexing_service.h"
#include "tests/support/job.h"
#include "toolbelt/mongodb/mongodb.h"

namespace escheck {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using testing::FaultProxy;
using ::testing::HasSubstr;
using testing::HttpStub;
using testing::JobEnv;
using ::testing::Not;
using testing::PeerEnv;
using testing::RunJob;
namespace mgo = toolbelt::mongodb;

constexpr const char* kStartupRefused =
    "创建 Elasticsearch 客户端失败：the search node refused the start-up check (403): the "
    "job's user or API key needs the cluster privilege monitor";
constexpr const char* kGuardRefused =
    "warning: the index guard could not run: the search node refused HEAD /bidding (403): the "
    "job's user or API key needs view_index_metadata on bidding; a missing index would not "
    "hold the re-index requests";
constexpr const char* kChecksRefused = " answered 403 (needs read on bidding) (e.g. ";
// What Elasticsearch itself says of a document read the key may not make,
// asked once more after the checks.
constexpr const char* kReadRefusedByNode =
    "; the node: action [indices:data/read/get] is unauthorized for API key id [";

// A key in the node's form whose id no node has made.
constexpr const char* kUnknownKey = "bm8tc3VjaC1rZXk6bm8tc3VjaC1zZWNyZXQ=";

// The job's day: one candidate the index holds and one it lacks.
class SearchAccessTest : public testing::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    if (!Ready()) return;
    env_["ESCHECK_LOCK_FILE"] = Path("escheck.lock");
    const std::int64_t st = testing::YesterdayStartIn("Asia/Shanghai");
    const auto present = testing::IdAt(st + 10, salt_), absent = testing::IdAt(st + 20, salt_ + 1);
    present_ = mgo::ObjectIdHex(present);
    absent_ = mgo::ObjectIdHex(absent);
    testing::IndexDoc("bidding", present_);
    store_.Reset(db_, "bidding", {{{"_id", present}}, {{"_id", absent}}});
  }
  // WithKey: the run's env with key as its only credential for the node.
  JobEnv WithKey(const std::string& key) const {
    JobEnv env = env_;
    env["ESCHECK_ES_USER_NAME"] = std::nullopt;
    env["ESCHECK_ES_PASSWORD"] = std::nullopt;
    env["ESCHECK_ES_API_KEY"] = key;
    return env;
  }
  static bool OnElasticsearch() { return testing::TestEngine() == testing::Engine::Elasticsearch; }
  // A name for a key of this test's own.
  std::string KeyName(const std::string& what) const { return db_ + "-" + what; }

  std::string present_, absent_;
};

// The key goes with every kind of request the run sends, the start-up
// checks included, and nothing else authenticates: a node standing in that
// records each request's headers.
TEST_F(SearchAccessTest, ApiKeyOnEveryRequest) {
  if (!Ready()) return;
  const std::string key = "aWQtb2Ytc3R1YjpzdHViLXNlY3JldA==";
  for (const char* mode : {"head", "mget"}) {
    SCOPED_TRACE(mode);
    HttpStub node(testing::NodeOnly);
    JobEnv env = WithKey(key);
    env["ESCHECK_ES_URL"] = node.Url();
    env["ESCHECK_CHECK_MODE"] = mode;
    // The stand-in answers no lookup: what becomes of the day is not what
    // this test is about.
    env["ESCHECK_MAX_FAILED_CHECK_SHARE"] = "1";
    const auto run = RunJob(env, {"--report-only"});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_THAT(run.Err, Not(HasSubstr(key)));
    const auto heads = node.Heads();
    std::vector<std::string> kinds;
    for (const auto& h : heads) {
      kinds.push_back(h.substr(0, h.find(' ', h.find(' ') + 1)));
      const auto auth = testing::HeaderLines(h, "Authorization");
      EXPECT_THAT(auth, ::testing::ElementsAre("Authorization: ApiKey " + key)) << h;
    }
    // The start-up check and the one that must find the node usable, then
    // the index guard, what the index stands for, then the checks.
    ASSERT_GE(kinds.size(), 5u);
    EXPECT_EQ(kinds[0], "HEAD /");
    EXPECT_EQ(kinds[1], "HEAD /");
    EXPECT_EQ(kinds[2], "HEAD /bidding");
    EXPECT_EQ(kinds[3], "GET /_resolve/index/bidding");
    EXPECT_THAT(kinds[4], std::string(mode) == "head" ? HasSubstr("HEAD /bidding/_doc/")
                                                      : HasSubstr("POST /bidding/_mget"));
  }
}

// A key with a user, a password or credentials in the URL, or a key not in
// the node's form, is a settings error: exit 2 before anything is
// contacted, and neither secret in the log.
TEST_F(SearchAccessTest, ApiKeyWithOtherCredentialsIsASettingsError) {
  if (!Ready()) return;
  HttpStub node(testing::NodeOnly);
  const std::string key = kUnknownKey;
  const std::string stubAt = node.Url().substr(std::string("http://").size());
  struct Case {
    const char* Name;
    JobEnv Change;
    const char* Want;
  };
  const Case cases[] = {
      {"with a user and password",
       {{"ESCHECK_ES_USER_NAME", "escheck"}, {"ESCHECK_ES_PASSWORD", "hunter2-pw"}},
       "escheck: set either EsAPIKey (ESCHECK_ES_API_KEY) or EsUserName and EsPassword, not "
       "both"},
      {"with a password only",
       {{"ESCHECK_ES_PASSWORD", "hunter2-pw"}},
       "or EsUserName and EsPassword, not both"},
      {"with credentials in the URL",
       {{"ESCHECK_ES_URL", "http://escheck:hunter2-pw@" + stubAt}},
       "escheck: set either EsAPIKey (ESCHECK_ES_API_KEY) or credentials in EsURL "
       "(ESCHECK_ES_URL), not both"},
      {"not encoded",
       {{"ESCHECK_ES_API_KEY", "no-such-key:hunter2-pw"}},
       "escheck: setting EsAPIKey (ESCHECK_ES_API_KEY) must be the encoded key as Elasticsearch "
       "returns it (base64 of id:api_key)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    JobEnv env = WithKey(key);
    env["ESCHECK_ES_URL"] = node.Url();
    for (const auto& [k, v] : c.Change) env[k] = v;
    const auto run = RunJob(env, {"--report-only"});
    EXPECT_EQ(run.Status, 2) << run.Err;
    EXPECT_THAT(run.Lines(), ::testing::ElementsAre(HasSubstr(c.Want))) << run.Err;
    EXPECT_THAT(run.Err, AllOf(Not(HasSubstr(key)), Not(HasSubstr("hunter2")),
                               Not(HasSubstr("no-such-key"))));
  }
  EXPECT_EQ(node.Requests(), 0);
}

// A key the node does not know, or whose secret is wrong, fails at start
// as a wrong password does: authentication failed, exit 1, the key never
// in the log. On OpenSearch, behind basic authentication, every key is
// wrong.
TEST_F(SearchAccessTest, WrongApiKeyIsAnAuthenticationFailure) {
  if (!Ready()) return;
  std::vector<std::pair<std::string, std::string>> keys{{"unknown id", kUnknownKey}};
  if (OnElasticsearch()) {
    // A real key's id with a secret of the same length that is not its own.
    const std::string real = testing::CreateApiKey(KeyName("wrong"), testing::ReaderPrivileges());
    ASSERT_FALSE(real.empty());
    const std::string plain = testing::FromBase64(real);
    const std::string id = plain.substr(0, plain.find(':') + 1);
    keys.emplace_back("a real id, a wrong secret",
                      testing::Base64(id + std::string(plain.size() - id.size(), 'x')));
  }
  for (const auto& [name, key] : keys) {
    SCOPED_TRACE(name);
    const auto run = RunJob(WithKey(key), {"--report-only"});
    EXPECT_EQ(run.Status, 1) << run.Err;
    EXPECT_THAT(run.Lines(),
                ::testing::ElementsAre(HasSubstr("创建 Elasticsearch 客户端失败：authentication "
                                                 "failed: the search node answered 401")))
        << run.Err;
    EXPECT_THAT(run.Err, Not(HasSubstr(key)));
  }
  if (!OnElasticsearch()) return;
  // A key that was right once: expired, or invalidated. The node says which
  // in its answer's body, and so does the line.
  auto writer = testing::DirectWriter();
  std::string made;
  ASSERT_EQ(writer.Post("/_security/api_key",
                        R"({"name":")" + KeyName("expired") +
                            R"(","expiration":"1s","role_descriptors":{}})",
                        made),
            200)
      << made;
  const std::string expired = nlohmann::json::parse(made)["encoded"];
  const std::string invalidated =
      testing::CreateApiKey(KeyName("invalidated"), testing::ReaderPrivileges());
  const std::string plain = testing::FromBase64(invalidated);
  std::string answer;
  ASSERT_EQ(writer.Send("DELETE", "/_security/api_key",
                        R"({"ids":[")" + plain.substr(0, plain.find(':')) + R"("]})", &answer),
            200)
      << answer;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the first key's second
  for (const auto& [key, reason] : std::vector<std::pair<std::string, std::string>>{
           {expired, "(API key: api key is expired)"},
           {invalidated, "(API key: api key [" + plain.substr(0, plain.find(':')) +
                             "] has been invalidated)"}}) {
    SCOPED_TRACE(reason);
    const auto run = RunJob(WithKey(key), {"--report-only"});
    EXPECT_EQ(run.Status, 1) << run.Err;
    EXPECT_THAT(run.Lines(), ::testing::ElementsAre(
                                 HasSubstr("authentication failed: the search node answered 401 "
                                           "Unauthorized " +
                                           reason)))
        << run.Err;
  }
}

// A refusal at start names what the node refused: the cluster privilege
// monitor only when the node names its action, another action (a path in
// EsURL makes the start-up check a request for an index) as the node says.
TEST_F(SearchAccessTest, AStartUpRefusalNamesWhatTheNodeRefused) {
  if (!Ready()) return;
  if (!OnElasticsearch()) GTEST_SKIP() << "the peer's OpenSearch refuses nothing of its own";
  JobEnv env = WithKey(testing::CreateApiKey(KeyName("prefix"), testing::ReaderPrivileges()));
  env["ESCHECK_ES_URL"] = PeerEnv("ESCHECK_TEST_ES_URL") + "/escheck-prefix";
  const auto run = RunJob(env, {"--report-only"});
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_THAT(run.Lines(), ::testing::ElementsAre(::testing::AllOf(
                               HasSubstr("the search node refused the start-up check (403): action "
                                         "[indices:admin/get] is unauthorized for API key id"),
                               Not(HasSubstr("monitor")))))
      << run.Err;
}

// What one run with some rights should end in.
struct AccessCase {
  const char* Name;
  std::function<JobEnv()> Env;  // the run's settings
  const char* Mode;             // CheckMode
  int Status;
  // Lines the log must hold (each as a part of a line); the start-up
  // refusal is the log's only line.
  std::vector<std::string> Want;
  bool FindsTheAbsentOne;  // the absent candidate alone is requested
  bool RefusedAtStart = false;
};

// checkRun runs c through proxy, as the timer would (a catch-up run that
// sends its requests, with metrics), and checks what it should end in: a
// run that succeeds moves the state past yesterday and the last success to
// its start; one that fails keeps yesterday due and the last success where
// an earlier run left it.
void checkRun(const AccessCase& c, FaultProxy& proxy, const std::string& present,
              const std::string& absent, const std::string& dir) {
  SCOPED_TRACE(c.Name);
  JobEnv env = c.Env();
  env["ESCHECK_ES_URL"] = proxy.Url();
  env["ESCHECK_CHECK_MODE"] = c.Mode;
  env["ESCHECK_REQUEST_INTERVAL"] = "0";
  const std::string state = dir + "/state", metrics = dir + "/escheck.prom";
  env["ESCHECK_STATE_FILE"] = state;
  const std::int64_t yesterday = testing::YesterdayStartIn("Asia/Shanghai");
  const std::string day = testing::DateIn("Asia/Shanghai", yesterday);
  std::ofstream(state) << testing::DateIn("Asia/Shanghai", yesterday - 43200) << "\n";
  std::ofstream(metrics) << "escheck_last_success_timestamp_seconds 1000\n";
  const std::size_t before = proxy.Requests().size();
  testing::FakeService service;
  ASSERT_TRUE(service.Bound());
  const auto run = RunJob(env, {"--catch-up", "--metrics-file", metrics});
  EXPECT_EQ(run.Status, c.Status) << run.Err;
  const auto lines = run.Lines();
  for (const auto& want : c.Want) EXPECT_THAT(lines, Contains(HasSubstr(want))) << run.Err;
  const std::vector<std::string> requested = testing::RequestedIds(service);
  if (c.FindsTheAbsentOne) {
    EXPECT_THAT(requested, ::testing::ElementsAre(absent)) << run.Err;
  } else if (!c.RefusedAtStart) {
    // What could not be checked is requested all the same.
    EXPECT_THAT(requested, ::testing::UnorderedElementsAre(absent, present)) << run.Err;
  }
  if (c.RefusedAtStart) {
    // Refused at start: said once, with no retry, and nothing else done.
    EXPECT_THAT(lines, ::testing::ElementsAre(kStartupRefused)) << run.Err;
    const auto asked = proxy.Requests();
    EXPECT_EQ(
        std::count(asked.begin() + static_cast<std::ptrdiff_t>(before), asked.end(), "HEAD /"), 1);
    EXPECT_THAT(requested, ::testing::IsEmpty());
  }
  const std::string prom = testing::ReadFile(metrics);
  EXPECT_THAT(prom, HasSubstr("escheck_run_exit_status " + std::to_string(c.Status) + "\n"));
  if (c.Status == 0) {
    EXPECT_THAT(testing::ReadFile(state), Not(HasSubstr("due " + day))) << run.Err;
    EXPECT_THAT(prom, Not(HasSubstr("escheck_last_success_timestamp_seconds 1000\n")));
  } else {
    EXPECT_THAT(testing::ReadFile(state), HasSubstr("due " + day)) << run.Err;
    EXPECT_THAT(prom, HasSubstr("escheck_last_success_timestamp_seconds 1000\n"));
  }
  // Nothing else is refused, failed or warned of.
  for (const auto& line : lines) {
    if (line.find("warning") == std::string::npos && line.find("failed") == std::string::npos) {
      continue;
    }
    EXPECT_TRUE(std::any_of(c.Want.begin(), c.Want.end(), [&](const std::string& w) {
      return line.find(w) != std::string::npos;
    })) << line;
  }
  EXPECT_THAT(run.Err, Not(HasSubstr(env["ESCHECK_ES_API_KEY"].value_or("no key"))));
}

// The job's privileges and each one less, on a real Elasticsearch node:
// with a key made with exactly the job's role's privileges (or granted for
// its user, or read from a file), a run goes as it should; without
// monitor it ends at start, without view_index_metadata the index guard
// says it could not run, without read every check is a failed check, each
// naming what is lacking.
TEST_F(SearchAccessTest, LeastPrivilegeOnElasticsearch) {
  if (!Ready()) return;
  if (!OnElasticsearch()) {
    GTEST_SKIP() << "OpenSearch here has no security of its own (no roles, no API keys); "
                    "RefusalsNamedOnEitherEngine shows the same lines through a proxy";
  }
  auto key = [this](const std::string& what, const std::string& without) {
    return [this, what, without] {
      return WithKey(testing::CreateApiKey(KeyName(what), testing::ReaderPrivileges(without)));
    };
  };
  const std::string keyFile = Path("es.key");
  const AccessCase cases[] = {
      {"a key with the job's privileges", key("reader", ""), "head", 0, {}, true},
      {"a key with the job's privileges, batched", key("reader-mget", ""), "mget", 0, {}, true},
      {"a key granted for the job's user",
       [this] {
         return WithKey(testing::GrantApiKey(KeyName("granted"), PeerEnv("ESCHECK_TEST_ES_USER"),
                                             PeerEnv("ESCHECK_TEST_ES_PASSWORD")));
       },
       "head",
       0,
       {},
       true},
      {"a key from ESCHECK_ES_API_KEY_FILE",
       [&] {
         std::ofstream(keyFile) << testing::CreateApiKey(KeyName("file"),
                                                         testing::ReaderPrivileges())
                                << "\n";
         ::chmod(keyFile.c_str(), 0600);
         JobEnv env = WithKey("");
         env["ESCHECK_ES_API_KEY"] = std::nullopt;
         env["ESCHECK_ES_API_KEY_FILE"] = keyFile;
         return env;
       },
       "mget",
       0,
       {},
       true},
      {"a key less monitor",
       key("no-monitor", "monitor"),
       "head",
       1,
       {kStartupRefused},
       false,
       true},
      {"the user whose role lacks monitor",
       [this] {
         JobEnv env = env_;
         env["ESCHECK_ES_USER_NAME"] = PeerEnv("ESCHECK_TEST_ES_NO_MONITOR_USER");
         env["ESCHECK_ES_PASSWORD"] = PeerEnv("ESCHECK_TEST_ES_NO_MONITOR_PASSWORD");
         return env;
       },
       "head",
       1,
       {kStartupRefused},
       false,
       true},
      {"a key less view_index_metadata",
       key("no-view", "view_index_metadata"),
       "head",
       0,
       {kGuardRefused},
       true},
      {"a key less read",
       key("no-read", "read"),
       "head",
       1,
       {std::string("checks failed: 2") + kChecksRefused, kReadRefusedByNode},
       false},
      {"a key less read, batched",
       key("no-read-mget", "read"),
       "mget",
       1,
       {std::string("checks failed: 2") + kChecksRefused, kReadRefusedByNode},
       false},
  };
  FaultProxy proxy("");
  for (const auto& c : cases) checkRun(c, proxy, present_, absent_, dir_.string());
}

// The same refusals made by a proxy in front of either engine, and a guard
// that gets another answer: each is said, none silently ignored.
TEST_F(SearchAccessTest, RefusalsNamedOnEitherEngine) {
  if (!Ready()) return;
  struct Refusal {
    const char* Location;  // nginx location that refuses
    AccessCase Case;
  };
  auto asJob = [this] { return env_; };
  const Refusal cases[] = {
      {"location = / { return 403; }",
       {"the start-up check refused", asJob, "head", 1, {kStartupRefused}, false, true}},
      {"location = /bidding { return 403; }",
       {"the index guard refused", asJob, "head", 0, {kGuardRefused}, true}},
      {"location = /bidding { return 500; }",
       {"the index guard answered 500",
        asJob,
        "head",
        0,
        {"warning: the index guard could not run: HEAD /bidding answered 500; a missing index "
         "would not hold the re-index requests"},
        true}},
      {"location ~ ^/bidding/_doc/ { return 403; }",
       {"the checks refused",
        asJob,
        "head",
        1,
        {std::string("checks failed: 2") + kChecksRefused},
        false}},
      {"location ~ ^/bidding/_mget { return 403; }",
       {"the batches refused",
        asJob,
        "mget",
        1,
        {std::string("checks failed: 2") + kChecksRefused},
        false}},
  };
  for (const auto& c : cases) {
    FaultProxy proxy(std::string("    ") + c.Location + "\n");
    checkRun(c.Case, proxy, present_, absent_, dir_.string());
  }
}

}  // namespace
}  // namespace escheck
