// What an index name stands for, from the node's own answers: an index, an
// alias over indices (the one writes go to first), nothing, or a data
// stream, which the job cannot check one document at a time.

#include "timed_tasks/escheck/search_node/index_target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "timed_tasks/escheck/search_node/node_answer.h"

namespace escheck {
namespace {

// Every case is parsed for the name "bidding" and checked for a refusal whose reason holds Error,
// for nullopt, or for the target's fields.
TEST(ParseResolvedIndexTest, IndexAliasNothingOrRefused) {
  struct Case {
    const char* Name;
    const char* Resolved;
    const char* Aliases;
    const char* Error;                 // set: refused with this in the reason
    bool Nothing;                      // resolves to no index
    std::vector<std::string> Indices;  // else, in this order
    bool Alias;
    bool Writes;
    // The default lets the cases that are not filtered leave this member out.
    bool Filtered = false;
  };
  // In "without a write index" the node lists b-2, b-1 and neither index says is_write_index, so
  // the result is sorted to b-1, b-2 with Writes false. An alias over one index with no flag still
  // writes. In "a filtered alias over two" only b-1 filters, yet the whole alias is refused.
  const Case cases[] = {
      {"an index",
       R"({"indices":[{"name":"bidding","attributes":["open"]}],"aliases":[],"data_streams":[]})",
       "",
       nullptr,
       false,
       {"bidding"},
       false,
       true},
      {"an alias over two, the write index first",
       R"({"indices":[],"aliases":[{"name":"bidding","indices":["b-1","b-2"]}],"data_streams":[]})",
       R"({"b-1":{"aliases":{"bidding":{}}},"b-2":{"aliases":{"bidding":{"is_write_index":true}}}})",
       nullptr,
       false,
       {"b-2", "b-1"},
       true,
       true},
      {"an alias over two without a write index, by name",
       R"({"indices":[],"aliases":[{"name":"bidding","indices":["b-2","b-1"]}],"data_streams":[]})",
       R"({"b-2":{"aliases":{"bidding":{}}},"b-1":{"aliases":{"bidding":{}}}})",
       nullptr,
       false,
       {"b-1", "b-2"},
       true,
       false},
      {"an alias over one, which takes its writes",
       R"({"indices":[],"aliases":[{"name":"bidding","indices":["b-1"]}],"data_streams":[]})",
       R"({"b-1":{"aliases":{"bidding":{}}}})",
       nullptr,
       false,
       {"b-1"},
       true,
       true},
      // An alias that filters, or routes, over one index is listed through
      // itself; over several it cannot be applied index by index.
      {"a filtered alias over one",
       R"({"indices":[],"aliases":[{"name":"bidding","indices":["shared"]}],"data_streams":[]})",
       R"({"shared":{"aliases":{"bidding":{"filter":{"term":{"type":"bid"}}}}}})",
       nullptr,
       false,
       {"shared"},
       true,
       true,
       true},
      {"a routing alias over one",
       R"({"indices":[],"aliases":[{"name":"bidding","indices":["shared"]}],"data_streams":[]})",
       R"({"shared":{"aliases":{"bidding":{"index_routing":"1","search_routing":"1"}}}})",
       nullptr,
       false,
       {"shared"},
       true,
       true,
       true},
      {"a filtered alias over two",
       R"({"indices":[],"aliases":[{"name":"bidding","indices":["b-1","b-2"]}],"data_streams":[]})",
       R"({"b-1":{"aliases":{"bidding":{"filter":{"term":{"t":1}}}}},"b-2":{"aliases":{"bidding":{}}}})",
       "filters or routes over several indices",
       false,
       {},
       false,
       false},
      {"another alias of the same index is not it",
       R"({"indices":[],"aliases":[{"name":"other","indices":["b-9"]}],"data_streams":[]})",
       "",
       nullptr,
       true,
       {},
       false,
       false},
      {"nothing",
       R"({"indices":[],"aliases":[],"data_streams":[]})",
       "",
       nullptr,
       true,
       {},
       false,
       false},
      {"a data stream",
       R"({"indices":[],"aliases":[],"data_streams":[{"name":"bidding","backing_indices":[".ds-1"]}]})",
       "",
       "data stream",
       false,
       {},
       false,
       false},
      {"not an answer", R"({"error":"x"})", "", "does not say", false, {}, false, false},
      {"not JSON", "<html>", "", "does not say", false, {}, false, false},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE labels every failure with the case's name, since all cases share one test.
    SCOPED_TRACE(c.Name);
    auto got = ParseResolvedIndex("bidding", c.Resolved, c.Aliases);
    if (c.Error) {
      // A false Result is an error; only a part of its message is matched, so the wording around
      // it may change.
      ASSERT_FALSE(got);
      EXPECT_NE(got.Err().Message.find(c.Error), std::string::npos) << got.Err().Message;
      continue;
    }
    // On an unexpected error the message is printed beside the failure.
    ASSERT_TRUE(got) << got.Err().Message;
    if (c.Nothing) {
      // The Result holds an optional, and an empty optional means the name resolves to nothing.
      EXPECT_FALSE(*got);
      continue;
    }
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->Indices, c.Indices);
    EXPECT_EQ((*got)->Alias, c.Alias);
    EXPECT_EQ((*got)->HasWriteIndex, c.Writes);
    EXPECT_EQ((*got)->Filtered, c.Filtered);
    // A filtered alias is listed through its own name; any other target through its first index,
    // the write index when there is one.
    EXPECT_EQ((*got)->ListName(0), c.Filtered ? "bidding" : c.Indices[0]);
  }
}

TEST(IndexTargetTest, DescribesWhatTheNameStandsFor) {
  // The aggregate sets Name, Alias, Indices and HasWriteIndex in that order, leaving Filtered
  // false.
  IndexTarget alias{"bidding", true, {"b-2", "b-1"}, true};
  // Describe keeps the order of Indices as given and takes the first entry as the write index.
  EXPECT_EQ(alias.Describe(), "the alias bidding over b-2 and b-1 (writes go to b-2)");
  alias.HasWriteIndex = false;
  alias.Indices.push_back("b-3");
  // Three names are joined with ", " and then " and "; without HasWriteIndex there is no clause
  // about writes.
  EXPECT_EQ(alias.Describe(), "the alias bidding over b-2, b-1 and b-3");
  // An index is named alone even when HasWriteIndex is set.
  EXPECT_EQ((IndexTarget{"bidding", false, {"bidding"}, true}).Describe(), "the index bidding");
}

// A refusal's reason is what the node says refused, or what failed of the
// credentials: never the generic "unable to authenticate" alone when the
// node says more.
TEST(RefusalReasonTest, TheNodesOwnWords) {
  struct Case {
    const char* Body;
    const char* Want;
  };
  // additional_unsuccessful_credentials wins over the generic reason. A newline in a reason comes
  // out escaped as \x0a. An error that is a plain string, a body that is not JSON and an empty
  // body all give "".
  const Case cases[] = {
      {R"({"error":{"type":"security_exception","reason":"action [indices:data/read/get] is unauthorized for user [x]"},"status":403})",
       "action [indices:data/read/get] is unauthorized for user [x]"},
      {R"({"error":{"type":"security_exception","reason":"unable to authenticate with provided credentials and anonymous access is not allowed for this request","additional_unsuccessful_credentials":"API key: api key is expired"},"status":401})",
       "API key: api key is expired"},
      {R"({"error":{"reason":"line\nbreak"}})", "line\\x0abreak"},
      {R"({"error":"a text"})", ""},
      {"<html>403 Forbidden</html>", ""},
      {"", ""},
  };
  // The body goes into the failure message so a failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(RefusalReason(c.Body), c.Want) << c.Body;
}

}  // namespace
}  // namespace escheck
