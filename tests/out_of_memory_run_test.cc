// The built binary when memory runs out, on the real peers: a preloaded
// allocator fails every allocation from a given size on, as one does when
// the address space a process may use is nearly spent, so that the first
// large block a phase asks for fails (the scan's kept ids, the tally's block
// of ids in HEAD mode, a batch's answer in batched mode, a page of the
// index's listing, the report's text). The run must end as every run does,
// with a line that says why and what it could still write: the day not
// fully read or listed stays due.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/ids.h"
#include "tests/support/indexing_service.h"
#include "tests/support/job.h"
#include "tests/support/search.h"
#include "toolbelt/common.h"

namespace escheck {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using toolbelt::Document;

constexpr const char* kZone = "Asia/Shanghai";

class OutOfMemoryRunTest : public testing::JobTest {
 protected:
  // RunEnv is the job's environment for a run whose allocations of failFrom
  // bytes or more fail (none when it is empty), its files removed.
  testing::JobEnv RunEnv(const char* failFrom) {
    testing::JobEnv env = env_;
    env["ESCHECK_REQUEST_INTERVAL"] = "0";
    env["ESCHECK_STATE_FILE"] = Path("state");
    // The ids the scan keeps while it may resume would take the first
    // large block; a row about them puts them back.
    env["ESCHECK_SCAN_RESUME_TRIES"] = "0";
    env["LD_PRELOAD"] = LARGE_ALLOCATIONS_FAIL;
    env["LARGE_ALLOCATIONS_FAIL_FROM"] =
        *failFrom ? std::optional<std::string>(failFrom) : std::nullopt;
    // The day's tally of missing ranges: its two counters of 345 600 bytes,
    // taken before the checks start.
    env["LARGE_ALLOCATIONS_FAIL_AFTER"] = "2";
    for (const char* f : {"state", "report.json", "escheck.prom"}) std::filesystem::remove(Path(f));
    return env;
  }
};

TEST_F(OutOfMemoryRunTest, ChecksThatRunOutOfMemoryLeaveTheDayDue) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an allocator cannot be preloaded before a sanitizer's runtime";
#endif
  // None of them indexed: every one is missing.
  const std::int64_t day = testing::YesterdayStartIn(kZone);
  std::vector<Document> docs;
  for (int i = 0; i < 1200; ++i) {
    docs.push_back({{"_id", testing::IdAt(day + 60 + i, salt_++)}, {"v", std::int32_t{1}}});
  }
  // As many again, each indexed with a copy that differs in "v": every one
  // is stale when "v" is compared.
  std::vector<Document> staleDocs;
  for (int i = 0; i < 1200; ++i) {
    const toolbelt::ObjectId id = testing::IdAt(day + 60 + i, salt_++);
    staleDocs.push_back({{"_id", id}, {"v", std::int32_t{1}}});
    const long st = testing::DirectWriter().Put("bidding", toolbelt::ObjectIdHex(id), R"({"v":2})");
    ASSERT_TRUE(st == 200 || st == 201) << st;
  }
  const std::string date = testing::DateIn(kZone, day);

