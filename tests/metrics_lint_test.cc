// The metrics file of a real run in each mode passes Prometheus's own
// linter (promtool check metrics): names, units, help and types as a
// collector and its users expect them, whichever series the mode adds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/index_day.h"
#include "tests/support/indexing_service.h"
#include "tests/support/job.h"
#include "tests/support/process.h"

namespace escheck {
namespace {

using testing::FakeService;
using testing::JobEnv;
using testing::PeerEnv;
using testing::RunJob;

// Promtool: the linter's path (scripts/install-deps unpacks it), or empty.
std::string Promtool() {
  if (const std::string set = PeerEnv("ESCHECK_PROMTOOL"); !set.empty()) return set;
  const std::string cached = PeerEnv("HOME") + "/.cache/escheck/prometheus/usr/bin/promtool";
  return std::filesystem::exists(cached) ? cached : "";
}

class MetricsLintTest : public testing::IndexDayTest {};

TEST_F(MetricsLintTest, EveryModesMetricsLintClean) {
  if (!Ready()) return;
  const std::string promtool = Promtool();
  if (promtool.empty()) {
    if (testing::UnderCi()) FAIL() << "promtool is missing: run scripts/install-deps";
    GTEST_SKIP() << "promtool is not installed (scripts/install-deps unpacks it)";
  }
  // A day with a document of each kind: indexed with its time field,
  // missing, stale, rejected, and an orphan in the index.
  MapField(field_, testing::Unit::Seconds);
  const std::string present = StoreDoc(day_ + 100, {{"v", 1}});
  StoreDoc(day_ + 200, {{"v", 2}});
  StoreDoc(day_ + 300, {{"dataging", 1}});
  const std::string stale = StoreDoc(day_ + 400, {{"v", 3}});
  IndexAt({{present, day_ + 100}, {stale, day_ + 400}, {FreeId(day_ + 500), day_ + 500}});
  store_.Reset(db_, "bidding", docs_);
  const std::string day = Date(day_);
  struct Mode {
    const char* Name;
    std::vector<std::string> Args;
    JobEnv Change;
  };
  const Mode modes[] = {
      {"a plain run", {}, {}},
      {"report-only", {"--report-only"}, {}},
      {"batched, content and changes",
       {"--verify-after", "0"},
       {{"ESCHECK_COMPARE_FIELDS", "v"}, {"ESCHECK_CHANGED_FIELD", "changed"}}},
      {"catch-up", {"--catch-up"}, {{"ESCHECK_STATE_FILE", Path("state")}}},
      {"orphans", {"--delete-orphans"}, {}},
      {"counts", {"--counts"}, {}},
      {"checks that fail", {}, {{"ESCHECK_ES_URL", "REFUSING"}}},
  };
  testing::FaultProxy refusing("    location ~ /_doc/ { return 503; }\n");
  for (const Mode& m : modes) {
    FakeService service;
    JobEnv env = std::string(m.Name) == "orphans" ? Deleter() : env_;
    for (const auto& [k, v] : m.Change) env[k] = v;
    if (env["ESCHECK_ES_URL"] == "REFUSING") env["ESCHECK_ES_URL"] = refusing.Url();
    const std::string metrics = Path("metrics.prom");
    std::vector<std::string> args{"--metrics-file", metrics};
    if (std::string(m.Name) != "catch-up") args.insert(args.end(), {"--day", day});
    args.insert(args.end(), m.Args.begin(), m.Args.end());
    const auto run = RunJob(env, args);
    ASSERT_TRUE(std::filesystem::exists(metrics)) << m.Name << "\n" << run.Err;
    testing::Child lint({"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"", promtool, metrics},
                        {}, Path("lint.out"), Path("lint.err"));
    EXPECT_EQ(lint.Wait(std::chrono::seconds(30)), 0)
        << m.Name << ": " << testing::ReadFile(Path("lint.out"))
        << testing::ReadFile(Path("lint.err")) << "\n"
        << testing::ReadFile(metrics);
    std::filesystem::remove(metrics);
  }
}

}  // namespace
}  // namespace escheck
