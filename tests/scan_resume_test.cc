// The scan survives the store, through the binary: a connection cut in the
// middle of the scan, the store killed and started again, and a stored
// document too deep to decode. Each run must request every missing
// candidate of the day exactly once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/http_stub.h"
#include "tests/support/ids.h"
#include "tests/support/indexing_service.h"
#include "tests/support/job.h"
#include "tests/support/store_client.h"
#include "tests/support/tcp_relay.h"
#include "timed_tasks/escheck/store_side/scan_position.h"
#include "toolbelt/mongodb/bson_codec.h"
#include "toolbelt/mongodb/mongodb.h"

namespace escheck {
namespace {

using ::testing::Contains;
using testing::FakeService;
using ::testing::HasSubstr;
using testing::IdAt;
using testing::JobEnv;
using testing::JobProcess;
using testing::ReadFile;
using testing::RequestedIds;
using ::testing::UnorderedElementsAreArray;
using toolbelt::Document;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace mgo = toolbelt::mongodb;

// Every document of the day is missing from a node that answers each check
// after a pause, so that the scan takes a few seconds and a fault can land
// in its middle.
constexpr int kDocs = 1200;

class ScanResumeTest : public testing::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    if (!Ready()) return;
    env_["ESCHECK_LOCK_FILE"] = Path("escheck.lock");
    const std::int64_t st = testing::YesterdayStartIn("Asia/Shanghai");
    const auto salt = static_cast<std::uint32_t>(std::time(nullptr)) * 4096;
    for (int i = 0; i < kDocs; ++i) {
      const auto id = IdAt(st + 60 + i, salt + static_cast<std::uint32_t>(i));
      docs_.push_back({{"_id", id}});
      want_.push_back(mgo::ObjectIdHex(id));
    }
    env_["ESCHECK_REQUEST_INTERVAL"] = "0";
    env_["ESCHECK_ES_URL"] = node_.Url();
    env_["ESCHECK_ES_USER_NAME"] = std::nullopt;
    env_["ESCHECK_ES_PASSWORD"] = std::nullopt;
  }

