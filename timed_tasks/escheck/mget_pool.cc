/*
 * Checks in batches whether documents exist in a search index, using a pool of worker threads that
 * each send a multi-get request. Submit turns each document's _id into a string and groups ids
 * into batches of batchSize_, and each full batch goes onto the work queue. Workers take batches,
 * post them, and record each id's result in the shared tally. Finish queues the last partial
 * batch, waits until every batch is done, and returns the ids the tally collected. When the index
 * signals overload, all workers share one pause and one backoff under backoffMu_.
 */
#include "timed_tasks/escheck/mget_pool.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "timed_tasks/escheck/json_payload.h"
#include "toolbelt/mongodb/mongodb.h"
#include "toolbelt/thread.h"

namespace escheck {

using Clock = std::chrono::steady_clock;

std::string MgetBody(const std::vector<std::string>& ids) {
  std::string out = "{\"ids\":[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    AppendJsonString(out, ids[i]);
  }
  out += "]}";
  return out;
}

std::vector<ExistsResult::Kind> ParseMgetAnswer(const std::string& body,
                                                const std::vector<std::string>& ids) {
  // Every id starts as CouldNotCheck, so any answer that cannot be matched up leaves all or some
  // of them unchecked.
  std::vector<ExistsResult::Kind> out(ids.size(), ExistsResult::Kind::CouldNotCheck);
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("docs") || !j["docs"].is_array()) return out;
  const auto& docs = j["docs"];
  // Answers are matched by position, so a count that differs from the request's places no id at
  // all.
  if (docs.size() != ids.size()) return out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& d = docs[i];
    // A doc whose _id differs from the id at its position is skipped, so a reordered answer is
    // never matched to the wrong id.
    if (!d.is_object() || !d.contains("_id") || !d["_id"].is_string() || d["_id"] != ids[i])
      continue;
    if (d.contains("error")) continue;
    auto found = d.find("found");
    if (found == d.end() || !found->is_boolean()) continue;
    out[i] = found->get<bool>() ? ExistsResult::Kind::Present : ExistsResult::Kind::Absent;
  }
  return out;
}

MgetPool::MgetPool(EsClient& client, std::string index, std::size_t slots, std::size_t batchSize)
    : client_(client),
      path_("/" + EncodePathSegment(index) + "/_mget?_source=false"),
      slots_(std::max<std::size_t>(1, slots)),
      batchSize_(std::max<std::size_t>(1, batchSize)),
      work_(slots_) {
  current_.reserve(batchSize_);
  started_ = toolbelt::StartThreads("the check workers", slots_, workers_, [this] { work(); });
}

MgetPool::~MgetPool() {
  work_.Close();
  for (auto& t : workers_) t.join();
}

void MgetPool::Submit(toolbelt::Document doc) {
  current_.push_back(toolbelt::mongodb::BsonIdToSId(toolbelt::Field(doc, "_id")));
  if (current_.size() >= batchSize_) flush();
}

void MgetPool::flush() {
  if (current_.empty()) return;
  work_.Put(std::move(current_));
  // The moved-from vector is reset and re-reserved, so the next batch starts empty with its full
  // capacity.
  current_ = {};
  current_.reserve(batchSize_);
}

std::size_t MgetPool::MissingCount() { return tally_.MissingCount(); }

CheckCounts MgetPool::Counts() { return tally_.Counts(); }

std::vector<std::string> MgetPool::Finish() {
  flush();
  work_.Drain();
  return tally_.TakeIds();
}

void MgetPool::work() {
  // Each worker keeps its own connection across all the batches it takes.
  EsConnection conn;
  while (auto batch = work_.Take()) {
    Clock::time_point pause;
    {
      std::lock_guard<std::mutex> hold(backoffMu_);
      pause = pauseUntil_;
    }
    // All workers read the same pauseUntil_, so one overload answer delays every batch taken after
    // it; a time already past returns at once.
    std::this_thread::sleep_until(pause);
    check(conn, *batch);
    work_.Done();
  }
}

void MgetPool::check(EsConnection& conn, std::vector<std::string>& ids) {
  // An empty id cannot be looked up; it is missing without a request.
  std::vector<std::string> ask;
  for (auto& id : ids) {
    if (id.empty()) {
      tally_.Record(ExistsResult::Kind::CouldNotCheck, std::move(id), "no id");
    } else {
      ask.push_back(std::move(id));
    }
  }
  if (ask.empty()) return;

  std::vector<ExistsResult::Kind> answers(ask.size(), ExistsResult::Kind::CouldNotCheck);
  std::string response;
  HttpOutcome out = client_.PostJson(conn, path_, MgetBody(ask), response);
  const bool answered = out.What == HttpOutcome::Kind::Answered;
  if (answered && out.Status == 200) {
    answers = ParseMgetAnswer(response, ask);
    {
      std::lock_guard<std::mutex> hold(backoffMu_);
      backoff_ = std::chrono::milliseconds(0);
    }
    work_.RaiseBound(slots_);
  } else if (answered && (out.Status == 429 || out.Status >= 500)) {
    {
      std::lock_guard<std::mutex> hold(backoffMu_);
      // The pause starts at MGET_BACKOFF_START and doubles on each further 429 or 5xx answer, up
      // to MGET_BACKOFF_MAX; a 200 answer resets it to zero.
      backoff_ = std::min(MGET_BACKOFF_MAX, backoff_.count() ? backoff_ * 2 : MGET_BACKOFF_START);
      pauseUntil_ = Clock::now() + backoff_;
    }
    work_.HalveBound();
  }
  // A batch without a usable answer fails all its documents the same way;
  // within an answer, a document the answer cannot place was a lookup error.
  const std::string cause = answered && out.Status == 200 ? "lookup error" : CauseOf(out);
  for (std::size_t i = 0; i < ask.size(); ++i) tally_.Record(answers[i], std::move(ask[i]), cause);
}

}  // namespace escheck
