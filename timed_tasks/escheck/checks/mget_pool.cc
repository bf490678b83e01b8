#include "timed_tasks/escheck/checks/mget_pool.h"

#include <algorithm>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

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

std::string MgetPath(const std::string& index, const std::vector<std::string>& fields) {
  std::string path = "/" + EncodePathSegment(index) + "/_mget?";
  if (fields.empty()) return path + "_source=false";
  // The whole source, the answer cut to the compared fields: a node that
  // filters each source by field (OpenSearch) costs twice as much.
  path += "filter_path=docs._id,docs.found,docs.error";
  for (const auto& f : fields) path += ",docs._source." + EncodePathSegment(f);
  return path;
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
  out.Readable = expanded.Readable;
  out.Kinds.assign(ids, Kind::Absent);
  out.Causes.resize(ids);
  out.Values.resize(ids * fields);
  for (std::size_t i = 0; i < ids; ++i) {
    bool present = false, unknown = false, sourceless = false;
    for (std::size_t k = 0; k < indices && !present && !sourceless; ++k) {
      const std::size_t e = i * indices + k;
      const bool noSource = e < expanded.Causes.size() && expanded.Causes[e] == NO_SOURCE;
      switch (expanded.Kinds[e]) {
        case Kind::Present:
          present = true;
          for (std::size_t f = 0; f < fields; ++f) {
            out.Values[i * fields + f] = std::move(expanded.Values[e * fields + f]);
          }
          break;
        case Kind::CouldNotCheck:
          // A copy found without its source is the first index's copy all
          // the same: it is asked again for its source, never passed over
          // for an older index's copy.
          sourceless = noSource;
          if ((!unknown || noSource) && e < expanded.Causes.size() && !expanded.Causes[e].empty()) {
            out.Causes[i] = expanded.Causes[e];
          }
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

namespace {

// A path that names no index: the body names them.
std::string withoutIndex(std::string path) {
  // "//_mget?..." for the empty index: "/_mget?...".
  return path.substr(1);
}

}  // namespace

std::string MgetPath(const std::vector<std::string>& indices,
                     const std::vector<std::string>& fields) {
  if (indices.size() == 1) return MgetPath(indices.front(), fields);
  return withoutIndex(MgetPath(std::string(), fields));
}

std::string MgetSourcePath(const std::vector<std::string>& indices,
                           const std::vector<std::string>& fields) {
  if (indices.size() == 1) return MgetSourcePath(indices.front(), fields);
  return withoutIndex(MgetSourcePath(std::string(), fields));
}

std::string MgetSourcePath(const std::string& index, const std::vector<std::string>& fields) {
  std::string path = "/" + EncodePathSegment(index) + "/_mget?_source_includes=";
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
  std::string ErrorType;  // the error's "type", when it is a text
  bool Source = false;    // "_source" is an object
};

// The escape that marks a text that held a lone surrogate, and the bytes it
// reads as: U+FFFF.
constexpr char SURROGATE_MARK[] = "FFFF";
constexpr std::string_view MARK_BYTES = "\xEF\xBF\xBF";

// MgetReader reads an answer as it is parsed, keeping only the members the
// check needs: the answer of a batch of a hundred would otherwise become
// some thousand heap objects first. Of each document's source it keeps the
// compared fields' values, built as they are read.
class MgetReader {
 public:
  // marked: the answer's lone surrogates were marked (MarkLoneSurrogates),
  // so that a compared text or key holding the mark is unreadable.
  MgetReader(const std::vector<std::string>& fields, bool marked)
      : fields_(fields), marked_(marked) {}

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
    if (capturing()) {
      if (isMarked(v)) return discardField();
      return capture(std::move(v));
    }
    if (member_ == Member::Id && inDocMember()) current().Id = std::move(v);
    if (member_ == Member::Error && errorType_ && depth_ == 4 && inDocs() && !docs_.empty()) {
      current().ErrorType = std::move(v);
    }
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
    errorType_ = depth_ == 4 && member_ == Member::Error && k == "type";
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
      if (isMarked(k)) return discardField();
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
  bool isMarked(const std::string& v) const {
    return marked_ && v.find(MARK_BYTES) != std::string::npos;
  }
  // discardField gives up the compared value being read: it cannot be
  // compared, and nothing more of it is kept.
  bool discardField() {
    slot() = json(json::value_t::discarded);
    stack_.clear();
    closesAt_.clear();
    field_ = NO_FIELD;
    return true;
  }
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
      discardField();  // too deep to compare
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
  const bool marked_;
  bool errorType_ = false;      // the latest key is an error's "type"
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

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The UTF-16 unit of the escape of one (a backslash, u and four hex
// digits) at s[at], if there is one.
std::optional<unsigned> escapedUnit(const std::string& s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    if (!isHex(s[i])) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(s[i] <= '9' ? s[i] - '0' : (s[i] | 0x20) - 'a' + 10);
  }
  return v;
}

// An error's type as a cause: a short name of letters, digits and _, which
// the engines' types are; anything else is not repeated.
std::string errorCause(const std::string& type) {
  const bool name =
      !type.empty() && type.size() <= 64 && std::all_of(type.begin(), type.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
      });
  return name ? "lookup error (" + type + ")" : "lookup error";
}

}  // namespace

bool MarkLoneSurrogates(std::string& s) {
  bool marked = false;
  bool inText = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!inText) {
      inText = s[i] == '"';
      continue;
    }
    if (s[i] == '"') {
      inText = false;
    } else if (s[i] == '\\') {
      const auto unit = escapedUnit(s, i);
      if (!unit) {
        ++i;  // the escaped character
        continue;
      }
      bool lone = false;
      if (*unit >= 0xD800 && *unit <= 0xDBFF) {
        const auto low = escapedUnit(s, i + 6);
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          i += 11;  // a pair: both escapes are read as one character
          continue;
        }
        lone = true;
      } else {
        lone = *unit >= 0xDC00 && *unit <= 0xDFFF;
      }
      if (lone) {
        s.replace(i + 2, 4, SURROGATE_MARK);
        marked = true;
      }
      i += 5;
    }
  }
  return marked;
}

