#include "timed_tasks/escheck/checks/mget_pool.h"

#include <algorithm>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>

#include "timed_tasks/escheck/checks/loose_equal.h"
#include "toolbelt/mongodb/mongodb.h"
#include "toolbelt/stop_signal.h"
#include "toolbelt/text_escape.h"
#include "toolbelt/thread.h"

namespace escheck {

using Clock = std::chrono::steady_clock;

std::string MgetBody(const std::vector<std::string>& ids) {
  std::string out = "{\"ids\":[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    toolbelt::AppendJsonString(out, ids[i]);
  }
  out += "]}";
  return out;
}

std::string MgetBodyAcross(const std::vector<std::string>& ids,
                           const std::vector<std::string>& indices) {
  std::string out = "{\"docs\":[";
  bool first = true;
  for (const std::string& id : ids) {
    for (const std::string& index : indices) {
      out += first ? "{\"_index\":" : ",{\"_index\":";
      first = false;
      toolbelt::AppendJsonString(out, index);
      out += ",\"_id\":";
      toolbelt::AppendJsonString(out, id);
      out += '}';
    }
  }
  out += "]}";
  return out;
}

MgetAnswer MergeAcross(MgetAnswer expanded, std::size_t ids, std::size_t indices,
                       std::size_t fields) {
  using Kind = ExistsResult::Kind;
  MgetAnswer out;
  out.Kinds.assign(ids, Kind::Absent);
  out.Causes.resize(ids);
  out.Values.resize(ids * fields);
  for (std::size_t i = 0; i < ids; ++i) {
    bool present = false, unknown = false;
    for (std::size_t k = 0; k < indices && !present; ++k) {
      const std::size_t e = i * indices + k;
      switch (expanded.Kinds[e]) {
        case Kind::Present:
          present = true;
          for (std::size_t f = 0; f < fields; ++f) {
            out.Values[i * fields + f] = std::move(expanded.Values[e * fields + f]);
          }
          break;
        case Kind::CouldNotCheck:
          if (!unknown && !expanded.Causes[e].empty()) out.Causes[i] = expanded.Causes[e];
          unknown = true;
          break;
        case Kind::Absent:
          break;
      }
    }
    out.Kinds[i] = present ? Kind::Present : unknown ? Kind::CouldNotCheck : Kind::Absent;
    if (present) out.Causes[i].clear();
  }
  return out;
}

std::string MgetPath(const std::vector<std::string>& indices,
                     const std::vector<std::string>& fields) {
  if (indices.size() == 1) return MgetPath(indices.front(), fields);
  std::string path = MgetPath(std::string(), fields);
  // "//_mget?..." without an index: "/_mget?...".
  return path.substr(1);
}

std::string MgetPath(const std::string& index, const std::vector<std::string>& fields) {
  std::string path = "/" + EncodePathSegment(index) + "/_mget?";
  if (fields.empty()) return path + "_source=false";
  path += "_source_includes=";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) path += ',';
    path += EncodePathSegment(fields[i]);
  }
  return path;
}

namespace {

using json = nlohmann::json;

// What an answer says of one document of "docs": whether it is an object,
// and its "_id", "found", "error" and "_source" members (a repeated member
// counts as its last value, as in a parsed document).
struct DocSeen {
  bool Object = false;
  std::optional<std::string> Id;  // when it is text
  std::optional<bool> Found;      // when it is a boolean
  bool Error = false;
  bool Source = false;   // "_source" is an object
  bool TooDeep = false;  // a compared value nests deeper than MGET_VALUE_MAX_NESTING
};

// MgetReader reads an answer as it is parsed, keeping only the members the
// check needs: the answer of a batch of a hundred would otherwise become
// some thousand heap objects first. Of each document's source it keeps the
// compared fields' values, built as they are read.
class MgetReader {
 public:
  explicit MgetReader(const std::vector<std::string>& fields) : fields_(fields) {}

  // The root is an object (keys at the top exist in no other) whose last
  // "docs" is an array.
  bool DocsIsArray() const { return docsIsArray_; }
  std::vector<DocSeen>& Docs() { return docs_; }
  std::vector<std::optional<json>>& Values() { return values_; }

