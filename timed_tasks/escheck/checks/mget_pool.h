// MgetPool: the batched check stage, for very large days, and the one stage
// that compares content. Candidates are gathered into batches and each batch
// is looked up with one multi-document request (_mget, sources off; with
// compared fields, their sources only) instead of one HEAD request per
// document.
//
// Per document the answer means what it does in the HEAD stage: found is
// present, not found is absent, and a per-document error or a failed batch
// counts every affected document as missing. With compared fields, a found
// copy whose values differ from the store's by the loose rules
// (loose_equal.h) is stale, and one whose values the rules cannot compare
// is present and counted as not comparable; the store's values travel with
// each id in its batch, so they are held only for the batches in flight.
// One copy fails only itself: an answer over its bound, or one the reader
// cannot take, is split in two and each half asked again, down to single
// documents; a single document whose answer is over the bound is present
// with its content not compared (too large), and one whose answer cannot
// be read but shows it found is present and not comparable. Batches in
// flight are bounded by `slots`; after a 429 or 5xx answer the pool backs
// off and lowers the bound, and raises it again one step per successful
// batch. No request is ever repeated. A stop request drops the batches not
// yet sent and ends the ones under way. When memory runs out (in a worker,
// its answer, Submit or the tally) the checks are given up: the batches
// under way are left unrecorded, the rest dropped, and Counts says
// OutOfMemory.
//
// Ownership: the pool owns its workers, each with its own connection; it
// refers to the run's EsClient, which must outlive it.
//
// Thread contract: Submit, SubmitById, MissingCount, Finish, TakeStale, TakeFailed and
// Counts are called from the scan's thread (the batch being filled belongs to it). The hand-off
// guards and the tally their own state, backoffMu_ the back-off.
#pragma once

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "timed_tasks/escheck/checks/check_stage.h"
#include "timed_tasks/escheck/checks/check_tally.h"
#include "timed_tasks/escheck/checks/hand_off.h"
#include "timed_tasks/escheck/checks/loose_equal.h"
#include "timed_tasks/escheck/search_node/document_exists.h"
#include "timed_tasks/escheck/search_node/es_client.h"
#include "toolbelt/stop_signal.h"
#include "toolbelt/value.h"

namespace escheck {

inline constexpr std::size_t DEFAULT_MGET_BATCH_SIZE = 100;
inline constexpr std::chrono::milliseconds MGET_BACKOFF_START{200};
inline constexpr std::chrono::milliseconds MGET_BACKOFF_MAX{5000};
// The most an answer may hold: the node answers each document with some 150
// bytes (sources off), an error with a few hundred, and each compared field
// with its value, which may take up to MGET_ANSWER_BYTES_PER_FIELD on
// average over a batch of MgetBatchSize; and never less than
// MGET_ANSWER_MIN_BYTES. Every request of a batch, its halves' too, has the
// bound of the whole batch: a worker holds one answer at a time. A longer
// answer is not read past its bound, and is split and asked again.
inline constexpr std::size_t MGET_ANSWER_BASE_BYTES = 16 * 1024;
inline constexpr std::size_t MGET_ANSWER_BYTES_PER_DOC = 2048;
inline constexpr std::size_t MGET_ANSWER_BYTES_PER_FIELD = 16 * 1024;
inline constexpr std::size_t MGET_ANSWER_MIN_BYTES = 2 * 1024 * 1024;
inline constexpr std::size_t MgetAnswerLimit(std::size_t batch, std::size_t fields = 0) {
  const std::size_t bound = MGET_ANSWER_BASE_BYTES + batch * (MGET_ANSWER_BYTES_PER_DOC +
                                                              fields * MGET_ANSWER_BYTES_PER_FIELD);
  return bound < MGET_ANSWER_MIN_BYTES ? MGET_ANSWER_MIN_BYTES : bound;
}
// How deep a compared value of the answer may nest (the store's own limit is
// about as deep): a deeper one cannot be compared.
inline constexpr std::size_t MGET_VALUE_MAX_NESTING = 200;

// What an answer says of the documents asked for, in the order asked.
struct MgetAnswer {
  std::vector<ExistsResult::Kind> Kinds;
  // Per document, why it could not be checked when the answer gave a
  // reason of its own ("no source": found, but without the source the
  // compared fields are read from; "lookup error (TYPE)": the node's error
  // for it); empty otherwise.
  std::vector<std::string> Causes;
  // For a present document, the copy's value of each compared field, row by
  // row (document i's field k at i * fields + k); nullopt where the copy
  // lacks the field, and a discarded json value where the reader could not
  // take it (nested too deep, or a text with a lone surrogate).
  std::vector<std::optional<nlohmann::json>> Values;
  // The answer was read to its end and placed every document; an answer
  // that was not places none.
  bool Readable = false;

