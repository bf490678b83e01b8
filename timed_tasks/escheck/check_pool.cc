/*
 * Runs the check stage: worker threads take documents from a bounded hand-off, check each id with
 * their own Checker, and record the outcome in a shared tally.
 */
#include "timed_tasks/escheck/check_pool.h"

#include "toolbelt/mongodb/mongodb.h"
#include "toolbelt/thread.h"

namespace escheck {

CheckPool::CheckPool(std::size_t slots, CheckerFactory factory)
    : factory_(std::move(factory)), work_(slots) {
  workers_.reserve(slots);
  started_ = toolbelt::StartThreads("the check workers", slots, workers_, [this] { work(); });
}

CheckPool::~CheckPool() {
  // Closing first lets each worker's Take return empty, so the joins end.
  work_.Close();
  for (auto& t : workers_) t.join();
}

void CheckPool::Submit(toolbelt::Document doc) { work_.Put(std::move(doc)); }

std::size_t CheckPool::MissingCount() { return tally_.MissingCount(); }

CheckCounts CheckPool::Counts() { return tally_.Counts(); }

std::vector<std::string> CheckPool::Finish() {
  // Drain waits until every submitted document is marked Done, so the ids taken are complete.
  work_.Drain();
  return tally_.TakeIds();
}

void CheckPool::work() {
  std::unique_ptr<Checker> checker = factory_();
  while (auto doc = work_.Take()) {
    std::string id = toolbelt::mongodb::BsonIdToSId(toolbelt::Field(*doc, "_id"));
    ExistsResult found = checker->Check(id);
    tally_.Record(found.What, std::move(id), found.Cause);
    work_.Done();
  }
}

}  // namespace escheck
