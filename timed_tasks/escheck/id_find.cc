#include "timed_tasks/escheck/id_find.h"

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "timed_tasks/escheck/day_run.h"
#include "timed_tasks/escheck/operator_files/catch_up.h"
#include "timed_tasks/escheck/operator_files/run_lock.h"
#include "timed_tasks/escheck/operator_files/run_report.h"
#include "timed_tasks/escheck/progress.h"
#include "timed_tasks/escheck/requests/reindex.h"
#include "timed_tasks/escheck/run_outcome.h"
#include "timed_tasks/escheck/search_node/document_exists.h"
#include "timed_tasks/escheck/search_node/es_client.h"
#include "timed_tasks/escheck/search_node/index_target.h"
#include "timed_tasks/escheck/store_side/day_scan.h"
#include "toolbelt/log.h"
#include "toolbelt/mongodb/id_lookup.h"
#include "toolbelt/stop_signal.h"
#include "toolbelt/text_escape.h"
#include "toolbelt/unless_stopped.h"

namespace escheck {
namespace {

using toolbelt::Log;
namespace mgo = toolbelt::mongodb;
using Clock = std::chrono::steady_clock;

// keepUntilExit hands p over to the process: it is never destroyed, and the
// process's exit closes whatever sockets and files it holds. Main thread only.
template <class T>
T& keepUntilExit(std::unique_ptr<T> p) {
  static auto* kept = new std::vector<std::shared_ptr<void>>();  // never freed, on purpose
  T& ref = *p;
  kept->push_back(std::shared_ptr<T>(std::move(p)));
  return ref;
}

// takeLock takes the run lock; a run that cannot take it does not start.
// The default lock's directory is made when it is missing (after a reboot
// on a host without systemd-tmpfiles), so that no other user gets to make
// it first; a directory that another user can change counts as the lock
// held elsewhere, since whoever that is could hold it.
bool takeLock(RunLock& lock, const std::optional<std::string>& configured) {
  const std::string path = configured.value_or(DEFAULT_LOCK_PATH);
  if (path.empty()) return true;
  switch (lock.Acquire(path, !configured)) {
    case RunLock::Outcome::Acquired:
      return true;
    case RunLock::Outcome::HeldElsewhere:
      Log(toolbelt::Severity::Error, "another escheck run holds the lock", path + "; not starting");
      return false;
    case RunLock::Outcome::Untrusted:
      Log(toolbelt::Severity::Error, "cannot take the lock", path + ":",
          lock.Error() +
              ", so another user could hold it: "
              "taken as held elsewhere; not starting");
      return false;
    case RunLock::Outcome::Failed:
      break;
  }
  Log(toolbelt::Severity::Error, "cannot take the lock", path + ":", lock.Error());
  return false;
}

// The days of the run, oldest first, and for a catch-up run what it read and
// planned.
struct RunPlan {
  std::vector<DayWindow> Windows;
  std::vector<std::optional<DueDay>> WasDue;  // beside Windows
  std::optional<CatchUpRun> CatchUp;
};

// planDays: yesterday, the days asked for, or a catch-up's due days; an
// error when the state file cannot be read.
toolbelt::Result<RunPlan> planDays(const Settings& settings, const RunOptions& options) {
  RunPlan plan;
  if (!options.CatchUpDays) {
    // Both bounds of yesterday come from one reading of the clock.
    if (options.Days.empty()) plan.Windows.push_back(YesterdayWindow());
    for (const auto& day : options.Days) plan.Windows.push_back(WindowOf(day));
    plan.WasDue.resize(plan.Windows.size());
    return plan;
  }
  std::string cut;
  auto before = ReadState(settings.StateFile, &cut);
  if (!before) {
    Log(toolbelt::Severity::Error, before.Err().Message);
    return before.Err();
  }
  if (!cut.empty()) Log(cut);
  const LocalDate yesterday = DateOf(YesterdayWindow().Start);
  CatchUpRun run{settings.StateFile, *before,
                 PlanCatchUp(*before, yesterday, *options.CatchUpDays, options.AcceptState)};
  if (run.Plan.Refused) {
    // The state stays as it is, for the operator to look at.
    const std::string line =
        "the state file " + settings.StateFile + "'s newest day, " +
        DateText(*run.Plan.StateAhead) + ", is after yesterday, " + DateText(yesterday) +
        " (a clock that was ahead, or is behind now): a run checked days before they ended, and "
        "which cannot be known; nothing is checked and the state is left as it is. Check the "
        "days up to " +
        DateText(yesterday) +
        " that the clock may have reached with --from/--to, then run --catch-up --accept-state "
        "to take the state as of yesterday";
    Log(toolbelt::Severity::Error, line);
    return toolbelt::Error{line};
  }
  if (run.Plan.StateAhead) {
    Log("warning: the state file's newest day", DateText(*run.Plan.StateAhead),
        "is after yesterday, " + DateText(yesterday) +
            ", and is taken as of yesterday (--accept-state): its due days after yesterday "
            "are out of it, and yesterday is checked");
  }
  if (run.Plan.Days.empty()) {
    Log("catch-up: every day up to", DateText(yesterday), "has been checked");
  }
  if (run.Plan.Left > 0) {
    Log(toolbelt::Severity::Warning,
        "catch-up:", toolbelt::Figure{"days_left", static_cast<std::int64_t>(run.Plan.Left)},
        "more days are due; the next catch-up run goes on");
  }
  for (const auto& p : run.Plan.Days) {
    plan.Windows.push_back(WindowOf(p.Day));
    plan.WasDue.push_back(p.WasDue);
  }
  plan.CatchUp = std::move(run);
  return plan;
}

// startEndpoint binds the reply port; replies can arrive from here on. A run
// that could not send a single request must not spend a whole day's work
// finding that out.
toolbelt::Status startEndpoint(const Settings& settings, const RunOptions& options) {
  if (options.ReportOnly || options.Counts) return {};
  if (toolbelt::Status st =
          SetUpEndpoint(static_cast<std::uint16_t>(settings.ReplyPort), settings.IndexerAddr);
      !st) {
    Log(toolbelt::Severity::Error,
        st.Err().Message + "; no re-index request could be sent, so the run stops here");
    return st;
  }
  return {};
}

toolbelt::Result<EsClient*> openSearch(const Settings& settings) {
  const EsClientOptions esOptions = SearchClientOptions(settings);
  if (esOptions.SkipVerify) {
    Log("warning: the search node's TLS certificate is not verified (EsInsecureSkipVerify)");
  }
  auto es = EsClient::Create(settings.EsURL, settings.EsUserName, settings.EsPassword, esOptions);
  if (!es) {
    Log(toolbelt::Severity::Error, "创建 Elasticsearch 客户端失败：" + es.Err().Message);
    return toolbelt::Error{"search client not created: " + es.Err().Message};
  }
  return &keepUntilExit(std::move(es).Value());
}

// guardFailure says why the guard's HEAD on path told nothing.
std::string guardFailure(const HttpOutcome& out, const std::string& path,
                         const std::string& index) {
  if (out.What != HttpOutcome::Kind::Answered) {
    return "HEAD " + path + " failed: " + CauseOf(out, index);
  }
  // On Elasticsearch HEAD on an index is the action indices:admin/get,
  // which view_index_metadata gives.
  if (out.Status == 403) {
    return "the search node refused HEAD " + path +
           " (403): the job's user or API key needs view_index_metadata on " +
           toolbelt::EscapeForLog(index);
  }
  return "HEAD " + path + " answered " + std::to_string(out.Status);
}

// guardIndex asks for the index itself. A node that answers 404 has lost it
// (or was pointed at the wrong place): every candidate would then be
// requested, one a second, which the indexing service cannot be meant to
// take. The requests are then held, unless the operator said otherwise. A
// guard that gets no answer it can read says so: it is off for this run.
void guardIndex(EsClient& client, const Settings& settings, const RunOptions& options,
                RunReport& report) {
  EsConnection conn;
  const std::string& index = settings.IndexName;
  const std::string path = "/" + EncodePathSegment(index);
  const HttpOutcome out = client.Head(conn, path);
  const bool answered = out.What == HttpOutcome::Kind::Answered;
  if (answered && out.Status == 200) return;
  if (!answered || out.Status != 404) {
    Log("warning: the index guard could not run:",
        guardFailure(out, path, index) + "; a missing index would not hold the re-index requests");
    return;
  }
  report.IndexMissing = true;
  if (options.Force || settings.AllowMissingIndex) {
    Log("warning: the search index", toolbelt::EscapeForLog(index),
        "does not exist (the node answered 404); sending the re-index requests anyway");
    return;
  }
  Log(toolbelt::Severity::Error, "the search index", toolbelt::EscapeForLog(index),
      "does not exist (the node answered 404): every candidate would be requested; sending "
      "no re-index requests in this run (--force sends them)");
  report.RequestsHeld = true;
}

// resolveTarget learns what IndexName stands for: one index, or an alias
// whose indices the checks and the listing then name one by one. A name the
// node cannot resolve (a role without view_index_metadata) is checked as
// the one index it names; a listing, or a check, that meets several indices
// behind it fails and says so.
toolbelt::Result<IndexTarget> resolveTarget(EsClient& client, const Settings& settings,
                                            bool indexMissing) {
  IndexTarget named{settings.IndexName, false, {settings.IndexName}, true};
  if (indexMissing) return named;
  EsConnection conn;
  ResolvedIndex r = ResolveIndexTarget(client, conn, settings.IndexName);
  const std::string name = toolbelt::EscapeForLog(settings.IndexName);
  switch (r.What) {
    case ResolvedIndex::Kind::Found:
      if (r.Target.Alias) {
        Log("index:",
            r.Target.Describe() + (r.Target.Several()
                                       ? "; each document is looked up in each of them (_mget)"
                                       : std::string()));
      }
      return std::move(r.Target);
    case ResolvedIndex::Kind::Nothing:
      return named;
    case ResolvedIndex::Kind::Unusable:
      Log(toolbelt::Severity::Error, "the search index", name, "cannot be checked:", r.Why);
      return toolbelt::Error{"the search index " + name + " cannot be checked: " + r.Why};
    case ResolvedIndex::Kind::Unknown:
      break;
  }
  Log("warning: what the index name", name,
      "stands for is not known (" + r.Why + "); it is checked as one index");
  return named;
}

// openIndexSide learns, once, what the index's side of the days needs: the
// time field and, to list the days, the node's engine. A failure is said
// once here; each day then says it did not complete.
std::optional<toolbelt::Result<IndexAccess>> openIndexSide(EsClient& client,
                                                           const IndexTarget& target,
                                                           const Settings& settings,
                                                           const RunOptions& options) {
  if (!options.Counts && !FindsOrphans(settings, options)) return std::nullopt;
  auto access = OpenIndexAccess(client, target, settings.IndexTimeField, !options.Counts);
  if (!access) {
    Log(toolbelt::Severity::Error, access.Err().Message);
  } else {
    Log("index side:",
        (access->Engine ? access->Engine->Name() + ", " : std::string()) + "the index time field",
        toolbelt::EscapeForLog(access->Field.Name), "is mapped as",
        access->Field.MappedAs + ", read as", access->Field.Describe());
  }
  return access;
}

// countWithoutField says, once a run and after its days, how many of the
// index's documents no day lists: those without the time field.
void countWithoutField(EsClient& client, const IndexAccess& access, RunReport& report) {
  if (toolbelt::StopRequested()) return;
  report.WithoutTimeField = CountWithoutField(client, access.Target, access.Field.Name);
  if (report.WithoutTimeField && *report.WithoutTimeField > 0) {
    Log(toolbelt::Figure{"without_field", *report.WithoutTimeField},
        "documents of the index have no IndexTimeField",
        toolbelt::EscapeForLog(access.Field.Name) + "; no day lists them");
  }
}

// checkDays runs each day in turn until a stop is requested or a day ends
// the run (its workers could not be started).
toolbelt::Status checkDays(DayContext& ctx, const RunPlan& plan, RunReport& report) {
  for (std::size_t i = 0; i < plan.Windows.size(); ++i) {
    if (toolbelt::StopRequested()) break;
    report.Days.push_back(RunDay(ctx, plan.Windows[i], plan.WasDue[i]));
    if (report.Days.back().Aborted) return toolbelt::Error{*report.Days.back().Failure};
  }
  return {};
}

// runPhases: the run from the plan to the last day's last request. An
// error ends it early; what was done until then still counts.
toolbelt::Status runPhases(const Settings& settings, const RunOptions& options, RunReport& report,
                           std::optional<CatchUpRun>& catchUp) {
  auto plan = planDays(settings, options);
  if (!plan) return plan.Err();
  catchUp = plan->CatchUp;
  report.CatchUp = catchUp.has_value();
  if (plan->Windows.empty()) return {};
  if (settings.CheckModeOverruled()) {
    Log("CompareFields is set: the checks are batched lookups (_mget), whatever CheckMode says");
  }

  if (toolbelt::Status st = startEndpoint(settings, options); !st) return st;
  mgo::MongodbSim& store = OpenStore(settings);
  auto client = openSearch(settings);
  if (!client) return client.Err();

  guardIndex(**client, settings, options, report);
  auto target = resolveTarget(**client, settings, report.IndexMissing);
  if (!target) return target.Err();
  report.Indices = target->Indices;
  const std::optional<toolbelt::Result<IndexAccess>> index =
      openIndexSide(**client, *target, settings, options);
  Progress statusLine(options.Progress);
  DeletionProof proof;
  DayContext ctx{store, **client, options, settings, statusLine, *target, report.RequestsHeld};
  ctx.Proof = &proof;
  if (index) ctx.Index = &*index;
  ctx.RunWindows = plan->Windows;
  toolbelt::Status checked = checkDays(ctx, *plan, report);
  if (index && *index) countWithoutField(**client, index->Value(), report);
  return checked;
}

}  // namespace

// OpenStore creates the store's pool. The pool and the search client live
// until the process ends: tearing the store client down ends its sessions
// on the server and waits for the answer, which a store that stopped
// answering would make last minutes.
mgo::MongodbSim& OpenStore(const Settings& settings) {
  mgo::MongodbSim& m = keepUntilExit(std::make_unique<mgo::MongodbSim>());
  m.MongodbAddr = settings.MongodbAddr;
  m.DbName = settings.DbName;
  m.Size = POOL_SIZE;
  m.Direct = true;  // unless a replica set is named
  m.ReplSet = settings.ReplSet;
  m.AuthSource = settings.AuthSource;
  m.UserName = settings.UserName;
  m.Password = settings.Password;
  m.TLS = settings.UseMongoTLS();
  m.TLSCAFile = settings.MongoCAFile;
  mgo::InitPool(m);
  return m;
}

EsClientOptions SearchClientOptions(const Settings& settings) {
  EsClientOptions esOptions;
  esOptions.CAFile = settings.EsCAFile;
  esOptions.SkipVerify = settings.EsInsecureSkipVerify;
  esOptions.ApiKey = settings.EsAPIKey;
  return esOptions;
}

int findIDHWY(const Settings& settings, const RunOptions& options) {
  const auto started = Clock::now();
  RunReport report;
  report.StartedUnix = static_cast<std::int64_t>(std::time(nullptr));
  report.ReportOnly = options.ReportOnly;
  report.ReportAsked = !options.ReportPath.empty();
  report.CheckMode = settings.CheckModeRun();
  report.CompareFields = settings.CompareFields;
  report.ChangedField = settings.ChangedField;
  report.IndexName = settings.IndexName;
  SetCollectionName(settings.CollectionName);

  // Held until the process ends. Without the lock, the state, report and
  // metrics files belong to the run that holds it: they are left alone.
  RunLock& lock = keepUntilExit(std::make_unique<RunLock>());
  if (!takeLock(lock, settings.LockFile)) return EXIT_RUN_FAILED;

  std::optional<CatchUpRun> catchUp;
  if (toolbelt::Status st = runPhases(settings, options, report, catchUp); !st) {
    report.Error = st.Err().Message;
  }
  report.StopSignal = toolbelt::StopRequested();
  report.LogLinesLost = toolbelt::LogLinesLost();
  report.DurationSeconds = std::chrono::duration<double>(Clock::now() - started).count();

  RunOutcome outcome = DecideOutcome(report, catchUp);
  return WriteOutcome(outcome, report, catchUp, options);
}

}  // namespace escheck
