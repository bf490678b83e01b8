#include "timed_tasks/escheck/day_run.h"

#include <memory>
#include <utility>

#include "timed_tasks/escheck/checks/head_stage.h"
#include "timed_tasks/escheck/checks/mget_pool.h"
#include "timed_tasks/escheck/checks/missing_ranges.h"
#include "timed_tasks/escheck/requests/reindex.h"
#include "toolbelt/common.h"
#include "toolbelt/log.h"
#include "toolbelt/stop_signal.h"
#include "toolbelt/text_escape.h"

namespace escheck {
namespace {

using toolbelt::Document;
using toolbelt::Figure;
using toolbelt::Log;

// The check stage the settings ask for: one HEAD request per candidate, or
// batched lookups.
std::unique_ptr<CheckStage> makeChecks(const DayContext& ctx) {
  if (ctx.Config.BatchedChecks()) {
    return std::make_unique<MgetPool>(ctx.Client, INDEX_NAME, CHECK_SLOTS,
                                      ctx.Config.MgetBatchSize);
  }
  return std::make_unique<HeadStage>(ctx.Client, INDEX_NAME, CHECK_SLOTS);
}

// verifyRequested checks the ids whose request was sent (the day's missing
// ids but the dropped ones) again, with a check stage of the same kind, once
// the indexing service has had time to act on them. Unset when a stop was
// requested before the second check was done.
std::optional<Verification> verifyRequested(DayContext& ctx, const std::vector<std::string>& ids,
                                            const DispatchResult& sent) {
  std::vector<std::string> requested;
  requested.reserve(sent.Done);
  for (std::size_t i = 0, next = 0; i < sent.Done; ++i) {
    if (next < sent.DroppedAt.size() && sent.DroppedAt[next] == i) {
      ++next;
    } else {
      requested.push_back(ids[i]);
    }
  }
  Verification v;
  v.Requested = requested.size();
  if (!toolbelt::SleepUnlessStopped(*ctx.Options.VerifyAfter)) return std::nullopt;
  std::unique_ptr<CheckStage> checks = makeChecks(ctx);
  if (toolbelt::Status st = checks->Started(); !st) {
    Log("not verified:", st.Err().Message);
    v.Failure = st.Err().Message;
    v.StillMissing = requested;
    return v;
  }
  for (const auto& id : requested) checks->Submit(Document{{"_id", id}});
  v.StillMissing = checks->Finish();
  if (toolbelt::StopRequested()) return std::nullopt;
  v.Indexed = v.Requested - v.StillMissing.size();
  Log("verified:", Figure{"indexed", static_cast<std::int64_t>(v.Indexed)}, "of",
      Figure{"requested", static_cast<std::int64_t>(v.Requested)}, "requested are now indexed");
  for (const auto& id : v.StillMissing) Log("still missing:", toolbelt::EscapeForLog(id));
  return v;
}

// RangeTally counts each candidate's second as the scan hands it to the
// checks, and each missing one's as the checks give it back, for the day's
// missing ranges.
class RangeTally final : public CheckStage {
 public:
  RangeTally(CheckStage& checks, SecondTally& tally) : checks_(checks), tally_(tally) {}
  toolbelt::Status Started() const override { return checks_.Started(); }
  void Submit(Document doc) override {
    if (auto t = CreationSecondOfValue(toolbelt::Field(doc, "_id"))) tally_.Candidate(*t);
    checks_.Submit(std::move(doc));
  }
  std::size_t MissingCount() override { return checks_.MissingCount(); }
  std::vector<std::string> Finish() override {
    std::vector<std::string> ids = checks_.Finish();
    for (const auto& id : ids) {
      if (auto t = CreationSecond(id)) tally_.Missing(*t);
    }
    return ids;
  }
  CheckCounts Counts() override { return checks_.Counts(); }

