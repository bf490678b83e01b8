/*
 * Turns the command line into RunOptions, or into the exit code to stop with at once. Arguments
 * are read left to right, and options that take a value take the next argument. Each bad value
 * ends the parse through usage, which logs the reason and the short synopsis and yields
 * EXIT_USAGE. Conflicts between options are tested only after every argument is read, so they are
 * caught whatever the order. The list of days is built last, from --day or from --from and --to.
 * --help and --version print their text and return EXIT_RUN_OK straight away, skipping every later
 * check.
 */
#include "timed_tasks/escheck/cli.h"

#include <cstdio>
#include <ctime>
#include <string_view>

#include "timed_tasks/escheck/build_info.h"
#include "toolbelt/common.h"
#include "toolbelt/log.h"

namespace escheck {
namespace {

// The short synopsis written after a usage error. Its lines are also the first lines of kHelp, so
// an option added to one belongs in the other.
constexpr const char* kUsage =
    "usage: escheck [--day YYYY-MM-DD | --from YYYY-MM-DD --to YYYY-MM-DD |\n"
    "                --catch-up[=N] [--accept-state]]\n"
    "               [--report-only] [--force] [--verify-after SECONDS] [--summary]\n"
    "               [--orphans | --delete-orphans | --counts]\n"
    "               [--report FILE] [--metrics-file FILE] [--progress]\n"
    "               [--log-format text|json] [--check-setup] | --help | --version";

// The full text that --help prints to the print descriptor: the options, then each setting with
// its file key and variable, then what each exit status means.
constexpr const char* kHelp =
    "usage: escheck [--day YYYY-MM-DD | --from YYYY-MM-DD --to YYYY-MM-DD |\n"
    "                --catch-up[=N] [--accept-state]]\n"
    "               [--report-only] [--force] [--verify-after SECONDS] [--summary]\n"
    "               [--orphans | --delete-orphans | --counts]\n"
    "               [--report FILE] [--metrics-file FILE] [--progress]\n"
    "               [--log-format text|json] [--check-setup] | --help | --version\n"
    "\n"
    "Checks that every document that entered the MongoDB collection \"bidding\"\n"
    "(CollectionName) during the previous local calendar day and passes the field\n"
    "rules is in the search index \"bidding\" (IndexName), and asks the indexing\n"
    "service (UDP 127.0.0.1:17833, IndexerAddr) to index each one that is\n"
    "missing, one request a second (RequestInterval).\n"
    "Each day's missing candidates are also summed up as time ranges (each run of\n"
    "10 or more consecutive candidates, by id time, all missing): at most 10 logged\n"
    "a day, all in the report.\n"
    "Logs to standard error; where that is the journal, each line starts with\n"
    "its priority (<3> error, <4> warning, <6> information).\n"
    "\n"
    "Options (a plain run needs none):\n"
    "  --day D              check local day D instead of yesterday\n"
    "  --from D1 --to D2    check every local day from D1 to D2, in order\n"
    "  --report-only        check, but send no request (and bind no reply port);\n"
    "                       log each missing id (missing: ID) and stale copy\n"
    "                       (stale: ID)\n"
    "  --summary            log a summary line after each closing line\n"
    "  --report FILE        write a JSON report of the run to FILE\n"
    "  --metrics-file FILE  write Prometheus textfile-collector metrics to FILE\n"
    "                       (both replaced atomically; a link there is replaced,\n"
    "                       never followed, except /dev/stdout, /dev/fd/N and\n"
    "                       the like; a device or FIFO is written in place)\n"
    "  --catch-up[=N]       check the due days (no run has checked them, or they\n"
    "                       did not complete): yesterday, and the N (default 7)\n"
    "                       that have waited longest, since their last try or\n"
    "                       since they ended; a day due at a run with D due days\n"
    "                       besides yesterday is checked within ceil(D/N) runs\n"
    "                       that go through their plan. The state file\n"
    "                       (ESCHECK_STATE_FILE) keeps each such day due until it\n"
    "                       completes; one whose newest day is after yesterday\n"
    "                       (a clock that was ahead) is left as it is and the run\n"
    "                       fails; without the file, yesterday\n"
    "  --accept-state       with --catch-up: take a state file whose newest day is\n"
    "                       after yesterday as of yesterday (its due days after\n"
    "                       yesterday leave it, yesterday is checked); check the\n"
    "                       days the clock reached with --from/--to first\n"
    "  --force              send the requests even when the index \"bidding\" is\n"
    "                       missing (ESCHECK_ALLOW_MISSING_INDEX=true does the same)\n"
    "  --verify-after S     S seconds after the requests, check the requested ids\n"
    "                       again (with ESCHECK_COMPARE_FIELDS by their content,\n"
    "                       read from the store again); exit 1 if any is still\n"
    "                       missing or stale\n"
    "  --progress           redraw one status line on standard error when it is a\n"
    "                       terminal\n"
    "  --orphans            also list the index's documents of each day by the\n"
    "                       index time field (ESCHECK_INDEX_TIME_FIELD), log\n"
    "                       \"orphan: ID\" for each that the store does not hold (a\n"
    "                       point read confirms it) and \"excluded but indexed: ID\n"
    "                       (RULE)\" for each of the day's documents that a field\n"
    "                       rule excludes and the index holds (ESCHECK_FIND_ORPHANS)\n"
    "  --delete-orphans     as --orphans, then delete each orphan from the index\n"
    "                       (confirmed again first), at most ESCHECK_MAX_DELETES a\n"
    "                       day (default 100); never with --report-only\n"
    "                       (ESCHECK_DELETE_ORPHANS)\n"
    "  --counts             only count each day: the store's candidates and\n"
    "                       rejected documents against the index's documents of\n"
    "                       the day, and hour by hour for a day that differs; no\n"
    "                       check, request or deletion; exit 1 when a day differs\n"
    "  --log-format F       text (default) or json: one JSON object per line, with\n"
    "                       its level and the day it is about (ESCHECK_LOG_FORMAT)\n"
    "  --check-setup        check what the run, with the options beside, depends on:\n"
    "                       the files it writes, the reply port, the store and its\n"
    "                       collection, the search node, its TLS and credentials,\n"
    "                       the privileges the run needs, the index and its time\n"
    "                       field; one line a check, exit 0 when all pass. Reads no\n"
    "                       day, sends no request\n"
    "\n"
    "Settings come from a TOML file (ESCHECK_CONFIG, default /etc/escheck/escheck.toml)\n"
    "and the environment, which wins. A file with a password or API key that every\n"
    "user can read (others-read bit) is warned of at every run: make it 0600 (or\n"
    "0640 root:escheck for cron); so is one that another user could change, and\n"
    "credentials over http:// to a host other than loopback. Links at the paths\n"
    "of the files the job reads are not followed. Each setting is given as its\n"
    "file key (its variable); an ESCHECK_ variable that is none is warned of.\n"
    "  MongodbAddr (ESCHECK_MONGODB_ADDR)\n"
    "                         MongoDB host:port[,host:port...] (required)\n"
    "  DbName (ESCHECK_DB_NAME)\n"
    "                         database holding \"bidding\" (default tnd)\n"
    "  UserName (ESCHECK_USER_NAME)\n"
    "                         MongoDB user (empty: no authentication)\n"
    "  AuthSource (ESCHECK_AUTH_SOURCE)\n"
    "                         database that holds the MongoDB user (default admin)\n"
    "  ReplSet (ESCHECK_REPL_SET)\n"
    "                         replica-set name: connect to the set, not one server\n"
    "  Password (ESCHECK_PASSWORD)\n"
    "                         MongoDB password, or ESCHECK_PASSWORD_FILE\n"
    "  MongoTLS (ESCHECK_MONGODB_TLS)\n"
    "                         true: connect to MongoDB over TLS\n"
    "  MongoCAFile (ESCHECK_MONGODB_CA_FILE)\n"
    "                         CA certificates for the MongoDB server\n"
    "  EsURL (ESCHECK_ES_URL)\n"
    "                         search node base URL, http or https (required)\n"
    "  EsUserName (ESCHECK_ES_USER_NAME)\n"
    "                         search node basic-authentication user\n"
    "  EsPassword (ESCHECK_ES_PASSWORD)\n"
    "                         search node password, or ESCHECK_ES_PASSWORD_FILE\n"
    "  EsAPIKey (ESCHECK_ES_API_KEY)\n"
    "                         Elasticsearch API key, its \"encoded\" form (base64 of\n"
    "                         id:api_key), instead of a user and password; sent as\n"
    "                         Authorization: ApiKey on every request. Or\n"
    "                         ESCHECK_ES_API_KEY_FILE. Needs the cluster privilege\n"
    "                         monitor, and read and view_index_metadata on bidding\n"
    "  EsCAFile (ESCHECK_ES_CA_FILE)\n"
    "                         CA certificates for an https search node\n"
    "  EsInsecureSkipVerify (ESCHECK_ES_INSECURE_SKIP_VERIFY)\n"
    "                         true: do not verify its certificate\n"
    "  MaxRequests (ESCHECK_MAX_REQUESTS)\n"
    "                         most re-index requests one day may send, the missing\n"
    "                         first; a day with more missing sends none, stale copies\n"
    "                         get what is left (default: no limit)\n"
    "  CheckMode (ESCHECK_CHECK_MODE)\n"
    "                         head (one HEAD per document, default) or mget (batches)\n"
    "  MgetBatchSize (ESCHECK_MGET_BATCH_SIZE)\n"
    "                         documents per batch in mget mode (default 100); an\n"
    "                         answer over its bound is asked again in halves\n"
    "  CompareFields (ESCHECK_COMPARE_FIELDS)\n"
    "                         top-level fields each index copy must share with the\n"
    "                         store, \"a,b\" (at most 16); a copy that differs is\n"
    "                         stale and requested again (one the rules cannot\n"
    "                         compare is not), and the checks are mget\n"
    "                         whatever ESCHECK_CHECK_MODE says (default: none)\n"
    "  ChangedField (ESCHECK_CHANGED_FIELD)\n"
    "                         store field with each document's last-change time (a\n"
    "                         date, or epoch seconds or milliseconds): a day also\n"
    "                         takes in the documents changed in it that were\n"
    "                         created earlier (default: none)\n"
    "  ScanResumeTries (ESCHECK_SCAN_RESUME_TRIES)\n"
    "                         times a scan whose cursor failed asks again for\n"
    "                         the rest of its window (default 5; 0: never); ids out\n"
    "                         of _id order can be stepped over within a day's first\n"
    "                         10000 documents only\n"
    "  RequestInterval (ESCHECK_REQUEST_INTERVAL)\n"
    "                         seconds to pause after each request (default 1)\n"
    "  LockFile (ESCHECK_LOCK_FILE)\n"
    "                         lock held for the run (default\n"
    "                         /run/lock/escheck/escheck.lock, in a directory of\n"
    "                         root and the escheck group only, made when missing;\n"
    "                         a run that cannot take it does not start, and one\n"
    "                         whose directory another user can change counts as\n"
    "                         held elsewhere; empty: no lock)\n"
    "  StateFile (ESCHECK_STATE_FILE)\n"
    "                         the catch-up state (the newest day reached, then a\n"
    "                         \"due D since S tried T: cause\" line for each day\n"
    "                         that has not completed)\n"
    "  AllowMissingIndex (ESCHECK_ALLOW_MISSING_INDEX)\n"
    "                         true: as --force\n"
    "  LogFormat (ESCHECK_LOG_FORMAT)\n"
    "                         text (default) or json\n"
    "  IndexTimeField (ESCHECK_INDEX_TIME_FIELD)\n"
    "                         the index field that holds each document's creation\n"
    "                         time, a date or a number (seconds, or milliseconds when\n"
    "                         its largest value is 100000000000 or more); needed by\n"
    "                         --orphans, --delete-orphans and --counts\n"
    "  FindOrphans (ESCHECK_FIND_ORPHANS)\n"
    "                         true: as --orphans\n"
    "  DeleteOrphans (ESCHECK_DELETE_ORPHANS)\n"
    "                         true: as --delete-orphans\n"
    "  MaxDeletes (ESCHECK_MAX_DELETES)\n"
    "                         most orphans one day may delete (default 100); a day\n"
    "                         with more deletes none\n"
    "  MaxDeleteShare (ESCHECK_MAX_DELETE_SHARE)\n"
    "                         largest share of a day's listed documents its\n"
    "                         orphans may be and be deleted (default 0.05)\n"
    "  MaxFailedCheckShare (ESCHECK_MAX_FAILED_CHECK_SHARE)\n"
    "                         largest share of a day's checks that may\n"
    "                         fail for the day to complete (default 0.01); a\n"
    "                         refused check (401, 403) always fails it\n"
    "  IndexName (ESCHECK_INDEX_NAME)\n"
    "                         the index or alias to check (default bidding)\n"
    "  CollectionName (ESCHECK_COLLECTION_NAME)\n"
    "                         the store's collection the days are read from\n"
    "                         (default bidding)\n"
    "  IndexerAddr (ESCHECK_INDEXER_ADDR)\n"
    "                         the indexing service: a loopback address and port\n"
    "                         (default 127.0.0.1:17833)\n"
    "  ReplyPort (ESCHECK_REPLY_PORT)\n"
    "                         the port on 127.0.0.1 the replies come back to\n"
    "                         (default 1199; 0: one the system picks)\n"
    "\n"
    "Exit status:\n"
    "  0  every window was read and checked and every request was sent\n"
    "  1  the search client could not be created (node unreachable at start,\n"
    "     credentials or the start-up check refused (403: the cluster privilege\n"
    "     monitor), ESCHECK_ES_URL not usable), a window was not fully read\n"
    "     (the store failed, or memory ran out in the scan or its checks), a stored\n"
    "     document could not be decoded, a request was dropped or sent where\n"
    "     nothing listens, more of a\n"
    "     day's ids were missing than ESCHECK_MAX_REQUESTS allows, the index itself\n"
    "     is missing (without --force), a requested id is still missing (or stale) after\n"
    "     --verify-after,\n"
    "     the state file could not be read or written (or is ahead of yesterday,\n"
    "     without --accept-state), the reply port could not be\n"
    "     bound, a thread could not be started, the report or metrics could not be\n"
    "     written, or the lock is held by another run (or, when set, cannot be taken);\n"
    "     or a day's index side could not be listed to its end, its orphans could not\n"
    "     be deleted, were more than ESCHECK_MAX_DELETES or a guard kept them; or\n"
    "     the node refused a day's checks, or more failed than\n"
    "     ESCHECK_MAX_FAILED_CHECK_SHARE allows; or the store has no collection\n"
    "     bidding; or, with --counts, a day's counts differ (orphans alone do not\n"
    "     fail a run); or, with --check-setup, a check failed\n"
    "  2  bad arguments or settings (a settings file that cannot be read among\n"
    "     them, an API key with a user, a password or credentials in the URL),\n"
    "     --catch-up without ESCHECK_STATE_FILE, --accept-state without --catch-up,\n"
    "     a %00 in ESCHECK_ES_URL's user or password, --orphans, --delete-orphans or\n"
    "     --counts without ESCHECK_INDEX_TIME_FIELD (nothing was contacted)\n"
    "  130, 143  stopped by SIGINT or SIGTERM, within 2 s of the signal whatever\n"
    "     the run waits on: no further request was sent, and the report and\n"
    "     metrics say so\n"
    "\n"
    "See escheck(1) for the log lines.\n";

// Logs the reason at error severity after "escheck:", then writes the synopsis to the log
// descriptor rather than the print one. It returns EXIT_USAGE, which becomes the int alternative
// of the parser's result when returned from there.
int usage(std::string_view why) {
  toolbelt::Log(toolbelt::Severity::Error, "escheck:", why);
  toolbelt::WriteLine(toolbelt::LogFd(), std::string(kUsage) + "\n");
  return EXIT_USAGE;
}

// True only for a non-empty run of ASCII digits; a sign, a space or any other character fails it.
bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // An empty string is refused, so "--catch-up=" with nothing after it fails.
  return !s.empty();
}

}  // namespace

