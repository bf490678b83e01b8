// The node's answers the index's side of a day reads: which engine it runs,
// the time field's mapping and largest value, and a page of a listing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "timed_tasks/escheck/index_side/day_counts.h"
#include "timed_tasks/escheck/index_side/index_listing.h"
#include "timed_tasks/escheck/index_side/index_time.h"
#include "timed_tasks/escheck/index_side/orphan_deletion.h"
#include "timed_tasks/escheck/search_node/node_answer.h"
#include "timed_tasks/escheck/search_node/search_engine.h"

namespace escheck {
namespace {

TEST(ParseEngineTest, TellsTheEnginesApartAndRefusesOnesWithoutAUniquePagingSort) {
  struct Case {
    const char* Body;
    bool Ok;
    SearchEngine::Kind What;
    const char* Sort;
  };
  // Refused cases leave What and Sort at `{}` and "", because the loop reads them only for bodies
  // that parse.
  const Case cases[] = {
      {R"({"version":{"distribution":"opensearch","number":"2.19.6"}})", true,
       SearchEngine::Kind::OpenSearch, "_doc"},
      {R"({"version":{"number":"8.19.4","build_flavor":"default"},"tagline":"You Know, for Search"})",
       true, SearchEngine::Kind::Elasticsearch, "_shard_doc"},
      {R"({"version":{"number":"7.12.0"}})", true, SearchEngine::Kind::Elasticsearch, "_shard_doc"},
      {R"({"version":{"number":"7.10.2"}})", false, {}, ""},
      {R"({"version":{"distribution":"opensearch","number":"2.3.0"}})", false, {}, ""},
      {R"({"version":{"distribution":"opensearch","number":"1.3.9"}})", false, {}, ""},
      {R"({"version":{"number":"x"}})", false, {}, ""},
      {R"({"name":"n"})", false, {}, ""},
      {"<html>", false, {}, ""},
  };
  for (const auto& c : cases) {
    auto e = ParseEngine(c.Body);
    ASSERT_EQ(e.Ok(), c.Ok) << c.Body;
    // A refused body yields no engine, so going on to dereference `e` would read a value that is
    // not there.
    if (!c.Ok) continue;
    EXPECT_EQ(e->What, c.What) << c.Body;
    EXPECT_STREQ(e->PageSort(), c.Sort) << c.Body;
  }
}

// The two engines differ in the path that opens a point in time and in the member that carries its
// id. They also differ in the shape of the close body (a list of ids for OpenSearch, one id for
// Elasticsearch) and in whether a listing is sliced per shard.
TEST(SearchEngineTest, PointInTimeRequestsOfEachEngine) {
  SearchEngine os{SearchEngine::Kind::OpenSearch, "2.19.6"};
  SearchEngine es{SearchEngine::Kind::Elasticsearch, "8.19.4"};
  EXPECT_EQ(os.OpenPointInTimePath("bidding"),
            "/bidding/_search/point_in_time?keep_alive=60s&allow_partial_pit_creation=false");
  EXPECT_EQ(es.OpenPointInTimePath("bidding"), "/bidding/_pit?keep_alive=60s");
  EXPECT_STREQ(os.PointInTimeMember(), "pit_id");
  EXPECT_STREQ(es.PointInTimeMember(), "id");
  // The id holds a quote to show that it is written as an escaped JSON string in both shapes, not
  // pasted in raw.
  EXPECT_EQ(os.ClosePointInTimeBody("a\"b"), R"({"pit_id":["a\"b"]})");
  EXPECT_EQ(es.ClosePointInTimeBody("a\"b"), R"({"id":"a\"b"})");
  EXPECT_TRUE(os.SlicePerShard());
  EXPECT_FALSE(es.SlicePerShard());
}

