#include "timed_tasks/escheck/id_find.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>
#include <utility>

#include "timed_tasks/escheck/catch_up.h"
#include "timed_tasks/escheck/es_client.h"
#include "timed_tasks/escheck/hand_off.h"
#include "timed_tasks/escheck/head_stage.h"
#include "timed_tasks/escheck/mget_pool.h"
#include "timed_tasks/escheck/progress.h"
#include "timed_tasks/escheck/reindex.h"
#include "timed_tasks/escheck/run_lock.h"
#include "timed_tasks/escheck/run_report.h"
#include "toolbelt/common.h"
#include "toolbelt/log.h"
#include "toolbelt/text_escape.h"
#include "toolbelt/thread.h"

namespace escheck {
namespace {

using toolbelt::Document;
using toolbelt::Field;
using toolbelt::Log;
namespace mgo = toolbelt::mongodb;
using Clock = std::chrono::steady_clock;

std::string hexSecondId(std::int64_t t) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%" PRIx64, static_cast<std::uint64_t>(t));
  return std::string(buf) + "0000000000000000";
}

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

Document dayFilter(const DayWindow& w) {
  return Document{{"_id", Document{{"$gte", mgo::StringTOBsonId(w.StartID)},
                                   {"$lt", mgo::StringTOBsonId(w.EndID)}}}};
}

Document projection() {
  Document fields;
  for (const char* f : {"extracttype", "sensitive", "dataging", "site", "infoformat", "comeintime",
                        "pici", "publishtime", "competehref", "attach_text"}) {
    fields.emplace(f, std::int32_t{1});
  }
  return fields;
}

// Everything one day's window needs from the run.
struct DayContext {
  mgo::MongodbSim& Mgo;
  EsClient& Client;
  const RunOptions& Options;
  const Settings& Config;
  Progress& Status;
  bool HoldRequests = false;  // the index itself is missing: send none
  std::size_t SentSoFar = 0;  // requests sent by earlier days of the run
};

// The check stage the settings ask for: one HEAD request per candidate, or
// batched lookups.
std::unique_ptr<CheckStage> makeChecks(const DayContext& ctx) {
  EsClient& client = ctx.Client;
  if (ctx.Config.BatchedChecks()) {
    return std::make_unique<MgetPool>(client, INDEX_NAME, CHECK_SLOTS, ctx.Config.MgetBatchSize);
  }
  return std::make_unique<HeadStage>(client, INDEX_NAME, CHECK_SLOTS);
}

// verifyRequested checks the ids whose request was sent (the day's missing
// ids but the dropped ones) again, with a check stage of the same kind, once
// the indexing service has had time to act on them.
Verification verifyRequested(DayContext& ctx, const std::vector<std::string>& ids,
                             const std::vector<std::size_t>& droppedAt) {
  std::vector<std::string> requested;
  requested.reserve(ids.size() - droppedAt.size());
  for (std::size_t i = 0, next = 0; i < ids.size(); ++i) {
    if (next < droppedAt.size() && droppedAt[next] == i) {
      ++next;
    } else {
      requested.push_back(ids[i]);
    }
  }
  Verification v;
  v.Requested = requested.size();
  std::this_thread::sleep_for(*ctx.Options.VerifyAfter);
  std::unique_ptr<CheckStage> checks = makeChecks(ctx);
  if (toolbelt::Status st = checks->Started(); !st) {
    Log("not verified:", st.Err().Message);
    v.Failure = st.Err().Message;
    v.StillMissing = requested;
    return v;
  }
  for (const auto& id : requested) checks->Submit(Document{{"_id", id}});
  v.StillMissing = checks->Finish();
  v.Indexed = v.Requested - v.StillMissing.size();
  Log("verified:", toolbelt::Figure{"indexed", static_cast<std::int64_t>(v.Indexed)}, "of",
      toolbelt::Figure{"requested", static_cast<std::int64_t>(v.Requested)},
      "requested are now indexed");
  for (const auto& id : v.StillMissing) Log("still missing:", toolbelt::EscapeForLog(id));
  return v;
}

toolbelt::LogFields summaryFields(const DayStats& d) {
  auto n = [](auto v) { return static_cast<std::int64_t>(v); };
  toolbelt::LogFields f{{{"scanned", d.Scanned},
                         {"candidates", d.Candidates},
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

// Scans, checks and dispatches one window: steps 6 to 12 of a run.
DayStats runDay(DayContext& ctx, const DayWindow& window) {
  using toolbelt::Figure;
  DayStats d;
  d.Date = toolbelt::LocalTimeText(window.Start, "%Y-%m-%d");
  d.Start = window.Start;
  d.End = window.End;
  d.StartID = window.StartID;
  d.EndID = window.EndID;

  mgo::MgoSess sess = mgo::GetMgoConn(ctx.Mgo);
  SessionGuard giveBack(ctx.Mgo, sess);
  PrepareDaySession(sess, ctx.Mgo.DbName, window);

  ScanResult scan;
  std::vector<std::string> ids;
  {
    std::unique_ptr<CheckStage> checks = makeChecks(ctx);
    if (toolbelt::Status st = checks->Started(); !st) {
      // Without its workers the day cannot be checked; the run ends here.
      Log(st.Err().Message);
      d.Failure = st.Err().Message;
      d.Aborted = true;
      return d;
    }
    if (ctx.Mgo.C) {
      // The window's total, for the person watching; only counted for them.
      std::optional<std::int64_t> total;
      if (ctx.Status.Shown()) {
        if (auto n = mgo::Count(sess)) total = *n;
      }
      ctx.Status.ScanStarted(d.Date, total);
      mgo::MgoIter query = mgo::Iter(sess);
      scan = ScanDay(query, *checks, &ctx.Status);
    } else {
      scan.Failure = toolbelt::Error{"no store client"};
    }
    ids = checks->Finish();
    d.Checks = checks->Counts();
  }
  d.Scanned = scan.Count;
  d.Rejected = scan.Rejected;
  d.Candidates = scan.Candidates;

  const auto& limit = ctx.Config.MaxRequests;
  const auto missing = static_cast<std::int64_t>(ids.size());
  std::vector<std::size_t> droppedAt;
  bool dispatched = false;
  if (ctx.Options.ReportOnly) {
    for (const auto& id : ids) Log("missing:", toolbelt::EscapeForLog(id));
  } else if (ctx.HoldRequests) {
    d.RequestsHeld = !ids.empty();
  } else if (limit && ctx.SentSoFar + ids.size() > static_cast<std::size_t>(*limit)) {
    Log("too many missing documents:", Figure{"missing", missing}, "would exceed MaxRequests",
        Figure{"max_requests", *limit}, "for this run; sending no requests");
    d.LimitExceeded = true;
  } else {
    const auto pause = ctx.Config.RequestInterval;
    DispatchResult sent = Dispatch(
        ids, pause, [&](std::size_t done) { ctx.Status.Dispatched(done, ids.size(), pause); });
    dispatched = true;
    d.Dropped = sent.DroppedAt.size();
    d.Undelivered = sent.Undelivered;
    d.Sent = ids.size() - d.Dropped;
    ctx.SentSoFar += d.Sent;
    droppedAt = std::move(sent.DroppedAt);
  }
  ctx.Status.Clear();

  // Why checks failed, one line per cause; nothing when none did.
  for (const FailureCause& c : d.Checks.Causes) {
    Log("checks failed:", Figure{"failed", static_cast<std::int64_t>(c.Count)}, c.Cause,
        "(e.g. " + toolbelt::EscapeForLog(c.Example) + ")");
  }
  if (scan.Failure) {
    d.Failure = scan.Failure->Message;
    Log("day not fully read:", scan.Failure->Message,
        "(documents read: " + std::to_string(scan.Count) + ")",
        toolbelt::LogFields{{{"read", scan.Count}}});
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
  Log("over", Figure{"missing", missing});
  if (ctx.Options.VerifyAfter && dispatched && d.Sent > 0) {
    d.Verified = verifyRequested(ctx, ids, droppedAt);
  }
  if (ctx.Options.Summary) Log(SummaryLine(d), summaryFields(d));
  d.Missing = std::move(ids);
  return d;
}

// keepUntilExit hands p over to the process: it is never destroyed, and the
// process's exit closes whatever sockets and files it holds. Main thread only.
template <class T>
T& keepUntilExit(std::unique_ptr<T> p) {
  static auto* kept = new std::vector<std::shared_ptr<void>>();  // never freed, on purpose
  T& ref = *p;
  kept->push_back(std::shared_ptr<T>(std::move(p)));
  return ref;
}

// takeLock takes the run lock. The default lock is a convenience: when its
// directory is missing or not writable the run goes on without it, saying
// so. A lock the operator named must be taken.
toolbelt::Status takeLock(RunLock& lock, const std::optional<std::string>& configured) {
  const std::string path = configured.value_or(DEFAULT_LOCK_PATH);
  if (path.empty()) return {};
  switch (lock.Acquire(path)) {
    case RunLock::Outcome::Acquired:
      return {};
    case RunLock::Outcome::HeldElsewhere:
      Log("another escheck run holds the lock", path + "; not starting");
      return toolbelt::Error{"another run holds the lock " + path};
    case RunLock::Outcome::Failed:
      break;
  }
  if (!configured) {
    Log("warning: cannot take the lock", path + ":", lock.Error() + "; running without it");
    return {};
  }
  Log("cannot take the lock", path + ":", lock.Error());
  return toolbelt::Error{"cannot take the lock " + path + ": " + lock.Error()};
}

// Writes the report and metrics files that were asked for; false if one
// could not be written.
bool writeOutputs(const RunOptions& options, RunReport& report) {
  bool ok = true;
  if (!options.MetricsPath.empty()) {
    std::optional<std::int64_t> last = LastSuccessFrom(options.MetricsPath);
    // A report-only run repairs nothing, so it is not a success to alert on.
    if (report.ExitStatus == EXIT_RUN_OK && !report.ReportOnly) last = report.StartedUnix;
    if (auto st = WriteFileAtomically(options.MetricsPath, MetricsText(report, last)); !st) {
      Log("metrics not written:", st.Err().Message);
      ok = false;
    }
  }
  if (!options.ReportPath.empty()) {
    if (!ok) report.ExitStatus = EXIT_RUN_FAILED;
    if (auto st = WriteFileAtomically(options.ReportPath, ReportJson(report)); !st) {
      Log("report not written:", st.Err().Message);
      ok = false;
    }
  }
  return ok;
}

}  // namespace

DayWindow WindowBetween(std::int64_t start, std::int64_t end) {
  return DayWindow{start, end, hexSecondId(start), hexSecondId(end)};
}

DayWindow YesterdayWindowAt(std::time_t now) {
  return WindowBetween(toolbelt::GetDayStartSecondAt(-1, now),
                       toolbelt::GetDayStartSecondAt(0, now));
}

DayWindow YesterdayWindow() { return YesterdayWindowAt(std::time(nullptr)); }

DayWindow WindowOf(const LocalDate& date) {
  return WindowBetween(toolbelt::DayStartSecondOf(date.Year, date.Month, date.Day),
                       toolbelt::DayStartSecondOf(date.Year, date.Month, date.Day + 1));
}

int FailedRule(const Document& doc) {
  if (toolbelt::IntAll(Field(doc, "extracttype")) == -1) return 1;
  if (toolbelt::ObjToStringView(Field(doc, "sensitive")) == "测试") return 2;
  if (toolbelt::IntAll(Field(doc, "dataging")) == 1) return 3;
  if (toolbelt::Float64All(Field(doc, "infoformat")) == 3) return 4;
  return 0;
}

void PrepareDaySession(mgo::MgoSess& sess, const std::string& db, const DayWindow& window) {
  sess.DB(db).C(COLLECTION_NAME).Find(dayFilter(window)).Select(projection());
}

ScanResult ScanDay(mgo::MgoIter& query, CheckStage& checks, Progress* progress) {
  // A reader thread walks the cursor a little ahead of the filter, so that
  // fetching the store's next batch overlaps with the checks instead of
  // leaving them idle. It owns the cursor until it is joined. The store
  // answers BATCH_SIZE documents a reply, and the reader hands each reply's
  // worth over at once, before its next read waits on the store: one
  // wake-up of the scan per batch instead of one per document.
  HandOff<std::vector<Document>> batches(PREFETCH_DOCUMENTS / mgo::BATCH_SIZE);
  auto reader = toolbelt::StartThread("the scan's reader", [&query, &batches] {
    std::vector<Document> batch;
    Document next;
    while (mgo::Next(query, next)) {
      if (batch.empty()) batch.reserve(mgo::BATCH_SIZE);
      batch.push_back(std::move(next));
      next = Document();
      if (batch.size() == static_cast<std::size_t>(mgo::BATCH_SIZE)) {
        batches.Put(std::exchange(batch, {}));
      }
    }
    if (!batch.empty()) batches.Put(std::move(batch));
    batches.Close();
  });
  ScanResult result;
  if (!reader) {
    result.Failure = reader.Err();
    return result;
  }
  while (std::optional<std::vector<Document>> batch = batches.Take()) {
    batches.Done();
    for (Document& doc : *batch) {
      if (result.Count % PROGRESS_EVERY == 0) {
        Log("current:", toolbelt::Figure{"read", result.Count},
            toolbelt::Figure{"missing", static_cast<std::int64_t>(checks.MissingCount())});
      }
      if (progress && progress->Shown() && (result.Count & 255) == 0) {
        progress->Scanned(result.Count, checks.MissingCount());
      }
      if (int rule = FailedRule(doc); rule != 0) {
        ++result.Rejected[static_cast<std::size_t>(rule - 1)];
      } else {
        ++result.Candidates;
        checks.Submit(std::move(doc));
      }
      ++result.Count;
    }
  }
  reader->join();
  result.Failure = query.Failure();
  return result;
}

namespace {

// The days of the run: yesterday, the days asked for, or a catch-up's days
// after the state file's; an error when the state file cannot be read.
toolbelt::Result<std::vector<DayWindow>> runWindows(const Settings& settings,
                                                    const RunOptions& options, RunReport& report) {
  std::vector<DayWindow> windows;
  if (!options.CatchUpDays) {
    // Both bounds of yesterday come from one reading of the clock.
    if (options.Days.empty()) windows.push_back(YesterdayWindow());
    for (const auto& day : options.Days) windows.push_back(WindowOf(day));
    return windows;
  }
  report.CatchUp = true;
  auto last = ReadState(settings.StateFile);
  if (!last) {
    Log(last.Err().Message);
    return last.Err();
  }
  if (*last) report.StateDay = DateText(**last);
  const DayWindow yesterday = YesterdayWindow();
  const LocalDate yesterdayDate = *ParseDate(toolbelt::LocalTimeText(yesterday.Start, "%Y-%m-%d"));
  CatchUpPlan plan = PlanCatchUp(*last, yesterdayDate, *options.CatchUpDays);
  if (plan.Days.empty()) {
    Log("catch-up: every day up to", DateText(yesterdayDate), "has been checked");
  }
  if (plan.Left > 0) {
    Log("catch-up:", toolbelt::Figure{"days_left", static_cast<std::int64_t>(plan.Left)},
        "more days are due after", DateText(plan.Days.back()) + "; the next catch-up run goes on");
  }
  for (const auto& day : plan.Days) windows.push_back(WindowOf(day));
  return windows;
}

// indexMissing asks for the index itself. A node that answers 404 has lost
// it (or was pointed at the wrong place): every candidate would then be
// requested, one a second, which the indexing service cannot be meant to take.
bool indexMissing(EsClient& client) {
  EsConnection conn;
  const HttpOutcome out = client.Head(conn, "/" + EncodePathSegment(INDEX_NAME));
  return out.What == HttpOutcome::Kind::Answered && out.Status == 404;
}

}  // namespace

int findIDHWY(const Settings& settings, const RunOptions& options) {
  const auto started = Clock::now();
  RunReport report;
  report.StartedUnix = static_cast<std::int64_t>(std::time(nullptr));
  report.ReportOnly = options.ReportOnly;
  report.CheckMode = settings.CheckMode;
  auto fail = [&](const std::string& why) {
    report.Error = why;
    report.ExitStatus = EXIT_RUN_FAILED;
    report.DurationSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    writeOutputs(options, report);
    return EXIT_RUN_FAILED;
  };

  // Held until the process ends.
  // Without the lock, the report and metrics files belong to the run that
  // holds it: they are left alone.
  RunLock& lock = keepUntilExit(std::make_unique<RunLock>());
  if (auto st = takeLock(lock, settings.LockFile); !st) return EXIT_RUN_FAILED;

  auto windows = runWindows(settings, options, report);
  if (!windows) return fail(windows.Err().Message);

  // Replies can arrive from here on. A run that could not send a single
  // request must not spend a whole day's work finding that out.
  if (!options.ReportOnly && !windows->empty()) {
    if (toolbelt::Status st = SetUpEndpoint(); !st) {
      Log(st.Err().Message + "; no re-index request could be sent, so the run stops here");
      return fail(st.Err().Message);
    }
  }

  // The pool and the search client live until the process ends: tearing the
  // store client down ends its sessions on the server and waits for the
  // answer, which a store that stopped answering would make last minutes.
  mgo::MongodbSim& Mgo = keepUntilExit(std::make_unique<mgo::MongodbSim>());
  Mgo.MongodbAddr = settings.MongodbAddr;
  Mgo.DbName = settings.DbName;
  Mgo.Size = POOL_SIZE;
  Mgo.Direct = true;  // unless a replica set is named
  Mgo.ReplSet = settings.ReplSet;
  Mgo.AuthSource = settings.AuthSource;
  Mgo.UserName = settings.UserName;
  Mgo.Password = settings.Password;
  Mgo.TLS = settings.UseMongoTLS();
  Mgo.TLSCAFile = settings.MongoCAFile;
  mgo::InitPool(Mgo);

  EsClientOptions esOptions;
  esOptions.CAFile = settings.EsCAFile;
  esOptions.SkipVerify = settings.EsInsecureSkipVerify;
  if (esOptions.SkipVerify) {
    Log("warning: the search node's TLS certificate is not verified (EsInsecureSkipVerify)");
  }
  auto es = EsClient::Create(settings.EsURL, settings.EsUserName, settings.EsPassword, esOptions);
  if (!es) {
    Log("创建 Elasticsearch 客户端失败：" + es.Err().Message);
    return fail("search client not created: " + es.Err().Message);
  }
  EsClient& client = keepUntilExit(std::move(es).Value());

  Progress statusLine(options.Progress);
  DayContext ctx{Mgo, client, options, settings, statusLine};
  if (!windows->empty() && indexMissing(client)) {
    report.IndexMissing = true;
    if (options.Force || settings.AllowMissingIndex) {
      Log("warning: the search index", INDEX_NAME,
          "does not exist (the node answered 404); sending the re-index requests anyway");
    } else {
      Log("the search index", INDEX_NAME,
          "does not exist (the node answered 404): every candidate would be requested; sending "
          "no re-index requests in this run (--force sends them)");
      ctx.HoldRequests = true;
    }
  }

  int status = EXIT_RUN_OK;
  bool stateMoves = report.CatchUp && !options.ReportOnly;  // a report-only run repairs nothing
  for (const auto& window : *windows) {
    DayStats d = runDay(ctx, window);
    // A day fails the run when it did not complete, when requests were held
    // back for a missing index (even a day with none to send), or when the
    // second check found ids still missing.
    const bool verifiedAll =
        !d.Verified || (d.Verified->StillMissing.empty() && !d.Verified->Failure);
    if (!d.Completed() || ctx.HoldRequests || !verifiedAll) status = EXIT_RUN_FAILED;
    // The state moves over each day that completed, and no further than the
    // first that did not.
    stateMoves = stateMoves && d.Completed();
    if (stateMoves) {
      const LocalDate day = *ParseDate(d.Date);
      if (toolbelt::Status st = WriteState(settings.StateFile, day); !st) {
        Log("state not written:", st.Err().Message);
        status = EXIT_RUN_FAILED;
        stateMoves = false;
      } else {
        report.StateDay = d.Date;
      }
    }
    const bool aborted = d.Aborted;
    report.Days.push_back(std::move(d));
    if (aborted) break;
  }

  report.ExitStatus = status;
  report.DurationSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (!writeOutputs(options, report)) status = EXIT_RUN_FAILED;
  return status;
}

}  // namespace escheck
