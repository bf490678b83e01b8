// The comparison rules against index copies written by real serializers: a
// table of every kind of value (those the test store can hold, and those it
// refuses: decimal128, NaN, infinity, a key), made by pymongo, each written
// by every serializer an indexer uses, read back through the job's own
// answer reader and compared as a check compares them. A copy of a value is
// never stale; a copy of a value that changed (a text, a number, a date a
// second either way, a list's order, a nested member) always is.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/support/scratch_dir.h"
#include "tests/support/serializers.h"
#include "timed_tasks/escheck/checks/loose_equal.h"
#include "timed_tasks/escheck/checks/mget_pool.h"
#include "toolbelt/mongodb/mongodb.h"

namespace escheck {
namespace {

using toolbelt::Document;
using toolbelt::Field;

// Rows whose copies may not be comparable: kinds the rules read only in
// their own extended JSON, and values plain JSON has no form for. Every
// other row's copy must equal its value.
const std::set<std::string> MAY_NOT_COMPARE = {
    "binary",     "uuid", "timestamp", "regex",  "document holding binary",
    "decimal128", "NaN",  "infinity",  "min key"};
// Rows some serializers cannot write at all (plain JSON has no NaN).
const std::set<std::string> MAY_NOT_WRITE = {"NaN", "infinity"};

std::string Hex(const toolbelt::Value& id) {
  return toolbelt::ObjectIdHex(*id.As<toolbelt::ObjectId>());
}

// The copy's "v" as a batched lookup's answer gives it to the check; unset
// when the answer cannot be read (a serializer's NaN, which is no JSON).
std::optional<std::optional<nlohmann::json>> CopiedValue(const std::string& id,
                                                         const std::string& copy) {
  const std::string body =
      R"({"docs":[{"_id":")" + id + R"(","found":true,"_source":)" + copy + "}]}";
  const MgetAnswer answer = ReadMgetAnswer(body, {id}, {"v"});
  if (!answer.Readable || answer.Kinds[0] != ExistsResult::Kind::Present) return std::nullopt;
  return answer.Values[0];
}

const char* Name(Likeness l) {
  return l == Likeness::Same ? "same" : l == Likeness::Differs ? "differs" : "not comparable";
}

TEST(SerializerValuesTest, EveryKindBySerializer) {
  ESCHECK_REQUIRE_SERIALIZERS();
  testing::ScratchDir dir("escheck-serializer-values-" + std::to_string(::getpid()));
  auto at = [&dir](const std::string& name) { return (dir.Path() / name).string(); };
  const std::string table = at("kinds.bson");
  ASSERT_TRUE(testing::RunTool(testing::PythonTool({"kinds", table}), at("kinds")));
  const std::vector<Document> docs = testing::ReadBsonFile(table);
  ASSERT_GT(docs.size(), 40u);
  std::map<std::string, const Document*> byId;
  for (const auto& d : docs) byId[Hex(Field(d, "_id"))] = &d;

  ASSERT_TRUE(testing::RunSerializers(table, at("copies.")));
  for (const auto& s : testing::Serializers()) {
    SCOPED_TRACE(s.Name);
    const auto copies = testing::ReadCopies(at("copies." + s.Mode));
    ASSERT_EQ(copies.size(), docs.size());
    for (const auto& d : docs) {
      const auto* rowName = Field(d, "row").As<std::string>();
      ASSERT_NE(rowName, nullptr);
      const std::string row = *rowName;
      const auto* change = Field(d, "change").As<std::string>();
      SCOPED_TRACE(row + (change ? ", " + *change : std::string()));
      // A changed value is compared with the copy of the row's value.
      const std::string copyOf = change ? Hex(Field(d, "of")) : Hex(Field(d, "_id"));
      const std::string& copy = copies.at(copyOf);
      const auto value = copy.starts_with("!") ? std::nullopt : CopiedValue(copyOf, copy);
      if (!value) {
        EXPECT_TRUE(MAY_NOT_WRITE.count(row)) << "not written: " << copy;
        continue;
      }
      const Likeness got = LooseCompare(Field(d, "v"), *value ? &**value : nullptr);
      const std::string shown = IndexValueText(*value ? &**value : nullptr);
      if (change) {
        EXPECT_EQ(got, Likeness::Differs) << Name(got) << ": " << shown;
      } else if (MAY_NOT_COMPARE.count(row)) {
        EXPECT_NE(got, Likeness::Differs) << shown;
      } else {
        EXPECT_EQ(got, Likeness::Same) << Name(got) << ": " << shown;
      }
    }
  }
}

}  // namespace
}  // namespace escheck
