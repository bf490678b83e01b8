// MgetPool: the batched check stage, for very large days. Candidates are
// gathered into batches and each batch is looked up with one multi-document
// request (_mget, sources off) instead of one HEAD request per document.
//
// Per document the answer means what it does in the HEAD stage: found is
// present, not found is absent, and a per-document error or a failed batch
// counts every affected document as missing. Batches in flight are bounded
// by `slots`; after a 429 or 5xx answer the pool backs off and lowers the
// bound, and raises it again one step per successful batch. No request is
// ever repeated. A stop request drops the batches not yet sent and ends the
// ones under way. When memory runs out (in a worker, its answer, Submit or
// the tally) the checks are given up: the batches under way are left
// unrecorded, the rest dropped, and Counts says OutOfMemory.
//
// Ownership: the pool owns its workers, each with its own connection; it
// refers to the run's EsClient, which must outlive it.
//
// Thread contract: Submit, MissingCount, Finish and Counts are called from the
// scan's thread (the batch being filled belongs to it). The hand-off guards
// and the tally their own state, backoffMu_ the back-off.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "timed_tasks/escheck/checks/check_stage.h"
#include "timed_tasks/escheck/checks/check_tally.h"
#include "timed_tasks/escheck/checks/document_exists.h"
#include "timed_tasks/escheck/checks/es_client.h"
#include "timed_tasks/escheck/checks/hand_off.h"
#include "toolbelt/stop_signal.h"

namespace escheck {

inline constexpr std::size_t DEFAULT_MGET_BATCH_SIZE = 100;
inline constexpr std::chrono::milliseconds MGET_BACKOFF_START{200};
inline constexpr std::chrono::milliseconds MGET_BACKOFF_MAX{5000};
// The most an answer may hold: the node answers each document with some 150
// bytes (sources off), an error with a few hundred. A longer answer fails its
// batch ("lookup error") and is not read to its end.
inline constexpr std::size_t MGET_ANSWER_BASE_BYTES = 16 * 1024;
inline constexpr std::size_t MGET_ANSWER_BYTES_PER_DOC = 2048;
inline constexpr std::size_t MgetAnswerLimit(std::size_t batch) {
  return MGET_ANSWER_BASE_BYTES + batch * MGET_ANSWER_BYTES_PER_DOC;
}

// ParseMgetAnswer maps an _mget answer onto the ids asked for, in order;
// every id it cannot place could not be checked.
std::vector<ExistsResult::Kind> ParseMgetAnswer(const std::string& body,
                                                const std::vector<std::string>& ids);

// MgetBody is the request body for ids.
std::string MgetBody(const std::vector<std::string>& ids);

class MgetPool : public CheckStage {
 public:
  MgetPool(EsClient& client, std::string index, std::size_t slots, std::size_t batchSize);
  ~MgetPool() override;
  MgetPool(const MgetPool&) = delete;
  MgetPool& operator=(const MgetPool&) = delete;

  toolbelt::Status Started() const override { return started_; }
  void Submit(toolbelt::Document doc) override;
  std::size_t MissingCount() override;
  MissingIds Finish() override;
  CheckCounts Counts() override;

 private:
  void flush();
  void giveUp();  // from any thread
  void work();
  void check(EsConnection& conn, std::vector<std::string>& ids);

  EsClient& client_;
  const std::string path_;
  const std::size_t slots_;
  const std::size_t batchSize_;
  std::vector<std::string> current_;  // the batch being filled, scan thread only

  HandOff<std::vector<std::string>> work_;

  std::mutex backoffMu_;  // guards backoff_ and pauseUntil_
  std::chrono::milliseconds backoff_{0};
  std::chrono::steady_clock::time_point pauseUntil_{};

  CheckTally tally_;
  std::atomic<bool> givenUp_{false};  // memory ran out: the checks are given up
  toolbelt::Status started_;          // set once by the constructor
  std::vector<std::thread> workers_;
  toolbelt::OnStop stop_{[this] { work_.Cancel(); }};  // after work_, gone before it
};

}  // namespace escheck