// `date` and `date_nanos` both map to Date, and `long`, `scaled_float` and `integer` to Number.
// When several indices stand behind one name, they must agree on the kind, and an index lacking
// the field is named in the error. `keyword`, a mapping with no type, and a body naming no index
// (an empty object or an array) are all refused.
TEST(ParseFieldMappingTest, DatesAndNumbersOnly) {
  struct Case {
    const char* Body;
    bool Ok;
    FieldKind Kind;
    const char* Error;
  };
  const Case cases[] = {
      {R"({"bidding":{"mappings":{"t":{"full_name":"t","mapping":{"t":{"type":"date"}}}}}})", true,
       FieldKind::Date, ""},
      {R"({"bidding":{"mappings":{"t":{"full_name":"t","mapping":{"t":{"type":"date_nanos"}}}}}})",
       true, FieldKind::Date, ""},
      {R"({"bidding":{"mappings":{"t":{"mapping":{"t":{"type":"long"}}}}}})", true,
       FieldKind::Number, ""},
      {R"({"bidding":{"mappings":{"t":{"mapping":{"t":{"type":"scaled_float"}}}}}})", true,
       FieldKind::Number, ""},
      // Two indexes behind one name, both with numbers.
      {R"({"a":{"mappings":{"t":{"mapping":{"t":{"type":"long"}}}}},
           "b":{"mappings":{"t":{"mapping":{"t":{"type":"integer"}}}}}})",
       true, FieldKind::Number, ""},
      {R"({"a":{"mappings":{"t":{"mapping":{"t":{"type":"long"}}}}},
           "b":{"mappings":{"t":{"mapping":{"t":{"type":"date"}}}}}})",
       false,
       {},
       "as a date and as a number"},
      {R"({"a":{"mappings":{"t":{"mapping":{"t":{"type":"long"}}}}},"b":{"mappings":{}}})",
       false,
       {},
       "the index b has no field"},
      {R"({"bidding":{"mappings":{}}})", false, {}, "has no field"},
      {R"({"bidding":{"mappings":{"t":{"mapping":{"t":{"type":"keyword"}}}}}})",
       false,
       {},
       "maps it as keyword, not as a date or a number"},
      {R"({"bidding":{"mappings":{"t":{"mapping":{"t":{}}}}}})", false, {}, "maps it as no type"},
      {R"({})", false, {}, "names no index"},
      {"[1]", false, {}, "names no index"},
  };
  for (const auto& c : cases) {
    // The result is a pair; only its first member, the field's kind, is checked here.
    auto k = ParseFieldMapping(c.Body, "t");
    ASSERT_EQ(k.Ok(), c.Ok) << c.Body;
    if (c.Ok) {
      EXPECT_EQ(k->first, c.Kind) << c.Body;
    } else {
      // Errors are matched by substring, so the text around the quoted phrase may change without
      // breaking the test.
      EXPECT_NE(k.Err().Message.find(c.Error), std::string::npos) << k.Err().Message;
    }
  }
}

// Only a numeric `failed` above zero counts, and even 0.5 does. A string "1", `true`, a missing
// `failed`, a `_shards` that is no object, and an answer that is no object all count as no
// failure.
TEST(SomeShardsFailedTest, OnlyAFailedCountAboveZero) {
  struct Case {
    const char* Answer;
    bool Failed;
  };
  const Case cases[] = {
      {R"({"_shards":{"total":2,"failed":1}})", true},
      {R"({"_shards":{"failed":0.5}})", true},
      {R"({"_shards":{"total":2,"failed":0}})", false},
      {R"({"_shards":{"total":2}})", false},
      {R"({"_shards":{"failed":"1"}})", false},
      {R"({"_shards":{"failed":true}})", false},
      {R"({"_shards":1})", false},
      {R"({"count":3})", false},
      {R"([{"_shards":{"failed":1}}])", false},
      {R"(null)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Answer);
    EXPECT_EQ(SomeShardsFailed(nlohmann::json::parse(c.Answer)), c.Failed);
  }
}

// The result has two layers. The outer one fails when the answer cannot be trusted; the inner
// optional is empty when the field has no largest value (a null), which is not a failure.
TEST(ParseLargestValueTest, ValueNoneOrFailure) {
  auto v = ParseLargestValue(R"({"aggregations":{"largest":{"value":1.7e12}}})");
  ASSERT_TRUE(v);
  // The first star takes the successful result and the second its value, 1.7e12.
  EXPECT_EQ(**v, 1.7e12);
  v = ParseLargestValue(R"({"aggregations":{"largest":{"value":null}}})");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->has_value());
  // A failed shard makes the answer a failure even though it carries a value of 1.
  EXPECT_FALSE(
      ParseLargestValue(R"({"_shards":{"failed":1},"aggregations":{"largest":{"value":1}}})"));
  EXPECT_FALSE(ParseLargestValue(R"({"aggregations":{}})"));
  EXPECT_FALSE(ParseLargestValue(R"({"aggregations":{"largest":{"value":"x"}}})"));
}

