#include "timed_tasks/escheck/checks/mget_pool.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "timed_tasks/escheck/requests/json_payload.h"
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

namespace {

// What an answer says of one document of "docs": whether it is an object,
// and its "_id", "found" and "error" members (a repeated member counts as
// its last value, as in a parsed document).
struct DocSeen {
  bool Object = false;
  std::optional<std::string> Id;  // when it is text
  std::optional<bool> Found;      // when it is a boolean
  bool Error = false;
};

// MgetReader reads an answer as it is parsed, keeping only the members the
// check needs: the answer of a batch of a hundred would otherwise become
// some thousand heap objects first.
class MgetReader {
 public:
  using json = nlohmann::json;

  // The root is an object (keys at the top exist in no other) whose last
  // "docs" is an array.
  bool DocsIsArray() const { return docsIsArray_; }
  std::vector<DocSeen>& Docs() { return docs_; }

  bool null() { return value(Kind::Other); }
  bool boolean(bool b) {
    if (!value(Kind::Other)) return false;
    if (member_ == Member::Found && inDocMember()) current().Found = b;
    return true;
  }
  bool number_integer(json::number_integer_t) { return value(Kind::Other); }
  bool number_unsigned(json::number_unsigned_t) { return value(Kind::Other); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(Kind::Other); }
  bool string(json::string_t& v) {
    if (!value(Kind::Other)) return false;
    if (member_ == Member::Id && inDocMember()) current().Id = std::move(v);
    return true;
  }
  bool binary(json::binary_t&) { return value(Kind::Other); }
  bool start_object(std::size_t) { return value(Kind::Object) && open(); }
  bool start_array(std::size_t) { return value(Kind::Array) && open(); }
  bool key(json::string_t& k) {
    if (depth_ == 1) rootKeyIsDocs_ = k == "docs";
    if (depth_ == 3 && inDocs()) {
      member_ = k == "_id"     ? Member::Id
                : k == "found" ? Member::Found
                : k == "error" ? Member::Error
                               : Member::Other;
    }
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class Kind { Other, Object, Array };
  enum class Member { Other, Id, Found, Error };

  DocSeen& current() { return docs_.back(); }
  // Inside the root's "docs" array: no other key of the root comes before it
  // ends.
  bool inDocs() const { return rootKeyIsDocs_ && docsIsArray_; }
  bool inDocMember() const { return depth_ == 3 && inDocs() && !docs_.empty(); }

  // Called as every value starts, before a container is opened.
  bool value(Kind kind) {
    if (depth_ == 1 && rootKeyIsDocs_) {
      // A repeated "docs" counts as its last value.
      docs_.clear();
      docsIsArray_ = kind == Kind::Array;
    } else if (depth_ == 2 && inDocs()) {
      docs_.emplace_back().Object = kind == Kind::Object;
      member_ = Member::Other;
    } else if (inDocMember()) {
      DocSeen& d = current();
      if (member_ == Member::Id) d.Id.reset();        // string() sets it again
      if (member_ == Member::Found) d.Found.reset();  // boolean() sets it again
      if (member_ == Member::Error) d.Error = true;
    }
    return true;
  }
  bool open() {
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 2) member_ = Member::Other;
    return true;
  }

  int depth_ = 0;               // containers open
  bool rootKeyIsDocs_ = false;  // the root's latest key is "docs"
  bool docsIsArray_ = false;    // the root's latest "docs" is an array
  Member member_ = Member::Other;
  std::vector<DocSeen> docs_;
};

}  // namespace

