/*
 * Checks the mget helpers one function at a time: the request bodies and paths built for one index
 * or several, MergeAcross folding per-index answers into one answer per id, ParseMgetAnswer
 * mapping a reply onto the ids asked for, and ReadMgetAnswer, which also keeps each present
 * document's compared field values and a cause for each document it could not check. Each table
 * case has a name that is traced or printed with any failure, so a failing entry can be found
 * without counting entries.
 */
#include "timed_tasks/escheck/checks/mget_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace escheck {
namespace {

using ::testing::ElementsAre;
using A = ExistsResult::Kind;

// The ids keep their order, and the quote inside b"c is escaped in the JSON text.
TEST(MgetTest, BodyListsTheIds) { EXPECT_EQ(MgetBody({"a", "b\"c"}), R"({"ids":["a","b\"c"]})"); }

// Over an alias of several indices each id is asked of each index, and its
// answers make one: found in any is present (with the first such index's
// values), absent from all is absent, and anything else could not be
// checked.
TEST(MgetTest, AcrossSeveralIndicesEachIdIsAskedOfEach) {
  // Entries go id by id, each id paired with every index in the given order, so document i's
  // answer from index j sits at slot i times the index count plus j; here b"c from i-2 is slot 3.
  EXPECT_EQ(MgetBodyAcross({"a", "b\"c"}, {"i-1", "i-2"}),
            R"({"docs":[{"_index":"i-1","_id":"a"},{"_index":"i-2","_id":"a"},)"
            R"({"_index":"i-1","_id":"b\"c"},{"_index":"i-2","_id":"b\"c"}]})");
  // With several indices the path names none, since each entry carries its own _index; a single
  // index goes in the path instead.
  EXPECT_EQ(MgetPath(std::vector<std::string>{"i-1", "i-2"}, {}), "/_mget?_source=false");
  EXPECT_EQ(MgetPath(std::vector<std::string>{"i-1"}, {}), "/i-1/_mget?_source=false");
  struct Case {
    const char* Name;
    std::vector<A> Expanded;  // two indices a document
    std::vector<A> Want;
  };
  const Case cases[] = {
      {"in the first, in the second, in neither",
       {A::Present, A::Absent, A::Absent, A::Present, A::Absent, A::Absent},
       {A::Present, A::Present, A::Absent}},
      {"in both, an error and absent, absent and an error",
       {A::Present, A::Present, A::CouldNotCheck, A::Absent, A::Absent, A::CouldNotCheck},
       {A::Present, A::CouldNotCheck, A::CouldNotCheck}},
      {"an error where the other holds it",
       {A::CouldNotCheck, A::Present, A::Present, A::CouldNotCheck, A::Absent, A::Absent},
       {A::Present, A::Present, A::Absent}},
      // The first index's copy, found without its source, is asked again
      // for it: an older index's copy must not stand in for it.
      {"the first index's copy without its source",
       {A::Absent, A::Absent, A::CouldNotCheck, A::Present, A::Absent, A::Absent},
       {A::Absent, A::CouldNotCheck, A::Absent}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    MgetAnswer expanded;
    // Slots 0 and 1 belong to document 0, slots 2 and 3 to document 1, and slots 4 and 5 to
    // document 2, the first of each pair being from i-1.
    expanded.Kinds = c.Expanded;
    // Only slot 2, document 1's copy in the first index, has a cause, so the cases can show
    // whether that cause reaches the merged document.
    expanded.Causes.assign(6, "");
    expanded.Causes[2] = "no source";
    expanded.Values.resize(6);
    // Each slot's value is its own slot number, so a merged value shows which slot it was taken
    // from.
    for (std::size_t i = 0; i < 6; ++i) expanded.Values[i] = nlohmann::json(i);
    // The 3 and 2 match the table's three documents and two indices.
    const MgetAnswer got = MergeAcross(std::move(expanded), 3, 2, 1);
    EXPECT_EQ(got.Kinds, c.Want);
    // When document 1's first-index slot could not be checked and its second slot did not fail
    // too, the merged cause must be NO_SOURCE, whether the second slot was absent (the second
    // case) or present (the last case).
    if (c.Expanded[2] == A::CouldNotCheck && c.Expanded[3] != A::CouldNotCheck) {
      EXPECT_EQ(got.Causes[1], NO_SOURCE);
    }
    for (std::size_t i = 0; i < 3; ++i) {
      if (got.Kinds[i] != A::Present) continue;
      // The first index in order that holds it gives its values.
      const std::size_t from = c.Expanded[2 * i] == A::Present ? 2 * i : 2 * i + 1;
      ASSERT_TRUE(got.Values[i]);
      EXPECT_EQ(*got.Values[i], nlohmann::json(from)) << i;
      // A present document carries no cause, even when one of its slots could not be checked, as
      // in the third case.
      EXPECT_EQ(got.Causes[i], "") << i;
    }
  }
}

