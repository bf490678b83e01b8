#include "timed_tasks/escheck/operator_files/run_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "toolbelt/atomic_file.h"

namespace escheck {
namespace {

using ::testing::HasSubstr;

TEST(RunReportTest, MetricsSumTheDays) {
  RunReport r;
  r.StartedUnix = 1765000000;
  DayStats a, b;
  a.Scanned = 10;
  a.Rejected = {1, 2, 0, 0};
  a.Checks.Absent = 3;
  a.ReadToEnd = true;
  b.Scanned = 5;
  b.Rejected = {0, 0, 0, 4};
  b.Checks.Failed = 1;
  b.Checks.Stale = 2;
  b.Changed = 6;
  b.Dropped = 1;
  b.ReadToEnd = true;
  // Content checks that could not compare: by field across the days, one
  // field named with what a label must escape.
  a.Checks.NotComparable = 2;
  a.Checks.NotComparableFields = {{"bin", 2, "x", "", ""}, {"a\"b\\", 1, "y", "", ""}};
  b.Checks.NotComparable = 3;
  b.Checks.NotComparableFields = {{"bin", 1, "z", "", ""}};
  b.Checks.TooLarge = {2, "z", "over 2097152 bytes"};
  b.StaleWaiting = 4;
  r.Days = {a, b};
  OutcomeFigures o;
  o.ExitStatus = 1;
  std::string m = MetricsText(r, o, std::nullopt);
  EXPECT_THAT(m,
              HasSubstr("# TYPE escheck_documents_scanned gauge\nescheck_documents_scanned 15\n"));
  EXPECT_THAT(m, HasSubstr("escheck_documents_rejected{rule=\"infoformat\"} 4\n"));
  EXPECT_THAT(m, HasSubstr("escheck_checks_failed 1\n"));
  EXPECT_THAT(m, HasSubstr("escheck_documents_stale 2\n"));
  EXPECT_THAT(m, HasSubstr("escheck_documents_changed 6\n"));
  EXPECT_THAT(m, HasSubstr("escheck_documents_not_comparable 5\n"));
  EXPECT_THAT(m, HasSubstr("escheck_fields_not_comparable{field=\"bin\"} 3\n"));
  EXPECT_THAT(m, HasSubstr("escheck_fields_not_comparable{field=\"a\\\"b\\\\\"} 1\n"));
  EXPECT_THAT(m, HasSubstr("escheck_documents_too_large 2\n"));
  EXPECT_THAT(m, HasSubstr("escheck_stale_waiting 4\n"));
  const auto report = nlohmann::json::parse(ReportJson(r, o));
  EXPECT_EQ(report["totals"]["not_comparable"], 5);
  EXPECT_EQ(report["totals"]["not_comparable_fields"][0]["count"], 3);
  EXPECT_EQ(report["days"][1]["too_large"],
            nlohmann::json::parse(R"({"count":2,"example":"z","size":"over 2097152 bytes"})"));
  EXPECT_EQ(report["days"][0]["too_large"]["example"], nullptr);
  EXPECT_EQ(report["totals"]["stale_waiting"], 4);
  EXPECT_THAT(m, HasSubstr("escheck_requests_dropped 1\n"));
  EXPECT_THAT(m, HasSubstr("escheck_dates_incomplete 1\n"));
  EXPECT_THAT(m, HasSubstr("escheck_run_exit_status 1\n"));
  EXPECT_THAT(m, ::testing::Not(HasSubstr("last_success")));
  EXPECT_THAT(MetricsText(r, o, 1764000000),
              HasSubstr("escheck_last_success_timestamp_seconds 1764000000\n"));
}

// The summary shows the change window's and the stale copies' counts where
// their settings are on, so that a run's summaries keep one form.
TEST(RunReportTest, SummaryShowsChangedAndStaleWhereTheyApply) {
  DayStats d;
  d.Date = "2026-12-16";
  d.Scanned = 9;
  d.Candidates = 9;
  d.Checks.Present = 4;
  d.Checks.Absent = 2;
  d.Checks.Stale = 3;
  d.ReadToEnd = true;
  const std::string plain =
      "summary: day 2026-12-16 scanned 9 rejected 0 (extracttype 0 sensitive 0 dataging 0 "
      "infoformat 0) candidates 9 present 4 absent 2 failed 0 sent 0 dropped 0 undelivered 0";
  EXPECT_EQ(SummaryLine(d), plain);
  d.Compared = true;
  d.Changed = 0;
  EXPECT_EQ(SummaryLine(d),
            "summary: day 2026-12-16 scanned 9 changed 0 rejected 0 (extracttype 0 sensitive 0 "
            "dataging 0 infoformat 0) candidates 9 present 4 absent 2 stale 3 not_comparable 0 "
            "failed 0 sent 0 "
            "dropped 0 undelivered 0");
  // A day only counted shows what it counted, and nothing it never checked.
  DayStats counted;
  counted.Date = "2026-12-16";
  counted.Scanned = 9;
  counted.Candidates = 9;
  counted.CountsOnly = true;
  counted.Counts.emplace();
  counted.Counts->Day.Index = 7;
  EXPECT_EQ(SummaryLine(counted),
            "summary: day 2026-12-16 scanned 9 rejected 0 (extracttype 0 sensitive 0 dataging 0 "
            "infoformat 0) candidates 9 index 7");
}

// "complete" is the one answer that moves the state: a day read to its end
// whose requests were not all sent is not complete.
TEST(RunReportTest, CompleteIsTheDaysCompletion) {
  struct Case {
    const char* Name;
    DayStats Day;
    bool Complete;
    const char* Cause;
  };
  auto day = [](auto change) {
    DayStats d;
    d.Date = "2026-12-16";
    d.ReadToEnd = true;
    change(d);
    return d;
  };
  const Case cases[] = {
      {"done", day([](DayStats&) {}), true, ""},
      {"requests held", day([](DayStats& d) { d.RequestsHeld = true; }), false,
       "requests held: the search index is missing"},
      {"over the limit", day([](DayStats& d) {
         d.LimitExceeded = true;
         d.MaxRequests = 1;
         d.Missing = {"a", "b"};
       }),
       false, "too many missing documents: 2 missing, MaxRequests 1"},
      {"over the limit with stale copies beside", day([](DayStats& d) {
         d.LimitExceeded = true;
         d.MaxRequests = 1;
         d.Missing = {"a", "b"};
         d.Stale = {"c", "d", "e"};
       }),
       false, "too many missing documents: 2 missing and 3 stale, MaxRequests 1"},
      {"stale copies left waiting", day([](DayStats& d) {
         d.StaleWaiting = 3;
         d.MaxRequests = 4;
       }),
       false, "3 stale copies wait: MaxRequests 4"},
      {"dropped", day([](DayStats& d) { d.Dropped = 2; }), false, "2 re-index requests dropped"},
      {"not read to its end", day([](DayStats& d) {
         d.ReadToEnd = false;
         d.Failure = "mgo cursor failed";
       }),
       false, "not fully read: mgo cursor failed"},
      {"interrupted", day([](DayStats& d) { d.Interrupted = true; }), false, "interrupted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.Day.Completed(), c.Complete) << c.Name;
    EXPECT_EQ(c.Day.IncompleteCause(), c.Cause) << c.Name;
    RunReport r;
    r.Days = {c.Day};
    auto j = nlohmann::json::parse(ReportJson(r, OutcomeFigures{}));
    EXPECT_EQ(j["days"][0]["complete"], c.Complete) << c.Name;
    EXPECT_EQ(j["days"][0]["fully_read"], c.Day.ReadToEnd) << c.Name;
  }
}

// The id lists are written from the lists themselves, beside the rest of
// the document: the text must be what the document with the lists in it
// dumps to, byte for byte, with every id in its place, whatever the ids hold.
TEST(RunReportTest, IdListsAreWrittenInPlace) {
  const std::string oid = "6b209f205eed00006b21e718";
  const std::vector<std::string> odd = {
      "",     "text \"quoted\" \\ id",   std::string("nul\0ctl\x01", 9), "\xff\xfe not UTF-8",
      "测试", "6B209F205EED00006B21E718"};
  struct Case {
    const char* Name;
    std::vector<std::vector<std::string>> Missing;  // a day each
    std::vector<std::string> StillMissing;          // verified, when not empty
  };
  const Case cases[] = {
      {"no day", {}, {}},
      {"a day without missing ids", {{}}, {}},
      {"object ids", {{oid, "000000000000000000000000"}}, {}},
      {"odd ids", {odd}, {}},
      {"days of both, verified", {{oid, "a"}, {}, odd}, {"a", odd[3]}},
  };
  // Each day's stale ids are its missing ones backwards, and so are the
  // still stale ones: every list has a place of its own.
  auto backwards = [](const std::vector<std::string>& ids) {
    return std::vector<std::string>(ids.rbegin(), ids.rend());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<std::string> stillStale = backwards(c.StillMissing);
    RunReport r;
    for (const auto& ids : c.Missing) {
      DayStats d;
      d.Date = "2026-12-16";
      for (const auto& id : ids) d.Missing.Add(id);
      for (const auto& id : backwards(ids)) d.Stale.Add(id);
      // The index's side holds them too: orphans, excluded under the first
      // rule, and deleted, back in the store and gone.
      d.Index.emplace();
      d.Index->DeleteAsked = true;
      for (const auto& id : ids) {
        d.Index->Orphans.Add(id);
        d.Index->ExcludedIndexed[0].Add(id);
        d.Index->Deleted.Add(id);
      }
      for (const auto& id : backwards(ids)) {
        d.Index->BackInStore.Add(id);
        d.Index->Gone.Add(id);
      }
      if (!c.StillMissing.empty()) {
        d.Verified.emplace();
        for (const auto& id : c.StillMissing) d.Verified->StillMissing.Add(id);
        for (const auto& id : stillStale) d.Verified->StillStale.Add(id);
      }
      r.Days.push_back(d);
    }
    const std::string text = ReportJson(r, OutcomeFigures{});
    // The same text as a document, with the lists as its own arrays.
    const auto replaced = nlohmann::json::error_handler_t::replace;
    auto asJson = [&](const std::vector<std::string>& ids) {
      return nlohmann::json::parse(nlohmann::json(ids).dump(-1, ' ', false, replaced));
    };
    auto j = nlohmann::json::parse(text);
    ASSERT_EQ(j["days"].size(), c.Missing.size());
    for (std::size_t i = 0; i < c.Missing.size(); ++i) {
      EXPECT_EQ(j["days"][i]["missing_ids"], asJson(c.Missing[i])) << "day " << i;
      EXPECT_EQ(j["days"][i]["stale_ids"], asJson(backwards(c.Missing[i]))) << "day " << i;
      const auto& side = j["days"][i]["index_side"];
      EXPECT_EQ(side["orphan_ids"], asJson(c.Missing[i])) << "day " << i;
      EXPECT_EQ(side["excluded_indexed_ids"]["extracttype"], asJson(c.Missing[i]));
      EXPECT_EQ(side["excluded_indexed_ids"]["sensitive"], asJson({}));
      EXPECT_EQ(side["deletion"]["deleted"], asJson(c.Missing[i]));
      EXPECT_EQ(side["deletion"]["back_in_store"], asJson(backwards(c.Missing[i])));
      EXPECT_EQ(side["deletion"]["gone"], asJson(backwards(c.Missing[i])));
      if (!c.StillMissing.empty()) {
        EXPECT_EQ(j["days"][i]["verified"]["still_missing"], asJson(c.StillMissing));
        EXPECT_EQ(j["days"][i]["verified"]["still_stale"], asJson(stillStale));
      }
    }
    if (!c.StillMissing.empty()) {
      std::vector<std::string> all, allStale;
      for (std::size_t i = 0; i < c.Missing.size(); ++i) {
        all.insert(all.end(), c.StillMissing.begin(), c.StillMissing.end());
        allStale.insert(allStale.end(), stillStale.begin(), stillStale.end());
      }
      EXPECT_EQ(j["totals"]["verified"]["still_missing"], asJson(all));
      EXPECT_EQ(j["totals"]["verified"]["still_stale"], asJson(allStale));
    }
    EXPECT_EQ(text, j.dump(2, ' ', false, replaced) + "\n");
  }
}

// The last success is read back only where no one but root and the job's
// user could have put it, and never from the future: either would let
// whoever wrote it keep the alert on no recent success quiet.
TEST(RunReportTest, LastSuccessReadsBackOnlyATrustedPastTime) {
  auto dir =
      std::filesystem::temp_directory_path() / ("escheck-report-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "m.prom").string();
  constexpr std::int64_t now = 1'800'000'000;
  struct Case {
    const char* Name;
    std::int64_t Written;
    mode_t Mode;
    uid_t Owner;  // 0: the test's own
    std::optional<std::int64_t> Want;
  };
  const Case cases[] = {
      {"the job's own file", 42, 0644, 0, 42},
      {"its own, a second before now", now, 0600, 0, now},
      {"a time after now", now + 1, 0644, 0, std::nullopt},
      {"the year 2100", 4102444800, 0644, 0, std::nullopt},
      {"a file others can write", 42, 0666, 0, std::nullopt},
      {"a file its group can write", 42, 0664, 0, std::nullopt},
      {"another user's file", 42, 0644, 65534, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Owner != 0 && ::geteuid() != 0) continue;  // only root can give a file away
    std::filesystem::remove(path);
    ASSERT_TRUE(toolbelt::WriteFileAtomically(path, MetricsText(RunReport{}, {}, c.Written)).Ok());
    ASSERT_EQ(::chmod(path.c_str(), c.Mode), 0);
    if (c.Owner != 0) {
      ASSERT_EQ(::chown(path.c_str(), c.Owner, c.Owner), 0);
    }
    EXPECT_EQ(LastSuccessFrom(path, now), c.Want);
  }
  EXPECT_EQ(LastSuccessFrom((dir / "none").string(), now), std::nullopt);
  // A link at the path is not followed, even to a file of the job's.
  std::filesystem::remove(path);
  ASSERT_TRUE(
      toolbelt::WriteFileAtomically((dir / "real.prom").string(), MetricsText(RunReport{}, {}, 42))
          .Ok());
  std::filesystem::create_symlink(dir / "real.prom", path);
  EXPECT_EQ(LastSuccessFrom(path, now), std::nullopt);

  // What stands there now is the metrics file's directory's to say: a file
  // of one endless line is not read into memory to find the metric.
  const std::string huge = (dir / "huge.prom").string();
  { std::ofstream(huge) << "x"; }
  std::filesystem::resize_file(huge, std::uintmax_t{512} << 20);
  rusage before{}, after{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &before), 0);
  EXPECT_EQ(LastSuccessFrom(huge, now), std::nullopt);
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &after), 0);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB more at the peak";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace escheck