  // WaitForChecks waits until the node has been asked about n documents
  // since it had answered base requests.
  void WaitForChecks(int base, int n) {
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (node_.Requests() < base + n + 3 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(node_.Requests(), base + n + 3) << "the scan did not get going";
  }
  // The log's lines that are not about one missing document.
  static std::string Trouble(const testing::JobRun& run) {
    std::string out;
    for (const auto& l : run.Lines()) {
      if (l.rfind("missing: ", 0) != 0 && l.rfind("map[", 0) != 0 && l != testing::IndexerAddr()) {
        out += l + "\n";
      }
    }
    return out;
  }
  // Each missing id of the day requested exactly once.
  void ExpectEveryIdOnce(FakeService& service) {
    const auto got = RequestedIds(service);
    EXPECT_EQ(got.size(), want_.size());
    EXPECT_THAT(got, UnorderedElementsAreArray(want_));
  }

  // The ids the node was asked about since it had answered base requests:
  // each of the day's once, and no other.
  std::vector<std::string> Checked(int base) {
    std::vector<std::string> out;
    const auto seen = node_.Seen();
    const std::string head = "HEAD /bidding/_doc/";
    for (std::size_t i = static_cast<std::size_t>(base); i < seen.size(); ++i) {
      if (seen[i].rfind(head, 0) == 0) out.push_back(seen[i].substr(head.size()));
    }
    return out;
  }
  void ExpectEachCheckedOnce(int base) {
    EXPECT_THAT(Checked(base), UnorderedElementsAreArray(want_));
  }

  std::vector<Document> docs_;
  std::vector<std::string> want_;
  testing::HttpStub node_{testing::NodeOnly, std::chrono::milliseconds(0),
                          std::chrono::milliseconds(15)};
};

// The connection to the store is cut in the middle of the scan: the cursor
// fails, the scan asks again and steps over what it read. Without tries
// (ScanResumeTries = 0) the day is not fully read.
TEST_F(ScanResumeTest, ACutConnectionResumesTheScan) {
  store_.Reset(db_, "bidding", docs_);
  testing::TcpRelay relay(std::stoi(testing::PeerEnv("ESCHECK_TEST_MONGO_ADDR").substr(10)));
  JobEnv env = env_;
  env["ESCHECK_MONGODB_ADDR"] = relay.Addr();
  {
    FakeService service;
    ASSERT_TRUE(service.Bound());
    const int base = node_.Requests();
    JobProcess job(env, {"--report", Path("report.json"), "--summary"});
    WaitForChecks(base, 300);
    relay.Cut();
    auto run = job.Finish(std::chrono::seconds(120));
    EXPECT_EQ(run.Status, 0) << Trouble(run);
    // The ids came in _id order: the scan asked for the ones above the last.
    EXPECT_THAT(run.Lines(), Contains(::testing::AllOf(::testing::StartsWith("scan resumed after "),
                                                       HasSubstr(" (the ids above "))))
        << Trouble(run);
    ExpectEveryIdOnce(service);
    ExpectEachCheckedOnce(base);
    auto report = nlohmann::json::parse(ReadFile(Path("report.json")));
    EXPECT_EQ(report["days"][0]["scanned"], kDocs);
    EXPECT_EQ(report["days"][0]["candidates"], kDocs);
    EXPECT_EQ(report["days"][0]["scan_resumes"], 1);
    EXPECT_EQ(report["days"][0]["complete"], true);
  }
  env["ESCHECK_SCAN_RESUME_TRIES"] = "0";
  FakeService service;
  const int base = node_.Requests();
  JobProcess job(env, {"--report-only"});
  WaitForChecks(base, 300);
  relay.Cut();
  auto run = job.Finish(std::chrono::seconds(120));
  EXPECT_EQ(run.Status, 1) << Trouble(run);
  EXPECT_THAT(run.Err, HasSubstr("day not fully read: mgo cursor failed"));
  EXPECT_THAT(run.Err, ::testing::Not(HasSubstr("scan resumed")));
}

struct OrderCase {
  const char* Name;
  int Docs;
  int CutAfter;  // checks made before the connection is cut
  bool Resumed;  // else the resume is given up
};

// A store that gives a day's ids out of _id order (FerretDB gives them in
// the order they were inserted): within the ids the scan keeps, a cut
// connection is resumed over the whole window, stepping over what was read;
// past them the resume is given up, and the day is not fully read. Either
// way no document is checked twice, or missed unsaid.
TEST_F(ScanResumeTest, IdsOutOfOrderResumeWithinTheKeptIdsOnly) {
  const OrderCase cases[] = {
      {"within the kept ids", kDocs, 300, true},
      {"past the kept ids", static_cast<int>(SCAN_KEPT_IDS) + 1000,
       static_cast<int>(SCAN_KEPT_IDS) + 200, false},
  };
  const std::int64_t st = testing::YesterdayStartIn("Asia/Shanghai");
  std::mt19937 rng(1216);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<Document> docs;
    want_.clear();
    for (int i = 0; i < c.Docs; ++i) {
      const auto id = IdAt(st + 60 + i / 4, salt_++);
      docs.push_back({{"_id", id}});
      want_.push_back(mgo::ObjectIdHex(id));
    }
    std::shuffle(docs.begin(), docs.end(), rng);
    store_.Reset(db_, "bidding", docs);
    testing::TcpRelay relay(std::stoi(testing::PeerEnv("ESCHECK_TEST_MONGO_ADDR").substr(10)));
    JobEnv env = env_;
    env["ESCHECK_MONGODB_ADDR"] = relay.Addr();
    FakeService service;
    ASSERT_TRUE(service.Bound());
    const int base = node_.Requests();
    // Past the kept ids only the checks are counted: ten thousand datagrams
    // at once would outrun the test's own service.
    std::vector<std::string> args{"--report", Path("report.json")};
    if (!c.Resumed) args.push_back("--report-only");
    JobProcess job(env, args);
    WaitForChecks(base, c.CutAfter);
    relay.Cut();
    auto run = job.Finish(std::chrono::seconds(180));
    auto report = nlohmann::json::parse(ReadFile(Path("report.json")));
    const auto checked = Checked(base);
    if (c.Resumed) {
      EXPECT_EQ(run.Status, 0) << Trouble(run);
      EXPECT_THAT(run.Lines(),
                  Contains(::testing::AllOf(::testing::StartsWith("scan resumed after "),
                                            HasSubstr(" (the whole window, stepping over the "))))
          << Trouble(run);
      ExpectEveryIdOnce(service);
      EXPECT_THAT(checked, UnorderedElementsAreArray(want_));
      EXPECT_EQ(report["days"][0]["scanned"], c.Docs);
      EXPECT_EQ(report["days"][0]["complete"], true);
      continue;
    }
    EXPECT_EQ(run.Status, 1) << Trouble(run);
    EXPECT_THAT(run.Lines(), Contains(::testing::StartsWith("scan resume given up: ")))
        << Trouble(run);
    EXPECT_THAT(run.Err, HasSubstr("day not fully read: mgo cursor failed")) << Trouble(run);
    EXPECT_THAT(run.Err, ::testing::Not(HasSubstr("scan resumed"))) << Trouble(run);
    // What was read was checked once each and is reported missing; the rest
    // waits for the next run.
    const std::set<std::string> once(checked.begin(), checked.end());
    EXPECT_EQ(once.size(), checked.size());
    EXPECT_THAT(checked, ::testing::IsSubsetOf(want_));
    EXPECT_GT(checked.size(), SCAN_KEPT_IDS);
    EXPECT_LT(checked.size(), want_.size());
    EXPECT_EQ(report["days"][0]["scanned"], checked.size());
    EXPECT_EQ(report["days"][0]["fully_read"], false);
    std::size_t missingLines = 0;
    for (const auto& l : run.Lines()) missingLines += l.rfind("missing: ", 0) == 0;
    EXPECT_EQ(missingLines, checked.size());
  }
}

