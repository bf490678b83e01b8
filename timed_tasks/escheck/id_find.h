// The run: yesterday's bidding documents (or the days an operator names, or
// a catch-up's due days), checked against the search index.
//
// findIDHWY reads each day's window of the "bidding" collection, keeps the
// documents that pass the four field rules, checks each against the index
// with at most CHECK_SLOTS checks in flight, and asks the indexing service to
// index each id found missing, one request a second. It then decides the
// run's outcome once and writes the operator's files from it.
//
// Thread contract: findIDHWY runs on the main thread; the checks run on the
// check stage's threads and the cursor on the scan's reader.
#pragma once

#include "timed_tasks/escheck/cli.h"
#include "timed_tasks/escheck/search_node/es_client.h"
#include "timed_tasks/escheck/settings.h"
#include "toolbelt/mongodb/mongodb.h"

namespace escheck {

// OpenStore creates the store's pool as the settings say; it lives until
// the process ends. Main thread only.
toolbelt::mongodb::MongodbSim& OpenStore(const Settings& settings);

// SearchClientOptions: the search client's options the settings give.
EsClientOptions SearchClientOptions(const Settings& settings);

// findIDHWY runs the whole job and returns the process's exit status.
int findIDHWY(const Settings& settings, const RunOptions& options = {});

}  // namespace escheck
