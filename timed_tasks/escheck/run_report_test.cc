/*
 * Checks two things: that MetricsText sums counters over days, and that WriteFileAtomically
 * replaces files whole, round-tripping the last-success timestamp through LastSuccessFrom.
 */
#include "timed_tasks/escheck/run_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/process.h"

namespace escheck {
namespace {

using ::testing::HasSubstr;

TEST(RunReportTest, MetricsSumTheDays) {
  RunReport r;
  r.StartedUnix = 1765000000;
  r.ExitStatus = 1;
  DayStats a, b;
  a.Scanned = 10;
  a.Rejected = {1, 2, 0, 0};
  a.Checks.Absent = 3;
  b.Scanned = 5;
  b.Rejected = {0, 0, 0, 4};
  b.Checks.Failed = 1;
  b.Dropped = 1;
  r.Days = {a, b};
  std::string m = MetricsText(r, std::nullopt);
  // 10 scanned on day a plus 5 on day b gives 15.
  EXPECT_THAT(m,
              HasSubstr("# TYPE escheck_documents_scanned gauge\nescheck_documents_scanned 15\n"));
  // infoformat is the fourth rule. Only day b rejected by it (4), so the sum is 4.
  EXPECT_THAT(m, HasSubstr("escheck_documents_rejected{rule=\"infoformat\"} 4\n"));
  EXPECT_THAT(m, HasSubstr("escheck_checks_failed 1\n"));
  EXPECT_THAT(m, HasSubstr("escheck_requests_dropped 1\n"));
  EXPECT_THAT(m, HasSubstr("escheck_run_exit_status 1\n"));
  EXPECT_THAT(m, ::testing::Not(HasSubstr("last_success")));
  EXPECT_THAT(MetricsText(r, 1764000000),
              HasSubstr("escheck_last_success_timestamp_seconds 1764000000\n"));
}

TEST(RunReportTest, AtomicWriteReplacesWholeFiles) {
  auto dir =
      std::filesystem::temp_directory_path() / ("escheck-report-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "m.prom").string();
  ASSERT_TRUE(WriteFileAtomically(path, "first\n").Ok());
  ASSERT_TRUE(WriteFileAtomically(path, "second\n").Ok());
  EXPECT_EQ(escheck::testing::ReadFile(path), "second\n");
  // Exactly one entry in the directory shows no temporary file was left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  RunReport r;
  ASSERT_TRUE(WriteFileAtomically(path, MetricsText(r, 42)).Ok());
  EXPECT_EQ(LastSuccessFrom(path), 42);
  EXPECT_EQ(LastSuccessFrom((dir / "none").string()), std::nullopt);
  // The parent directory does not exist, so opening the temporary file fails.
  auto st = WriteFileAtomically((dir / "no-such-dir" / "x").string(), "x");
  EXPECT_FALSE(st.Ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace escheck