struct ChangedOrderCase {
  const char* Name;
  bool Shuffled;  // the change window's ids out of _id order
};

// A cut in the middle of the change window's query (ChangedField), while two
// of its documents change: one read before the cut leaves the window (its
// change time moves to today), one below the last id read enters it. A count
// of the window up to the last id read is then what it was, yet one document
// is unread: the resume must not trust it, in _id order or out of it, and
// reads the whole change window again, stepping over what it read. Every id
// that was in either window is requested once, the one that entered too.
TEST_F(ScanResumeTest, TheChangeWindowResumeTrustsNoCount) {
  const ChangedOrderCase cases[] = {
      {"in _id order", false},
      {"out of _id order", true},
  };
  const std::int64_t st = testing::YesterdayStartIn("Asia/Shanghai");
  std::mt19937 rng(1217);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<Document> docs(docs_.begin(), docs_.begin() + 100);
    want_.resize(100);
    // Created before the rest and changed the day before: outside, until
    // it changes during the cut.
    const auto enters = IdAt(st - 11 * 86400, salt_++);
    docs.push_back({{"_id", enters}, {"updated", toolbelt::DateTime{(st - 3600) * 1000}}});
    want_.push_back(mgo::ObjectIdHex(enters));
    std::vector<Document> changed;
    for (int i = 0; i < kDocs; ++i) {
      const auto id = IdAt(st - 10 * 86400 + i, salt_++);
      changed.push_back({{"_id", id}, {"updated", toolbelt::DateTime{(st + 3600 + i) * 1000}}});
      want_.push_back(mgo::ObjectIdHex(id));
    }
    if (c.Shuffled) std::shuffle(changed.begin(), changed.end(), rng);
    // The store gives them in the order they went in: this one is read first.
    const toolbelt::Value leaves = toolbelt::Field(changed.front(), "_id");
    docs.insert(docs.end(), changed.begin(), changed.end());
    store_.Reset(db_, "bidding", docs);
    testing::TcpRelay relay(std::stoi(testing::PeerEnv("ESCHECK_TEST_MONGO_ADDR").substr(10)));
    JobEnv env = env_;
    env["ESCHECK_MONGODB_ADDR"] = relay.Addr();
    env["ESCHECK_CHANGED_FIELD"] = "updated";
    FakeService service;
    ASSERT_TRUE(service.Bound());
    const int base = node_.Requests();
    JobProcess job(env, {"--report", Path("report.json")});
    WaitForChecks(base, 100 + 300);
    relay.Cut();
    // While the scan waits to resume (two seconds).
    const toolbelt::DateTime today{(st + 86400 + 60) * 1000}, yesterday{(st + 60) * 1000};
    store_.Set(db_, "bidding", leaves, {{"updated", today}});
    store_.Set(db_, "bidding", enters, {{"updated", yesterday}});
    auto run = job.Finish(std::chrono::seconds(120));
    EXPECT_EQ(run.Status, 0) << Trouble(run);
    EXPECT_THAT(run.Lines(),
                Contains(::testing::AllOf(::testing::StartsWith("scan resumed after "),
                                          HasSubstr(" (the whole window, stepping over the "))))
        << Trouble(run);
    ExpectEveryIdOnce(service);
    ExpectEachCheckedOnce(base);
    auto report = nlohmann::json::parse(ReadFile(Path("report.json")));
    EXPECT_EQ(report["days"][0]["scanned"], 100 + kDocs + 1);
    EXPECT_EQ(report["days"][0]["changed"], kDocs + 1);
    EXPECT_EQ(report["days"][0]["scan_resumes"], 1);
    // The job's own count of what it sent, apart from what the service got.
    EXPECT_EQ(report["days"][0]["absent"], want_.size());
    EXPECT_EQ(report["days"][0]["requests_sent"], want_.size());
  }
}

