// Both check stages when memory runs out: every allocation that the checks
// make (on their threads, in Submit, the hand-off, the tally, the batched
// answer) is made to fail in turn, once or from then on. Whichever it is,
// no exception leaves the stage (which would end the process), no id is
// said to be missing that is not, and either the outcome is exact or the
// stage says it ran out of memory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/allocation_faults.h"
#include "tests/support/process.h"
#include "timed_tasks/escheck/checks/head_stage.h"
#include "timed_tasks/escheck/checks/mget_pool.h"
#include "toolbelt/mongodb/mongodb.h"

namespace escheck {
namespace {

using testing::AllocationFault;
using testing::ExemptFromAllocationFaults;
using testing::SubjectToAllocationFaults;
using toolbelt::Document;

// The stand-in node holds a document when its id's last byte is even.
bool indexed(const std::string& id) {
  return !id.empty() && static_cast<unsigned char>(id.back()) % 2 == 0;
}

std::string reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// answer takes one whole request off the front of in and answers it: 200
// for the node and the index, HEAD /bidding/_doc/ID by indexed, and each id
// of an _mget the same way.
std::optional<std::string> answer(std::string& in) {
  const auto end = in.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  const std::string head = in.substr(0, end);
  std::size_t length = 0;
  if (auto cl = head.find("Content-Length: "); cl != std::string::npos) {
    length = std::stoul(head.substr(cl + 16));
  }
  if (in.size() < end + 4 + length) return std::nullopt;
  const std::string body = in.substr(end + 4, length);
  in.erase(0, end + 4 + length);
  const auto sp1 = head.find(' ');
  const auto sp2 = head.find(' ', sp1 + 1);
  const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string doc = "/bidding/_doc/";
  if (path == "/" || path == "/bidding") return reply(200, "");
  if (path.rfind(doc, 0) == 0) return reply(indexed(path.substr(doc.size())) ? 200 : 404, "");
  if (path.rfind("/bidding/_mget", 0) == 0) {
    // {"ids":["a","b"]}: the ids here need no unescaping.
    std::string docs;
    for (auto q = body.find('"', body.find('[')); q != std::string::npos;
         q = body.find('"', body.find('"', q + 1) + 1)) {
      const std::string id = body.substr(q + 1, body.find('"', q + 1) - q - 1);
      if (!docs.empty()) docs += ',';
      docs += "{\"_index\":\"bidding\",\"_id\":\"" + id +
              "\",\"found\":" + (indexed(id) ? "true" : "false") + "}";
    }
    return reply(200, "{\"docs\":[" + docs + "]}");
  }
  return reply(404, "");
}

// The node, in a process of its own so that none of its allocations is the
// test's to fail.
class StandInNode {
 public:
  StandInNode() {
    const int listener = testing::ListenLoopback(&port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // however the test ends
      serve(listener);
    }
    ::close(listener);
  }
  ~StandInNode() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  StandInNode(const StandInNode&) = delete;
  StandInNode& operator=(const StandInNode&) = delete;
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  [[noreturn]] static void serve(int listener) {
    struct Conn {
      int Fd;
      std::string In;
    };
    std::vector<Conn> conns;
    while (true) {
      std::vector<pollfd> fds{{listener, POLLIN, 0}};
      for (const Conn& c : conns) fds.push_back({c.Fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        if (int fd = ::accept(listener, nullptr, nullptr); fd >= 0) conns.push_back({fd, ""});
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Conn& c = conns[i - 1];
        char buf[65536];
        const ssize_t n = ::recv(c.Fd, buf, sizeof(buf), 0);
        if (n <= 0) {
          ::close(c.Fd);
          c.Fd = -1;
          continue;
        }
        c.In.append(buf, static_cast<std::size_t>(n));
        while (auto out = answer(c.In)) {
          if (::send(c.Fd, out->data(), out->size(), MSG_NOSIGNAL) < 0) break;
        }
      }
      std::erase_if(conns, [](const Conn& c) { return c.Fd < 0; });
    }
  }
  int port_ = 0;
  pid_t pid_ = -1;
};

enum class Mode { Head, Mget };

struct Outcome {
  bool Made = false;  // the stage could be made and started
  std::vector<std::string> Missing;
  CheckCounts Counts;
};

class OutOfMemoryTest : public ::testing::TestWithParam<Mode> {
 protected:
  static void SetUpTestSuite() { node_ = new StandInNode(); }  // before any other thread
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }

