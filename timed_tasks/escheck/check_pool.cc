#include "timed_tasks/escheck/check_pool.h"

#include "toolbelt/mongodb/mongodb.h"

namespace escheck {

CheckPool::CheckPool(std::size_t slots, CheckerFactory factory)
    : factory_(std::move(factory)), work_(slots) {
  workers_.reserve(slots);
  for (std::size_t i = 0; i < slots; ++i) workers_.emplace_back([this] { work(); });
}

CheckPool::~CheckPool() {
  work_.Close();
  for (auto& t : workers_) t.join();
}

void CheckPool::Submit(toolbelt::Document doc) { work_.Put(std::move(doc)); }

std::size_t CheckPool::MissingCount() {
  std::lock_guard<std::mutex> hold(idsMu_);
  return ids_.size();
}

CheckCounts CheckPool::Counts() {
  std::lock_guard<std::mutex> hold(idsMu_);
  return counts_;
}

std::vector<std::string> CheckPool::Finish() {
  work_.Drain();
  std::lock_guard<std::mutex> holdIds(idsMu_);
  return std::move(ids_);
}

void CheckPool::work() {
  std::unique_ptr<Checker> checker = factory_();
  while (auto doc = work_.Take()) {
    std::string id = toolbelt::mongodb::BsonIdToSId(toolbelt::Field(*doc, "_id"));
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
    work_.Done();
  }
}

}  // namespace escheck