  struct Case {
    const char* Name;
    const char* Mode;
    const char* FailFrom;  // bytes; empty: nothing fails
    const char* Compare;   // CompareFields; empty: none
    bool Stale;            // the day of stale copies, in batches of 100
  };
  const Case cases[] = {
      {"HEAD checks", "head", "", "", false},
      {"HEAD checks, the tally's first block of ids", "head", "131072", "", false},
      {"batched checks", "mget", "", "", false},
      {"batched checks, a batch's answer", "mget", "65536", "", false},
      {"content checks", "mget", "", "v", false},
      {"content checks, a batch's answer", "mget", "65536", "v", false},
      {"content checks of stale copies", "mget", "", "v", true},
      {"content checks, the first block of stale ids", "mget", "131072", "v", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const bool fails = *c.FailFrom != '\0';
    store_.Reset(db_, "bidding", c.Stale ? staleDocs : docs);
    testing::JobEnv env = RunEnv(c.FailFrom);
    env["ESCHECK_CHECK_MODE"] = c.Mode;
    env["ESCHECK_MGET_BATCH_SIZE"] = c.Stale ? "100" : "1000";
    env["ESCHECK_COMPARE_FIELDS"] =
        *c.Compare ? std::optional<std::string>(c.Compare) : std::nullopt;
    testing::FakeService service;
    ASSERT_TRUE(service.Bound()) << "the indexing port is taken";
    auto run = testing::RunJob(env, {"--catch-up", "--report", Path("report.json"),
                                     "--metrics-file", Path("escheck.prom")});
    const auto report = nlohmann::json::parse(ReadFile(Path("report.json")), nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << run.Err;
    const auto& d = report["days"][0];
    if (!fails) {
      EXPECT_EQ(run.Status, 0) << run.Err;
      EXPECT_EQ(d["missing_ids"].size(), c.Stale ? 0 : docs.size());
      EXPECT_EQ(d["stale_ids"].size(), c.Stale ? staleDocs.size() : 0);
      EXPECT_EQ(testing::RequestedIds(service).size(), (c.Stale ? staleDocs : docs).size());
      continue;
    }
    EXPECT_EQ(run.Status, 1) << run.Err;
    EXPECT_THAT(run.Err, HasSubstr("day not fully read: the checks ran out of memory: "));
    // The scan stops with the checks: N of the M candidates read until then
    // were not checked, and M is every document it read (none is rejected).
    std::smatch line;
    ASSERT_TRUE(std::regex_search(
        run.Err, line,
        std::regex("the checks ran out of memory: ([0-9]+) of ([0-9]+) candidates were not "
                   "checked \\(documents read: ([0-9]+)\\)")))
        << run.Err;
    const long notChecked = std::stol(line[1]), read = std::stol(line[2]);
    EXPECT_GT(notChecked, 0);
    EXPECT_LE(notChecked, read);
    EXPECT_LE(read, static_cast<long>(docs.size()));
    EXPECT_EQ(std::stol(line[3]), read);
    // What was not checked is what the day's counts leave out, stale copies
    // being checked ones.
    EXPECT_EQ(notChecked, read - d["present"].get<long>() - d["absent"].get<long>() -
                              d["stale"].get<long>() - d["check_failed"].get<long>());
    EXPECT_THAT(run.Err, Not(HasSubstr("terminate")));
    EXPECT_EQ(report["exit_status"], 1);
    EXPECT_EQ(d["fully_read"], false);
    EXPECT_EQ(d["complete"], false);
    EXPECT_THAT(d["incomplete_cause"].get<std::string>(),
                HasSubstr("not fully read: the checks ran out of memory"));
    EXPECT_THAT(ReadFile(Path("escheck.prom")), HasSubstr("escheck_dates_incomplete 1\n"));
    // A catch-up run checks the day again.
    const std::string state = ReadFile(Path("state"));
    EXPECT_THAT(state, HasSubstr("due " + date));
    EXPECT_THAT(state, HasSubstr("the checks ran out of memory"));
  }
}

TEST_F(OutOfMemoryRunTest, TheScanTheListingAndTheReportThatRunOutOfMemoryAreSaid) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an allocator cannot be preloaded before a sanitizer's runtime";
#endif
  const std::int64_t day = testing::YesterdayStartIn(kZone);
  const std::string date = testing::DateIn(kZone, day);
  // Index documents of the day by a field of this test's own, which no store
  // document matches: a listing of thousands of ids, whose pages are large.
  const std::string field = "made_out_of_memory";
  auto writer = testing::DirectWriter();
  std::string answer;
  ASSERT_EQ(writer.Send("PUT", "/bidding/_mapping",
                        "{\"properties\":{\"" + field + "\":{\"type\":\"long\"}}}", &answer),
            200)
      << answer;
  std::vector<std::pair<std::string, std::string>> copies;
  for (int i = 0; i < 3000; ++i) {
    copies.emplace_back(toolbelt::ObjectIdHex(testing::IdAt(day + 60 + i, salt_++)),
                        "{\"" + field + "\":" + std::to_string(day + 60 + i) + "}");
  }
  testing::ClearField(field);
  ASSERT_EQ(writer.Bulk("bidding", copies), 200);
  ASSERT_EQ(writer.Refresh("bidding"), 200);
  // The bulk request's 200 does not say that each copy was indexed.
  ASSERT_EQ(writer.Send("POST", "/bidding/_count",
                        "{\"query\":{\"exists\":{\"field\":\"" + field + "\"}}}", &answer),
            200);
  ASSERT_EQ(nlohmann::json::parse(answer)["count"], copies.size()) << answer;
  // 12 000 missing documents: a report of about 400 KB.
  std::vector<Document> missing;
  for (int i = 0; i < 12000; ++i) {
    missing.push_back({{"_id", testing::IdAt(day + 60 + i, salt_++)}, {"v", std::int32_t{1}}});
  }

  struct Case {
    const char* Name;
    bool Orphans;          // --orphans: the listing runs
    bool Missing;          // the store holds the missing documents (else none)
    bool KeepIds;          // the scan keeps the ids it reads, to resume by them
    const char* FailFrom;  // bytes; empty: nothing fails
    const char* Line;      // what the run says
    bool ReportWritten;
  };
  const Case cases[] = {
      {"the scan", false, true, true, "", "", true},
      {"the scan, its kept ids", false, true, true, "100000",
       "day not fully read: out of memory (documents read: 0)", true},
      {"the listing", true, false, false, "", "", true},
      {"the listing, a page's answer", true, false, false, "131072",
       "day not fully listed: out of memory", true},
      {"the report", false, true, false, "", "", true},
      {"the report, its text", false, true, false, "262144", "report not written: out of memory",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const bool fails = *c.FailFrom != '\0';
    store_.Reset(db_, "bidding", c.Missing ? missing : std::vector<Document>{});
    testing::JobEnv env = RunEnv(c.FailFrom);
    env["ESCHECK_CHECK_MODE"] = "mget";
    env["ESCHECK_MGET_BATCH_SIZE"] = "100";
    env["ESCHECK_INDEX_TIME_FIELD"] = field;
    if (c.KeepIds) env["ESCHECK_SCAN_RESUME_TRIES"] = std::nullopt;
    std::vector<std::string> args = {"--catch-up", "--report", Path("report.json"),
                                     "--metrics-file", Path("escheck.prom")};
    if (c.Orphans) args.push_back("--orphans");
    // No request for the missing documents; such a run leaves the state as
    // it was, so only the listing's rows show what becomes of the day.
    if (c.Missing) args.push_back("--report-only");
    auto run = testing::RunJob(env, args);
    const std::string metrics = ReadFile(Path("escheck.prom"));
    const std::string state = ReadFile(Path("state"));
    EXPECT_THAT(run.Err, Not(HasSubstr("terminate")));
    if (!fails) {
      EXPECT_EQ(run.Status, 0) << run.Err;
      EXPECT_TRUE(std::filesystem::exists(Path("report.json")));
      if (!c.Missing) {
        EXPECT_THAT(state, Not(HasSubstr("due " + date)));
      }
      continue;
    }
    EXPECT_EQ(run.Status, 1) << run.Err;
    EXPECT_THAT(run.Err, HasSubstr(c.Line));
    EXPECT_THAT(metrics, HasSubstr("escheck_run_exit_status 1\n"));
    EXPECT_EQ(std::filesystem::exists(Path("report.json")), c.ReportWritten);
    if (c.ReportWritten) {
      const auto report = nlohmann::json::parse(ReadFile(Path("report.json")), nullptr, false);
      ASSERT_FALSE(report.is_discarded());
      EXPECT_EQ(report["exit_status"], 1);
      EXPECT_EQ(report["days"][0]["complete"], false);
    }
    // A catch-up run checks a day not fully listed again.
    if (!c.Missing) {
      EXPECT_THAT(state, HasSubstr("due " + date));
    }
  }
  testing::ClearField(field);
}

}  // namespace
}  // namespace escheck
