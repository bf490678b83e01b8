// The document-store wrapper against the real MongoDB-wire server.

#include "toolbelt/mongodb/mongodb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/peers.h"
#include "tests/support/process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/store.h"
#include "toolbelt/common.h"

namespace toolbelt::mongodb {
namespace {

using escheck::testing::IdAt;
using escheck::testing::LogCapture;
using escheck::testing::PeerEnv;
using escheck::testing::TestStore;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Database shared by every test; each test gets its own collection, named in SetUp.
constexpr const char* kDb = "escheck_store_test";

// Each test follows one order: Reset the store with its documents, InitPool, GetMgoConn, set the
// query, sort, skip, limit or pipe on the session, then iterate.
class MongodbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ESCHECK_REQUIRE_PEERS();
    // The collection is named after the running test, so no test sees documents another one wrote.
    coll_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    m_.MongodbAddr = PeerEnv("ESCHECK_TEST_MONGO_ADDR");
    m_.Size = 10;
    m_.DbName = kDb;
    // Direct connection to the single address given; the replica-set test shows a set name taking
    // over from it.
    m_.Direct = true;
    m_.UserName = PeerEnv("ESCHECK_TEST_MONGO_USER");
    m_.Password = PeerEnv("ESCHECK_TEST_MONGO_PASSWORD");
  }

  // Reads every document the session yields.
  std::vector<Document> ReadAll(MgoSess& s) {
    // Next returns false both at the end and on an error, so the iterator's Failure is kept in
    // failure_ to tell an empty result from a failed read.
    MgoIter it = Iter(s);
    std::vector<Document> out;
    // One Document is reused for every Next; NextLeavesNoStaleFields checks that this carries
    // nothing over.
    Document d;
    while (Next(it, d)) out.push_back(d);
    failure_ = it.Failure();
    return out;
  }

  MongodbSim m_;
  std::string coll_;
  TestStore store_;
  std::optional<Error> failure_;
};

// Ids are 250 consecutive seconds; the range [1700000010, 1700000200) holds 200 - 10 = 190 of
// them, and the projection keeps n and the default _id but drops skip.
TEST_F(MongodbTest, FindReadsEveryBatchWithProjection) {
  std::vector<Document> docs;
  for (int i = 0; i < 250; ++i) {
    docs.push_back({{"_id", IdAt(1700000000 + i)}, {"n", std::int32_t{i}}, {"skip", "me"}});
  }
  store_.Reset(kDb, coll_, docs);
  InitPool(m_);
  ASSERT_TRUE(m_.C);
  MgoSess s = GetMgoConn(m_);
  s.DB(kDb)
      .C(coll_)
      .Find(Document{{"_id", Document{{"$gte", IdAt(1700000010)}, {"$lt", IdAt(1700000200)}}}})
      .Select(Document{{"n", std::int32_t{1}}});
  // Ascending _id, so the first document is i = 10 and the last is i = 199.
  s.sorts = {"+_id"};
  auto got = ReadAll(s);
  EXPECT_FALSE(failure_);
  ASSERT_EQ(got.size(), 190u);
  EXPECT_EQ(got.front(), (Document{{"_id", IdAt(1700000010)}, {"n", std::int32_t{10}}}));
  EXPECT_EQ(got.back(), (Document{{"_id", IdAt(1700000199)}, {"n", std::int32_t{199}}}));
  // Returning the client also clears the session's M, which the next line checks.
  DestoryMongoConn(m_, s);
  EXPECT_EQ(s.M, nullptr);
}

