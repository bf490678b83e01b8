// The HEAD check stage alone, fed ids from memory: the job's own cost per
// check, without the store or the scan. The ids are submitted as fast as the
// stage takes them, so the figure is bounded by the node (or the proxy).
//
// Usage: check_only URL IDS_FILE [REPEAT]; credentials from
// ESCHECK_ES_USER_NAME / ESCHECK_ES_PASSWORD, an https node's CA from
// ESCHECK_ES_CA_FILE. Prints "CHECKS SECONDS" on
// standard output; the process's CPU time is the caller's to read.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_client.h"
#include "timed_tasks/escheck/checks/head_stage.h"
#include "timed_tasks/escheck/store_side/day_scan.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: check_only URL IDS_FILE [REPEAT]\n");
    return 2;
  }
  std::vector<toolbelt::Document> docs;
  std::ifstream in(argv[2]);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) docs.push_back({{"_id", l}});
  }
  const int repeat = argc > 3 ? std::atoi(argv[3]) : 1;
  auto client = escheck::tools::SearchClientFromEnv(argv[1]);
  if (!client) {
    std::fprintf(stderr, "check_only: %s\n", client.Err().Message.c_str());
    return 1;
  }
  escheck::HeadStage stage(**client, escheck::INDEX_NAME, escheck::CHECK_SLOTS);
  if (!stage.Started()) return 1;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < repeat; ++r) {
    for (const auto& d : docs) stage.Submit(d);
  }
  stage.Finish();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const escheck::CheckCounts c = stage.Counts();
  std::printf("%zu %.3f\n", c.Present + c.Absent + c.Failed, secs);
  if (c.Failed > 0) std::fprintf(stderr, "check_only: %zu checks failed\n", c.Failed);
  return 0;
}