// The store is killed in the middle of the scan and started again a second
// later on the same data: the scan waits for it and goes on.
TEST_F(ScanResumeTest, AStoreRestartedMidScanIsWaitedFor) {
  const std::string data = Path("data"), state = Path("state");
  fs::create_directories(data);
  fs::create_directories(state);
  const int port = testing::FreePort();
  auto startStore = [&] {
    auto s = std::make_unique<testing::Child>(
        std::vector<std::string>{
            testing::PeerEnv("ESCHECK_TEST_FERRETDB_BIN"), "--handler=sqlite",
            "--sqlite-url=file:" + data + "/", "--listen-addr=127.0.0.1:" + std::to_string(port),
            "--state-dir=" + state, "--telemetry=disable", "--debug-addr=-", "--log-level=warn"},
        testing::JobEnv{}, Path("store.out"), Path("store.err"));
    EXPECT_TRUE(testing::WaitForPort(port, std::chrono::seconds(30)));
    return s;
  };
  auto store = startStore();
  {
    auto client = testing::DirectClient("127.0.0.1:" + std::to_string(port), "", "");
    ASSERT_TRUE(client);
    mgo::CollectionPtr c(mongoc_client_get_collection(client.get(), db_.c_str(), "bidding"));
    for (const auto& d : docs_) {
      mgo::StackBson b;
      mgo::AppendDocument(b.Get(), d);
      bson_error_t error;
      ASSERT_TRUE(mongoc_collection_insert_one(c.get(), b.Get(), nullptr, nullptr, &error))
          << error.message;
    }
  }
  JobEnv env = env_;
  env["ESCHECK_MONGODB_ADDR"] = "127.0.0.1:" + std::to_string(port);
  env["ESCHECK_USER_NAME"] = std::nullopt;
  env["ESCHECK_PASSWORD"] = std::nullopt;
  FakeService service;
  ASSERT_TRUE(service.Bound());
  const int base = node_.Requests();
  JobProcess job(env, {"--report", Path("report.json")});
  WaitForChecks(base, 300);
  ::kill(store->Pid(), SIGKILL);
  store->Wait(std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  store = startStore();
  auto run = job.Finish(std::chrono::seconds(180));
  EXPECT_EQ(run.Status, 0) << Trouble(run);
  EXPECT_THAT(run.Lines(), Contains(::testing::AllOf(::testing::StartsWith("scan resumed after "),
                                                     HasSubstr(" (the ids above "))))
      << Trouble(run);
  ExpectEveryIdOnce(service);
  ExpectEachCheckedOnce(base);
  auto report = nlohmann::json::parse(ReadFile(Path("report.json")));
  EXPECT_EQ(report["days"][0]["scanned"], kDocs);
  EXPECT_GE(report["days"][0]["scan_resumes"], 1);
  store->Terminate();
}

// A stored document nested deeper than the decoder goes is named and
// stepped over; every other document of the day is still checked and
// requested, and the day does not complete, so the run exits 1.
TEST_F(ScanResumeTest, ADocumentThatCannotBeDecodedIsSteppedOver) {
  std::vector<Document> docs(docs_.begin(), docs_.begin() + 74);
  want_.resize(74);
  Document deep{{"leaf", 1}};
  for (int i = 0; i < 210; ++i) deep = Document{{"in", std::move(deep)}};
  const auto deepId = IdAt(testing::YesterdayStartIn("Asia/Shanghai") + 30, 7);
  docs.insert(docs.begin() + 29, Document{{"_id", deepId}, {"attach_text", std::move(deep)}});
  store_.Reset(db_, "bidding", docs);
  FakeService service;
  ASSERT_TRUE(service.Bound());
  auto run = testing::RunJob(env_, {"--report", Path("report.json")});
  EXPECT_EQ(run.Status, 1) << Trouble(run);
  EXPECT_THAT(run.Lines(),
              Contains("mgo cur err documents nested deeper than 200 levels; document " +
                       mgo::ObjectIdHex(deepId) + " stepped over"))
      << Trouble(run);
  ExpectEveryIdOnce(service);
  auto report = nlohmann::json::parse(ReadFile(Path("report.json")));
  EXPECT_EQ(report["days"][0]["undecodable"], 1);
  EXPECT_EQ(report["days"][0]["scanned"], 75);
  EXPECT_EQ(report["days"][0]["complete"], false);
  EXPECT_EQ(report["days"][0]["incomplete_cause"], "1 documents could not be decoded");
}

}  // namespace
}  // namespace escheck
