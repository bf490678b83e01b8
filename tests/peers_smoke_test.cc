// Each real peer answers: a SCRAM login and ping on the MongoDB-wire server,
// and HEAD / on the search node through the basic-authentication proxy (on
// Elasticsearch, the node's own security, which also authorizes each
// request by the user's role).

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <iterator>
#include <memory>
#include <string>

#include "tests/support/peers.h"
#include "tests/support/search.h"
#include "tests/support/store_client.h"
#include "timed_tasks/escheck/search_node/curl_handles.h"

namespace escheck {
namespace {

using testing::PeerEnv;

// Pings with the given password; returns the server's error text, or "" on success.
std::string PingWith(const std::string& password) {
  auto client =
      testing::DirectClient(PeerEnv("ESCHECK_TEST_MONGO_ADDR"), PeerEnv("ESCHECK_TEST_MONGO_USER"),
                            password, PeerEnv("ESCHECK_TEST_MONGO_DB"));
  EXPECT_TRUE(client);
  bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
  bson_t reply;
  bson_error_t error;
  bool ok = mongoc_client_command_simple(client.get(), "admin", ping, nullptr, &reply, &error);
  bson_destroy(ping);
  bson_destroy(&reply);
  return ok ? "" : error.message;
}

TEST(PeersSmokeTest, StoreAcceptsScramLogin) {
  ESCHECK_REQUIRE_PEERS();
  EXPECT_EQ(PingWith(PeerEnv("ESCHECK_TEST_MONGO_PASSWORD")), "");
  EXPECT_NE(PingWith("wrong"), "");
}

// Status of METHOD url (with a JSON body, if any); 0 when nothing answered.
long StatusOf(const char* method, const std::string& url, const std::string& user,
              const std::string& password, const std::string& body = "") {
  CurlPtr curl(curl_easy_init());
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  if (std::string(method) == "HEAD") {
    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method);
  }
  CurlSlistPtr headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!body.empty()) {
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  }
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  if (const std::string ca = PeerEnv("ESCHECK_TEST_ES_CA_FILE"); !ca.empty()) {
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
  }
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  if (!user.empty()) {
    curl_easy_setopt(curl.get(), CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, password.c_str());
  }
  EXPECT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

long HeadStatus(const std::string& url, const std::string& user, const std::string& password) {
  return StatusOf("HEAD", url, user, password);
}

TEST(PeersSmokeTest, SearchNodeBehindBasicAuth) {
  ESCHECK_REQUIRE_PEERS();
  const std::string url = PeerEnv("ESCHECK_TEST_ES_URL") + "/";
  EXPECT_EQ(HeadStatus(url, PeerEnv("ESCHECK_TEST_ES_USER"), PeerEnv("ESCHECK_TEST_ES_PASSWORD")),
            200);
  EXPECT_EQ(HeadStatus(url, "", ""), 401);
  EXPECT_EQ(HeadStatus(url, PeerEnv("ESCHECK_TEST_ES_USER"), "wrong"), 401);
}

// Elasticsearch's users get what their roles give, and no more: HEAD / is
// the action cluster:monitor/main (the cluster privilege monitor), a
// document's HEAD needs read on its index, writing needs the write
// privileges, deleting delete.
TEST(PeersSmokeTest, ElasticsearchAuthorizesByRole) {
  ESCHECK_REQUIRE_PEERS();
  if (testing::TestEngine() != testing::Engine::Elasticsearch) {
    GTEST_SKIP() << "OpenSearch here has no users of its own";
  }
  const std::string node = PeerEnv("ESCHECK_TEST_ES_URL");
  testing::EnsureIndex("bidding");
  testing::EnsureIndex("escheck_smoke_other");
  if (HasFatalFailure()) return;
  const std::string doc = "/bidding/_doc/escheck-smoke-" + std::to_string(::getpid());
  struct Case {
    const char* Method;
    std::string Path;
    const char* Body;
    long Reader, NoMonitor, Deleter, Writer;
  };
  const Case cases[] = {
      {"HEAD", "/", "", 200, 403, 200, 200},
      {"GET", "/", "", 200, 403, 200, 200},
      {"HEAD", "/bidding", "", 200, 200, 200, 200},
      {"HEAD", doc, "", 404, 404, 404, 404},
      {"HEAD", "/escheck_smoke_other", "", 403, 403, 403, 200},
      {"HEAD", "/escheck_smoke_other/_doc/x", "", 403, 403, 403, 404},
      {"PUT", doc, R"({"seeded":true})", 403, 403, 403, 201},
      {"DELETE", doc, "", 403, 403, 200, 404},
  };
  const std::pair<const char*, const char*> users[] = {
      {"ESCHECK_TEST_ES_USER", "ESCHECK_TEST_ES_PASSWORD"},
      {"ESCHECK_TEST_ES_NO_MONITOR_USER", "ESCHECK_TEST_ES_NO_MONITOR_PASSWORD"},
      {"ESCHECK_TEST_ES_DELETER_USER", "ESCHECK_TEST_ES_DELETER_PASSWORD"},
      {"ESCHECK_TEST_ES_WRITER_USER", "ESCHECK_TEST_ES_WRITER_PASSWORD"},
  };
  // In order: the writer's PUT makes the document that the deleter's
  // DELETE removes, so the writer then finds none.
  for (const auto& c : cases) {
    const long want[] = {c.Reader, c.NoMonitor, c.Deleter, c.Writer};
    for (std::size_t u = 0; u < std::size(users); ++u) {
      EXPECT_EQ(StatusOf(c.Method, node + c.Path, PeerEnv(users[u].first), PeerEnv(users[u].second),
                         c.Body),
                want[u])
          << c.Method << " " << c.Path << " as " << PeerEnv(users[u].first);
    }
  }
}

}  // namespace
}  // namespace escheck