// Each argument is a whole word: an option's value is never joined to the option with =, except in
// --catch-up=N, so "--day=D" is an unexpected argument.
std::variant<RunOptions, int> ParseCommandLine(int argc, char** argv) {
  RunOptions opts;
  // The day options are held apart until the end, so their combinations can be judged whatever
  // order they came in.
  std::optional<LocalDate> day, from, to;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // The option's value: the next argument.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    // Returns at once, so arguments after it are neither read nor checked; the same holds for
    // --version.
    if (arg == "--help" || arg == "-h") {
      toolbelt::WriteLine(toolbelt::PrintFd(), kHelp);
      return EXIT_RUN_OK;
    } else if (arg == "--version") {
      // The version and commit come from the build information.
      toolbelt::Print("escheck", VERSION, "(commit " + std::string(COMMIT) + ")");
      return EXIT_RUN_OK;
    } else if (arg == "--report-only") {
      // Plain flags only set their option, so giving one twice changes nothing.
      opts.ReportOnly = true;
    } else if (arg == "--force") {
      opts.Force = true;
    } else if (arg == "--progress") {
      opts.Progress = true;
    } else if (arg == "--orphans") {
      opts.Orphans = true;
    } else if (arg == "--delete-orphans") {
      opts.DeleteOrphans = true;
    } else if (arg == "--counts") {
      opts.Counts = true;
    } else if (arg == "--check-setup") {
      opts.CheckSetup = true;
    } else if (arg == "--accept-state") {
      opts.AcceptState = true;
    } else if (arg == "--catch-up" || arg.rfind("--catch-up=", 0) == 0) {
      // The bare form keeps the default number of days.
      int days = DEFAULT_CATCH_UP_DAYS;
      if (arg != "--catch-up") {
        std::string_view n = arg.substr(std::string_view("--catch-up=").size());
        // Allowing at most four digits keeps std::stoi within range, and anything else becomes 0,
        // which the range test refuses. For example, "0007" gives 7, while "-1", an empty value
        // and "12345" all fail.
        days = digits(n) && n.size() <= 4 ? std::stoi(std::string(n)) : 0;
        if (days < 1 || days > MAX_CATCH_UP_DAYS) {
          // The message builds its range from the same constant that the test uses, so the text
          // and the test agree.
          return usage("--catch-up=N needs a number of days from 1 to " +
                       std::to_string(MAX_CATCH_UP_DAYS));
        }
      }
      // The value is always at least 1 here, so the later tests of CatchUpDays as a truth value
      // see catch-up as asked for.
      opts.CatchUpDays = days;
    } else if (arg == "--verify-after") {
      auto v = value();
      // A missing or unreadable value stays empty and is refused. The result is compared in
      // milliseconds: 86400 seconds, one day, is 86400000.
      auto ms = v ? toolbelt::ParseSecondsText(*v) : std::nullopt;
      if (!ms || *ms > 86400 * 1000) {
        return usage("--verify-after needs a number of seconds from 0 to 86400");
      }
      opts.VerifyAfter = std::chrono::milliseconds(*ms);
    } else if (arg == "--log-format") {
      auto v = value();
      // Only the two exact lower-case spellings are taken.
      if (!v || (*v != "text" && *v != "json")) return usage("--log-format is text or json");
      opts.LogFormat = *v;
    } else if (arg == "--summary") {
      opts.Summary = true;
    } else if (arg == "--day" || arg == "--from" || arg == "--to") {
      auto v = value();
      // A missing value and one that ParseDate refuses get different messages; the second message
      // echoes the text given.
      if (!v) return usage(std::string(arg) + " needs a date (YYYY-MM-DD)");
      auto d = ParseDate(*v);
      if (!d) return usage(std::string(arg) + ": not a date (YYYY-MM-DD): " + *v);
      (arg == "--day" ? day : arg == "--from" ? from : to) = d;
    } else if (arg == "--report" || arg == "--metrics-file") {
      auto v = value();
      // An empty name is refused; any other is kept exactly as given.
      if (!v || v->empty()) return usage(std::string(arg) + " needs a file name");
      (arg == "--report" ? opts.ReportPath : opts.MetricsPath) = *v;
    } else {
      // Anything else, including a word without dashes, ends the parse.
      return usage("unexpected argument " + std::string(arg));
    }
  }
  // Both forms name the days to check, so only one of them may be used.
  if (day && (from || to)) return usage("--day cannot be combined with --from/--to");
  // --accept-state only changes how catch-up takes the state file, so on its own it is refused.
  if (opts.AcceptState && !opts.CatchUpDays) return usage("--accept-state goes with --catch-up");
  // Catch-up chooses its own days, so it cannot be combined with days named on the command line.
  if (opts.CatchUpDays && (day || from || to)) {
    return usage("--catch-up cannot be combined with --day or --from/--to");
  }
  if (opts.Counts) {
    // Counts are a first pass of their own: no check is made.
    if (opts.CatchUpDays) return usage("--counts cannot be combined with --catch-up");
    if (opts.Orphans || opts.DeleteOrphans) {
      return usage("--counts cannot be combined with --orphans or --delete-orphans");
    }
    // Under --counts nothing is requested, so there is nothing to verify afterwards.
    if (opts.VerifyAfter) return usage("--counts cannot be combined with --verify-after");
  }
  // A range needs both ends; one end alone is refused rather than taken as open.
  if (from.has_value() != to.has_value()) return usage("--from and --to go together");
  // When none of the three is given, Days stays empty here.
  if (day) opts.Days.push_back(*day);
  if (from) {
    // Equal ends are allowed and give a single day.
    if (*to < *from) return usage("--to is before --from");
    // The test !(to < d) keeps both ends while using only the date's less-than. For a three-day
    // range it pushes D1, D1+1 and D1+2, then stops once d passes the end.
    for (LocalDate d = *from; !(*to < d); d = AddDays(d, 1)) {
      opts.Days.push_back(d);
      // Checked as each day is added, so at most 3660 days are accepted, and a far wider range
      // fails at its 3661st day without building a longer list.
      if (opts.Days.size() > 3660) return usage("--from/--to spans more than ten years");
    }
  }
  // Days is ascending when built from --from and --to, or holds the single --day.
  return opts;
}

}  // namespace escheck
