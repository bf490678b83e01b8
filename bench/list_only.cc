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
//
// With ESCHECK_BENCH_LIST_FORM=ids it lists as the job did before each copy's
// index was asked for (ids and sort values only), so that a run can set the
// two forms' costs side by side.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/bench_client.h"
#include "timed_tasks/escheck/index_side/index_listing.h"
#include "timed_tasks/escheck/index_side/index_time.h"
#include "timed_tasks/escheck/search_node/node_answer.h"
#include "timed_tasks/escheck/search_node/search_engine.h"
#include "timed_tasks/escheck/store_side/day_scan.h"
#include "toolbelt/common.h"

namespace {

// listIdsOnly lists query's documents of index in the earlier form; the
// number listed, or -1 when a request failed.
std::int64_t listIdsOnly(escheck::EsClient& client, const escheck::SearchEngine& engine,
                         const std::string& index, const std::string& query) {
  escheck::EsConnection conn;
  auto pit = escheck::AskNode(client, conn, "POST", engine.OpenPointInTimePath(index));
  if (!pit) return -1;
  std::string pitId = (*pit)[engine.PointInTimeMember()].get<std::string>();
  const std::size_t slices =
      engine.SlicePerShard() ? (*pit)["_shards"]["total"].get<std::size_t>() : 1;
  std::int64_t listed = 0;
  for (std::size_t slice = 0; slice < slices; ++slice) {
    std::string after;
    while (true) {
      const std::string body = escheck::SearchBody(
          query, pitId, engine.PageSort(), escheck::LISTING_PAGE_SIZE, after, slice, slices);
      auto page = escheck::AskNode(client, conn, "POST",
                                   "/_search?filter_path=pit_id,timed_out,_shards.failed,"
                                   "_shards.failures,hits.hits._id,hits.hits.sort",
                                   body, 64 * 1024 * 1024);
      if (!page) return -1;
      if (page->contains("pit_id")) pitId = (*page)["pit_id"].get<std::string>();
      const nlohmann::json hits =
          page->contains("hits") ? (*page)["hits"]["hits"] : nlohmann::json::array();
      listed += static_cast<std::int64_t>(hits.size());
      if (hits.size() < escheck::LISTING_PAGE_SIZE) break;
      after = hits.back()["sort"].dump();
    }
  }
  std::string closed;
  client.Send(conn, "DELETE", engine.ClosePointInTimePath(), engine.ClosePointInTimeBody(pitId),
              closed, escheck::SMALL_ANSWER_BYTES);
  return listed;
}

}  // namespace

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
  const char* form = std::getenv("ESCHECK_BENCH_LIST_FORM");
  const bool idsOnly = form && std::string(form) == "ids";
  for (int i = 0; i < repeat; ++i) {
    if (idsOnly) {
      const std::int64_t n =
          listIdsOnly(**client, *engine, escheck::INDEX_NAME, field->RangeQuery(start, end));
      if (n < 0) {
        std::fprintf(stderr, "list_only: a request of the earlier form failed\n");
        return 1;
      }
      listed += n;
      continue;
    }
    const escheck::ListingResult r =
        escheck::ListIndex(**client, *engine, escheck::INDEX_NAME, escheck::INDEX_NAME,
                           field->RangeQuery(start, end), [](escheck::ListedCopy&&) {});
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
