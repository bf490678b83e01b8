#include "timed_tasks/escheck/check_pool.h"

#include "toolbelt/mongodb/mongodb.h"

namespace escheck {

CheckPool::CheckPool(std::size_t slots, CheckerFactory factory)
    : slots_(slots), factory_(std::move(factory)) {
  workers_.reserve(slots_);
  for (std::size_t i = 0; i < slots_; ++i) workers_.emplace_back([this] { work(); });
}

CheckPool::~CheckPool() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stop_ = true;
  }
  queued_.notify_all();
  for (auto& t : workers_) t.join();
}

void CheckPool::Submit(toolbelt::Document doc) {
  std::unique_lock<std::mutex> hold(mu_);
  slotFree_.wait(hold, [this] { return inFlight_ < slots_; });
  ++inFlight_;
  ++pending_;
  queue_.push_back(std::move(doc));
  hold.unlock();
  queued_.notify_one();
}

std::size_t CheckPool::MissingCount() {
  std::lock_guard<std::mutex> hold(idsMu_);
  return ids_.size();
}

CheckCounts CheckPool::Counts() {
  std::lock_guard<std::mutex> hold(idsMu_);
  return counts_;
}

std::vector<std::string> CheckPool::Finish() {
  std::unique_lock<std::mutex> hold(mu_);
  drained_.wait(hold, [this] { return pending_ == 0; });
  hold.unlock();
  std::lock_guard<std::mutex> holdIds(idsMu_);
  return std::move(ids_);
}

void CheckPool::work() {
  std::unique_ptr<Checker> checker = factory_();
  while (true) {
    toolbelt::Document doc;
    {
      std::unique_lock<std::mutex> hold(mu_);
      queued_.wait(hold, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping
      doc = std::move(queue_.front());
      queue_.pop_front();
    }
    std::string id = toolbelt::mongodb::BsonIdToSId(toolbelt::Field(doc, "_id"));
    ExistsResult r = checker->Check(id);
    {
      std::lock_guard<std::mutex> hold(idsMu_);
      switch (r.What) {
        case ExistsResult::Kind::Present:
          ++counts_.Present;
          break;
        case ExistsResult::Kind::Absent:
          ++counts_.Absent;
          break;
        case ExistsResult::Kind::CouldNotCheck:
          ++counts_.Failed;
          break;
      }
      if (!r.Exists()) ids_.push_back(std::move(id));
    }
    // The slot is released before the check counts as finished, so when
    // Finish returns every slot is free again.
    {
      std::lock_guard<std::mutex> hold(mu_);
      --inFlight_;
    }
    slotFree_.notify_one();
    bool drained;
    {
      std::lock_guard<std::mutex> hold(mu_);
      drained = --pending_ == 0;
    }
    if (drained) drained_.notify_all();
  }
}

}  // namespace escheck