  bool null() { return scalar(nullptr); }
  bool boolean(bool b) {
    if (!value(Kind::Other)) return false;
    if (member_ == Member::Found && inDocMember()) current().Found = b;
    return capture(b);
  }
  bool number_integer(json::number_integer_t n) { return scalar(n); }
  bool number_unsigned(json::number_unsigned_t n) { return scalar(n); }
  bool number_float(json::number_float_t n, const json::string_t&) { return scalar(n); }
  bool string(json::string_t& v) {
    if (!value(Kind::Other)) return false;
    if (capturing()) return capture(std::move(v));
    if (member_ == Member::Id && inDocMember()) current().Id = std::move(v);
    return true;
  }
  bool binary(json::binary_t&) { return scalar(nullptr); }
  bool start_object(std::size_t) {
    if (!value(Kind::Object)) return false;
    if (capturing()) openCaptured(json::object());
    return open();
  }
  bool start_array(std::size_t) {
    if (!value(Kind::Array)) return false;
    if (capturing()) openCaptured(json::array());
    return open();
  }
  bool key(json::string_t& k) {
    if (depth_ == 1) rootKeyIsDocs_ = k == "docs";
    if (depth_ == 3 && inDocs()) {
      member_ = k == "_id"       ? Member::Id
                : k == "found"   ? Member::Found
                : k == "error"   ? Member::Error
                : k == "_source" ? Member::Source
                                 : Member::Other;
    }
    if (depth_ == SOURCE_DEPTH && inSource_) {
      field_ = NO_FIELD;
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i] == k) field_ = i;
      }
    } else if (!stack_.empty()) {
      key_ = std::move(k);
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
  enum class Member { Other, Id, Found, Error, Source };
  // The root, "docs", a document, its "_source": the compared fields' values
  // start at this depth.
  static constexpr int SOURCE_DEPTH = 4;
  static constexpr std::size_t NO_FIELD = static_cast<std::size_t>(-1);

  DocSeen& current() { return docs_.back(); }
  // Inside the root's "docs" array: no other key of the root comes before it
  // ends.
  bool inDocs() const { return rootKeyIsDocs_ && docsIsArray_; }
  bool inDocMember() const { return depth_ == 3 && inDocs() && !docs_.empty(); }
  std::optional<json>& slot() { return values_[(docs_.size() - 1) * fields_.size() + field_]; }
  // A compared field's value is being read: its first event, or one inside it.
  bool capturing() const {
    return !stack_.empty() || (depth_ == SOURCE_DEPTH && inSource_ && field_ != NO_FIELD);
  }

  template <class T>
  bool scalar(T v) {
    if (!value(Kind::Other)) return false;
    return capture(json(std::move(v)));
  }

  // capture puts a finished value where it belongs: the field's slot, or the
  // container being built.
  bool capture(json v) {
    if (!capturing()) return true;
    if (stack_.empty()) {
      slot() = std::move(v);
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
    } else {
      (*stack_.back())[key_] = std::move(v);  // a repeated key keeps its last value
    }
    return true;
  }
  // openCaptured starts a container inside a compared value.
  void openCaptured(json empty) {
    if (stack_.size() >= MGET_VALUE_MAX_NESTING) {
      // Too deep to compare: the document cannot be checked, and nothing
      // more of the value is kept.
      current().TooDeep = true;
      slot().reset();
      stack_.clear();
      closesAt_.clear();
      field_ = NO_FIELD;
      return;
    }
    json* at;
    if (stack_.empty()) {
      at = &slot().emplace(std::move(empty));
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(empty));
      at = &stack_.back()->back();
    } else {
      at = &((*stack_.back())[key_] = std::move(empty));
    }
    stack_.push_back(at);
    // The depth at which this container's own events come.
    closesAt_.push_back(depth_ + 1);
  }

  // Called as every value starts, before a container is opened.
  bool value(Kind kind) {
    if (depth_ == 1 && rootKeyIsDocs_) {
      // A repeated "docs" counts as its last value.
      docs_.clear();
      values_.clear();
      docsIsArray_ = kind == Kind::Array;
    } else if (depth_ == 2 && inDocs()) {
      docs_.emplace_back().Object = kind == Kind::Object;
      values_.resize(docs_.size() * fields_.size());
      member_ = Member::Other;
    } else if (inDocMember()) {
      DocSeen& d = current();
      if (member_ == Member::Id) d.Id.reset();        // string() sets it again
      if (member_ == Member::Found) d.Found.reset();  // boolean() sets it again
      if (member_ == Member::Error) d.Error = true;
      if (member_ == Member::Source) {
        // A repeated "_source" counts as its last value.
        d.Source = kind == Kind::Object;
        d.TooDeep = false;
        for (std::size_t i = 0; i < fields_.size(); ++i) {
          values_[(docs_.size() - 1) * fields_.size() + i].reset();
        }
        inSource_ = d.Source && !fields_.empty();
        field_ = NO_FIELD;
      }
    } else if (depth_ == SOURCE_DEPTH && inSource_ && field_ != NO_FIELD) {
      slot().reset();  // a repeated field counts as its last value
    }
    return true;
  }
  bool open() {
    ++depth_;
    return true;
  }
  bool close() {
    if (!closesAt_.empty() && closesAt_.back() == depth_) {
      closesAt_.pop_back();
      stack_.pop_back();
      if (stack_.empty()) field_ = NO_FIELD;
    }
    --depth_;
    if (depth_ == SOURCE_DEPTH - 1) inSource_ = false;
    if (depth_ == 2) member_ = Member::Other;
    return true;
  }

  const std::vector<std::string>& fields_;
  int depth_ = 0;               // containers open
  bool rootKeyIsDocs_ = false;  // the root's latest key is "docs"
  bool docsIsArray_ = false;    // the root's latest "docs" is an array
  Member member_ = Member::Other;
  std::vector<DocSeen> docs_;
  std::vector<std::optional<json>> values_;  // docs_.size() * fields_.size()
  bool inSource_ = false;                    // within the current document's "_source" object
  std::size_t field_ = NO_FIELD;             // the compared field whose value is being read
  std::vector<json*> stack_;                 // the containers of that value being built
  std::vector<int> closesAt_;                // beside stack_: the depth each one's events come at
  std::string key_;                          // the latest key inside that value
};

}  // namespace

