#include "timed_tasks/escheck/day_run.h"

#include <memory>
#include <new>
#include <utility>

#include "timed_tasks/escheck/checks/head_stage.h"
#include "timed_tasks/escheck/checks/mget_pool.h"
#include "timed_tasks/escheck/index_side/day_counts.h"
#include "timed_tasks/escheck/requests/reindex.h"
#include "timed_tasks/escheck/search_node/document_exists.h"
#include "timed_tasks/escheck/search_node/node_answer.h"
#include "timed_tasks/escheck/store_side/read_ids.h"
#include "timed_tasks/escheck/tallies/missing_ranges.h"
#include "toolbelt/common.h"
#include "toolbelt/log.h"
#include "toolbelt/mongodb/id_lookup.h"
#include "toolbelt/stop_signal.h"
#include "toolbelt/text_escape.h"
#include "toolbelt/unless_stopped.h"

namespace escheck {
namespace {

using toolbelt::Document;
using toolbelt::Figure;
using toolbelt::Log;

// The check stage the settings ask for: one HEAD request per candidate, or
// batched lookups, which compare the content too when CompareFields is set.
// Over an alias of several indices every check names each index (a
// single-document request on such an alias fails), which only the batched
// lookups can do in one request.
std::unique_ptr<CheckStage> makeChecks(const DayContext& ctx) {
  if (ctx.Config.BatchedChecks() || ctx.Target.Several()) {
    return std::make_unique<MgetPool>(ctx.Client, ctx.Target.Indices, CHECK_SLOTS,
                                      ctx.Config.MgetBatchSize, ctx.Config.CompareFields);
  }
  return std::make_unique<HeadStage>(ctx.Client, ctx.Target.Name, CHECK_SLOTS);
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

constexpr const char* CHECKS_OUT_OF_MEMORY = "the checks ran out of memory";

// Why a day whose checks ran out of memory was not checked whole: the
// candidates its checks could not count were not checked.
std::string checksOutOfMemory(const DayStats& d) {
  const auto checked = static_cast<std::int64_t>(d.Checks.Present + d.Checks.Absent +
                                                 d.Checks.Stale + d.Checks.Failed);
  return std::string(CHECKS_OUT_OF_MEMORY) + ": " + std::to_string(d.Candidates - checked) +
         " of " + std::to_string(d.Candidates) + " candidates were not checked";
}

// verifyRequested checks the ids whose request was sent (the day's missing
// and stale ids, the lists in turn as they were sent, but the dropped ones)
// again, with a check stage of the same kind, once the indexing service has
// had time to act on them. With CompareFields each is checked by its content
// again: the store's values as they are now against its copy's (a document
// gone from the store by its id alone). Unset when a stop was requested
// before the second check was done.
std::optional<Verification> verifyRequested(DayContext& ctx, const RequestLists& lists,
                                            const DispatchResult& sent) {
  Verification v;
  MissingIds requested;
  auto notVerified = [&](const std::string& why) {
    Log(toolbelt::Severity::Error, "not verified:", why);
    v.Failure = why;
    v.StillMissing = std::move(requested);
    v.StillStale = {};
    // Moved, not copied: a copy of the lists could itself run out of memory.
    return std::move(v);
  };
  try {
    std::size_t i = 0, next = 0;
    for (const MissingIds* list : lists) {
      for (auto it = list->begin(); it != list->end() && i < sent.Done; ++it, ++i) {
        if (next < sent.DroppedAt.size() && sent.DroppedAt[next] == i) {
          ++next;
        } else {
          requested.Add(*it);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return notVerified(CHECKS_OUT_OF_MEMORY);
  }
  v.Requested = requested.size();
  if (!toolbelt::SleepUnlessStopped(*ctx.Options.VerifyAfter)) return std::nullopt;
  auto started = startChecks(ctx);
  if (!started) return notVerified(started.Err().Message);
  CheckStage& checks = **started;
  const auto& compared = ctx.Config.CompareFields;
  bool handedOver = true;
  try {
    for (std::string id : requested) {
      if (toolbelt::StopRequested() || checks.GivenUp()) break;
      if (compared.empty()) {
        checks.SubmitById(std::move(id));
        continue;
      }
      // The store may never answer, and its driver heeds no stop: the read
      // runs where a stop can leave it behind (the store and the settings it
      // uses live until the process exits).
      auto asked = toolbelt::CallUnlessStopped(
          "the second check's store read", [&store = ctx.Mgo, id, &compared] {
            return ReadDocument(store, store.DbName, id, compared);
          });
      if (!asked) {
        checks.Finish();
        return notVerified(asked.Err().Message);
      }
      if (!*asked) break;  // a stop was requested
      auto& now = **asked;
      if (!now) {
        checks.Finish();
        return notVerified("the store could not be read: " + now.Err().Message);
      }
      if (*now) {
        checks.Submit(std::move(**now));
      } else {
        checks.SubmitById(std::move(id));
      }
    }
  } catch (const std::bad_alloc&) {
    handedOver = false;
  }
  v.StillMissing = checks.Finish();
  v.StillStale = checks.TakeStale();
  if (toolbelt::StopRequested()) return std::nullopt;
  if (!handedOver || checks.Counts().OutOfMemory) return notVerified(CHECKS_OUT_OF_MEMORY);
  v.Indexed = v.Requested - v.StillMissing.size() - v.StillStale.size();
  if (compared.empty()) {
    Log("verified:", Figure{"indexed", static_cast<std::int64_t>(v.Indexed)}, "of",
        Figure{"requested", static_cast<std::int64_t>(v.Requested)}, "requested are now indexed");
  } else {
    // A copy that is indexed but still differs is neither repaired nor missing.
    Log("verified:", Figure{"indexed", static_cast<std::int64_t>(v.Indexed)}, "of",
        Figure{"requested", static_cast<std::int64_t>(v.Requested)},
        "requested are now indexed and up to date;",
        Figure{"still_stale", static_cast<std::int64_t>(v.StillStale.size())}, "still stale,",
        Figure{"still_missing", static_cast<std::int64_t>(v.StillMissing.size())}, "still missing");
  }
  for (const std::string id : v.StillMissing)
    Log(toolbelt::Severity::Error, "still missing:", toolbelt::EscapeForLog(id));
  for (const std::string id : v.StillStale)
    Log(toolbelt::Severity::Error, "still stale:", toolbelt::EscapeForLog(id));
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
  void SubmitById(std::string id) override {
    if (auto t = CreationSecond(id)) tally_.Candidate(*t);
    checks_.SubmitById(std::move(id));
  }
  std::size_t MissingCount() override { return checks_.MissingCount(); }
  MissingIds Finish() override {
    MissingIds ids = checks_.Finish();
    const std::vector<std::uint32_t> failed = checks_.TakeFailed();
    try {
      for (const std::string id : ids) {
        if (auto t = CreationSecond(id)) tally_.Missing(*t);
      }
      for (std::uint32_t at : failed) {
        if (at >= ids.size()) continue;
        if (auto t = CreationSecond(ids[at])) tally_.Unknown(*t);
      }
    } catch (const std::bad_alloc&) {
      counted_ = false;
    }
    return ids;
  }
  MissingIds TakeStale() override { return checks_.TakeStale(); }
  CheckCounts Counts() override { return checks_.Counts(); }
  bool GivenUp() override { return checks_.GivenUp(); }
  // Counted: every missing id was counted, so the ranges can be told.
  bool Counted() const { return counted_; }

 private:
  CheckStage& checks_;
  SecondTally& tally_;
  bool counted_ = true;
};

toolbelt::LogFields summaryFields(const DayStats& d) {
  auto n = [](auto v) { return static_cast<std::int64_t>(v); };
  if (d.CountsOnly) {
    toolbelt::LogFields f{{{"scanned", d.Scanned}, {"candidates", d.Candidates}}};
    for (std::size_t i = 0; i < RULE_NAMES.size(); ++i) {
      f.Members.emplace_back(RULE_NAMES[i], d.Rejected[i]);
    }
    if (d.Counts) f.Members.emplace_back("index", d.Counts->Day.Index);
    return f;
  }
  toolbelt::LogFields f{{{"scanned", d.Scanned},
                         {"candidates", d.Candidates},
                         {"undecodable", d.Undecodable},
                         {"resumes", d.Resumes},
                         {"present", n(d.Checks.Present)},
                         {"absent", n(d.Checks.Absent)},
                         {"stale", n(d.Checks.Stale)},
                         {"not_comparable", n(d.Checks.NotComparable)},
                         {"stale_waiting", n(d.StaleWaiting)},
                         {"changed", d.Changed.value_or(0)},
                         {"failed", n(d.Checks.Failed)},
                         {"sent", n(d.Sent)},
                         {"dropped", n(d.Dropped)},
                         {"undelivered", n(d.Undelivered)},
                         {"missing_ranges", n(d.MissingRanges ? d.MissingRanges->size() : 0)}}};
  for (std::size_t i = 0; i < RULE_NAMES.size(); ++i) {
    f.Members.emplace_back(RULE_NAMES[i], d.Rejected[i]);
  }
  if (d.Index) {
    f.Members.emplace_back("listed", d.Index->Listed);
    f.Members.emplace_back("orphans", n(d.Index->Orphans.size()));
    f.Members.emplace_back("excluded_indexed", d.Index->ExcludedIndexedCount());
    if (d.Index->DeleteAsked) f.Members.emplace_back("deleted", n(d.Index->Deleted.size()));
  }
  if (d.Counts) f.Members.emplace_back("index", d.Counts->Day.Index);
  return f;
}

// scanAndCheck reads the window (and its change window) and checks its
// candidates (none with --counts), telling watch, when given, of every
// document read; the missing ids in the order their checks finished, the
// stale ones into d.
MissingIds scanAndCheck(DayContext& ctx, const DayWindow& window, DayStats& d,
                        ScanWatch* watch = nullptr) {
  auto started = ctx.Options.Counts
                     ? toolbelt::Result<std::unique_ptr<CheckStage>>(
                           std::unique_ptr<CheckStage>(std::make_unique<CountOnly>()))
                     : startChecks(ctx);
  if (!started) {
    // Without its workers the day cannot be checked; the run ends here.
    Log(toolbelt::Severity::Error, started.Err().Message);
    d.Failure = started.Err().Message;
    d.Aborted = true;
    return {};
  }
  auto tally = SecondTally::For(window.Start, window.End);
  if (!tally) {
    Log(toolbelt::Severity::Error, tally.Err().Message);
    d.Failure = tally.Err().Message;
    d.Aborted = true;
    return {};
  }
  RangeTally counted(**started, *tally);
  ScanResult scan;
  if (ctx.Mgo.C) {
    // The window's total comes once the scan has counted it.
    ctx.Status.ScanStarted(d.Date, std::nullopt);
    ScanResume resume;
    resume.Tries = ctx.Config.ScanResumeTries;
    const Settings& c = ctx.Config;
    // Counts compare the documents created in the day on both sides: a
    // change window would add documents of other days to the store's.
    std::optional<DayQuery> changed;
    if (!c.ChangedField.empty() && !ctx.Options.Counts) {
      changed = QueryChanged(ctx.Mgo, ctx.Mgo.DbName, window, c.ChangedField, c.CompareFields,
                             ctx.RunWindows);
    }
    scan = ScanDay(QueryDay(ctx.Mgo, ctx.Mgo.DbName, window, c.CompareFields), counted, &ctx.Status,
                   std::move(resume), std::move(changed), watch);
  } else {
    scan.Failure = toolbelt::Error{"no store client"};
  }
  MissingIds ids = counted.Finish();
  d.Stale = counted.TakeStale();
  d.Compared = !ctx.Config.CompareFields.empty();
  if (!ctx.Config.ChangedField.empty()) d.Changed = scan.Changed;
  d.Checks = counted.Counts();
  for (const FailureCause& c : d.Checks.Causes) {
    if (IsRefusal(c.Cause)) d.Refused += c.Count;
  }
  d.MaxFailedShare = ctx.Config.MaxFailedCheckShare;
  // Checks given up at a stop or for want of memory count as missing: the
  // ranges would show an outage that was not there.
  if (!toolbelt::StopRequested() && !d.Checks.OutOfMemory && counted.Counted()) {
    try {
      d.MissingRanges = tally->Ranges();
    } catch (const std::bad_alloc&) {
      Log(toolbelt::Severity::Warning, "missing ranges not told: out of memory");
    }
  }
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

// The days around a day that the empty-window warning looks at.
constexpr std::int64_t AROUND_SECONDS = 7 * 86400;

// checkCollection: a window that read nothing may be a store that lacks
// the collection itself (a misspelt DbName), which would read nothing night
// after night as a healthy run. Asked once a run, at its first empty day;
// a store that cannot be asked has said so in the scan.
toolbelt::Status checkCollection(DayContext& ctx) {
  if (ctx.CollectionSeen) return {};
  auto asked = toolbelt::CallUnlessStopped(
      "the store's list of collections", [&store = ctx.Mgo, db = ctx.Mgo.DbName] {
        return toolbelt::mongodb::HasCollection(store, db, CollectionName());
      });
  if (!asked || !*asked || !**asked) return {};
  if (***asked) {
    ctx.CollectionSeen = true;
    return {};
  }
  return toolbelt::Error{"the store has no collection " + toolbelt::EscapeForLog(CollectionName()) +
                         " in the database " + toolbelt::EscapeForLog(ctx.Mgo.DbName) +
                         " (is DbName right?)"};
}

// warnIfEmptyAmongFull says so when a window read to its end held no
// document while the store holds documents of the days around it: a store
// that lacks the day (restored from an old copy, a lagging secondary) reads
// as a quiet day.
void warnIfEmptyAmongFull(DayContext& ctx, const DayWindow& window, DayStats& d) {
  if (!d.ReadToEnd || d.Scanned != 0 || d.Interrupted || !ctx.Mgo.C) return;
  if (toolbelt::Status st = checkCollection(ctx); !st) {
    // Nothing of any day can be read: the run ends here.
    Log(toolbelt::Severity::Error, st.Err().Message);
    d.Failure = st.Err().Message;
    d.Aborted = true;
    return;
  }
  const DayWindow before = WindowBetween(window.Start - AROUND_SECONDS, window.Start);
  const DayWindow after = WindowBetween(window.End, window.End + AROUND_SECONDS);
  auto asked =
      toolbelt::CallUnlessStopped("the store's look for documents around an empty day",
                                  [&store = ctx.Mgo, db = ctx.Mgo.DbName, before, after]() -> bool {
                                    for (const DayWindow& w : {before, after}) {
                                      auto any = HoldsAnyIn(store, db, w);
                                      if (any && *any) return true;
                                    }
                                    return false;
                                  });
  if (!asked || !*asked || !**asked) return;
  d.EmptyAmongFull = true;
  Log("warning: the store holds no document of", d.Date,
      "though it holds documents of the days around it (is the store behind, or DbName another "
      "database?)");
}

// reviewIndex lists the index's side of a day read to its end.
void reviewIndex(DayContext& ctx, const DayWindow& window, ReadIds& read, DayStats& d) {
  const toolbelt::Result<IndexAccess>& access = *ctx.Index;
  if (!access) {
    d.Index.emplace();
    d.Index->Field = ctx.Config.IndexTimeField;
    d.Index->ListingFailure = access.Err().Message;
    Log(toolbelt::Severity::Error, "day not fully listed:", *d.Index->ListingFailure,
        "(documents listed: 0)", toolbelt::LogFields{{{"listed", 0}}});
    return;
  }
  read.Seal();
  IndexSideContext side{ctx.Client,
                        access.Value(),
                        ctx.Mgo,
                        ctx.Mgo.DbName,
                        DeletesOrphans(ctx.Config, ctx.Options),
                        ctx.Config.MaxDeletes,
                        ctx.Config.MaxDeleteShare,
                        ctx.Proof};
  try {
    d.Index = ReviewIndexDay(side, window, read, d.Scanned);
  } catch (const std::bad_alloc&) {
    // What the listing found so far cannot be kept either.
    d.Index.emplace();
    d.Index->Field = ctx.Config.IndexTimeField;
    d.Index->ListingFailure = SCAN_OUT_OF_MEMORY;
    Log(toolbelt::Severity::Error, "day not fully listed:", SCAN_OUT_OF_MEMORY);
  }
}

// countDay counts one window on both sides (--counts): the scan with the
// field rules and no checks, then the index's count of the day, and of its
// hours when they differ.
void countDay(DayContext& ctx, const DayWindow& window, DayStats& d) {
  d.CountsOnly = true;
  HourTally hours(window);  // 25 hours at most: a few hundred bytes
  scanAndCheck(ctx, window, d, &hours);
  if (d.Aborted) return;
  d.Interrupted = toolbelt::StopRequested() != 0;
  warnIfEmptyAmongFull(ctx, window, d);
  if (d.Aborted) return;
  ctx.Status.Clear();
  if (d.Failure) {
    Log(toolbelt::Severity::Error, "day not fully read:", *d.Failure,
        "(documents read: " + std::to_string(d.Scanned) + ")",
        toolbelt::LogFields{{{"read", d.Scanned}}});
  }
  if (d.Interrupted) {
    Log(toolbelt::Severity::Warning, "interrupted:", d.Date, "was not finished",
        "(documents read: " + std::to_string(d.Scanned) + ")");
    return;
  }
  // A part of the window would be counted as if it were all of it.
  if (!d.ReadToEnd) return;
  CountFigures store;
  store.Candidates = d.Candidates;
  for (std::int64_t r : d.Rejected) store.Rejected += r;
  const toolbelt::Result<IndexAccess>& access = *ctx.Index;
  if (!access) {
    d.Counts.emplace();
    d.Counts->Field = ctx.Config.IndexTimeField;
    d.Counts->Day = store;
    d.Counts->Failure = access.Err().Message;
    Log(toolbelt::Severity::Error, "counts: day", d.Date,
        "not counted in the index:", *d.Counts->Failure);
    return;
  }
  try {
    d.Counts =
        CountIndexDay(ctx.Client, ctx.Target.Name, access->Field, window, store, hours.Hours());
  } catch (const std::bad_alloc&) {
    d.Counts.emplace();
    d.Counts->Field = ctx.Config.IndexTimeField;
    d.Counts->Day = store;
    d.Counts->Failure = SCAN_OUT_OF_MEMORY;
    Log(toolbelt::Severity::Error, "counts: day", d.Date,
        "not counted in the index:", SCAN_OUT_OF_MEMORY);
  }
  if (d.Counts->Failure) d.Interrupted = toolbelt::StopRequested() != 0;
}

}  // namespace

bool FindsOrphans(const Settings& settings, const RunOptions& options) {
  if (options.Counts) return false;
  return options.Orphans || options.DeleteOrphans || settings.FindOrphans || settings.DeleteOrphans;
}

bool DeletesOrphans(const Settings& settings, const RunOptions& options) {
  return FindsOrphans(settings, options) && !options.ReportOnly &&
         (options.DeleteOrphans || settings.DeleteOrphans);
}

// LinesOfDay: while it lives, the log's lines are about one day.
struct LinesOfDay {
  explicit LinesOfDay(const std::string& date) { toolbelt::SetLogDay(date); }
  ~LinesOfDay() { toolbelt::SetLogDay(""); }
  LinesOfDay(const LinesOfDay&) = delete;
  LinesOfDay& operator=(const LinesOfDay&) = delete;
};

DayStats RunDay(DayContext& ctx, const DayWindow& window, const std::optional<DueDay>& wasDue) {
  DayStats d;
  d.Date = toolbelt::LocalTimeText(window.Start, "%Y-%m-%d");
  const LinesOfDay about(d.Date);
  d.Start = window.Start;
  d.End = window.End;
  d.StartID = window.StartID;
  d.EndID = window.EndID;
  d.WasDue = wasDue;
  if (wasDue) {
    Log("catch-up:", d.Date, "has not completed since", DateText(wasDue->Since) + ":",
        wasDue->Cause);
  }

  if (ctx.Options.Counts) {
    countDay(ctx, window, d);
    if (ctx.Options.Summary && !d.Aborted) Log(SummaryLine(d), summaryFields(d));
    return d;
  }

  // With --orphans the scan keeps every id it reads, until the index's
  // side of the day has been held against them.
  std::optional<ReadIds> read;
  if (ctx.Index && FindsOrphans(ctx.Config, ctx.Options)) read.emplace();
  MissingIds ids = scanAndCheck(ctx, window, d, read ? &*read : nullptr);
  if (d.Aborted) return d;
  d.Interrupted = toolbelt::StopRequested() != 0;
  warnIfEmptyAmongFull(ctx, window, d);
  if (d.Aborted) return d;
  if (d.MissingRanges) LogMissingRanges(*d.MissingRanges);
  if (read && d.ReadToEnd && !d.Interrupted) {
    reviewIndex(ctx, window, *read, d);
    d.Interrupted = toolbelt::StopRequested() != 0;
  }
  read.reset();

  // A stale copy is repaired by the same request as a missing document, and
  // counts against the same limit: the requests are the missing ids, then
  // as many stale ones as the limit leaves room for.
  const auto& limit = ctx.Config.MaxRequests;
  const auto stale = static_cast<std::int64_t>(d.Stale.size());
  const auto absent = static_cast<std::int64_t>(ids.size());
  const auto missing = absent + stale;
  std::optional<DispatchResult> sent;
  const RequestLists requests{&ids, &d.Stale};
  if (d.Interrupted) {
    // Nothing more is sent once a stop is requested.
  } else if (ctx.Options.ReportOnly) {
    for (const std::string id : ids) Log("missing:", toolbelt::EscapeForLog(id));
    for (const std::string id : d.Stale) Log("stale:", toolbelt::EscapeForLog(id));
  } else if (ctx.HoldRequests) {
    d.RequestsHeld = missing > 0;
  } else if (limit && absent > *limit) {
    Log(toolbelt::Severity::Error, "too many missing documents:", Figure{"missing", absent},
        "would exceed MaxRequests", Figure{"max_requests", *limit},
        stale > 0 ? "for this day; sending no requests (and " + std::to_string(stale) +
                        " stale copies wait)"
                  : std::string("for this day; sending no requests"),
        toolbelt::LogFields{{{"stale", stale}}});
    d.LimitExceeded = true;
    d.MaxRequests = *limit;
  } else {
    std::size_t total = static_cast<std::size_t>(missing);
    if (limit && missing > *limit) {
      // The missing come first: a stale copy is still found, a missing
      // document is not.
      total = static_cast<std::size_t>(*limit);
      d.StaleWaiting = static_cast<std::size_t>(missing - *limit);
      d.MaxRequests = *limit;
      Log(toolbelt::Severity::Warning, "request limit: MaxRequests", Figure{"max_requests", *limit},
          "for this day: the", Figure{"missing", absent}, "missing documents and",
          Figure{"stale_sent", *limit - absent}, "of the", Figure{"stale", stale},
          "stale copies are requested;",
          Figure{"stale_waiting", static_cast<std::int64_t>(d.StaleWaiting)},
          "stale copies wait for a later run");
    }
    const auto pause = ctx.Config.RequestInterval;
    sent = Dispatch(
        requests, pause, [&](std::size_t done) { ctx.Status.Dispatched(done, total, pause); },
        total);
    d.Dropped = sent->DroppedAt.size();
    d.Undelivered = sent->Undelivered;
    d.Sent = sent->Done - d.Dropped;
    d.Interrupted = sent->Interrupted;
  }
  ctx.Status.Clear();

  // Why checks failed, one line per cause; nothing when none did. A
  // refusal is asked about once more, for the node's own reason.
  for (const FailureCause& c : d.Checks.Causes) {
    std::string reason;
    if (IsRefusal(c.Cause) && !c.Example.empty()) {
      EsConnection conn;
      std::string path;
      if (!DocumentPath(ctx.Target.Indices.front(), c.Example, path)) {
        reason = NodeReason(ctx.Client, conn, path);
      }
    }
    Log(toolbelt::Severity::Error,
        "checks failed:", Figure{"failed", static_cast<std::int64_t>(c.Count)}, c.Cause,
        "(e.g. " + toolbelt::EscapeForLog(c.Example) + ")" +
            (reason.empty() ? std::string() : "; the node: " + reason));
  }
  // The fields the stale copies differ in, each with its first example, and
  // those whose values could not be compared.
  auto example = [](const StaleField& f) {
    return "(e.g. " + toolbelt::EscapeForLog(f.Example) + ": store " +
           toolbelt::EscapeForLog(f.Store) + " index " + toolbelt::EscapeForLog(f.Index) + ")";
  };
  for (const StaleField& f : d.Checks.StaleFields) {
    Log(toolbelt::Severity::Warning, "stale:", Figure{"stale", static_cast<std::int64_t>(f.Count)},
        "documents differ in " + toolbelt::EscapeForLog(f.Field), example(f));
  }
  for (const StaleField& f : d.Checks.NotComparableFields) {
    Log(toolbelt::Severity::Warning,
        "not comparable:", Figure{"not_comparable", static_cast<std::int64_t>(f.Count)},
        "documents in " + toolbelt::EscapeForLog(f.Field), example(f));
  }
  if (const TooLargeCopies& t = d.Checks.TooLarge; t.Count > 0) {
    Log(toolbelt::Severity::Warning,
        "not compared:", Figure{"too_large", static_cast<std::int64_t>(t.Count)},
        "copies too large to read (e.g. " + toolbelt::EscapeForLog(t.Example) + ", " + t.Size +
            ")");
  }
  if (d.Failure) {
    Log(toolbelt::Severity::Error, "day not fully read:", *d.Failure,
        "(documents read: " + std::to_string(d.Scanned) + ")",
        toolbelt::LogFields{{{"read", d.Scanned}}});
  }
  if (d.Dropped > 0) {
    Log(toolbelt::Severity::Error,
        "re-index requests dropped:", Figure{"dropped", static_cast<std::int64_t>(d.Dropped)}, "of",
        Figure{"missing", missing});
  }
  if (d.Undelivered > 0) {
    Log(toolbelt::Severity::Error, "re-index requests not delivered:",
        Figure{"undelivered", static_cast<std::int64_t>(d.Undelivered)}, "of",
        Figure{"missing", missing});
  }
  if (d.Interrupted) {
    Log(toolbelt::Severity::Warning, "interrupted:", d.Date, "was not finished",
        "(documents read: " + std::to_string(d.Scanned) +
            ", requests sent: " + std::to_string(d.Sent) + ")");
  }
  Log("over", Figure{"missing", missing});
  if (ctx.Options.VerifyAfter && sent && !d.Interrupted && d.Sent > 0) {
    d.Verified = verifyRequested(ctx, requests, *sent);
    if (!d.Verified) d.Interrupted = true;
  }
  if (ctx.Options.Summary) Log(SummaryLine(d), summaryFields(d));
  d.Missing = std::move(ids);
  return d;
}

}  // namespace escheck
