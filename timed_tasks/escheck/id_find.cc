#include "timed_tasks/escheck/id_find.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include "timed_tasks/escheck/es_client.h"
#include "timed_tasks/escheck/hand_off.h"
#include "timed_tasks/escheck/mget_pool.h"
#include "timed_tasks/escheck/reindex.h"
#include "timed_tasks/escheck/run_lock.h"
#include "timed_tasks/escheck/run_report.h"
#include "toolbelt/common.h"
#include "toolbelt/log.h"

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
  std::size_t& SentSoFar;  // requests sent by earlier days of the run
};

// Scans, checks and dispatches one window: steps 6 to 12 of a run.
DayStats runDay(DayContext& ctx, const DayWindow& window) {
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
    EsClient& client = ctx.Client;
    CheckPool checks(CHECK_SLOTS,
                     [&client] { return std::make_unique<EsChecker>(client, INDEX_NAME); });
    if (ctx.Mgo.C) {
      mgo::MgoIter query = mgo::Iter(sess);
      scan = ScanDay(query, checks);
    } else {
      scan.Failure = toolbelt::Error{"no store client"};
    }
    ids = checks.Finish();
    d.Checks = checks.Counts();
  }
  d.Scanned = scan.Count;
  d.Rejected = scan.Rejected;
  d.Candidates = scan.Candidates;

  const auto& limit = ctx.Config.MaxRequests;
  if (ctx.Options.ReportOnly) {
    for (const auto& id : ids) Log("missing:", id);
  } else if (limit && ctx.SentSoFar + ids.size() > static_cast<std::size_t>(*limit)) {
    Log("too many missing documents:", ids.size(), "would exceed MaxRequests", *limit,
        "for this run; sending no requests");
    d.LimitExceeded = true;
  } else {
    d.Dropped = Dispatch(ids, REQUEST_PAUSE);
    d.Sent = ids.size() - d.Dropped;
    ctx.SentSoFar += d.Sent;
  }

  if (scan.Failure) {
    d.Failure = scan.Failure->Message;
    Log("day not fully read:", scan.Failure->Message, "(documents read:", scan.Count, ")");
  }
  if (d.Dropped > 0) Log("re-index requests dropped:", d.Dropped, "of", ids.size());
  Log("over", ids.size());
  if (ctx.Options.Summary) Log(SummaryLine(d));
  d.Missing = std::move(ids);
  return d;
}

// Writes the report and metrics files that were asked for; false if one
// could not be written.
bool writeOutputs(const RunOptions& options, RunReport& report) {
  bool ok = true;
  if (!options.MetricsPath.empty()) {
    std::optional<std::int64_t> last = LastSuccessFrom(options.MetricsPath);
    if (report.ExitStatus == EXIT_RUN_OK) last = report.StartedUnix;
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

DayWindow YesterdayWindow() {
  return WindowBetween(toolbelt::GetDayStartSecond(-1), toolbelt::GetDayStartSecond(0));
}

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

ScanResult ScanDay(mgo::MgoIter& query, CheckStage& checks) {
  // A reader thread walks the cursor a little ahead of the filter, so that
  // fetching the store's next batch overlaps with the checks instead of
  // leaving them idle. It owns the cursor until it is joined.
  HandOff<Document> docs(PREFETCH_DOCUMENTS);
  std::thread reader([&query, &docs] {
    Document next;
    while (mgo::Next(query, next)) {
      docs.Put(std::move(next));
      next = Document();
    }
    docs.Close();
  });

  ScanResult result;
  while (std::optional<Document> tmp = docs.Take()) {
    docs.Done();
    if (result.Count % PROGRESS_EVERY == 0) Log("current:", result.Count, checks.MissingCount());
    if (int rule = FailedRule(*tmp); rule != 0) {
      ++result.Rejected[static_cast<std::size_t>(rule - 1)];
    } else {
      ++result.Candidates;
      checks.Submit(std::move(*tmp));
    }
    ++result.Count;
  }
  reader.join();
  result.Failure = query.Failure();
  return result;
}

int findIDHWY(const Settings& settings, const RunOptions& options) {
  const auto started = Clock::now();
  RunReport report;
  report.StartedUnix = static_cast<std::int64_t>(std::time(nullptr));
  report.ReportOnly = options.ReportOnly;

  RunLock lock;
  if (!settings.LockFile.empty()) {
    switch (lock.Acquire(settings.LockFile)) {
      case RunLock::Outcome::Acquired:
        break;
      case RunLock::Outcome::HeldElsewhere:
        Log("another escheck run holds the lock", settings.LockFile + "; not starting");
        return EXIT_RUN_FAILED;
      case RunLock::Outcome::Failed:
        Log("cannot take the lock", settings.LockFile + ":", lock.Error());
        return EXIT_RUN_FAILED;
    }
  }

  if (!options.ReportOnly) SetUpEndpoint();

  mgo::MongodbSim Mgo;
  Mgo.MongodbAddr = settings.MongodbAddr;
  Mgo.DbName = settings.DbName;
  Mgo.Size = POOL_SIZE;
  Mgo.Direct = true;
  Mgo.UserName = settings.UserName;
  Mgo.Password = settings.Password;
  Mgo.TLS = settings.UseMongoTLS();
  Mgo.TLSCAFile = settings.MongoCAFile;
  mgo::InitPool(Mgo);

  std::vector<DayWindow> windows;
  if (options.Days.empty()) windows.push_back(YesterdayWindow());
  for (const auto& day : options.Days) windows.push_back(WindowOf(day));

  EsClientOptions esOptions;
  esOptions.CAFile = settings.EsCAFile;
  esOptions.SkipVerify = settings.EsInsecureSkipVerify;
  if (esOptions.SkipVerify) {
    Log("warning: the search node's TLS certificate is not verified (EsInsecureSkipVerify)");
  }
  auto es = EsClient::Create(settings.EsURL, settings.EsUserName, settings.EsPassword, esOptions);
  int status = EXIT_RUN_OK;
  if (!es) {
    Log("创建 Elasticsearch 客户端失败：" + es.Err().Message);
    report.Error = "search client not created: " + es.Err().Message;
    status = EXIT_RUN_FAILED;
  } else {
    std::size_t sent = 0;
    DayContext ctx{Mgo, **es, options, settings, sent};
    for (const auto& window : windows) {
      DayStats d = runDay(ctx, window);
      if (d.Failure || d.Dropped > 0 || d.LimitExceeded) status = EXIT_RUN_FAILED;
      report.Days.push_back(std::move(d));
    }
  }

  report.ExitStatus = status;
  report.DurationSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (!writeOutputs(options, report)) status = EXIT_RUN_FAILED;
  return status;
}

}  // namespace escheck