MgetAnswer ReadMgetAnswer(const std::string& body, const std::vector<std::string>& ids,
                          const std::vector<std::string>& fields) {
  MgetAnswer out;
  out.Kinds.assign(ids.size(), ExistsResult::Kind::CouldNotCheck);
  out.Causes.resize(ids.size());
  out.Values.resize(ids.size() * fields.size());
  MgetReader reader(fields);
  if (!json::sax_parse(body, &reader)) return out;
  if (!reader.DocsIsArray()) return out;
  const std::vector<DocSeen>& docs = reader.Docs();
  if (docs.size() != ids.size()) return out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const DocSeen& d = docs[i];
    if (!d.Object || d.Id != ids[i] || d.Error || !d.Found) continue;
    if (!*d.Found) {
      out.Kinds[i] = ExistsResult::Kind::Absent;
      continue;
    }
    if (!fields.empty() && !d.Source) {
      out.Causes[i] = "no source";
      continue;
    }
    if (d.TooDeep) continue;
    out.Kinds[i] = ExistsResult::Kind::Present;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      out.Values[i * fields.size() + k] = std::move(reader.Values()[i * fields.size() + k]);
    }
  }
  return out;
}

std::vector<ExistsResult::Kind> ParseMgetAnswer(const std::string& body,
                                                const std::vector<std::string>& ids) {
  return ReadMgetAnswer(body, ids, {}).Kinds;
}

MgetPool::MgetPool(EsClient& client, std::string index, std::size_t slots, std::size_t batchSize,
                   std::vector<std::string> compareFields)
    : MgetPool(client, std::vector<std::string>{std::move(index)}, slots, batchSize,
               std::move(compareFields)) {}

namespace {

std::string joinedNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

}  // namespace

MgetPool::MgetPool(EsClient& client, std::vector<std::string> indices, std::size_t slots,
                   std::size_t batchSize, std::vector<std::string> compareFields)
    : client_(client),
      indices_(std::move(indices)),
      index_(joinedNames(indices_)),
      fields_(std::move(compareFields)),
      path_(MgetPath(indices_, fields_)),
      slots_(std::max<std::size_t>(1, slots)),
      batchSize_(std::max<std::size_t>(1, batchSize)),
      work_(slots_),
      tally_(fields_) {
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
  if (tally_.GivenUp()) return;
  try {
    Pending p{toolbelt::mongodb::BsonIdToSId(toolbelt::Field(doc, "_id")), {}, !fields_.empty()};
    if (p.Compare) {
      p.Values.reserve(fields_.size());
      for (const auto& f : fields_) {
        auto it = doc.find(f);
        p.Values.push_back(it == doc.end() ? toolbelt::Value() : std::move(it->second));
      }
    }
    add(std::move(p));
  } catch (const std::bad_alloc&) {
    giveUp();
  }
}

