// The search-node client and the check stage against the real node, the
// shared basic-authentication proxy, fault-injecting proxies and stubs.

#include "timed_tasks/escheck/search_node/es_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "tests/support/http_stub.h"
#include "tests/support/peers.h"
#include "tests/support/search.h"
#include "timed_tasks/escheck/checks/head_stage.h"
#include "timed_tasks/escheck/search_node/document_exists.h"

namespace escheck {
namespace {

using testing::EnsureIndex;
using testing::FaultProxy;
using ::testing::HasSubstr;
using testing::HttpStub;
using testing::IndexDoc;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::PeerEnv;
using ::testing::UnorderedElementsAreArray;
using Clock = std::chrono::steady_clock;
using Kind = ExistsResult::Kind;

// The job's own index: on Elasticsearch the job's role names no other.
// Every id the tests seed is their own (Unique).
constexpr const char* kIndex = "bidding";

// checkNow checks one document with the client's blocking request, which
// runs the health check first while the node is marked unusable.
ExistsResult checkNow(EsClient& client, EsConnection& conn, std::string_view index,
                      std::string_view id) {
  std::string path;
  if (auto refused = DocumentPath(index, id, path)) return *refused;
  return ExistsFrom(client.Head(conn, path), index);
}

class EsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ESCHECK_REQUIRE_PEERS();
    EnsureIndex(kIndex);
  }
  // Through a FaultProxy too: on Elasticsearch the node checks the job's
  // credentials behind it.
  static toolbelt::Result<std::unique_ptr<EsClient>> Create(const std::string& url,
                                                            EsClientOptions opts = NodeOptions()) {
    return EsClient::Create(url, PeerEnv("ESCHECK_TEST_ES_USER"),
                            PeerEnv("ESCHECK_TEST_ES_PASSWORD"), opts);
  }
  // The node's CA (Elasticsearch serves HTTPS with one of its own).
  static EsClientOptions NodeOptions() {
    EsClientOptions opts;
    opts.CAFile = PeerEnv("ESCHECK_TEST_ES_CA_FILE");
    return opts;
  }
  std::unique_ptr<EsClient> Connect(const std::string& url, EsClientOptions opts = NodeOptions()) {
    auto c = Create(url, opts);
    EXPECT_TRUE(c) << c.Err().Message;
    return c ? std::move(c).Value() : nullptr;
  }
  std::string Unique(const std::string& stem) {
    return stem + "-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
};

struct ExistsCase {
  const char* Name;
  std::string Index;
  std::string Id;
  bool Seed;
  Kind Want;
  // Elasticsearch refuses (403) a name the job's role does not cover, so
  // an index outside it cannot be told missing.
  Kind WantOnElasticsearch;
};

TEST_F(EsClientTest, DocumentExistsThroughTheProxy) {
  const std::string slashId = Unique("a/b");
  IndexDoc(kIndex, slashId);
  const std::string plainId = Unique("present");
  IndexDoc(kIndex, plainId);
  auto client = Connect(PeerEnv("ESCHECK_TEST_ES_URL"));
  ASSERT_TRUE(client);
  EsConnection conn;
  const ExistsCase cases[] = {
      {"present", kIndex, plainId, true, Kind::Present, Kind::Present},
      {"absent", kIndex, Unique("absent"), false, Kind::Absent, Kind::Absent},
      {"index missing", "escheck_no_such_index", plainId, false, Kind::Absent, Kind::CouldNotCheck},
      {"id needing percent-encoding", kIndex, slashId, true, Kind::Present, Kind::Present},
      {"empty id", kIndex, "", false, Kind::CouldNotCheck, Kind::CouldNotCheck},
      {"empty index", "", plainId, false, Kind::CouldNotCheck, Kind::CouldNotCheck},
  };
  for (const auto& c : cases) {
    ExistsResult r = checkNow(*client, conn, c.Index, c.Id);
    EXPECT_EQ(r.What, testing::ByEngine(c.Want, c.WantOnElasticsearch))
        << c.Name << ": " << r.Error;
  }
}

TEST_F(EsClientTest, CredentialsInTheUrlServeWhenNoneAreSet) {
  std::string url = PeerEnv("ESCHECK_TEST_ES_URL");
  CURLU* u = curl_url();
  curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_set(u, CURLUPART_USER, PeerEnv("ESCHECK_TEST_ES_USER").c_str(), CURLU_URLENCODE);
  curl_url_set(u, CURLUPART_PASSWORD, PeerEnv("ESCHECK_TEST_ES_PASSWORD").c_str(), CURLU_URLENCODE);
  char* withCreds = nullptr;
  curl_url_get(u, CURLUPART_URL, &withCreds, 0);
  auto c = EsClient::Create(withCreds, "", "", NodeOptions());
  curl_free(withCreds);
  curl_url_cleanup(u);
  EXPECT_TRUE(c) << c.Err().Message;
}

struct StartupCase {
  const char* Name;
  std::function<std::string()> Url;  // builds the URL (and whatever serves it)
  const char* WantError;
  std::chrono::seconds AtLeast;
  std::chrono::seconds Below;
};

TEST_F(EsClientTest, StartupCheckFailures) {
  HttpStub silent([](const std::string&) { return 0; });
  const StartupCase cases[] = {
      {"refused", [] { return "http://127.0.0.1:" + std::to_string(testing::FreePort()); },
       "no node available", std::chrono::seconds(4), std::chrono::seconds(9)},
      {"never answers", [&] { return silent.Url(); }, "did not answer in time",
       std::chrono::seconds(5), std::chrono::seconds(10)},
      {"wrong scheme", [] { return std::string("ftp://127.0.0.1:21"); }, "no node available",
       std::chrono::seconds(4), std::chrono::seconds(9)},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    auto r = EsClient::Create(c.Url(), "u", "secret-pw");
    auto took = Clock::now() - start;
    ASSERT_FALSE(r) << c.Name;
    EXPECT_THAT(r.Err().Message, HasSubstr(c.WantError)) << c.Name;
    EXPECT_THAT(r.Err().Message, ::testing::Not(HasSubstr("secret-pw"))) << c.Name;
    EXPECT_GE(took, c.AtLeast) << c.Name;
    EXPECT_LT(took, c.Below) << c.Name;
  }
}

TEST_F(EsClientTest, UnauthorizedStartupIsAnAuthenticationFailure) {
  for (const char* pw : {"", "wrong"}) {
    auto r = EsClient::Create(PeerEnv("ESCHECK_TEST_ES_URL"), pw[0] ? "searcher" : "", pw,
                              NodeOptions());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.Err().Message, HasSubstr("authentication failed"));
  }
}