  const std::optional<nlohmann::json>& Value(std::size_t doc, std::size_t field,
                                             std::size_t fields) const {
    return Values[doc * fields + field];
  }
};

// ReadMgetAnswer maps an _mget answer onto the ids asked for, in order;
// every id it cannot place could not be checked. With fields, it keeps each
// present document's values of them from its "_source". A text escape the
// JSON reader cannot take (a lone UTF-16 surrogate, which both engines
// return as they were given it) makes only the compared value it is in
// unreadable.
MgetAnswer ReadMgetAnswer(const std::string& body, const std::vector<std::string>& ids,
                          const std::vector<std::string>& fields);

// FoundBeforeItEnds reads the start of an answer about the one document id
// that could not be read to its end (cut at its bound, or with bytes no
// JSON reader takes): whether it shows that document found, without an
// error, before it ends.
bool FoundBeforeItEnds(const std::string& body, const std::string& id);
// How much of an answer's start FoundBeforeItEnds reads.
inline constexpr std::size_t FOUND_PREFIX_BYTES = 64 * 1024;

// MarkLoneSurrogates replaces, in the texts of a JSON document, each
// escape of a lone UTF-16 surrogate ("\\ud83d" not followed by a low one)
// with the escape of U+FFFF, a noncharacter, as the mark of the text it was
// in; true when it replaced any.
bool MarkLoneSurrogates(std::string& json);

// ParseMgetAnswer is ReadMgetAnswer's kinds without compared fields.
std::vector<ExistsResult::Kind> ParseMgetAnswer(const std::string& body,
                                                const std::vector<std::string>& ids);

// MgetBody is the request body for ids.
std::string MgetBody(const std::vector<std::string>& ids);

// MgetBodyAcross is the request body that asks for each of ids in each of
// indices, id by id ("docs" with an "_index" each): the lookup an alias over
// several indices needs.
std::string MgetBodyAcross(const std::vector<std::string>& ids,
                           const std::vector<std::string>& indices);

// MergeAcross reads an answer to MgetBodyAcross's request as one answer per
// id (expanded: ReadMgetAnswer's for the ids repeated for each index): a
// copy found in any index is present, with the values of the first index
// (in indices' order) that holds it; an id absent from every index is
// absent; one the first index that has a copy of it gave without its
// source is asked again for it (NO_SOURCE); any other could not be checked,
// with the first index's cause.
MgetAnswer MergeAcross(MgetAnswer expanded, std::size_t ids, std::size_t indices,
                       std::size_t fields);

// MgetPath is the request's path: sources off, or the sources with the
// answer cut to the compared fields (filter_path), which leaves out the
// source of a copy that holds none of them. With several indices the path
// names none (the body names them).
std::string MgetPath(const std::string& index, const std::vector<std::string>& fields);
std::string MgetPath(const std::vector<std::string>& indices,
                     const std::vector<std::string>& fields);
// MgetSourcePath asks for the compared fields' sources (_source_includes):
// a copy that holds none of them has an empty source, one whose index keeps
// no source none.
std::string MgetSourcePath(const std::string& index, const std::vector<std::string>& fields);
std::string MgetSourcePath(const std::vector<std::string>& indices,
                           const std::vector<std::string>& fields);

// The cause of a found copy without a source.
inline constexpr const char* NO_SOURCE = "no source";

class MgetPool : public CheckStage {
 public:
  // compareFields: the top-level fields each copy must share with the store
  // (none: presence only).
  MgetPool(EsClient& client, std::string index, std::size_t slots, std::size_t batchSize,
           std::vector<std::string> compareFields = {});
  // indices: the indices behind an alias, the one whose copy is compared
  // first; each document is looked up in each.
  MgetPool(EsClient& client, std::vector<std::string> indices, std::size_t slots,
           std::size_t batchSize, std::vector<std::string> compareFields = {});
  ~MgetPool() override;
  MgetPool(const MgetPool&) = delete;
  MgetPool& operator=(const MgetPool&) = delete;

  toolbelt::Status Started() const override { return started_; }
  void Submit(toolbelt::Document doc) override;
  void SubmitById(std::string id) override;
  std::size_t MissingCount() override;
  MissingIds Finish() override;
  MissingIds TakeStale() override { return tally_.TakeStale(); }
  std::vector<std::uint32_t> TakeFailed() override { return tally_.TakeFailed(); }
  CheckCounts Counts() override;
  bool GivenUp() override { return tally_.GivenUp(); }

 private:
  // One document of a batch: its id and, when it is compared, the store's
  // value of each compared field.
  struct Pending {
    std::string Id;
    std::vector<toolbelt::Value> Values;
    bool Compare = false;
  };
  using Batch = std::vector<Pending>;

  void add(Pending p);
  void flush();
  void giveUp();  // from any thread
  void work();
  void check(EsConnection& conn, Batch& batch);
  // lookUp asks for docs in one request (bySource: by MgetSourcePath), or in
  // halves when the answer is over its bound or cannot be read, and records
  // what it found.
  void lookUp(EsConnection& conn, Pending* docs, std::size_t n, bool bySource = false);
  void record(Pending& p, const MgetAnswer& answer, std::size_t i, const std::string& cause);
  // recordCompared counts a present copy by what each field's comparison
  // found; answer (row i) holds the copy's values, or is null when none
  // could be read. False when the checks are given up.
  bool recordCompared(Pending& p, const std::vector<Likeness>& likeness, const MgetAnswer* answer,
                      std::size_t i = 0);

  EsClient& client_;
  const std::vector<std::string> indices_;
  const std::string index_;  // the indices as the log names them
  const std::vector<std::string> fields_;
  const std::string path_;
  const std::string sourcePath_;  // MgetSourcePath, for the copies path_ gives no source of
  const std::size_t slots_;
  const std::size_t batchSize_;
  const std::size_t answerLimit_;  // MgetAnswerLimit of a whole batch
  Batch current_;                  // the batch being filled, scan thread only

  HandOff<Batch> work_;

  std::mutex backoffMu_;  // guards backoff_ and pauseUntil_
  std::chrono::milliseconds backoff_{0};
  std::chrono::steady_clock::time_point pauseUntil_{};

  CheckTally tally_;
  toolbelt::Status started_;  // set once by the constructor
  std::vector<std::thread> workers_;
  toolbelt::OnStop stop_{[this] { work_.Cancel(); }};  // after work_, gone before it
};

}  // namespace escheck