// While a cursor still runs, its client is not back in the pool: replacing
// an iterator ends the old cursor (which tells the server so) before the
// client goes back. The check is made from inside the driver, at the moment
// the server is told.
TEST_F(MongodbTest, ReplacedIteratorEndsItsCursorBeforeGivingItsClientBack) {
  std::vector<Document> docs;
  for (int i = 0; i < 250; ++i) docs.push_back({{"_id", IdAt(1700000000 + i)}});
  store_.Reset(kDb, coll_, docs);
  // With one client in the pool, any client the callback can pop must be the session's own, back
  // too early.
  m_.Size = 1;
  InitPool(m_);
  ASSERT_TRUE(m_.C);
  struct Watch {
    mongoc_client_pool_t* Pool;
    int KillCursors = 0;
    int ClientFreeMeanwhile = 0;
  } watch{m_.C.get()};
  mongoc_apm_callbacks_t* cbs = mongoc_apm_callbacks_new();
  // The lambda captures nothing, so it converts to the C function pointer; its state comes through
  // the context set on the pool.
  mongoc_apm_set_command_started_cb(cbs, [](const mongoc_apm_command_started_t* e) {
    auto* w = static_cast<Watch*>(mongoc_apm_command_started_get_context(e));
    if (std::string(mongoc_apm_command_started_get_command_name(e)) != "killCursors") return;
    ++w->KillCursors;
    // try_pop does not wait: it succeeds only if a client sits free in the pool while killCursors
    // is being sent.
    if (mongoc_client_t* c = mongoc_client_pool_try_pop(w->Pool)) {
      ++w->ClientFreeMeanwhile;
      // Pushed straight back so the check leaves the pool as it found it.
      mongoc_client_pool_push(w->Pool, c);
    }
  });
  // The pool keeps its own copy of the callback table, so cbs is destroyed right after.
  ASSERT_TRUE(mongoc_client_pool_set_apm_callbacks(m_.C.get(), cbs, &watch));
  mongoc_apm_callbacks_destroy(cbs);

  MgoSess s = GetMgoConn(m_);
  s.DB(kDb).C(coll_).Find(Document{});
  MgoIter it = Iter(s);
  Document d;
  ASSERT_TRUE(Next(it, d));  // the first of three batches: the cursor stays open
  // Assigning a fresh iterator destroys the old one, which must send killCursors first and only
  // then give the client back.
  it = MgoIter();
  EXPECT_EQ(watch.KillCursors, 1);
  EXPECT_EQ(watch.ClientFreeMeanwhile, 0);
  // And the client is back now.
  mongoc_client_t* c = mongoc_client_pool_try_pop(m_.C.get());
  EXPECT_NE(c, nullptr);
  if (c) mongoc_client_pool_push(m_.C.get(), c);
}

// The second document lacks b; whole-document equality after the first held b proves Next replaces
// d instead of merging into it.
TEST_F(MongodbTest, NextLeavesNoStaleFields) {
  store_.Reset(kDb, coll_,
               {{{"_id", IdAt(1)}, {"a", std::int32_t{1}}, {"b", std::int32_t{2}}},
                {{"_id", IdAt(2)}, {"a", std::int32_t{3}}}});
  InitPool(m_);
  MgoSess s = GetMgoConn(m_);
  s.DB(kDb).C(coll_).Find(Document{});
  // A key with no sign sorts ascending, like "+".
  s.sorts = {"_id"};
  MgoIter it = Iter(s);
  Document d;
  ASSERT_TRUE(Next(it, d));
  EXPECT_TRUE(d.count("b"));
  ASSERT_TRUE(Next(it, d));
  EXPECT_EQ(d, (Document{{"_id", IdAt(2)}, {"a", std::int32_t{3}}}));
  EXPECT_FALSE(Next(it, d));
  EXPECT_FALSE(it.Failure());
}