  void SetUp() override {
    EsClientOptions o;
    o.HealthInterval = std::chrono::hours(1);
    auto client = EsClient::Create(node_->Url(), "", "", o);
    ASSERT_TRUE(client) << client.Err().Message;
    client_ = std::move(*client);
    // Object ids of both kinds, a text id and a document without one.
    for (int i = 0; i < 28; ++i) {
      toolbelt::ObjectId id;
      id.Bytes[0] = 0x69;
      id.Bytes[11] = static_cast<std::uint8_t>(i * 37);
      docs_.push_back({{"_id", id}});
    }
    docs_.push_back({{"_id", std::string("text-id-7")}});
    docs_.push_back({{"other", std::int32_t{1}}});
    for (const Document& d : docs_) {
      const std::string id = toolbelt::mongodb::BsonIdToSId(toolbelt::Field(d, "_id"));
      if (indexed(id)) {
        ++present_;
      } else {
        missing_.push_back(id);
      }
    }
    std::sort(missing_.begin(), missing_.end());
  }

  std::unique_ptr<CheckStage> make() {
    if (GetParam() == Mode::Head) return std::make_unique<HeadStage>(*client_, "bidding", 15);
    return std::make_unique<MgetPool>(*client_, "bidding", 15, 4);
  }

  // checkAll runs the stage over the documents; only the stage's own work
  // is subject to the faults.
  Outcome checkAll() {
    Outcome o;
    std::unique_ptr<CheckStage> stage;
    {
      SubjectToAllocationFaults subject;
      try {
        stage = make();
        o.Made = stage->Started().Ok();
      } catch (const std::bad_alloc&) {
        // The caller is told: the run says "cannot set up the checks".
      }
    }
    if (o.Made) {
      for (const Document& doc : docs_) {
        Document copy = doc;
        SubjectToAllocationFaults subject;
        stage->Submit(std::move(copy));
      }
    }
    MissingIds ids;
    {
      SubjectToAllocationFaults subject;
      if (o.Made) {
        ids = stage->Finish();
        o.Counts = stage->Counts();
      }
      stage.reset();
    }
    o.Missing = ids.Texts();
    std::sort(o.Missing.begin(), o.Missing.end());
    return o;
  }

  void expectExact(const Outcome& o) {
    EXPECT_TRUE(o.Made);
    EXPECT_FALSE(o.Counts.OutOfMemory);
    EXPECT_EQ(o.Missing, missing_);
    EXPECT_EQ(o.Counts.Present, present_);
    EXPECT_EQ(o.Counts.Absent + o.Counts.Failed, missing_.size());
  }

  static StandInNode* node_;
  std::unique_ptr<EsClient> client_;
  std::vector<Document> docs_;
  std::vector<std::string> missing_;  // sorted
  std::size_t present_ = 0;
};
StandInNode* OutOfMemoryTest::node_ = nullptr;

TEST_P(OutOfMemoryTest, EveryFailedAllocationIsSurvivedAndSaid) {
  ExemptFromAllocationFaults exempt;  // the test's own allocations
  expectExact(checkAll());
  testing::CountAllocations();
  expectExact(checkAll());
  testing::DisarmAllocationFaults();
  // The threads' share varies from run to run: go some way past it.
  const std::size_t counted = testing::AllocationsCounted();
  ASSERT_GT(counted, docs_.size());
  std::size_t givenUp = 0;
  for (bool fromThenOn : {false, true}) {
    for (std::size_t at = 0; at < counted + counted / 4; ++at) {
      SCOPED_TRACE(::testing::Message()
                   << "allocation " << at << (fromThenOn ? " and every one after it" : ""));
      testing::ArmAllocationFault({at, fromThenOn});
      const Outcome o = checkAll();
      testing::DisarmAllocationFaults();
      const bool fired = testing::AllocationFaultFired();
      if (!o.Made) {
        EXPECT_TRUE(fired);
        continue;
      }
      // Never an id said to be missing that is not, nor more counted than
      // were checked.
      EXPECT_THAT(o.Missing, ::testing::IsSubsetOf(missing_));
      EXPECT_LE(o.Counts.Present, present_);
      EXPECT_LE(o.Counts.Absent + o.Counts.Failed, missing_.size());
      if (o.Counts.OutOfMemory) {
        EXPECT_TRUE(fired);
        ++givenUp;
      } else {
        expectExact(o);  // the failure was one the stage could do without
      }
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(givenUp, 0u);
  expectExact(checkAll());  // and the client is as good as before
}

std::string modeName(const ::testing::TestParamInfo<Mode>& mode) {
  return mode.param == Mode::Head ? "Head" : "Mget";
}
INSTANTIATE_TEST_SUITE_P(Modes, OutOfMemoryTest, ::testing::Values(Mode::Head, Mode::Mget),
                         modeName);

}  // namespace
}  // namespace escheck