// The bounds are passed as 100 and 200. For a Date field they become 100000 and 200000 with
// `"format":"epoch_millis"`. For Seconds they stay 100 and 200, and for Milliseconds they become
// 100000 and 200000 with no format. The quoted field name is escaped inside the range key.
TEST(TimeFieldTest, RangeQueryInTheFieldsUnit) {
  TimeField f{"made \"at\"", TimeField::Unit::Date, "date"};
  EXPECT_EQ(f.RangeQuery(100, 200),
            R"({"range":{"made \"at\"":{"gte":100000,"lt":200000,"format":"epoch_millis"}}})");
  f.In = TimeField::Unit::Seconds;
  EXPECT_EQ(f.RangeQuery(100, 200), R"({"range":{"made \"at\"":{"gte":100,"lt":200}}})");
  f.In = TimeField::Unit::Milliseconds;
  EXPECT_EQ(f.RangeQuery(100, 200), R"({"range":{"made \"at\"":{"gte":100000,"lt":200000}}})");
}

// A dotted path is one field. An empty name, a wildcard, or a comma could name none or several, so
// each is refused.
TEST(TimeFieldTest, NamesThatCouldMeanSeveralFieldsAreRefused) {
  EXPECT_TRUE(UsableFieldName("created"));
  EXPECT_TRUE(UsableFieldName("meta.created"));
  EXPECT_FALSE(UsableFieldName(""));
  EXPECT_FALSE(UsableFieldName("creat*"));
  EXPECT_FALSE(UsableFieldName("a,b"));
}

TEST(ParseListingPageTest, IdsLastSortAndWhatMakesAPageUnusable) {
  struct Case {
    const char* Body;
    std::vector<std::string> Ids;
    const char* LastSort;
    const char* PitId;
    const char* Failure;  // empty: the page is usable
  };
  // What every hit of a page carries besides its id and sort values: the
  // index that holds it and what a conditional delete names.
#define HIT_META R"("_index":"bidding",)"
  // Each case gives the body, the ids expected, the last sort text, the point-in-time id, and the
  // failure substring (empty when the page must be usable).
  const Case cases[] = {
      {R"({"pit_id":"p2","timed_out":false,"_shards":{"failed":0},
           "hits":{"hits":[{)" HIT_META R"("_id":"a","sort":[7]},{)" HIT_META
       R"("_id":"b\u00e9","sort":[4294967298]}]}})",
       {"a", "bé"},
       "[4294967298]",
       "p2",
       ""},
      // An empty page: filter_path leaves no hits member at all.
      {R"({"pit_id":"p","_shards":{"failed":0}})", {}, "", "p", ""},
      // Sort values of every kind come back as they were written.
      {R"({"_shards":{"failed":0},"hits":{"hits":[{)" HIT_META
       R"("_id":"a","sort":[1.5,"x\"y",null,true,-3]}]}})",
       {"a"},
       R"([1.5,"x\"y",null,true,-3])",
       "",
       ""},
      // Members the listing does not know are stepped over, nested or not.
      {R"({"took":3,"_shards":{"total":1,"failed":0},"hits":{"total":{"value":1},"hits":[{"_index":"bidding","_score":null,
           "_id":"a","x":{"_id":"no","_index":"other"},"sort":[1]}]}})",
       {"a"},
       "[1]",
       "",
       ""},
      {R"({"_shards":{"failed":1,"failures":[{"reason":{"reason":"shard gone"}}]},
           "hits":{"hits":[{)" HIT_META R"("_id":"a","sort":[1]}]}})",
       {"a"},
       "[1]",
       "",
       "some shards could not answer: shard gone"},
      {R"({"timed_out":true,"hits":{"hits":[]}})", {}, "", "", "the search timed out"},
      {R"({"hits":{"hits":[{)" HIT_META R"("sort":[1]}]}})", {}, "[1]", "", "has no id"},
      {R"({"hits":{"hits":[{)" HIT_META R"("_id":"a"}]}})", {"a"}, "", "", "has no sort"},
      // Without its index no copy could be deleted where it is.
      {R"({"_shards":{"failed":0},"hits":{"hits":[{"_id":"a","sort":[1]}]}})",
       {},
       "",
       "",
       "has no index"},
      {R"({"hits":{"hits":[{"_id":"a","sort":[1]}]})", {}, "", "", "not JSON"},
      {R"([{"_id":"a"}])", {}, "", "", "not JSON"},
      // A 200 that is no search answer (a gateway's own) is not the end of
      // the listing, with hits or without.
      {"{}", {}, "", "", "not a search answer"},
      {R"({"pit_id":"p","hits":{"hits":[{)" HIT_META R"("_id":"a","sort":[1]}]}})",
       {"a"},
       "[1]",
       "p",
       "not a search answer"},
      {R"({"_shards":{"failed":"0"},"hits":{"hits":[]}})", {}, "", "", "not a search answer"},
  };
