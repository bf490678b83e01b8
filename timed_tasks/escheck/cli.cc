#include "timed_tasks/escheck/cli.h"

#include <ctime>
#include <string_view>

#include "toolbelt/log.h"

#ifndef ESCHECK_VERSION
#define ESCHECK_VERSION "unknown"
#endif

namespace escheck {
namespace {

constexpr const char* kUsage =
    "usage: escheck [--day YYYY-MM-DD | --from YYYY-MM-DD --to YYYY-MM-DD] [--report-only]\n"
    "               [--summary] [--report FILE] [--metrics-file FILE] | --help | --version";

constexpr const char* kHelp =
    "usage: escheck [--day YYYY-MM-DD | --from YYYY-MM-DD --to YYYY-MM-DD] [--report-only]\n"
    "               [--summary] [--report FILE] [--metrics-file FILE] | --help | --version\n"
    "\n"
    "Checks that every document that entered the MongoDB collection \"bidding\"\n"
    "during the previous local calendar day and passes the field rules is in the\n"
    "search index \"bidding\", and asks the indexing service (UDP 127.0.0.1:17833)\n"
    "to index each one that is missing, one request a second (ESCHECK_REQUEST_INTERVAL).\n"
    "Logs to standard error.\n"
    "\n"
    "Options (a plain run needs none):\n"
    "  --day D              check local day D instead of yesterday\n"
    "  --from D1 --to D2    check every local day from D1 to D2, in order\n"
    "  --report-only        check, but send no request (and bind no reply port);\n"
    "                       log each missing id\n"
    "  --summary            log a summary line after each closing line\n"
    "  --report FILE        write a JSON report of the run to FILE\n"
    "  --metrics-file FILE  write Prometheus textfile-collector metrics to FILE\n"
    "\n"
    "Settings come from a TOML file (ESCHECK_CONFIG, default /etc/escheck/escheck.toml)\n"
    "and the environment, which wins:\n"
    "  ESCHECK_MONGODB_ADDR   MongoDB host:port[,host:port...] (required)\n"
    "  ESCHECK_DB_NAME        database holding \"bidding\" (default tnd)\n"
    "  ESCHECK_USER_NAME      MongoDB user (empty: no authentication)\n"
    "  ESCHECK_PASSWORD       MongoDB password, or ESCHECK_PASSWORD_FILE\n"
    "  ESCHECK_MONGODB_TLS    true: connect to MongoDB over TLS\n"
    "  ESCHECK_MONGODB_CA_FILE  CA certificates for the MongoDB server\n"
    "  ESCHECK_ES_URL         search node base URL, http or https (required)\n"
    "  ESCHECK_ES_USER_NAME   search node basic-authentication user\n"
    "  ESCHECK_ES_PASSWORD    search node password, or ESCHECK_ES_PASSWORD_FILE\n"
    "  ESCHECK_ES_CA_FILE     CA certificates for an https search node\n"
    "  ESCHECK_ES_INSECURE_SKIP_VERIFY  true: do not verify its certificate\n"
    "  ESCHECK_MAX_REQUESTS   most re-index requests one run may send (default: no limit)\n"
    "  ESCHECK_CHECK_MODE     head (one HEAD per document, default) or mget (batches)\n"
    "  ESCHECK_MGET_BATCH_SIZE  documents per batch in mget mode (default 100)\n"
    "  ESCHECK_REQUEST_INTERVAL  seconds to pause after each request (default 1)\n"
    "  ESCHECK_LOCK_FILE      lock held for the run (default /run/lock/escheck.lock,\n"
    "                         skipped with a warning where it cannot be taken;\n"
    "                         empty: no lock)\n"
    "\n"
    "Exit status:\n"
    "  0  every window was read and checked and every request was sent\n"
    "  1  the search client could not be created (node unreachable at start,\n"
    "     credentials refused, ESCHECK_ES_URL not usable), a window was not fully\n"
    "     read, a request was dropped or sent where nothing listens, more ids were\n"
    "     missing than ESCHECK_MAX_REQUESTS allows, the reply port could not be\n"
    "     bound, a thread could not be started, the report or metrics could not be\n"
    "     written, or the lock is held by another run (or, when set, cannot be taken)\n"
    "  2  bad arguments or settings (nothing was contacted)\n"
    "\n"
    "See escheck(1) for the log lines.\n";

int usage(std::string_view why) {
  toolbelt::Log("escheck:", why);
  toolbelt::WriteLine(toolbelt::LogFd(), std::string(kUsage) + "\n");
  return EXIT_USAGE;
}

bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

}  // namespace

std::optional<LocalDate> ParseDate(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  std::string_view t = text;
  if (!digits(t.substr(0, 4)) || !digits(t.substr(5, 2)) || !digits(t.substr(8, 2)))
    return std::nullopt;
  LocalDate d{std::stoi(text.substr(0, 4)), std::stoi(text.substr(5, 2)),
              std::stoi(text.substr(8, 2))};
  if (d.Month < 1 || d.Month > 12 || d.Day < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (d.Year % 4 == 0 && d.Year % 100 != 0) || d.Year % 400 == 0;
  int max = kDays[d.Month - 1] + (d.Month == 2 && leap ? 1 : 0);
  if (d.Day > max || d.Year < 1970) return std::nullopt;
  return d;
}

std::variant<RunOptions, int> ParseCommandLine(int argc, char** argv) {
  RunOptions opts;
  std::optional<LocalDate> day, from, to;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // The option's value: the next argument.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      toolbelt::WriteLine(toolbelt::PrintFd(), kHelp);
      return EXIT_RUN_OK;
    } else if (arg == "--version") {
      toolbelt::Print("escheck", ESCHECK_VERSION);
      return EXIT_RUN_OK;
    } else if (arg == "--report-only") {
      opts.ReportOnly = true;
    } else if (arg == "--summary") {
      opts.Summary = true;
    } else if (arg == "--day" || arg == "--from" || arg == "--to") {
      auto v = value();
      if (!v) return usage(std::string(arg) + " needs a date (YYYY-MM-DD)");
      auto d = ParseDate(*v);
      if (!d) return usage(std::string(arg) + ": not a date (YYYY-MM-DD): " + *v);
      (arg == "--day" ? day : arg == "--from" ? from : to) = d;
    } else if (arg == "--report" || arg == "--metrics-file") {
      auto v = value();
      if (!v || v->empty()) return usage(std::string(arg) + " needs a file name");
      (arg == "--report" ? opts.ReportPath : opts.MetricsPath) = *v;
    } else {
      return usage("unexpected argument " + std::string(arg));
    }
  }
  if (day && (from || to)) return usage("--day cannot be combined with --from/--to");
  if (from.has_value() != to.has_value()) return usage("--from and --to go together");
  if (day) opts.Days.push_back(*day);
  if (from) {
    if (*to < *from) return usage("--to is before --from");
    // Walk the calendar through mktime's normalisation (noon avoids DST edges).
    for (int k = 0;; ++k) {
      std::tm tm{};
      tm.tm_year = from->Year - 1900;
      tm.tm_mon = from->Month - 1;
      tm.tm_mday = from->Day + k;
      tm.tm_hour = 12;
      tm.tm_isdst = -1;
      std::mktime(&tm);
      LocalDate d{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
      if (*to < d) break;
      opts.Days.push_back(d);
      if (opts.Days.size() > 3660) return usage("--from/--to spans more than ten years");
    }
  }
  return opts;
}

}  // namespace escheck
