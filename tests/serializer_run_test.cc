// Content checks through the binary on index copies written by the real
// serializers indexers use: a day of 2 000 documents, each holding one
// field of every kind the store holds, copied faithfully by each serializer
// in turn, is all present and none of it stale; spoiled (documents changed
// in the store after they were copied, copies deleted), exactly the planted
// faults are found.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/support/ids.h"
#include "tests/support/job.h"
#include "tests/support/search.h"
#include "tests/support/serializers.h"
#include "toolbelt/mongodb/mongodb.h"

namespace escheck {
namespace {

using json = nlohmann::json;
using testing::JobEnv;
using testing::ReadFile;
using testing::RunJob;
using toolbelt::Document;
using toolbelt::Field;
using toolbelt::Value;

constexpr int kDocs = 2000;
// Every field of a day's documents but the empty list, which Go's omitempty
// struct leaves out and the compared fields need not name: 16, the most.
constexpr const char* kFields =
    "i32,i64,big,dbl,txt,empty,flag,at,sec,old,ref,doc,list,nolist,bin,ts";

std::set<std::string> AsSet(const json& ids) { return {ids.begin(), ids.end()}; }

class SerializerRunTest : public testing::JobTest {
 protected:
  // Index copies each document of `copies` under its id, straight into the
  // node.
  void IndexCopies(const std::map<std::string, std::string>& copies) {
    auto writer = testing::DirectWriter();
    std::string body;
    std::size_t n = 0;
    auto send = [&] {
      std::string answer;
      ASSERT_EQ(writer.Send("POST", "/_bulk", body, &answer), 200) << answer.substr(0, 2000);
      ASSERT_EQ(json::parse(answer)["errors"], false) << answer.substr(0, 2000);
      body.clear();
    };
    for (const auto& [id, copy] : copies) {
      body += R"({"index":{"_index":"bidding","_id":")" + id + "\"}}\n" + copy + "\n";
      if (++n % 500 == 0) send();
    }
    if (!body.empty()) send();
    writer.Refresh("bidding");
  }
  json Day(const std::string& report) { return json::parse(ReadFile(report))["days"][0]; }
};

TEST_F(SerializerRunTest, ADayOfEveryKindBySerializer) {
  ESCHECK_REQUIRE_SERIALIZERS();
  const std::int64_t day = testing::YesterdayStartIn("Asia/Shanghai");
  JobEnv env = env_;
  env["ESCHECK_COMPARE_FIELDS"] = kFields;
  env["ESCHECK_REQUEST_INTERVAL"] = "0";
  const std::string dump = Path("day.bson"), copied = Path("copies.");
  // One day of the store, read back as the store holds it, copied by every
  // serializer.
  ASSERT_TRUE(testing::RunTool(testing::PythonTool({"seed-day", db_, std::to_string(day + 1),
                                                    std::to_string(kDocs), std::to_string(salt_)}),
                               Path("seed")));
  ASSERT_TRUE(testing::RunTool(testing::PythonTool({"dump", db_, dump}), Path("dump")));
  ASSERT_TRUE(testing::RunSerializers(dump, copied));
  const std::vector<Document> docs = testing::ReadBsonFile(dump);
  ASSERT_EQ(docs.size(), static_cast<std::size_t>(kDocs));
  auto id = [&docs](int i) { return Field(docs[i], "_id"); };
  auto hex = [&](int i) { return toolbelt::ObjectIdHex(*id(i).As<toolbelt::ObjectId>()); };
  auto date = [&docs](int i, const char* f, std::int64_t by) {
    return Value(toolbelt::DateTime{Field(docs[i], f).As<toolbelt::DateTime>()->Millis + by});
  };
  toolbelt::List reversed = *Field(docs[444], "list").AsList();
  std::reverse(reversed.begin(), reversed.end());
  // The spoils: documents changed after they were copied (a text, numbers,
  // a date a second either way, a list's order, a nested member), each with
  // the value that puts it back; and copies deleted.
  struct Change {
    int Doc;
    Document Spoil, Back;
  };
  const Change changes[] = {
      {11,
       {{"txt", *Field(docs[11], "txt").As<std::string>() + "!"}},
       {{"txt", Field(docs[11], "txt")}}},
      {222,
       {{"i64", *Field(docs[222], "i64").As<std::int64_t>() + 1}},
       {{"i64", Field(docs[222], "i64")}}},
      {1333,
       {{"big", *Field(docs[1333], "big").As<std::int64_t>() + 1000}},
       {{"big", Field(docs[1333], "big")}}},
      {333, {{"at", date(333, "at", 1000)}}, {{"at", date(333, "at", 0)}}},
      {666, {{"sec", date(666, "sec", -1000)}}, {{"sec", date(666, "sec", 0)}}},
      {444, {{"list", reversed}}, {{"list", Field(docs[444], "list")}}},
      {555, {{"doc.n", std::int32_t{-1}}}, {{"doc.n", std::int32_t{555}}}},
  };
  std::set<std::string> stale, missing;
  for (const auto& c : changes) stale.insert(hex(c.Doc));
  for (int i : {7, 777, 1999}) missing.insert(hex(i));

  for (const auto& s : testing::Serializers()) {
    SCOPED_TRACE(s.Name);
    const auto copies = testing::ReadCopies(copied + s.Mode);
    ASSERT_EQ(copies.size(), static_cast<std::size_t>(kDocs));
    for (const auto& [i, copy] : copies) ASSERT_FALSE(copy.starts_with("!")) << i << copy;
    IndexCopies(copies);

    auto faithful = RunJob(env, {"--report-only", "--summary", "--report", Path("faithful.json")});
    EXPECT_EQ(faithful.Status, 0) << faithful.Err;
    json d = Day(Path("faithful.json"));
    EXPECT_EQ(d["candidates"], kDocs);
    EXPECT_EQ(d["present"], kDocs) << faithful.Err;
    EXPECT_EQ(d["absent"], 0);
    EXPECT_EQ(d["check_failed"], 0);
    EXPECT_EQ(d["stale"], 0) << d["stale_fields"].dump();
    // What could not be compared, for the record.
    std::cout << s.Name << ": not comparable " << d["not_comparable_fields"].dump() << "\n";

    for (const auto& c : changes) store_.Set(db_, "bidding", id(c.Doc), c.Spoil);
    testing::Unindex({missing.begin(), missing.end()});
    auto spoiled = RunJob(env, {"--report-only", "--summary", "--report", Path("spoiled.json")});
    EXPECT_EQ(spoiled.Status, 0) << spoiled.Err;
    d = Day(Path("spoiled.json"));
    EXPECT_EQ(AsSet(d["stale_ids"]), stale) << d["stale_fields"].dump();
    EXPECT_EQ(AsSet(d["missing_ids"]), missing);
    EXPECT_EQ(d["absent"], missing.size());
    EXPECT_EQ(d["present"], kDocs - stale.size() - missing.size());
    for (const auto& c : changes) store_.Set(db_, "bidding", id(c.Doc), c.Back);
  }
}

}  // namespace
}  // namespace escheck
