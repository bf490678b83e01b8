// The index's side of a day, for the tests that run the binary on it: a
// test's own index time field (so that the documents other tests keep in
// the shared index are never of its days), its documents in the store and
// the index, and the job's settings for it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ids.h"
#include "tests/support/job.h"
#include "tests/support/search.h"
#include "tests/support/zone.h"
#include "timed_tasks/escheck/requests/json_payload.h"
#include "toolbelt/common.h"
#include "toolbelt/mongodb/mongodb.h"

namespace escheck::testing {

using json = nlohmann::json;
namespace mgo = toolbelt::mongodb;
using toolbelt::Document;

inline constexpr const char* kZone = "Asia/Shanghai";

// The lines of a run that start with prefix, the prefix taken off.
inline std::vector<std::string> LinesAfter(const JobRun& run, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : run.Lines()) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
  }
  return out;
}

// The value of a metric line "NAME VALUE" (labels included in name), or -1.
inline double Metric(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(name + " ", 0) == 0) return std::stod(l.substr(name.size() + 1));
  }
  return -1;
}

inline std::vector<std::string> Texts(const json& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id.get<std::string>());
  return out;
}

// The unit an index time field is written in.
enum class Unit { Seconds, Milliseconds, Date };

class IndexDayTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    if (!Ready()) return;
    env_["ESCHECK_LOCK_FILE"] = Path("escheck.lock");
    env_["ESCHECK_REQUEST_INTERVAL"] = "0";
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    field_ = "made_" + name;
    env_["ESCHECK_INDEX_TIME_FIELD"] = field_;
    day_ = DayStartIn(kZone, 2025, 3, 10);
  }

  // A field keeps the type it was first mapped with; a test's own fields
  // are mapped before its documents are indexed.
  void MapField(const std::string& field, Unit unit, const std::string& index = "bidding") {
    const std::string type = unit == Unit::Date ? "date" : "long";
    std::string answer;
    const long st = DirectWriter().Send(
        "PUT", "/" + index + "/_mapping",
        "{\"properties\":{\"" + field + "\":{\"type\":\"" + type + "\"}}}", &answer);
    ASSERT_EQ(st, 200) << answer;
  }

  // The value of the time field for Unix second t, in unit.
  static std::string TimeValue(std::int64_t t, Unit unit) {
    switch (unit) {
      case Unit::Seconds:
        return std::to_string(t);
      case Unit::Milliseconds:
        return std::to_string(t * 1000 + 250);
      case Unit::Date:
        break;
    }
    ScopedZone z(kZone);
    return "\"" + toolbelt::Rfc3339Text(t) + "\"";
  }

  // IndexAt puts each id into index with field made at its second.
  void IndexAt(const std::vector<std::pair<std::string, std::int64_t>>& docs, Unit unit,
               const std::string& field, const std::string& index = "bidding") {
    auto writer = DirectWriter();
    for (std::size_t at = 0; at < docs.size(); at += 5000) {
      std::string body;
      for (std::size_t i = at; i < docs.size() && i < at + 5000; ++i) {
        body += "{\"index\":{\"_index\":\"" + index + "\",\"_id\":";
        AppendJsonString(body, docs[i].first);
        body += "}}\n{\"" + field + "\":" + TimeValue(docs[i].second, unit) + "}\n";
      }
      std::string answer;
      ASSERT_EQ(writer.Send("POST", "/_bulk", body, &answer), 200) << answer;
      ASSERT_EQ(json::parse(answer)["errors"], false) << answer.substr(0, 2000);
    }
    writer.Refresh(index);
  }
  void IndexAt(const std::vector<std::pair<std::string, std::int64_t>>& docs,
               Unit unit = Unit::Seconds) {
    IndexAt(docs, unit, field_);
  }

  bool Indexed(const std::string& id, const std::string& index = "bidding") {
    return DirectWriter().Send("GET", "/" + index + "/_doc/" + EncodePathSegment(id), "") == 200;
  }

  // A store document of the test's day (or another) made at second t.
  std::string StoreDoc(std::int64_t t, Document fields = {}) {
    const auto id = IdAt(t, salt_++);
    fields["_id"] = id;
    docs_.push_back(std::move(fields));
    return mgo::ObjectIdHex(id);
  }
  // An object id of second t that the store never holds.
  std::string FreeId(std::int64_t t) { return mgo::ObjectIdHex(IdAt(t, salt_++)); }

  // The job's user, or on Elasticsearch one whose role may also delete.
  JobEnv Deleter() const {
    JobEnv env = env_;
    if (const std::string user = PeerEnv("ESCHECK_TEST_ES_DELETER_USER"); !user.empty()) {
      env["ESCHECK_ES_USER_NAME"] = user;
      env["ESCHECK_ES_PASSWORD"] = PeerEnv("ESCHECK_TEST_ES_DELETER_PASSWORD");
    }
    return env;
  }

  std::string Date(std::int64_t t) const { return DateIn(kZone, t); }

  std::string field_;
  std::int64_t day_ = 0;  // local midnight that began the test's day
  std::vector<Document> docs_;
};

}  // namespace escheck::testing