#undef HIT_META
  for (const auto& c : cases) {
    ListingPage p = ParseListingPage(c.Body);
    // For a page expected to fail, only the failure text is checked; its ids and sort are not
    // compared.
    if (*c.Failure) {
      ASSERT_TRUE(p.Failure) << c.Body;
      EXPECT_NE(p.Failure->find(c.Failure), std::string::npos) << *p.Failure;
      continue;
    }
    ASSERT_FALSE(p.Failure) << c.Body << ": " << *p.Failure;
    std::vector<std::string> ids;
    for (const ListedCopy& copy : p.Copies) ids.push_back(copy.Id);
    EXPECT_EQ(ids, c.Ids) << c.Body;
    EXPECT_EQ(p.LastSort, c.LastSort) << c.Body;
    EXPECT_EQ(p.PitId.value_or(""), c.PitId) << c.Body;
  }
}

// The copies fetched before a deletion: each with where it is and what it
// is now, its routing when it has one; an answer that cannot say so for
// every copy is no answer.
TEST(ParseCopiesTest, EachCopyWithWhatItsDeleteNames) {
  // 9007199254740993 is 2^53+1, which a double cannot hold, so this checks that `_seq_no` is read
  // as an integer. The escaped quote in `_routing` is decoded, and the second copy, having no
  // `_routing`, has none set.
  auto got = ParseCopies(
      R"({"_shards":{"failed":0},"hits":{"hits":[
          {"_index":"b-1","_id":"a","_seq_no":12,"_primary_term":3,"_routing":"r\"1"},
          {"_index":"b-2","_id":"b","_seq_no":9007199254740993,"_primary_term":1}]}})");
  ASSERT_TRUE(got) << got.Err().Message;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Index, "b-1");
  EXPECT_EQ((*got)[0].Routing.value_or("none"), "r\"1");
  EXPECT_EQ((*got)[0].SeqNo, 12);
  EXPECT_EQ((*got)[0].PrimaryTerm, 3);
  EXPECT_EQ((*got)[1].Index, "b-2");
  EXPECT_FALSE((*got)[1].Routing);
  EXPECT_EQ((*got)[1].SeqNo, 9007199254740993);
  // None found: filter_path leaves no hits.
  got = ParseCopies(R"({"_shards":{"failed":0}})");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  // Each bad body breaks a different rule. They are, in order: a failed shard; no `_shards`; a
  // timeout; a hit missing `_seq_no`; a hit missing `_index`; a negative `_seq_no`; `hits` that is
  // no array; and a body that is not JSON.
  for (
      const char* bad :
      {R"({"_shards":{"failed":1},"hits":{"hits":[]}})", R"({"hits":{"hits":[]}})",
       R"({"_shards":{"failed":0},"timed_out":true})",
       R"({"_shards":{"failed":0},"hits":{"hits":[{"_index":"b","_id":"a","_primary_term":1}]}})",
       R"({"_shards":{"failed":0},"hits":{"hits":[{"_id":"a","_seq_no":1,"_primary_term":1}]}})",
       R"({"_shards":{"failed":0},"hits":{"hits":[{"_index":"b","_id":"a","_seq_no":-1,"_primary_term":1}]}})",
       R"({"_shards":{"failed":0},"hits":{"hits":{}}})", "<html>"}) {
    EXPECT_FALSE(ParseCopies(bad)) << bad;
  }
}

