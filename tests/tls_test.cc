// TLS to both peers, each with a certificate from a CA of its own: the
// search node over HTTPS (Elasticsearch's own, or an HTTPS proxy in front of
// OpenSearch), and the store listening for TLS.

#include "tests/support/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/job.h"
#include "tests/support/log_capture.h"
#include "tests/support/peers.h"
#include "tests/support/process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/search.h"
#include "timed_tasks/escheck/search_node/es_client.h"
#include "toolbelt/mongodb/mongodb.h"

namespace escheck {
namespace {

using ::testing::HasSubstr;
using testing::PeerEnv;
namespace mgo = toolbelt::mongodb;

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override { ESCHECK_REQUIRE_PEERS(); }
  testing::TestCertificates certs_;
};

struct EsTlsCase {
  const char* Name;
  bool WithCa;
  bool SkipVerify;
  bool WantOk;
};

TEST_F(TlsTest, SearchNodeOverHttps) {
  testing::HttpsSearchNode node;
  ASSERT_TRUE(node.Ok());
  const EsTlsCase cases[] = {
      {"verified against the CA file", true, false, true},
      {"unknown CA", false, false, false},
      {"verification skipped", false, true, true},
  };
  for (const auto& c : cases) {
    EsClientOptions opts;
    if (c.WithCa) opts.CAFile = node.CaFile();
    opts.SkipVerify = c.SkipVerify;
    auto client = EsClient::Create(node.Url(), node.User(), node.Password(), opts);
    EXPECT_EQ(client.Ok(), c.WantOk) << c.Name << ": " << (client ? "" : client.Err().Message);
    if (!c.WantOk && !client) {
      EXPECT_THAT(client.Err().Message, HasSubstr("certificate")) << c.Name;
    }
  }
}

TEST_F(TlsTest, StoreOverTls) {
  ASSERT_TRUE(certs_.Ok());
  const testing::ScratchDir scratch("escheck-tls-store-" + std::to_string(::getpid()));
  const std::string dir = scratch.String();
  std::filesystem::create_directories(dir + "/data");
  std::filesystem::create_directories(dir + "/state");
  const int port = testing::FreePort();
  testing::Child server(
      {PeerEnv("ESCHECK_TEST_FERRETDB_BIN"), "--handler=sqlite",
       "--sqlite-url=file:" + dir + "/data/",
       "--listen-addr=127.0.0.1:" + std::to_string(testing::FreePort()),
       "--listen-tls=127.0.0.1:" + std::to_string(port),
       "--listen-tls-cert-file=" + certs_.CertFile(), "--listen-tls-key-file=" + certs_.KeyFile(),
       "--state-dir=" + dir + "/state", "--telemetry=disable", "--debug-addr=-",
       "--log-level=warn"},
      {}, dir + "/out.log", dir + "/err.log");
  ASSERT_TRUE(testing::WaitForPort(port, std::chrono::seconds(30)))
      << testing::ReadFile(dir + "/err.log");

  for (bool withCa : {true, false}) {
    mgo::MongodbSim m;
    m.MongodbAddr = "127.0.0.1:" + std::to_string(port);
    m.Size = 2;
    m.Direct = true;
    m.TLS = true;
    if (withCa) m.TLSCAFile = certs_.CaFile();
    testing::LogCapture cap;
    mgo::InitPool(m);
    ASSERT_TRUE(m.C);
    mgo::MgoSess s = mgo::GetMgoConn(m);
    s.DB("escheck_tls").C("bidding").Find(toolbelt::Document{});
    mgo::MgoIter it = mgo::Iter(s);
    toolbelt::Document d;
    EXPECT_FALSE(mgo::Next(it, d));
    if (withCa) {
      EXPECT_FALSE(it.Failure()) << it.Failure()->Message;
      // The run below reads the collection, which a store has.
      mongoc_client_t* client = mongoc_client_pool_pop(m.C.get());
      mongoc_database_t* db = mongoc_client_get_database(client, "escheck_tls");
      bson_error_t error;
      mongoc_collection_t* made = mongoc_database_create_collection(db, "bidding", nullptr, &error);
      EXPECT_TRUE(made || std::string(error.message).find("exists") != std::string::npos)
          << error.message;
      if (made) mongoc_collection_destroy(made);
      mongoc_database_destroy(db);
      mongoc_client_pool_push(m.C.get(), client);
    } else {
      EXPECT_TRUE(it.Failure()) << "an unknown CA must not be trusted";
      EXPECT_THAT(cap.Text(), HasSubstr("mgo find err"));
    }
  }

  // The binary: a CA file alone means TLS (the plain port would not answer
  // TLS); MongoTLS with the CA file means the same. The index is there, as
  // on any host the job checks (the suite may run this test first).
  testing::EnsureIndex("bidding");
  const std::string tlsAddr = "127.0.0.1:" + std::to_string(port);
  for (bool flag : {false, true}) {
    testing::JobEnv env = testing::PeerJobEnv("escheck_tls");
    env["ESCHECK_MONGODB_ADDR"] = tlsAddr;
    env["ESCHECK_USER_NAME"] = std::nullopt;
    env["ESCHECK_PASSWORD"] = std::nullopt;
    env["ESCHECK_MONGODB_CA_FILE"] = certs_.CaFile();
    if (flag) env["ESCHECK_MONGODB_TLS"] = "true";
    auto run = testing::RunJob(env, {"--report-only"});
    EXPECT_EQ(run.Status, 0) << "MongoTLS " << flag << "\n" << run.Err;
    EXPECT_THAT(run.Lines(), ::testing::ElementsAre("over 0")) << run.Err;
  }
  server.Terminate();
}

// A certificate the job cannot verify, an http:// URL to a node that serves
// HTTPS, an https:// URL to one that serves plain HTTP: each is said as
// what it is, at once (a fault the retries cannot mend), not as a node that
// is not there. A CA file that cannot be used is a settings error.
TEST_F(TlsTest, MistakesAreSaidAsSuch) {
  testing::HttpsSearchNode node;
  ASSERT_TRUE(node.Ok());
  ASSERT_TRUE(certs_.Ok());
  testing::FaultProxy plain("");  // plain HTTP
  const testing::ScratchDir scratch("escheck-tls-mistakes-" + std::to_string(::getpid()));
  const std::string notPem = scratch.String() + "/ca.pem";
  std::ofstream(notPem) << "not a certificate\n";
  const std::string plainHttp = "http" + node.Url().substr(5);
  const bool proxied = testing::TestEngine() != testing::Engine::Elasticsearch;
  struct Case {
    const char* Name;
    std::string Url;
    std::optional<std::string> Ca;
    int Status;
    std::string Said;
  };
  const Case cases[] = {
      {"no CA file", node.Url(), std::nullopt, 1,
       "TLS: the search node's certificate was not accepted"},
      {"another CA", node.Url(), certs_.CaFile(), 1, "is EsCAFile " + certs_.CaFile() + " the CA"},
      {"http:// to https", plainHttp, std::nullopt, 1,
       proxied ? "answered plain HTTP with 400: its port serves HTTPS; make EsURL https://"
               : "closed the connection without answering plain HTTP"},
      {"https:// to http", "https" + plain.Url().substr(4), std::nullopt, 1,
       "TLS: the handshake with the search node failed"},
      {"a CA file that is not there", node.Url(), scratch.String() + "/none.pem", 2,
       "EsCAFile (ESCHECK_ES_CA_FILE): the CA file it names does not exist"},
      {"a CA file without a certificate", node.Url(), notPem, 2,
       "holds no certificate in PEM form"},
  };
  for (const Case& c : cases) {
    testing::JobEnv env = testing::PeerJobEnv("escheck_tls");
    env["ESCHECK_ES_URL"] = c.Url;
    env["ESCHECK_ES_USER_NAME"] = node.User();
    env["ESCHECK_ES_PASSWORD"] = node.Password();
    env["ESCHECK_ES_CA_FILE"] = c.Ca;
    auto run = testing::RunJob(env, {"--report-only"});
    EXPECT_EQ(run.Status, c.Status) << c.Name << "\n" << run.Err;
    EXPECT_THAT(run.Err, HasSubstr(c.Said)) << c.Name;
    EXPECT_THAT(run.Err, ::testing::Not(HasSubstr("no node available"))) << c.Name;
    // Said at once: the start-up check's retries take 5 s.
    EXPECT_LT(run.Took, std::chrono::seconds(4)) << c.Name;
  }
}

}  // namespace
}  // namespace escheck