TEST_F(MongodbTest, SortKeysSkipAndLimit) {
  std::vector<Document> docs;
  std::uint32_t n = 0;
  // Values go in out of order, so only the sort can produce the expected order.
  for (int a : {2, 1}) {
    for (int b : {1, 2}) {
      for (int c : {2, 1}) {
        docs.push_back({{"_id", IdAt(100, n++)},
                        {"a", std::int32_t{a}},
                        {"b", std::int32_t{b}},
                        {"c", std::int32_t{c}}});
      }
    }
  }
  store_.Reset(kDb, coll_, docs);
  InitPool(m_);
  MgoSess s = GetMgoConn(m_);
  // _id is left out, so each document holds just a, b and c for the key.
  s.DB(kDb).C(coll_).Find(Document{}).Select(Document{{"_id", std::int32_t{0}}});
  // a ascending, then b descending, then c ascending: a=1 comes first, within it b=2 before b=1,
  // giving "121", "122", "111", "112".
  s.sorts = {"+a", "-b", "c"};
  auto key = [](const Document& d) {
    return std::to_string(IntAll(Field(d, "a"))) + std::to_string(IntAll(Field(d, "b"))) +
           std::to_string(IntAll(Field(d, "c")));
  };
  std::vector<std::string> order;
  for (const auto& d : ReadAll(s)) order.push_back(key(d));
  EXPECT_EQ(order,
            (std::vector<std::string>{"121", "122", "111", "112", "221", "222", "211", "212"}));

  // On the same sorted order, skip drops "121" and "122", and limit then keeps "111", "112",
  // "221".
  s.skip = 2;
  s.limit = 3;
  order.clear();
  for (const auto& d : ReadAll(s)) order.push_back(key(d));
  EXPECT_EQ(order, (std::vector<std::string>{"111", "112", "221"}));
}

// Without a Find, the session's pipe is run as an aggregation: k = i % 2 is 1 for the 65 odd i
// below 130.
TEST_F(MongodbTest, AggregateRunsWhenNoQuery) {
  std::vector<Document> docs;
  for (int i = 0; i < 130; ++i) docs.push_back({{"_id", IdAt(i)}, {"k", std::int32_t{i % 2}}});
  store_.Reset(kDb, coll_, docs);
  InitPool(m_);
  MgoSess s = GetMgoConn(m_);
  s.DB(kDb).C(coll_);
  s.pipe = List{Document{{"$match", Document{{"k", std::int32_t{1}}}}}};
  EXPECT_EQ(ReadAll(s).size(), 65u);
  EXPECT_FALSE(failure_);
}

// Neither Find nor pipe: the iterator opens no cursor and logs nothing.
TEST_F(MongodbTest, SessionWithoutQueryOrPipeYieldsNothingQuietly) {
  InitPool(m_);
  LogCapture cap;
  MgoSess s = GetMgoConn(m_);
  s.DB(kDb).C(coll_);
  MgoIter it = Iter(s);
  Document d;
  EXPECT_FALSE(it.HasCursor());
  EXPECT_FALSE(Next(it, d));
  EXPECT_THAT(cap.Text(), IsEmpty());
}

// Pool creation succeeds with a wrong password; only the find fails, and its log line must not
// echo the password.
TEST_F(MongodbTest, BadCredentialsFailTheFind) {
  m_.Password = "wrong";
  LogCapture cap;
  InitPool(m_);
  ASSERT_TRUE(m_.C);  // the driver only learns at the first operation
  MgoSess s = GetMgoConn(m_);
  s.DB(kDb).C(coll_).Find(Document{});
  EXPECT_THAT(ReadAll(s), IsEmpty());
  ASSERT_TRUE(failure_);
  EXPECT_THAT(cap.Text(), HasSubstr(" mgo find err "));
  EXPECT_THAT(cap.Text(), ::testing::Not(HasSubstr("wrong")));
}

struct RejectCase {
  const char* Name;
  const char* Addr;
  bool Direct;
  const char* ReplSet;
};

// Each address is refused by InitPool: no client, an init error logged, and a session from that
// pool still gives an iterator with no cursor.
TEST_F(MongodbTest, RejectedSettingsLeaveNoClient) {
  const RejectCase cases[] = {
      {"two hosts, direct", "127.0.0.1:1,127.0.0.1:2", true, ""},
      {"empty address", "", true, ""},
      {"no port after colon", "127.0.0.1:", true, ""},
      {"port out of range", "127.0.0.1:70000", true, ""},
      {"injected option", "127.0.0.1:1/?authMechanism=PLAIN", true, ""},
      {"injected credentials", "user:pw@127.0.0.1:1", true, ""},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row, so each row's log is checked on its own.
    LogCapture cap;
    m_.MongodbAddr = c.Addr;
    m_.Direct = c.Direct;
    m_.ReplSet = c.ReplSet;
    InitPool(m_);
    EXPECT_FALSE(m_.C) << c.Name;
    EXPECT_THAT(cap.Text(), HasSubstr(" mgo init error: ")) << c.Name;
    MgoSess s = GetMgoConn(m_);
    s.DB(kDb).C(coll_).Find(Document{});
    MgoIter it = Iter(s);
    EXPECT_FALSE(it.HasCursor()) << c.Name;
  }
}

