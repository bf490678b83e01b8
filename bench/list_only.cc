// The index's listing alone: yesterday's documents of the index by the
// index time field, paged through a point in time, the ids thrown away.
// The node's CPU for it, set against the checks', is the listing's cost.
//
// Usage: list_only URL FIELD [DAY_OFFSET [REPEAT]]: the day DAY_OFFSET days
// from today (default -1), listed REPEAT times (default 1), each through a
// point in time of its own; credentials from
// ESCHECK_ES_USER_NAME / ESCHECK_ES_PASSWORD, the node's CA from
// ESCHECK_ES_CA_FILE. Prints "LISTED SECONDS" (over all repeats) on
// standard output.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_client.h"
#include "timed_tasks/escheck/index_side/index_listing.h"
#include "timed_tasks/escheck/index_side/index_time.h"
#include "timed_tasks/escheck/search_node/search_engine.h"
#include "timed_tasks/escheck/store_side/day_scan.h"
#include "toolbelt/common.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: list_only URL FIELD [DAY_OFFSET]\n");
    return 2;
  }
  auto client = escheck::tools::SearchClientFromEnv(argv[1]);
  if (!client) {
    std::fprintf(stderr, "list_only: %s\n", client.Err().Message.c_str());
    return 1;
  }
  escheck::EsConnection conn;
  auto engine = escheck::DetectEngine(**client, conn);
  auto field = escheck::ResolveTimeField(**client, escheck::INDEX_NAME, argv[2]);
  if (!engine || !field) {
    std::fprintf(stderr, "list_only: %s\n", (engine ? field.Err() : engine.Err()).Message.c_str());
    return 1;
  }
  const int offset = argc > 3 ? std::atoi(argv[3]) : -1;
  const int repeat = argc > 4 ? std::atoi(argv[4]) : 1;
  const std::int64_t start = toolbelt::GetDayStartSecond(offset);
  const std::int64_t end = toolbelt::GetDayStartSecond(offset + 1);
  const auto began = std::chrono::steady_clock::now();
  std::int64_t listed = 0;
  for (int i = 0; i < repeat; ++i) {
    const escheck::ListingResult r =
        escheck::ListIndex(**client, *engine, escheck::INDEX_NAME, field->RangeQuery(start, end),
                           [](escheck::ListedCopy&&) {});
    if (r.Failure) {
      std::fprintf(stderr, "list_only: %s\n", r.Failure->Message.c_str());
      return 1;
    }
    listed += r.Listed;
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("%lld %.3f\n", static_cast<long long>(listed), secs);
  return 0;
}
