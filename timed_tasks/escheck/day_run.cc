#include "timed_tasks/escheck/day_run.h"

#include <memory>
#include <new>
#include <utility>

#include "timed_tasks/escheck/checks/head_stage.h"
#include "timed_tasks/escheck/checks/mget_pool.h"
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
namespace mgo = toolbelt::mongodb;

// Gives the session back however the day's run ends.
class SessionGuard {
 public:
  SessionGuard(mgo::MongodbSim& m, mgo::MgoSess& s) : m_(m), s_(s) {}
  ~SessionGuard() { mgo::DestoryMongoConn(m_, s_); }
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;

 private:
  mgo::MongodbSim& m_;
  mgo::MgoSess& s_;
};

// The check stage the settings ask for: one HEAD request per candidate, or
// batched lookups.
std::unique_ptr<CheckStage> makeChecks(const DayContext& ctx) {
  if (ctx.Config.BatchedChecks()) {
    return std::make_unique<MgetPool>(ctx.Client, INDEX_NAME, CHECK_SLOTS,
                                      ctx.Config.MgetBatchSize);
  }
  return std::make_unique<HeadStage>(ctx.Client, INDEX_NAME, CHECK_SLOTS);
}

// startChecks makes the check stage; an error when its threads cannot be
// started or there is no memory to set it up.
toolbelt::Result<std::unique_ptr<CheckStage>> startChecks(const DayContext& ctx) {
  try {
    std::unique_ptr<CheckStage> checks = makeChecks(ctx);
    if (toolbelt::Status st = checks->Started(); !st) return st.Err();
    return checks;
  } catch (const std::bad_alloc&) {
    return toolbelt::Error{"cannot set up the checks: out of memory"};
  }
}

// Why a day whose checks ran out of memory was not checked whole: the
// candidates its checks could not count were not checked.
std::string checksOutOfMemory(const DayStats& d) {
  const auto checked =
      static_cast<std::int64_t>(d.Checks.Present + d.Checks.Absent + d.Checks.Failed);
  return "the checks ran out of memory: " + std::to_string(d.Candidates - checked) + " of " +
         std::to_string(d.Candidates) + " candidates were not checked";
}

// verifyRequested checks the ids whose request was sent (the day's missing
// ids but the dropped ones) again, with a check stage of the same kind, once
// the indexing service has had time to act on them. Unset when a stop was
// requested before the second check was done.
std::optional<Verification> verifyRequested(DayContext& ctx, const MissingIds& ids,
                                            const DispatchResult& sent) {
  MissingIds requested;
  std::size_t i = 0, next = 0;
  for (auto it = ids.begin(); i < sent.Done; ++it, ++i) {
    if (next < sent.DroppedAt.size() && sent.DroppedAt[next] == i) {
      ++next;
    } else {
      requested.Add(*it);
    }
  }
  Verification v;
  v.Requested = requested.size();
  if (!toolbelt::SleepUnlessStopped(*ctx.Options.VerifyAfter)) return std::nullopt;
  auto notVerified = [&](const std::string& why) {
    Log("not verified:", why);
    v.Failure = why;
    v.StillMissing = std::move(requested);
  };
  auto started = startChecks(ctx);
  if (!started) {
    notVerified(started.Err().Message);
    return v;
  }
  CheckStage& checks = **started;
  bool handedOver = true;
  try {
    for (std::string id : requested) checks.Submit(Document{{"_id", std::move(id)}});
  } catch (const std::bad_alloc&) {
    handedOver = false;
  }
  v.StillMissing = checks.Finish();
  if (toolbelt::StopRequested()) return std::nullopt;
  if (!handedOver || checks.Counts().OutOfMemory) {
    notVerified("the checks ran out of memory");
    return v;
  }
  v.Indexed = v.Requested - v.StillMissing.size();
  Log("verified:", Figure{"indexed", static_cast<std::int64_t>(v.Indexed)}, "of",
      Figure{"requested", static_cast<std::int64_t>(v.Requested)}, "requested are now indexed");
  for (const std::string id : v.StillMissing) Log("still missing:", toolbelt::EscapeForLog(id));
  return v;
}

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
                         {"undelivered", n(d.Undelivered)}}};
  for (std::size_t i = 0; i < RULE_NAMES.size(); ++i) {
    f.Members.emplace_back(RULE_NAMES[i], d.Rejected[i]);
  }
  return f;
}

// scanAndCheck reads the window and checks its candidates; the missing ids
// in the order their checks finished.
MissingIds scanAndCheck(DayContext& ctx, const DayWindow& window, DayStats& d) {
  mgo::MgoSess sess = mgo::GetMgoConn(ctx.Mgo);
  SessionGuard giveBack(ctx.Mgo, sess);
  PrepareDaySession(sess, ctx.Mgo.DbName, window);

  auto started = startChecks(ctx);
  if (!started) {
    // Without its workers the day cannot be checked; the run ends here.
    Log(started.Err().Message);
    d.Failure = started.Err().Message;
    d.Aborted = true;
    return {};
  }
  CheckStage* checks = started->get();
  ScanResult scan;
  if (ctx.Mgo.C) {
    // The window's total, for the person watching; only counted for them.
    std::optional<std::int64_t> total;
    if (ctx.Status.Shown()) {
      if (auto n = mgo::Count(sess)) total = *n;
    }
    ctx.Status.ScanStarted(d.Date, total);
    ScanResume resume;
    resume.Tries = ctx.Config.ScanResumeTries;
    resume.Reopen = [again = sess]() mutable { return mgo::Iter(again); };
    scan = ScanDay(mgo::Iter(sess), *checks, &ctx.Status, std::move(resume));
  } else {
    scan.Failure = toolbelt::Error{"no store client"};
  }
  MissingIds ids = checks->Finish();
  d.Checks = checks->Counts();
  d.Scanned = scan.Count;
  d.Rejected = scan.Rejected;
  d.Candidates = scan.Candidates;
  d.Undecodable = scan.Undecodable;
  d.Resumes = scan.Resumes;
  d.ReadToEnd = !scan.Failure && !scan.Interrupted;
  if (scan.Failure) d.Failure = scan.Failure->Message;
  if (d.Checks.OutOfMemory) {
    d.ReadToEnd = false;
    const std::string why = checksOutOfMemory(d);
    d.Failure = d.Failure ? *d.Failure + "; " + why : why;
  }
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

  MissingIds ids = scanAndCheck(ctx, window, d);
  if (d.Aborted) return d;
  d.Interrupted = toolbelt::StopRequested() != 0;

  const auto& limit = ctx.Config.MaxRequests;
  const auto missing = static_cast<std::int64_t>(ids.size());
  std::optional<DispatchResult> sent;
  if (d.Interrupted) {
    // Nothing more is sent once a stop is requested.
  } else if (ctx.Options.ReportOnly) {
    for (const std::string id : ids) Log("missing:", toolbelt::EscapeForLog(id));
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
