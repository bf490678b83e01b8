// CheckPool: the check stage of a run. The scan hands it candidate
// documents; a fixed set of workers checks each against the search index and
// collects the ids of those found missing.
//
// At most `slots` documents are in flight: Submit blocks while all are taken,
// so the scan advances at the pace of the checks. Each worker owns one Checker
// (and so one connection) for its whole life. The ids come out in the order
// their checks finished.
//
// Ownership: the pool owns its workers and their checkers; a submitted
// document belongs to the worker that takes it.
//
// Thread contract: Submit, MissingCount and Finish are called from the scan's
// thread. The hand-off and the tally guard their own state.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "timed_tasks/escheck/check_stage.h"
#include "timed_tasks/escheck/check_tally.h"
#include "timed_tasks/escheck/document_exists.h"
#include "timed_tasks/escheck/hand_off.h"
#include "toolbelt/value.h"

namespace escheck {

// Checker decides for one document id; one per worker, never shared.
class Checker {
 public:
  virtual ~Checker() = default;
  virtual ExistsResult Check(std::string_view id) = 0;
};

using CheckerFactory = std::function<std::unique_ptr<Checker>()>;

// EsChecker checks through the run's search client on a connection of its own.
class EsChecker : public Checker {
 public:
  EsChecker(EsClient& client, std::string index) : client_(client), index_(std::move(index)) {}
  ExistsResult Check(std::string_view id) override {
    return documentExists(client_, conn_, index_, id);
  }

 private:
  EsClient& client_;
  std::string index_;
  EsConnection conn_;
};

class CheckPool : public CheckStage {
 public:
  CheckPool(std::size_t slots, CheckerFactory factory);
  ~CheckPool();
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  // Submit hands doc to a worker, waiting while every slot is taken.
  toolbelt::Status Started() const override { return started_; }
  void Submit(toolbelt::Document doc) override;
  std::size_t MissingCount() override;
  std::vector<std::string> Finish() override;
  CheckCounts Counts() override;

 private:
  void work();

  CheckerFactory factory_;
  HandOff<toolbelt::Document> work_;

  CheckTally tally_;
  toolbelt::Status started_;  // set once by the constructor
  std::vector<std::thread> workers_;
};

}  // namespace escheck