 private:
  CheckStage& checks_;
  SecondTally& tally_;
};

toolbelt::LogFields summaryFields(const DayStats& d) {
  auto n = [](auto v) { return static_cast<std::int64_t>(v); };
  toolbelt::LogFields f{{{"scanned", d.Scanned},
                         {"candidates", d.Candidates},
                         {"undecodable", d.Undecodable},
                         {"resumes", d.Resumes},
                         {"present", n(d.Checks.Present)},
                         {"absent", n(d.Checks.Absent)},
                         {"failed", n(d.Checks.Failed)},
                         {"sent", n(d.Sent)},
                         {"dropped", n(d.Dropped)},
                         {"undelivered", n(d.Undelivered)},
                         {"missing_ranges", n(d.MissingRanges ? d.MissingRanges->size() : 0)}}};
  for (std::size_t i = 0; i < RULE_NAMES.size(); ++i) {
    f.Members.emplace_back(RULE_NAMES[i], d.Rejected[i]);
  }
  return f;
}

// scanAndCheck reads the window and checks its candidates; the missing ids
// in the order their checks finished.
std::vector<std::string> scanAndCheck(DayContext& ctx, const DayWindow& window, DayStats& d) {
  std::unique_ptr<CheckStage> checks = makeChecks(ctx);
  if (toolbelt::Status st = checks->Started(); !st) {
    // Without its workers the day cannot be checked; the run ends here.
    Log(st.Err().Message);
    d.Failure = st.Err().Message;
    d.Aborted = true;
    return {};
  }
  auto tally = SecondTally::For(window.Start, window.End);
  if (!tally) {
    Log(tally.Err().Message);
    d.Failure = tally.Err().Message;
    d.Aborted = true;
    return {};
  }
  RangeTally counted(*checks, *tally);
  ScanResult scan;
  if (ctx.Mgo.C) {
    // The window's total comes once the scan has counted it.
    ctx.Status.ScanStarted(d.Date, std::nullopt);
    ScanResume resume;
    resume.Tries = ctx.Config.ScanResumeTries;
    scan =
        ScanDay(QueryDay(ctx.Mgo, ctx.Mgo.DbName, window), counted, &ctx.Status, std::move(resume));
  } else {
    scan.Failure = toolbelt::Error{"no store client"};
  }
  std::vector<std::string> ids = counted.Finish();
  // Checks given up at a stop count as missing: the ranges would show an
  // outage that was not there.
  if (!toolbelt::StopRequested()) d.MissingRanges = tally->Ranges();
  d.Checks = checks->Counts();
  d.Scanned = scan.Count;
  d.Rejected = scan.Rejected;
  d.Candidates = scan.Candidates;
  d.Undecodable = scan.Undecodable;
  d.Resumes = scan.Resumes;
  d.ReadToEnd = !scan.Failure && !scan.Interrupted;
  if (scan.Failure) d.Failure = scan.Failure->Message;
  return ids;
}

}  // namespace

DayStats RunDay(DayContext& ctx, const DayWindow& window, const std::optional<DueDay>& wasDue) {
  DayStats d;
  d.Date = toolbelt::LocalTimeText(window.Start, "%Y-%m-%d");
  d.Start = window.Start;
  d.End = window.End;
  d.StartID = window.StartID;
  d.EndID = window.EndID;
  d.WasDue = wasDue;
  if (wasDue) {
    Log("catch-up:", d.Date, "has not completed since", DateText(wasDue->Since) + ":",
        wasDue->Cause);
  }

  std::vector<std::string> ids = scanAndCheck(ctx, window, d);
  if (d.Aborted) return d;
  d.Interrupted = toolbelt::StopRequested() != 0;
  if (d.MissingRanges) LogMissingRanges(*d.MissingRanges);

  const auto& limit = ctx.Config.MaxRequests;
  const auto missing = static_cast<std::int64_t>(ids.size());
  std::optional<DispatchResult> sent;
  if (d.Interrupted) {
    // Nothing more is sent once a stop is requested.
  } else if (ctx.Options.ReportOnly) {
    for (const auto& id : ids) Log("missing:", toolbelt::EscapeForLog(id));
  } else if (ctx.HoldRequests) {
    d.RequestsHeld = !ids.empty();
  } else if (limit && missing > *limit) {
    Log("too many missing documents:", Figure{"missing", missing}, "would exceed MaxRequests",
        Figure{"max_requests", *limit}, "for this day; sending no requests");
    d.LimitExceeded = true;
    d.MaxRequests = *limit;
  } else {
    const auto pause = ctx.Config.RequestInterval;
    sent = Dispatch(ids, pause,
                    [&](std::size_t done) { ctx.Status.Dispatched(done, ids.size(), pause); });
    d.Dropped = sent->DroppedAt.size();
    d.Undelivered = sent->Undelivered;
    d.Sent = sent->Done - d.Dropped;
    d.Interrupted = sent->Interrupted;
  }
  ctx.Status.Clear();

  // Why checks failed, one line per cause; nothing when none did.
  for (const FailureCause& c : d.Checks.Causes) {
    Log("checks failed:", Figure{"failed", static_cast<std::int64_t>(c.Count)}, c.Cause,
        "(e.g. " + toolbelt::EscapeForLog(c.Example) + ")");
  }
  if (d.Failure) {
    Log("day not fully read:", *d.Failure, "(documents read: " + std::to_string(d.Scanned) + ")",
        toolbelt::LogFields{{{"read", d.Scanned}}});
  }
  if (d.Dropped > 0) {
    Log("re-index requests dropped:", Figure{"dropped", static_cast<std::int64_t>(d.Dropped)}, "of",
        Figure{"missing", missing});
  }
  if (d.Undelivered > 0) {
    Log("re-index requests not delivered:",
        Figure{"undelivered", static_cast<std::int64_t>(d.Undelivered)}, "of",
        Figure{"missing", missing});
  }
  if (d.Interrupted) {
    Log("interrupted:", d.Date, "was not finished",
        "(documents read: " + std::to_string(d.Scanned) +
            ", requests sent: " + std::to_string(d.Sent) + ")");
  }
  Log("over", Figure{"missing", missing});
  if (ctx.Options.VerifyAfter && sent && !d.Interrupted && d.Sent > 0) {
    d.Verified = verifyRequested(ctx, ids, *sent);
    if (!d.Verified) d.Interrupted = true;
  }
  if (ctx.Options.Summary) Log(SummaryLine(d), summaryFields(d));
  d.Missing = std::move(ids);
  return d;
}

}  // namespace escheck