// The arguments are the query, the point-in-time id, the sort field, the page size, the
// search-after text, the slice id and the slice count. With an empty search-after and a slice
// count of 1, neither `search_after` nor `slice` is written. With `[5]` and slice 1 of 3, both
// appear. The query is always wrapped as a filter.
TEST(SearchBodyTest, IdsOnlyAfterTheLastPageInItsSlice) {
  EXPECT_EQ(SearchBody(R"({"match_all":{}})", "p", "_doc", 10, "", 0, 1),
            R"({"size":10,"_source":false,"track_total_hits":false,)"
            R"("query":{"bool":{"filter":[{"match_all":{}}]}},)"
            R"("pit":{"id":"p","keep_alive":"60s"},"sort":[{"_doc":"asc"}]})");
  EXPECT_EQ(SearchBody("{}", "p", "_shard_doc", 10, "[5]", 1, 3),
            R"({"size":10,"_source":false,"track_total_hits":false,)"
            R"("query":{"bool":{"filter":[{}]}},)"
            R"("pit":{"id":"p","keep_alive":"60s"},"sort":[{"_shard_doc":"asc"}],)"
            R"("search_after":[5],"slice":{"id":1,"max":3}})");
}

// Each delete action's outcome is read from its own item: a request the
// node took whole can still refuse or fail some of its items, and a copy
// written again since it was listed is kept by the action's condition.
TEST(ParseBulkAnswerTest, EachItemSaysWhatBecameOfIt) {
  using Kind = DeleteOutcome::Kind;
  // Every copy built here sits in "bidding" at sequence number 1 and primary term 1, so only ids
  // tell the three apart.
  auto copy = [](const char* id) {
    ListedCopy c;
    c.Id = id;
    c.Index = "bidding";
    c.SeqNo = 1;
    c.PrimaryTerm = 1;
    return c;
  };
  const std::vector<ListedCopy> copies = {copy("a"), copy("b"), copy("c")};
  struct Case {
    const char* Name;
    const char* Body;
    std::vector<Kind> Want;
    const char* Cause;  // of the failed ones
  };
  // The status mapping is as follows: 200 and 201 are Deleted. A 404 with no error is Gone, while
  // a 404 with an error is Failed. A 409, with or without an error, is Changed, and 403 is Failed.
  // A failed item's cause reads "answered STATUS: type: reason". An item under another id, a
  // missing item, another action, a status given as text, and a missing `items` or non-JSON body
  // all fail with "the answer could not be read".
  const Case cases[] = {
      {"deleted, gone, refused",
       R"({"items":[{"delete":{"_id":"a","status":200}},{"delete":{"_id":"b","status":404}},
          {"delete":{"_id":"c","status":403,"error":{"type":"security_exception",
           "reason":"action [indices:data/write/bulk[s]] is unauthorized"}}}]})",
       {Kind::Deleted, Kind::Gone, Kind::Failed},
       "answered 403: security_exception: action [indices:data/write/bulk[s]] is unauthorized"},
      {"written again since it was listed",
       R"({"items":[{"delete":{"_id":"a","status":409,"error":{"type":"version_conflict_engine_exception"}}},
          {"delete":{"_id":"b","status":200}},{"delete":{"_id":"c","status":409}}]})",
       {Kind::Changed, Kind::Deleted, Kind::Changed},
       ""},
      {"a 404 with an error is a failure, not gone",
       R"({"items":[{"delete":{"_id":"a","status":404,"error":{"type":"index_not_found_exception"}}},
          {"delete":{"_id":"b","status":201}},{"delete":{"_id":"c","status":200}}]})",
       {Kind::Failed, Kind::Deleted, Kind::Deleted},
       "answered 404: index_not_found_exception"},
      {"an item under another id, one missing",
       R"({"items":[{"delete":{"_id":"x","status":200}},{"delete":{"_id":"b","status":200}}]})",
       {Kind::Failed, Kind::Deleted, Kind::Failed},
       "the answer could not be read"},
      {"an item of another action, one without a status",
       R"({"items":[{"index":{"_id":"a","status":200}},{"delete":{"_id":"b"}},
          {"delete":{"_id":"c","status":"200"}}]})",
       {Kind::Failed, Kind::Failed, Kind::Failed},
       "the answer could not be read"},
      {"no items",
       R"({"errors":true})",
       {Kind::Failed, Kind::Failed, Kind::Failed},
       "the answer could not be read"},
      {"not JSON",
       "<html>",
       {Kind::Failed, Kind::Failed, Kind::Failed},
       "the answer could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<DeleteOutcome> got = ParseBulkAnswer(c.Body, copies);
    // Whatever the answer, there is one outcome per copy sent, in the order of the copies.
    ASSERT_EQ(got.size(), copies.size());
    for (std::size_t i = 0; i < copies.size(); ++i) {
      EXPECT_EQ(got[i].What, c.Want[i]) << i;
      // A cause is compared only for failed items; the others may carry any cause.
      if (c.Want[i] == Kind::Failed) {
        EXPECT_EQ(got[i].Cause, c.Cause) << i;
      }
    }
  }
  // Each action names the copy's index, its routing when it has one, and
  // the copy as it was listed.
  ListedCopy routed = copy("b\"c");
  routed.Index = "bidding-2";
  routed.Routing = "r";
  routed.SeqNo = 42;
  routed.PrimaryTerm = 7;
  // The body is newline-delimited with a trailing newline and one line per copy, since a delete
  // takes no source line. Each line names `_index`, the escaped `_id`, `routing` only when set,
  // and `if_seq_no` and `if_primary_term`.
  EXPECT_EQ(BulkDeleteBody({copy("a"), routed}),
            "{\"delete\":{\"_index\":\"bidding\",\"_id\":\"a\",\"if_seq_no\":1,"
            "\"if_primary_term\":1}}\n"
            "{\"delete\":{\"_index\":\"bidding-2\",\"_id\":\"b\\\"c\",\"routing\":\"r\","
            "\"if_seq_no\":42,\"if_primary_term\":7}}\n");
}

