// --check-setup: every check a night depends on, made once, without
// reading a day or sending a request, so that an operator finds what is
// wrong with a set-up before the timer's first run, not one failed night at
// a time.
//
// The checks follow the run given by the settings and the options beside
// --check-setup (--catch-up, --report, --metrics-file, --orphans,
// --delete-orphans, --counts, --report-only): the files it would write, the
// store, the search node with the privileges that run needs, the index and
// the time field. Each is one log line, "check: NAME: ok" or the reason; a
// check that cannot be made because an earlier one failed says so.
//
// Ownership: the store's pool and the search client it opens live until
// the process ends, as a run's do.
//
// Thread contract: main thread only.
#pragma once

#include <string>
#include <vector>

#include "timed_tasks/escheck/cli.h"
#include "timed_tasks/escheck/settings.h"

namespace escheck {

// CheckSetup makes every check and returns the exit status: EXIT_RUN_OK
// when all passed, EXIT_RUN_FAILED otherwise.
int CheckSetup(const Settings& settings, const RunOptions& options);

// The privileges a run needs on Elasticsearch beyond the cluster's
// monitor: on every index it names (the name, and an alias's indices).
std::vector<std::string> IndexPrivilegesNeeded(const Settings& settings, const RunOptions& options);

// MissingPrivileges reads an answer of _security/user/_has_privileges: each
// privilege it denies, as "monitor" or "read on bidding"; an error when the
// answer is not one.
toolbelt::Result<std::vector<std::string>> MissingPrivileges(const std::string& answer);

// UdpBoundAt: whether /proc/net/udp (its text) lists an unconnected socket
// bound to host:port (host an IPv4 address) or to every address at port.
bool UdpBoundAt(const std::string& procNetUdp, const std::string& host, int port);

}  // namespace escheck