// One reply body and the kind wanted for each of the ids x, y and z.
struct AnswerCase {
  const char* Name;
  std::string Body;
  std::vector<A> Want;
};

TEST(MgetTest, AnswersMapOntoTheIdsAskedFor) {
  // Each entry of a reply is matched to an id by its position, and it must carry that same _id.
  const std::vector<std::string> ids = {"x", "y", "z"};
  // The cases "ids out of order" and "too few docs" show two rules: an entry with a different _id
  // spoils only its own slot (z still counts), while a reply with the wrong number of entries
  // spoils all three. In the repeated-member case the second top-level "docs" replaces the first,
  // so x is judged by its last "found", which is "no". An "error" member, even a null one, makes z
  // uncheckable in the deeper-members case.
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
    // The case name goes into the failure message, since this loop has no scoped trace.
    EXPECT_EQ(ParseMgetAnswer(c.Body, ids), c.Want) << c.Name;
  }
}

TEST(MgetTest, PathAsksForTheComparedFieldsOnly) {
  // Without fields, the path asks for no sources at all.
  EXPECT_EQ(MgetPath("bidding", {}), "/bidding/_mget?_source=false");
  // With fields, filter_path keeps only the members the reader uses, plus each field under
  // _source. Each name is percent-encoded from its UTF-8 bytes, so the space, & and = cannot break
  // the query, and 标 becomes its three bytes.
  EXPECT_EQ(MgetPath("bidding", {"title", "a b&c=d", "标"}),
            "/bidding/_mget?filter_path=docs._id,docs.found,docs.error,docs._source.title,"
            "docs._source.a%20b%26c%3Dd,docs._source.%E6%A0%87");
  // The source path has the node cut each source down to the fields, using the same encoding.
  EXPECT_EQ(MgetSourcePath("bidding", {"title", "a b&c=d", "标"}),
            "/bidding/_mget?_source_includes=title,a%20b%26c%3Dd,%E6%A0%87");
}

// One reply for the ids x and y, read with the fields a and b.
struct SourceCase {
  const char* Name;
  std::string Body;
  std::vector<A> Want;
  // Per document, the copy's values of "a" and "b" as JSON text ("-": the
  // copy lacks it); only for present documents.
  std::vector<std::pair<std::string, std::string>> Values;
  // The causes default to empty, one per document, unless a case says otherwise.
  std::vector<std::string> Causes = {"", ""};
};