void MgetPool::SubmitById(std::string id) {
  if (tally_.GivenUp()) return;
  try {
    add(Pending{std::move(id), {}, false});
  } catch (const std::bad_alloc&) {
    giveUp();
  }
}

void MgetPool::add(Pending p) {
  current_.push_back(std::move(p));
  if (current_.size() >= batchSize_) flush();
}

void MgetPool::giveUp() {
  tally_.GiveUp();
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
    if (!tally_.GivenUp()) flush();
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
    // A stop cuts the pause short; the batch is then given up with the rest.
    if (const auto now = Clock::now(); pause > now) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(pause - now);
      if (!toolbelt::SleepUnlessStopped(left)) break;
    }
    try {
      if (!tally_.GivenUp()) check(conn, *batch);
    } catch (const std::bad_alloc&) {
      giveUp();
    }
    work_.Done();
  }
}

void MgetPool::check(EsConnection& conn, Batch& batch) {
  // An empty id cannot be looked up; it is missing without a request.
  Batch asked;
  std::vector<std::string> ask;
  for (auto& p : batch) {
    if (p.Id.empty()) {
      if (!tally_.Record(ExistsResult::Kind::CouldNotCheck, p.Id, "no id")) throw std::bad_alloc();
    } else {
      ask.push_back(p.Id);
      asked.push_back(std::move(p));
    }
  }
  if (ask.empty()) return;

  MgetAnswer answer;
  answer.Kinds.assign(ask.size(), ExistsResult::Kind::CouldNotCheck);
  std::string response;
  const std::size_t across = indices_.size();
  HttpOutcome out =
      client_.PostJson(conn, path_, across == 1 ? MgetBody(ask) : MgetBodyAcross(ask, indices_),
                       response, MgetAnswerLimit(ask.size() * across, fields_.size()));
  if (out.What == HttpOutcome::Kind::OutOfMemory) throw std::bad_alloc();
  const bool answered = out.What == HttpOutcome::Kind::Answered;
  if (answered && out.Status == 200) {
    if (across == 1) {
      answer = ReadMgetAnswer(response, ask, fields_);
    } else {
      std::vector<std::string> expanded;
      expanded.reserve(ask.size() * across);
      for (const std::string& id : ask) expanded.insert(expanded.end(), across, id);
      answer = MergeAcross(ReadMgetAnswer(response, expanded, fields_), ask.size(), across,
                           fields_.size());
    }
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
  const std::string cause = lookupError ? "lookup error" : CauseOf(out, index_);
  std::vector<std::size_t> differ;
  for (std::size_t i = 0; i < ask.size(); ++i) {
    Pending& p = asked[i];
    const ExistsResult::Kind kind = answer.Kinds[i];
    differ.clear();
    if (kind == ExistsResult::Kind::Present && p.Compare) {
      for (std::size_t k = 0; k < fields_.size(); ++k) {
        const auto& copy = answer.Value(i, k, fields_.size());
        if (!LooseEqual(p.Values[k], copy ? &*copy : nullptr)) differ.push_back(k);
      }
    }
    if (differ.empty()) {
      const std::string& why =
          answer.Causes.empty() || answer.Causes[i].empty() ? cause : answer.Causes[i];
      if (!tally_.Record(kind, p.Id, why)) throw std::bad_alloc();  // given up
      continue;
    }
    const bool kept = tally_.RecordStale(p.Id, differ, [&](std::size_t k) {
      const auto& copy = answer.Value(i, k, fields_.size());
      return std::pair{
          toolbelt::CutToCharacters(StoreValueText(p.Values[k]), STALE_VALUE_CHARS),
          toolbelt::CutToCharacters(IndexValueText(copy ? &*copy : nullptr), STALE_VALUE_CHARS)};
    });
    if (!kept) throw std::bad_alloc();  // given up
  }
}

}  // namespace escheck