// A count is accepted only when it is a non-negative number from an answer with no failed shard.
TEST(CountAnswersTest, ExactCountsOnly) {
  EXPECT_EQ(ParseCountAnswer(R"({"count":12,"_shards":{"failed":0}})").Value(), 12);
  EXPECT_FALSE(ParseCountAnswer(R"({"count":12,"_shards":{"failed":1}})"));
  EXPECT_FALSE(ParseCountAnswer(R"({"count":-1})"));
  EXPECT_FALSE(ParseCountAnswer(R"({})"));

  // An empty Want marks a body that must be refused.
  struct Case {
    const char* Body;
    std::vector<std::int64_t> Want;  // empty: an error
  };
  const Case cases[] = {
      {R"({"responses":[{"hits":{"total":{"value":2,"relation":"eq"}}},
                        {"hits":{"total":{"value":0,"relation":"eq"}}}]})",
       {2, 0}},
      // A count the node only bounds, one that failed, one missing.
      {R"({"responses":[{"hits":{"total":{"value":10000,"relation":"gte"}}},
                        {"hits":{"total":{"value":0,"relation":"eq"}}}]})",
       {}},
      {R"({"responses":[{"error":{"type":"x"},"status":500},
                        {"hits":{"total":{"value":0,"relation":"eq"}}}]})",
       {}},
      {R"({"responses":[{"_shards":{"failed":1},"hits":{"total":{"value":1,"relation":"eq"}}},
                        {"hits":{"total":{"value":0,"relation":"eq"}}}]})",
       {}},
      {R"({"responses":[{"hits":{"total":{"value":1,"relation":"eq"}}}]})", {}},
  };
  for (const auto& c : cases) {
    // The 2 is how many responses are expected. An answer with one response is refused, as is one
    // where any response is only bounded (`gte`), has an error, or has a failed shard.
    auto got = ParseHourCounts(c.Body, 2);
    if (c.Want.empty()) {
      EXPECT_FALSE(got) << c.Body;
    } else {
      ASSERT_TRUE(got) << c.Body << ": " << got.Err().Message;
      EXPECT_EQ(*got, c.Want);
    }
  }
}

}  // namespace
}  // namespace escheck