TEST_F(MongodbTest, PasswordWithUriCharactersWorks) {
  // The setup user's password holds @ : / % ?; it must reach the server intact.
  ASSERT_THAT(m_.Password, HasSubstr("@"));
  store_.Reset(kDb, coll_, {{{"_id", IdAt(5)}}});
  InitPool(m_);
  MgoSess s = GetMgoConn(m_);
  s.DB(kDb).C(coll_).Find(Document{});
  EXPECT_EQ(ReadAll(s).size(), 1u);
  EXPECT_FALSE(failure_);
}

// A store that nobody answers for: the find fails once the client's 30-second
// server selection runs out.
TEST_F(MongodbTest, UnreachableStoreFailsTheFind) {
  // A free port, so nothing answers there.
  m_.MongodbAddr = "127.0.0.1:" + std::to_string(escheck::testing::FreePort());
  LogCapture cap;
  InitPool(m_);
  ASSERT_TRUE(m_.C);
  MgoSess s = GetMgoConn(m_);
  s.DB(kDb).C(coll_).Find(Document{});
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(ReadAll(s), IsEmpty());
  // 29 rather than 30 seconds leaves room for clock granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(29));
  ASSERT_TRUE(failure_);
  EXPECT_THAT(cap.Text(), HasSubstr(" mgo find err "));
}

// A server that reports a replica-set name: with ReplSet set the client
// discovers the set (direct connection off) even when a seed is dead.
TEST_F(MongodbTest, ReplicaSetNameConnectsToTheSet) {
  // The process id keeps the scratch directory apart from other test runs.
  const escheck::testing::ScratchDir scratch("escheck-rs-" + std::to_string(::getpid()));
  const std::string dir = scratch.String();
  std::filesystem::create_directories(dir + "/data");
  std::filesystem::create_directories(dir + "/state");
  const int port = escheck::testing::FreePort();
  escheck::testing::Child server(
      {PeerEnv("ESCHECK_TEST_FERRETDB_BIN"), "--handler=sqlite",
       "--sqlite-url=file:" + dir + "/data/", "--listen-addr=127.0.0.1:" + std::to_string(port),
       "--state-dir=" + dir + "/state", "--telemetry=disable", "--debug-addr=-", "--log-level=warn",
       "--repl-set-name=rs0"},
      {}, dir + "/out.log", dir + "/err.log");
  // The server needs time to start; the test stops if its port does not open within 30 seconds.
  ASSERT_TRUE(escheck::testing::WaitForPort(port, std::chrono::seconds(30)));

  // The client connects to this server without credentials.
  m_.UserName.clear();
  m_.Password.clear();
  m_.ReplSet = "rs0";
  m_.Direct = true;  // overridden by the set name
  // The first seed is the live server, the second a port nobody answers on.
  m_.MongodbAddr = "127.0.0.1:" + std::to_string(port) +
                   ",127.0.0.1:" + std::to_string(escheck::testing::FreePort());
  InitPool(m_);
  ASSERT_TRUE(m_.C);
  MgoSess s = GetMgoConn(m_);
  s.DB(kDb).C(coll_).Find(Document{});
  // The fresh server holds no documents, so success is an empty read with no failure.
  EXPECT_THAT(ReadAll(s), IsEmpty());
  // The message is streamed only when the expectation fails, that is when failure_ holds a value.
  EXPECT_FALSE(failure_) << failure_->Message;
  server.Terminate();
}

}  // namespace
}  // namespace toolbelt::mongodb