bool FoundBeforeItEnds(const std::string& body, const std::string& id) {
  static const std::vector<std::string> none;
  MgetReader reader(none, false);
  // A copy's "found" comes before its source, so the answer's start says
  // it: reading the whole of a cut answer would keep its last, unfinished
  // text (a value of megabytes) once more, and its parse error again.
  json::sax_parse(std::string_view(body).substr(0, FOUND_PREFIX_BYTES), &reader);
  if (!reader.DocsIsArray()) return false;
  // Over several indices the id has an entry for each, the one that holds
  // it anywhere among them.
  for (const DocSeen& d : reader.Docs()) {
    if (d.Object && d.Id == id && !d.Error && d.Found == true) return true;
  }
  return false;
}

MgetAnswer ReadMgetAnswer(const std::string& body, const std::vector<std::string>& ids,
                          const std::vector<std::string>& fields) {
  MgetAnswer out;
  out.Kinds.assign(ids.size(), ExistsResult::Kind::CouldNotCheck);
  out.Causes.resize(ids.size());
  out.Values.resize(ids.size() * fields.size());
  std::optional<MgetReader> reader;
  reader.emplace(fields, false);
  if (!json::sax_parse(body, &*reader)) {
    // Engines hand back a lone surrogate as they were given it, which no
    // JSON reader takes: marked, it spoils only the text it is in.
    std::string marked = body;
    if (!MarkLoneSurrogates(marked)) return out;
    reader.emplace(fields, true);
    if (!json::sax_parse(marked, &*reader)) return out;
  }
  if (!reader->DocsIsArray()) return out;
  const std::vector<DocSeen>& docs = reader->Docs();
  if (docs.size() != ids.size()) return out;
  out.Readable = true;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const DocSeen& d = docs[i];
    if (d.Object && d.Id == ids[i] && d.Error) out.Causes[i] = errorCause(d.ErrorType);
    if (!d.Object || d.Id != ids[i] || d.Error || !d.Found) continue;
    if (!*d.Found) {
      out.Kinds[i] = ExistsResult::Kind::Absent;
      continue;
    }
    if (!fields.empty() && !d.Source) {
      out.Causes[i] = NO_SOURCE;
      continue;
    }
    out.Kinds[i] = ExistsResult::Kind::Present;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      out.Values[i * fields.size() + k] = std::move(reader->Values()[i * fields.size() + k]);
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
      sourcePath_(fields_.empty() ? std::string() : MgetSourcePath(indices_, fields_)),
      slots_(std::max<std::size_t>(1, slots)),
      batchSize_(std::max<std::size_t>(1, batchSize)),
      // Each document is one entry of the answer for each index.
      answerLimit_(
          MgetAnswerLimit(batchSize_ * std::max<std::size_t>(1, indices_.size()), fields_.size())),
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
  for (auto& p : batch) {
    if (p.Id.empty()) {
      if (!tally_.Record(ExistsResult::Kind::CouldNotCheck, p.Id, "no id")) throw std::bad_alloc();
    } else {
      asked.push_back(std::move(p));
    }
  }
  if (!asked.empty()) lookUp(conn, asked.data(), asked.size());
}

