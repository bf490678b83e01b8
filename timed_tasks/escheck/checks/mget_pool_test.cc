#include "timed_tasks/escheck/checks/mget_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace escheck {
namespace {

using ::testing::ElementsAre;
using A = ExistsResult::Kind;

TEST(MgetTest, BodyListsTheIds) { EXPECT_EQ(MgetBody({"a", "b\"c"}), R"({"ids":["a","b\"c"]})"); }

struct AnswerCase {
  const char* Name;
  std::string Body;
  std::vector<A> Want;
};

TEST(MgetTest, AnswersMapOntoTheIdsAskedFor) {
  const std::vector<std::string> ids = {"x", "y", "z"};
  const AnswerCase cases[] = {
      {"found, not found, error",
       R"({"docs":[{"_index":"bidding","_id":"x","found":true},{"_index":"bidding","_id":"y","found":false},)"
       R"({"_index":"bidding","_id":"z","error":{"type":"shard_failure"}}]})",
       {A::Present, A::Absent, A::CouldNotCheck}},
      {"missing index per document",
       R"({"docs":[{"_index":"bidding","_id":"x","error":{"type":"index_not_found_exception"}},)"
       R"({"_id":"y","found":false},{"_id":"z","found":true}]})",
       {A::CouldNotCheck, A::Absent, A::Present}},
      {"ids out of order",
       R"({"docs":[{"_id":"y","found":true},{"_id":"x","found":true},{"_id":"z","found":true}]})",
       {A::CouldNotCheck, A::CouldNotCheck, A::Present}},
      {"too few docs",
       R"({"docs":[{"_id":"x","found":true}]})",
       {A::CouldNotCheck, A::CouldNotCheck, A::CouldNotCheck}},
      {"not json",
       "<html>bad gateway</html>",
       {A::CouldNotCheck, A::CouldNotCheck, A::CouldNotCheck}},
      {"found not a boolean",
       R"({"docs":[{"_id":"x","found":"yes"},{"_id":"y","found":true},{"_id":"z"}]})",
       {A::CouldNotCheck, A::Present, A::CouldNotCheck}},
      {"a repeated member counts as its last value",
       R"({"docs":[{"_id":"x","found":true,"_id":7},{"_id":"y","found":"no","found":false},)"
       R"({"_id":"z","found":true}],"docs":[{"_id":"x","found":true,"found":"no"},{"_id":"y","found":true},)"
       R"({"_id":"q","_id":"z","found":true,"found":true}]})",
       {A::CouldNotCheck, A::Present, A::Present}},
      {"members deeper in a document do not count",
       R"({"docs":[{"_id":"x","_source":{"_id":"w","found":false,"error":1},"found":true},)"
       R"([{"_id":"y","found":true}],{"_id":"z","found":true,"error":null}],)"
       R"("other":{"docs":[]}})",
       {A::Present, A::CouldNotCheck, A::CouldNotCheck}},
      {"docs not an array, or not at the top",
       R"({"docs":{"_id":"x","found":true},"x":{"docs":[{"_id":"x","found":true}]}})",
       {A::CouldNotCheck, A::CouldNotCheck, A::CouldNotCheck}},
      {"trailing bytes after the answer",
       R"({"docs":[{"_id":"x","found":true},{"_id":"y","found":true},{"_id":"z","found":true}]} x)",
       {A::CouldNotCheck, A::CouldNotCheck, A::CouldNotCheck}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseMgetAnswer(c.Body, ids), c.Want) << c.Name;
  }
}

}  // namespace
}  // namespace escheck