// With compared fields, each present document's values come from its
// "_source", however they nest; everything else in the answer is passed over.
TEST(MgetTest, AnswersKeepTheComparedFieldsOfEachSource) {
  const std::vector<std::string> ids = {"x", "y"};
  const std::vector<std::string> fields = {"a", "b"};
  // 250 nested arrays are more than the reader keeps. The 150 nested arrays in the same case's
  // second document are kept whole, so the limit lies between the two.
  const std::string deep = std::string(250, '[') + std::string(250, ']');
  // In the repeated case, the last _source replaces the first whole, so x keeps "last" for a and
  // has nothing for b. A _source that is not an object counts as none, as for y in the next case.
  // A lone surrogate discards only the value that holds it, whether in a key or in a string, while
  // a proper pair reads as one character. An error type that does not look like a name is left out
  // of the cause. A cut-off reply keeps no value and gives no cause.
  const SourceCase cases[] = {
      {"scalars, and a field the copy lacks",
       R"({"docs":[{"_id":"x","found":true,"_source":{"a":1,"c":"other","b":"t"}},)"
       R"({"_id":"y","found":true,"_source":{"b":null}}]})",
       {A::Present, A::Present},
       {{"1", R"("t")"}, {"-", "null"}}},
      {"nested values are kept whole",
       R"({"docs":[{"_id":"x","found":true,"_source":{"a":{"k":[1,{"z":[]}],"j":{}},"b":[[],[2.5]]}},)"
       R"({"_id":"y","found":true,"_source":{"a":[{"a":1,"b":2}],"b":{"b":{"b":true}}}}]})",
       {A::Present, A::Present},
       {{R"({"j":{},"k":[1,{"z":[]}]})", "[[],[2.5]]"},
        {R"([{"a":1,"b":2}])", R"({"b":{"b":true}})"}}},
      {"members named like the fields elsewhere do not count",
       R"({"docs":[{"_id":"x","found":true,"a":1,"error_info":{"a":2},"_source":{"c":{"a":3}}},)"
       R"({"a":4,"_id":"y","found":false,"_source":{"a":5}}],"a":6})",
       {A::Present, A::Absent},
       {{"-", "-"}, {"-", "-"}}},
      {"a repeated field or source counts as its last value",
       R"({"docs":[{"_id":"x","found":true,"_source":{"a":1,"a":[2],"b":3},"_source":{"a":{"q":1},"a":"last"}},)"
       R"({"_id":"y","found":true,"_source":{"b":{"x":1,"x":2}}}]})",
       {A::Present, A::Present},
       {{R"("last")", "-"}, {"-", R"({"x":2})"}}},
      {"a found document without a source",
       R"({"docs":[{"_id":"x","found":true},{"_id":"y","found":true,"_source":[{"a":1}]}]})",
       {A::CouldNotCheck, A::CouldNotCheck},
       {{"-", "-"}, {"-", "-"}},
       {"no source", "no source"}},
      {"a value nested too deep cannot be compared, and only it",
       R"({"docs":[{"_id":"x","found":true,"_source":{"a":)" + deep +
           R"(,"b":1}},{"_id":"y","found":true,"_source":{"b":)" + std::string(150, '[') +
           std::string(150, ']') + R"(}}]})",
       {A::Present, A::Present},
       {{"<discarded>", "1"}, {"-", std::string(150, '[') + std::string(150, ']')}}},
      {"a lone surrogate makes only its text unreadable, as a value or a key",
       R"({"docs":[{"_id":"x","found":true,"_source":{"a":"x\ud83dy","b":"\ud83d\ude00"}},)"
       R"({"_id":"y","found":true,"_source":{"a":{"k\uDE00":1},"b":["\u00e9",2]}}]})",
       {A::Present, A::Present},
       {{"<discarded>", "\"\U0001F600\""}, {"<discarded>", R"(["é",2])"}}},
      {"a per-document error says its type",
       R"({"docs":[{"_id":"x","error":{"type":"shard_failure","reason":"x"}},)"
       R"({"_id":"y","error":{"type":"not a name!"}}]})",
       {A::CouldNotCheck, A::CouldNotCheck},
       {{"-", "-"}, {"-", "-"}},
       {"lookup error (shard_failure)", "lookup error"}},
      {"an unreadable answer keeps nothing",
       R"({"docs":[{"_id":"x","found":true,"_source":{"a":1}},{"_id":"y","found":true,"_source":{"a":)",
       {A::CouldNotCheck, A::CouldNotCheck},
       {{"-", "-"}, {"-", "-"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const MgetAnswer got = ReadMgetAnswer(c.Body, ids, fields);
    EXPECT_EQ(got.Kinds, c.Want);
    EXPECT_EQ(got.Causes, c.Causes);
    // The values form one flat list, with a slot for each field of each document, whether the
    // document is present or not.
    ASSERT_EQ(got.Values.size(), ids.size() * fields.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto [a, b] = c.Values[i];
      for (std::size_t k = 0; k < 2; ++k) {
        const std::string& want = k == 0 ? a : b;
        // Value picks document i's field k out of that flat list, given the field count.
        const auto& v = got.Value(i, k, fields.size());
        // A missing value prints as "-". A discarded one, which nlohmann::json dumps as
        // "<discarded>", marks a value that could not be read.
        EXPECT_EQ(v ? v->dump() : "-", want) << "document " << i << " field " << k;
      }
    }
  }
}

}  // namespace
}  // namespace escheck