TEST_F(EsClientTest, UnexpectedStatusIsACheckFailure) {
  FaultProxy proxy("    location ~ ^/bidding/_doc/fail { return 500; }\n");
  auto client = Create(proxy.Url());
  ASSERT_TRUE(client) << client.Err().Message;
  EsConnection conn;
  ExistsResult r = checkNow(**client, conn, kIndex, "fail-1");
  EXPECT_EQ(r.What, Kind::CouldNotCheck);
  EXPECT_THAT(r.Error, HasSubstr("500"));
  {
    auto rr = checkNow(**client, conn, kIndex, Unique("absent"));
    EXPECT_EQ(rr.What, Kind::Absent) << rr.Error;
  }
}

TEST_F(EsClientTest, NodeStoppedDuringTheChecks) {
  auto proxy = std::make_unique<FaultProxy>("");
  std::vector<std::string> before, after;
  for (int i = 0; i < 5; ++i) {
    before.push_back(Unique("before" + std::to_string(i)));
    IndexDoc(kIndex, before.back());
    after.push_back(Unique("after" + std::to_string(i)));
    IndexDoc(kIndex, after.back());
  }
  auto client = Create(proxy->Url());
  ASSERT_TRUE(client) << client.Err().Message;
  EsClient& es = **client;
  HeadStage pool(es, kIndex, 15);
  for (const auto& id : before) pool.Submit({{"_id", id}});
  while (pool.Counts().Present < before.size())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  proxy->Stop();
  for (const auto& id : after) pool.Submit({{"_id", id}});
  EXPECT_THAT(pool.Finish(), UnorderedElementsAreArray(after));
  EXPECT_EQ(pool.Counts().Failed, after.size());
}

