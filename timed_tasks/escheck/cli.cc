#include "timed_tasks/escheck/cli.h"

#include <string_view>

#include "toolbelt/log.h"

#ifndef ESCHECK_VERSION
#define ESCHECK_VERSION "unknown"
#endif

namespace escheck {
namespace {

constexpr const char* kUsage = "usage: escheck [--help | --version]";

constexpr const char* kHelp =
    "usage: escheck [--help | --version]\n"
    "\n"
    "Checks that every document that entered the MongoDB collection \"bidding\"\n"
    "during the previous local calendar day and passes the field rules is in the\n"
    "search index \"bidding\", and asks the indexing service (UDP 127.0.0.1:17833)\n"
    "to index each one that is missing. Logs to standard error.\n"
    "\n"
    "Settings come from a TOML file (ESCHECK_CONFIG, default /etc/escheck/escheck.toml)\n"
    "and the environment, which wins:\n"
    "  ESCHECK_MONGODB_ADDR   MongoDB host:port[,host:port...] (required)\n"
    "  ESCHECK_DB_NAME        database holding \"bidding\" (default tnd)\n"
    "  ESCHECK_USER_NAME      MongoDB user (empty: no authentication)\n"
    "  ESCHECK_PASSWORD       MongoDB password, or ESCHECK_PASSWORD_FILE\n"
    "  ESCHECK_ES_URL         search node base URL, http or https (required)\n"
    "  ESCHECK_ES_USER_NAME   search node basic-authentication user\n"
    "  ESCHECK_ES_PASSWORD    search node password, or ESCHECK_ES_PASSWORD_FILE\n"
    "\n"
    "Exit status:\n"
    "  0  the whole day was read and every request was sent\n"
    "  1  the search node could not be reached at start, or the day was not\n"
    "     fully read, or a request could not be sent\n"
    "  2  bad arguments or settings (nothing was contacted)\n";

}  // namespace

std::optional<int> HandleCommandLine(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  std::string_view arg = argv[1];
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    toolbelt::WriteLine(toolbelt::PrintFd(), kHelp);
    return EXIT_RUN_OK;
  }
  if (argc == 2 && arg == "--version") {
    toolbelt::Print("escheck", ESCHECK_VERSION);
    return EXIT_RUN_OK;
  }
  toolbelt::Log("escheck: unexpected argument", arg);
  toolbelt::WriteLine(toolbelt::LogFd(), std::string(kUsage) + "\n");
  return EXIT_USAGE;
}

}  // namespace escheck
