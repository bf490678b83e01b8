// Each real peer answers: a SCRAM login and ping on the MongoDB-wire server,
// and HEAD / on the search node through the basic-authentication proxy.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <memory>
#include <string>

#include "tests/support/peers.h"
#include "tests/support/store_client.h"
#include "timed_tasks/escheck/checks/curl_handles.h"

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

long HeadStatus(const std::string& url, const std::string& user, const std::string& password) {
  CurlPtr curl(curl_easy_init());
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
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

TEST(PeersSmokeTest, SearchNodeBehindBasicAuth) {
  ESCHECK_REQUIRE_PEERS();
  const std::string url = PeerEnv("ESCHECK_TEST_ES_URL") + "/";
  EXPECT_EQ(HeadStatus(url, PeerEnv("ESCHECK_TEST_ES_USER"), PeerEnv("ESCHECK_TEST_ES_PASSWORD")),
            200);
  EXPECT_EQ(HeadStatus(url, "", ""), 401);
  EXPECT_EQ(HeadStatus(url, PeerEnv("ESCHECK_TEST_ES_USER"), "wrong"), 401);
}

}  // namespace
}  // namespace escheck