TEST_F(EsClientTest, UnansweredCheckRunsIntoItsDeadline) {
  HttpStub stub([](const std::string& path) { return path == "/" ? 200 : 0; });
  EsClientOptions opts;
  opts.ExistsTimeout = std::chrono::milliseconds(500);
  auto client = EsClient::Create(stub.Url(), "", "", opts);
  ASSERT_TRUE(client) << client.Err().Message;
  EsClient& es = **client;
  HeadStage pool(es, "bidding", 15);
  pool.Submit({{"_id", "never-answered"}});
  EXPECT_THAT(pool.Finish(), ::testing::ElementsAre("never-answered"));
  const CheckCounts counts = pool.Counts();
  ASSERT_EQ(counts.Causes.size(), 1u);
  EXPECT_EQ(counts.Causes[0].Cause, "timed out");
  EXPECT_TRUE(es.NodeUsable());  // a timeout is no reason to give up on the node
}

// The background health check marks a node that went away unusable; the
// next check then runs one more health check before giving up on the node.
TEST_F(EsClientTest, BackgroundHealthCheckMarksTheNode) {
  auto proxy = std::make_unique<FaultProxy>("");
  EsClientOptions opts = NodeOptions();
  opts.HealthInterval = std::chrono::milliseconds(100);
  auto client = Create(proxy->Url(), opts);
  ASSERT_TRUE(client) << client.Err().Message;
  EXPECT_TRUE((*client)->NodeUsable());
  proxy->Stop();
  auto until = Clock::now() + std::chrono::seconds(10);
  while ((*client)->NodeUsable() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE((*client)->NodeUsable());
  EsConnection conn;
  ExistsResult r = checkNow(**client, conn, kIndex, "any");
  EXPECT_EQ(r.What, Kind::CouldNotCheck);
  EXPECT_THAT(r.Error, HasSubstr("no node available"));
}

// 15 checks in flight at most, each worker keeping its one connection.
TEST_F(EsClientTest, BoundedInFlightOnReusedConnections) {
  HttpStub stub([](const std::string& path) { return path == "/" ? 200 : 404; },
                std::chrono::milliseconds(10));
  auto client = EsClient::Create(stub.Url(), "", "");
  ASSERT_TRUE(client) << client.Err().Message;
  EsClient& es = **client;
  const int startupConnections = stub.Connections();
  std::vector<std::string> ids;
  {
    HeadStage pool(es, "bidding", 15);
    for (int i = 0; i < 300; ++i) {
      ids.push_back("doc" + std::to_string(i));
      pool.Submit({{"_id", ids.back()}});
    }
    EXPECT_THAT(pool.Finish(), UnorderedElementsAreArray(ids));
  }
  EXPECT_LE(stub.MaxInFlight(), 15);
  EXPECT_GE(stub.MaxInFlight(), 2);
  EXPECT_LE(stub.Connections() - startupConnections, 15);
  EXPECT_EQ(stub.Requests(), 300 + 2);  // plus the startup check and the usability check
}

// The startup check passes, the usability check that follows does not:
// creation fails all the same.
TEST_F(EsClientTest, SecondStartupRequestFailing) {
  std::atomic<int> asked{0};
  HttpStub stub([&](const std::string& path) { return path == "/" && asked++ == 0 ? 200 : 503; });
  auto r = EsClient::Create(stub.Url(), "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message, "no active search node found");
  EXPECT_EQ(asked.load(), 2);
}

// A listener whose queue is full never completes a connection: one attempt
// runs out its 5 seconds, the pause follows, and the budget is spent.
TEST_F(EsClientTest, ConnectNeverAnswered) {
  int port = 0;
  const int listener = testing::ListenLoopback(&port);
  ::listen(listener, 0);
  std::vector<int> fillers;  // fill the accept queue; none is accepted
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = Clock::now();
  auto r = EsClient::Create("http://127.0.0.1:" + std::to_string(port), "", "");
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_THAT(r.Err().Message, HasSubstr("did not answer in time"));
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(9));
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

// A connection failure marks the node unusable: the next request first runs
// a health check, and fails without reaching the node while it is down; the
// mark holds until a health check passes. Once the node is back, the same
// path sends the request to it.
TEST_F(EsClientTest, NodeMarkedUnusableAndBackAgain) {
  auto proxy = std::make_unique<FaultProxy>("");
  const std::string id = Unique("back");
  IndexDoc(kIndex, id);
  auto client = Create(proxy->Url());
  ASSERT_TRUE(client) << client.Err().Message;
  EsClient& es = **client;
  EsConnection conn;
  proxy->Stop();
  EXPECT_EQ(checkNow(es, conn, kIndex, id).What, Kind::CouldNotCheck);
  EXPECT_FALSE(es.NodeUsable());
  ExistsResult down = checkNow(es, conn, kIndex, id);
  EXPECT_EQ(down.What, Kind::CouldNotCheck);
  EXPECT_EQ(down.Error, "no node available");
  EXPECT_FALSE(es.NodeUsable());

  // The node answers again, but the mark says otherwise (a failed
  // background check): the request revives it.
  std::atomic<bool> healthy{false};
  HttpStub stub([&](const std::string& path) {
    if (path == "/") return healthy ? 200 : 503;
    return 200;
  });
  healthy = true;
  auto other = EsClient::Create(stub.Url(), "", "");
  ASSERT_TRUE(other) << other.Err().Message;
  healthy = false;
  (*other)->HealthCheck(std::chrono::seconds(1));
  ASSERT_FALSE((*other)->NodeUsable());
  healthy = true;
  const int before = stub.Requests();
  EsConnection conn2;
  EXPECT_EQ(checkNow(**other, conn2, kIndex, "any").What, Kind::Present);
  EXPECT_EQ(stub.Requests() - before, 2);  // the health check, then the request
  EXPECT_TRUE((*other)->NodeUsable());
}

// The environment's proxy variables reach the client as curl's own rules
// have them, read once when the client is made.
TEST_F(EsClientTest, ProxyVariablesAreHonoured) {
  // A proxy is asked for the whole URL; this one answers as the node would.
  HttpStub proxy(
      [](const std::string& url) { return url.find("/_doc/") == std::string::npos ? 200 : 404; });
  HttpStub node([](const std::string& path) { return path == "/" ? 200 : 404; });
  struct Case {
    const char* Name;
    std::vector<std::pair<const char*, std::string>> Env;
    bool ViaProxy;
  };
  const Case cases[] = {
      {"http_proxy", {{"http_proxy", proxy.Url()}}, true},
      {"all_proxy", {{"all_proxy", proxy.Url()}}, true},
      {"no_proxy names the node", {{"http_proxy", proxy.Url()}, {"no_proxy", "127.0.0.1"}}, false},
      {"upper-case HTTP_PROXY is not taken", {{"HTTP_PROXY", proxy.Url()}}, false},
      {"none", {}, false},
  };
  for (const auto& c : cases) {
    for (const auto& [k, v] : c.Env) ::setenv(k, v.c_str(), 1);
    auto client = EsClient::Create(node.Url(), "", "");
    for (const auto& [k, v] : c.Env) ::unsetenv(k);
    ASSERT_TRUE(client) << c.Name << ": " << client.Err().Message;
    const int before = proxy.Requests(), nodeBefore = node.Requests();
    EsConnection conn;
    EXPECT_EQ(checkNow(**client, conn, kIndex, "doc").What, Kind::Absent) << c.Name;
    EXPECT_EQ(proxy.Requests() > before, c.ViaProxy) << c.Name;
    EXPECT_EQ(node.Requests() > nodeBefore, !c.ViaProxy) << c.Name;
  }
}

// A connection used by one client and then another carries none of the
// first one's options: here, its credentials.
TEST_F(EsClientTest, ConnectionMovedBetweenClientsKeepsNoCredentials) {
  auto withCreds = Connect(PeerEnv("ESCHECK_TEST_ES_URL"));
  ASSERT_TRUE(withCreds);
  EsConnection conn;
  EXPECT_EQ(checkNow(*withCreds, conn, kIndex, Unique("x")).What, Kind::Absent);
  HttpStub stub([](const std::string& path) { return path == "/" ? 200 : 404; });
  auto bare = EsClient::Create(stub.Url(), "", "");
  ASSERT_TRUE(bare) << bare.Err().Message;
  EXPECT_EQ(checkNow(**bare, conn, kIndex, "y").What, Kind::Absent);
  const auto heads = stub.Heads();
  ASSERT_FALSE(heads.empty());
  EXPECT_THAT(heads.back(), ::testing::StartsWith("HEAD /" + std::string(kIndex) + "/_doc/y "));
  EXPECT_THAT(heads.back(), ::testing::Not(HasSubstr("Authorization")));
}

// An API key goes as the one Authorization header of every request: the
// start-up checks, the background health checks, HEAD and POST requests,
// and the check stage's. A key not in the node's form, or one with a user
// or with credentials in the URL, makes no client.
TEST_F(EsClientTest, ApiKeyOnEveryRequestAndAlone) {
  HttpStub stub([](const std::string& path) { return path == "/" ? 200 : 404; });
  EsClientOptions opts;
  opts.ApiKey = "aWQtb2Ytc3R1YjpzdHViLXNlY3JldA==";
  opts.HealthInterval = std::chrono::milliseconds(50);
  {
    auto client = EsClient::Create(stub.Url(), "", "", opts);
    ASSERT_TRUE(client) << client.Err().Message;
    EsConnection conn;
    EXPECT_EQ(checkNow(**client, conn, kIndex, "doc").What, Kind::Absent);
    std::string answer;
    (*client)->PostJson(conn, "/bidding/_mget", "{}", answer, 1024);
    HeadStage stage(**client, kIndex, 2);
    stage.Submit({{"_id", "staged"}});
    EXPECT_THAT(stage.Finish(), ::testing::ElementsAre("staged"));
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (stub.Requests() < 8 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const auto heads = stub.Heads();
  ASSERT_GE(heads.size(), 8u);  // two start-up checks, three requests, health checks
  for (const auto& h : heads) {
    const auto auth = testing::HeaderLines(h, "Authorization");
    EXPECT_THAT(auth, ::testing::ElementsAre("Authorization: ApiKey " + opts.ApiKey)) << h;
  }

  const std::pair<const char*, std::function<toolbelt::Result<std::unique_ptr<EsClient>>()>>
      refused[] = {
          {"with a user", [&] { return EsClient::Create(stub.Url(), "u", "", opts); }},
          {"with a password", [&] { return EsClient::Create(stub.Url(), "", "pw", opts); }},
          {"with credentials in the URL",
           [&] {
             return EsClient::Create("http://u:pw@127.0.0.1:" + std::to_string(stub.Port()), "", "",
                                     opts);
           }},
          {"not in the node's form",
           [&] {
             EsClientOptions bad = opts;
             bad.ApiKey = "id:secret\r\nX-Injected: 1";
             return EsClient::Create(stub.Url(), "", "", bad);
           }},
      };
  const int before = stub.Requests();
  for (const auto& [name, make] : refused) {
    auto r = make();
    ASSERT_FALSE(r) << name;
    EXPECT_THAT(r.Err().Message, Not(HasSubstr("secret"))) << name;
    EXPECT_THAT(r.Err().Message, Not(HasSubstr(opts.ApiKey))) << name;
  }
  EXPECT_EQ(stub.Requests(), before);
}

}  // namespace
}  // namespace escheck