void MgetPool::lookUp(EsConnection& conn, Pending* docs, std::size_t n, bool bySource) {
  std::vector<std::string> ask;
  ask.reserve(n);
  for (std::size_t i = 0; i < n; ++i) ask.push_back(docs[i].Id);
  std::string response;
  const std::size_t across = indices_.size();
  HttpOutcome out = client_.PostJson(conn, bySource ? sourcePath_ : path_,
                                     across == 1 ? MgetBody(ask) : MgetBodyAcross(ask, indices_),
                                     response, answerLimit_);
  if (out.What == HttpOutcome::Kind::OutOfMemory) throw std::bad_alloc();
  const bool answered = out.What == HttpOutcome::Kind::Answered;
  MgetAnswer answer;
  answer.Kinds.assign(n, ExistsResult::Kind::CouldNotCheck);
  std::string cause = CauseOf(out, index_);
  if (answered && out.Status == 200) {
    if (across == 1) {
      answer = ReadMgetAnswer(response, ask, fields_);
    } else {
      std::vector<std::string> expanded;
      expanded.reserve(ask.size() * across);
      for (const std::string& id : ask) expanded.insert(expanded.end(), across, id);
      answer = MergeAcross(ReadMgetAnswer(response, expanded, fields_), n, across, fields_.size());
    }
    {
      std::lock_guard<std::mutex> hold(backoffMu_);
      backoff_ = std::chrono::milliseconds(0);
    }
    work_.RaiseBound(slots_);
    cause = "unreadable answer";
  } else if (answered && (out.Status == 429 || out.Status >= 500)) {
    {
      std::lock_guard<std::mutex> hold(backoffMu_);
      backoff_ = std::min(MGET_BACKOFF_MAX, backoff_.count() ? backoff_ * 2 : MGET_BACKOFF_START);
      pauseUntil_ = Clock::now() + backoff_;
    }
    work_.HalveBound();
  } else if (out.What == HttpOutcome::Kind::TooLarge) {
    cause = "answer too large";
  }
  const bool tooLarge = out.What == HttpOutcome::Kind::TooLarge;
  const bool unreadable = answered && out.Status == 200 && !answer.Readable;
  if ((tooLarge || unreadable) && n > 1) {
    // One copy fails only itself: the halves are asked again, down to the
    // one document whose answer this is. This answer is not kept meanwhile:
    // each level of halves would otherwise hold one of its bound.
    std::string().swap(response);
    lookUp(conn, docs, n / 2, bySource);
    if (!toolbelt::StopRequested() && !tally_.GivenUp()) {
      lookUp(conn, docs + n / 2, n - n / 2, bySource);
    }
    return;
  }
  if ((tooLarge || unreadable) && FoundBeforeItEnds(response, ask[0])) {
    // Found, but its compared values cannot be read: present, its content
    // not compared.
    bool kept;
    if (tooLarge) {
      const std::string size = out.Length >= 0 ? std::to_string(out.Length) + " bytes"
                                               : "over " + std::to_string(answerLimit_) + " bytes";
      kept = tally_.RecordTooLarge(docs[0].Id, size);
    } else {
      std::vector<Likeness> likeness(fields_.size(), Likeness::NotComparable);
      kept = recordCompared(docs[0], likeness, nullptr);
    }
    if (!kept) throw std::bad_alloc();  // given up
    return;
  }
  // A copy that holds none of the compared fields comes back without a
  // source, as one whose index keeps none does: those few are asked again
  // for their sources by field, which tells them apart.
  Batch again;
  for (std::size_t i = 0; i < n; ++i) {
    if (!bySource && answer.Readable && answer.Causes[i] == NO_SOURCE) {
      again.push_back(std::move(docs[i]));
    } else {
      record(docs[i], answer, i, cause);
    }
  }
  if (!again.empty()) lookUp(conn, again.data(), again.size(), true);
}

bool MgetPool::recordCompared(Pending& p, const std::vector<Likeness>& likeness,
                              const MgetAnswer* answer, std::size_t i) {
  std::vector<std::size_t> differ, unknown;
  for (std::size_t k = 0; k < likeness.size(); ++k) {
    if (likeness[k] == Likeness::Differs) differ.push_back(k);
    if (likeness[k] == Likeness::NotComparable) unknown.push_back(k);
  }
  const nlohmann::json unreadable(nlohmann::json::value_t::discarded);
  return tally_.RecordContent(p.Id, differ, unknown, [&](std::size_t k) {
    const nlohmann::json* copy = &unreadable;
    if (answer) {
      const auto& v = answer->Value(i, k, fields_.size());
      copy = v ? &*v : nullptr;
    }
    return std::pair{toolbelt::CutToCharacters(StoreValueText(p.Values[k]), STALE_VALUE_CHARS),
                     toolbelt::CutToCharacters(IndexValueText(copy), STALE_VALUE_CHARS)};
  });
}

void MgetPool::record(Pending& p, const MgetAnswer& answer, std::size_t i,
                      const std::string& cause) {
  const ExistsResult::Kind kind = answer.Kinds[i];
  if (kind != ExistsResult::Kind::Present || !p.Compare) {
    const std::string& why =
        answer.Causes.size() > i && !answer.Causes[i].empty() ? answer.Causes[i] : cause;
    if (!tally_.Record(kind, p.Id, why)) throw std::bad_alloc();  // given up
    return;
  }
  std::vector<Likeness> likeness(fields_.size());
  for (std::size_t k = 0; k < fields_.size(); ++k) {
    const auto& copy = answer.Value(i, k, fields_.size());
    likeness[k] = LooseCompare(p.Values[k], copy ? &*copy : nullptr);
  }
  if (!recordCompared(p, likeness, &answer, i)) throw std::bad_alloc();  // given up
}

}  // namespace escheck