std::vector<ExistsResult::Kind> ParseMgetAnswer(const std::string& body,
                                                const std::vector<std::string>& ids) {
  std::vector<ExistsResult::Kind> out(ids.size(), ExistsResult::Kind::CouldNotCheck);
  MgetReader reader;
  if (!nlohmann::json::sax_parse(body, &reader)) return out;
  if (!reader.DocsIsArray()) return out;
  const std::vector<DocSeen>& docs = reader.Docs();
  if (docs.size() != ids.size()) return out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const DocSeen& d = docs[i];
    if (!d.Object || d.Id != ids[i] || d.Error || !d.Found) continue;
    out[i] = *d.Found ? ExistsResult::Kind::Present : ExistsResult::Kind::Absent;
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
  try {
    started_ = toolbelt::StartThreads("the check workers", slots_, workers_, [this] { work(); });
  } catch (const std::bad_alloc&) {
    // Even the reason could not be kept. No worker may outlive a
    // constructor that throws: each would end the process as it went.
    work_.Close();
    for (auto& t : workers_) t.join();
    throw;
  }
}

MgetPool::~MgetPool() {
  work_.Close();
  for (auto& t : workers_) t.join();
}

void MgetPool::Submit(toolbelt::Document doc) {
  if (givenUp_) return;
  try {
    current_.push_back(toolbelt::mongodb::BsonIdToSId(toolbelt::Field(doc, "_id")));
    if (current_.size() >= batchSize_) flush();
  } catch (const std::bad_alloc&) {
    giveUp();
  }
}

void MgetPool::giveUp() {
  tally_.GiveUp();
  givenUp_ = true;
  work_.Cancel();
}

void MgetPool::flush() {
  if (current_.empty()) return;
  work_.Put(std::move(current_));
  current_ = {};
  current_.reserve(batchSize_);
}

std::size_t MgetPool::MissingCount() { return tally_.MissingCount(); }

CheckCounts MgetPool::Counts() { return tally_.Counts(); }

MissingIds MgetPool::Finish() {
  try {
    if (!givenUp_) flush();
  } catch (const std::bad_alloc&) {
    giveUp();
  }
  work_.Drain();
  return tally_.TakeIds();
}

void MgetPool::work() {
  EsConnection conn;
  while (auto batch = work_.Take()) {
    Clock::time_point pause;
    {
      std::lock_guard<std::mutex> hold(backoffMu_);
      pause = pauseUntil_;
    }
    std::this_thread::sleep_until(pause);
    try {
      if (!givenUp_) check(conn, *batch);
    } catch (const std::bad_alloc&) {
      giveUp();
    }
    work_.Done();
  }
}

void MgetPool::check(EsConnection& conn, std::vector<std::string>& ids) {
  // An empty id cannot be looked up; it is missing without a request.
  std::vector<std::string> ask;
  for (auto& id : ids) {
    if (id.empty()) {
      if (!tally_.Record(ExistsResult::Kind::CouldNotCheck, id, "no id")) throw std::bad_alloc();
    } else {
      ask.push_back(std::move(id));
    }
  }
  if (ask.empty()) return;

  std::vector<ExistsResult::Kind> answers(ask.size(), ExistsResult::Kind::CouldNotCheck);
  std::string response;
  HttpOutcome out =
      client_.PostJson(conn, path_, MgetBody(ask), response, MgetAnswerLimit(ask.size()));
  if (out.What == HttpOutcome::Kind::OutOfMemory) throw std::bad_alloc();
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
      backoff_ = std::min(MGET_BACKOFF_MAX, backoff_.count() ? backoff_ * 2 : MGET_BACKOFF_START);
      pauseUntil_ = Clock::now() + backoff_;
    }
    work_.HalveBound();
  }
  // A batch without a usable answer fails all its documents the same way;
  // within an answer, a document the answer cannot place was a lookup error.
  const bool lookupError =
      (answered && out.Status == 200) || out.What == HttpOutcome::Kind::TooLarge;
  const std::string cause = lookupError ? "lookup error" : CauseOf(out);
  for (std::size_t i = 0; i < ask.size(); ++i) {
    if (!tally_.Record(answers[i], ask[i], cause)) throw std::bad_alloc();  // given up
  }
}

}  // namespace escheck
