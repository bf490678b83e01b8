// The search-node client and the check stage against the real node, the
// shared basic-authentication proxy, fault-injecting proxies and stubs.

#include "timed_tasks/escheck/es_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/http_stub.h"
#include "tests/support/peers.h"
#include "tests/support/search.h"
#include "timed_tasks/escheck/check_pool.h"
#include "timed_tasks/escheck/document_exists.h"

namespace escheck {
namespace {

using testing::EnsureIndex;
using testing::FaultProxy;
using ::testing::HasSubstr;
using testing::HttpStub;
using testing::IndexDoc;
using ::testing::IsEmpty;
using testing::PeerEnv;
using ::testing::UnorderedElementsAreArray;
using Clock = std::chrono::steady_clock;
using Kind = ExistsResult::Kind;

constexpr const char* kIndex = "escheck_client_test";

class EsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ESCHECK_REQUIRE_PEERS();
    EnsureIndex(kIndex);
  }
  std::unique_ptr<EsClient> Connect(const std::string& url, EsClientOptions opts = {}) {
    auto c = EsClient::Create(url, PeerEnv("ESCHECK_TEST_ES_USER"),
                              PeerEnv("ESCHECK_TEST_ES_PASSWORD"), opts);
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
      {"present", kIndex, plainId, true, Kind::Present},
      {"absent", kIndex, Unique("absent"), false, Kind::Absent},
      {"index missing", "escheck_no_such_index", plainId, false, Kind::Absent},
      {"id needing percent-encoding", kIndex, slashId, true, Kind::Present},
      {"empty id", kIndex, "", false, Kind::CouldNotCheck},
      {"empty index", "", plainId, false, Kind::CouldNotCheck},
  };
  for (const auto& c : cases) {
    ExistsResult r = documentExists(*client, conn, c.Index, c.Id);
    EXPECT_EQ(r.What, c.Want) << c.Name << ": " << r.Error;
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
  auto c = EsClient::Create(withCreds, "", "");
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
    auto r = EsClient::Create(PeerEnv("ESCHECK_TEST_ES_URL"), pw[0] ? "searcher" : "", pw);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.Err().Message, HasSubstr("authentication failed"));
  }
}

TEST_F(EsClientTest, UnexpectedStatusIsACheckFailure) {
  FaultProxy proxy("    location ~ ^/escheck_client_test/_doc/fail { return 500; }\n");
  auto client = EsClient::Create(proxy.Url(), "", "");
  ASSERT_TRUE(client) << client.Err().Message;
  EsConnection conn;
  ExistsResult r = documentExists(**client, conn, kIndex, "fail-1");
  EXPECT_EQ(r.What, Kind::CouldNotCheck);
  EXPECT_THAT(r.Error, HasSubstr("500"));
  EXPECT_EQ(documentExists(**client, conn, kIndex, Unique("absent")).What, Kind::Absent);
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
  auto client = EsClient::Create(proxy->Url(), "", "");
  ASSERT_TRUE(client) << client.Err().Message;
  EsClient& es = **client;
  CheckPool pool(15, [&] { return std::make_unique<EsChecker>(es, kIndex); });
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
  CheckPool pool(15, [&] { return std::make_unique<EsChecker>(es, "bidding"); });
  pool.Submit({{"_id", "never-answered"}});
  EXPECT_THAT(pool.Finish(), ::testing::ElementsAre("never-answered"));
  EXPECT_TRUE(es.NodeUsable());  // a timeout is no reason to give up on the node
}

// The background health check marks a node that went away unusable; the
// next check then runs one more health check before giving up on the node.
TEST_F(EsClientTest, BackgroundHealthCheckMarksTheNode) {
  auto proxy = std::make_unique<FaultProxy>("");
  EsClientOptions opts;
  opts.HealthInterval = std::chrono::milliseconds(100);
  auto client = EsClient::Create(proxy->Url(), "", "", opts);
  ASSERT_TRUE(client) << client.Err().Message;
  EXPECT_TRUE((*client)->NodeUsable());
  proxy->Stop();
  auto until = Clock::now() + std::chrono::seconds(10);
  while ((*client)->NodeUsable() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE((*client)->NodeUsable());
  EsConnection conn;
  ExistsResult r = documentExists(**client, conn, kIndex, "any");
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
    CheckPool pool(15, [&] { return std::make_unique<EsChecker>(es, "bidding"); });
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

}  // namespace
}  // namespace escheck
