#include "timed_tasks/escheck/day_scan.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "timed_tasks/escheck/checks/hand_off.h"
#include "toolbelt/common.h"
#include "toolbelt/log.h"
#include "toolbelt/stop_signal.h"
#include "toolbelt/thread.h"

namespace escheck {
namespace {

using toolbelt::Document;
using toolbelt::Field;
using toolbelt::Log;
namespace mgo = toolbelt::mongodb;

std::string hexSecondId(std::int64_t t) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%" PRIx64, static_cast<std::uint64_t>(t));
  return std::string(buf) + "0000000000000000";
}

Document dayFilter(const DayWindow& w) {
  return Document{{"_id", Document{{"$gte", mgo::StringTOBsonId(w.StartID)},
                                   {"$lt", mgo::StringTOBsonId(w.EndID)}}}};
}

Document projection() {
  Document fields;
  for (const char* f : {"extracttype", "sensitive", "dataging", "site", "infoformat", "comeintime",
                        "pici", "publishtime", "competehref", "attach_text"}) {
    fields.emplace(f, std::int32_t{1});
  }
  return fields;
}

// What the scan and its reader share. The reader holds it too, so that a
// scan that stops while the reader waits on the store can leave it behind.
// Batches is the hand-off; the other members are the reader's until it is
// joined.
struct Reading {
  Reading(mgo::MgoIter q, ScanResume r) : Query(std::move(q)), Resume(std::move(r)) {}
  mgo::MgoIter Query;
  ScanResume Resume;
  HandOff<std::vector<Document>> Batches{PREFETCH_DOCUMENTS / mgo::BATCH_SIZE};
  std::optional<toolbelt::Error> Failure;  // why the window was not read to its end
  std::int64_t Undecodable = 0;
  std::int64_t Resumes = 0;

  void Read();

 private:
  // seenBefore: id was read before the cursor was last resumed.
  bool seenBefore(const toolbelt::ObjectId& id) const {
    return std::binary_search(seen_.begin(), seen_.begin() + static_cast<std::ptrdiff_t>(sorted_),
                              id);
  }
  void remember(const toolbelt::ObjectId& id) {
    if (Resume.Tries > 0) seen_.push_back(id);
  }
  bool resume();

  std::vector<toolbelt::ObjectId> seen_;  // every id read; the first sorted_ sorted
  std::size_t sorted_ = 0;
  std::optional<toolbelt::ObjectId> lastId_;  // the last document read, for the log
  std::int64_t readSinceResume_ = 1;
  std::size_t triesLeft_ = 0;
  std::chrono::milliseconds pause_{0};
};

// resume asks for the window again after the cursor failed; false when the
// tries ran out or a stop was requested.
bool Reading::resume() {
  const std::string cause = Query.Failure() ? Query.Failure()->Message : "the cursor ended early";
  // The tries start again only once the scan got further: a cursor that
  // keeps failing where it stands uses up one budget of tries.
  if (readSinceResume_ > 0) {
    triesLeft_ = Resume.Tries;
    pause_ = Resume.FirstPause;
  }
  readSinceResume_ = 0;
  while (triesLeft_ > 0 && Resume.Reopen && !Batches.Cancelled()) {
    --triesLeft_;
    if (!toolbelt::SleepUnlessStopped(pause_)) return false;
    pause_ = std::min(pause_ * 2, SCAN_RESUME_MAX_PAUSE);
    Query = Resume.Reopen();
    if (!Query.Failure()) {
      ++Resumes;
      std::sort(seen_.begin(), seen_.end());
      sorted_ = seen_.size();
      Log("scan resumed after",
          (lastId_ ? toolbelt::ObjectIdHex(*lastId_) : "the window's start") + ":", cause,
          toolbelt::LogFields{{{"resumes", Resumes}}});
      return true;
    }
    Failure = Query.Failure();
  }
  return false;
}

void Reading::Read() {
  std::vector<Document> batch;
  Document next;
  // A stop is looked for once a batch: the documents of one are in memory
  // already, and the wait for the next is the store's.
  while (true) {
    const mgo::Step step = mgo::NextStep(Query, next);
    if (step.What == mgo::Step::Kind::End) break;
    if (step.What == mgo::Step::Kind::Failed) {
      Failure = Query.Failure();
      if (resume()) {
        Failure.reset();
        continue;
      }
      break;
    }
    if (step.What == mgo::Step::Kind::Undecodable) {
      const toolbelt::ObjectId id = mgo::StringTOBsonId(step.Id);
      if (id != toolbelt::ObjectId{} && seenBefore(id)) continue;
      remember(id);
      ++Undecodable;
      ++readSinceResume_;
      Log("mgo cur err", step.Error + ";", "document",
          (step.Id.empty() ? "without an id" : step.Id), "stepped over");
      continue;
    }
    if (const auto* id = toolbelt::Field(next, "_id").As<toolbelt::ObjectId>()) {
      if (sorted_ > 0 && seenBefore(*id)) continue;  // read before the cursor was resumed
      remember(*id);
      lastId_ = *id;
    }
    ++readSinceResume_;
    if (batch.empty()) batch.reserve(mgo::BATCH_SIZE);
    batch.push_back(std::move(next));
    next = Document();
    if (batch.size() == static_cast<std::size_t>(mgo::BATCH_SIZE)) {
      Batches.Put(std::exchange(batch, {}));
      if (Batches.Cancelled()) break;
    }
  }
  if (!batch.empty()) Batches.Put(std::move(batch));
  // A query that failed before its first document (the store out of reach,
  // a login refused) is not resumed; it still leaves the day unread.
  if (!Failure) Failure = Query.Failure();
  Batches.Close();
}

}  // namespace

DayWindow WindowBetween(std::int64_t start, std::int64_t end) {
  return DayWindow{start, end, hexSecondId(start), hexSecondId(end)};
}

DayWindow YesterdayWindowAt(std::time_t now) {
  return WindowBetween(toolbelt::GetDayStartSecondAt(-1, now),
                       toolbelt::GetDayStartSecondAt(0, now));
}

DayWindow YesterdayWindow() { return YesterdayWindowAt(std::time(nullptr)); }

DayWindow WindowOf(const LocalDate& date) {
  return WindowBetween(toolbelt::DayStartSecondOf(date.Year, date.Month, date.Day),
                       toolbelt::DayStartSecondOf(date.Year, date.Month, date.Day + 1));
}

int FailedRule(const Document& doc) {
  if (toolbelt::IntAll(Field(doc, "extracttype")) == -1) return 1;
  if (toolbelt::ObjToStringView(Field(doc, "sensitive")) == "测试") return 2;
  if (toolbelt::IntAll(Field(doc, "dataging")) == 1) return 3;
  if (toolbelt::Float64All(Field(doc, "infoformat")) == 3) return 4;
  return 0;
}

void PrepareDaySession(mgo::MgoSess& sess, const std::string& db, const DayWindow& window) {
  sess.DB(db).C(COLLECTION_NAME).Find(dayFilter(window)).Select(projection());
}

ScanResult ScanDay(mgo::MgoIter query, CheckStage& checks, Progress* progress, ScanResume resume) {
  // A reader thread walks the cursor a little ahead of the filter, so that
  // fetching the store's next batch overlaps with the checks instead of
  // leaving them idle. The store answers BATCH_SIZE documents a reply, and
  // the reader hands each reply's worth over at once, before its next read
  // waits on the store: one wake-up of the scan per batch instead of one per
  // document.
  auto reading = std::make_shared<Reading>(std::move(query), std::move(resume));
  auto reader = toolbelt::StartThread("the scan's reader", [reading] { reading->Read(); });
  ScanResult result;
  if (!reader) {
    result.Failure = reader.Err();
    return result;
  }
  toolbelt::OnStop stop([reading] { reading->Batches.Cancel(); });
  while (std::optional<std::vector<Document>> batch = reading->Batches.Take()) {
    reading->Batches.Done();
    for (Document& doc : *batch) {
      if (result.Count % PROGRESS_EVERY == 0) {
        Log("current:", toolbelt::Figure{"read", result.Count},
            toolbelt::Figure{"missing", static_cast<std::int64_t>(checks.MissingCount())});
      }
      if (progress && progress->Shown() && (result.Count & 255) == 0) {
        progress->Scanned(result.Count, checks.MissingCount());
      }
      if (int rule = FailedRule(doc); rule != 0) {
        ++result.Rejected[static_cast<std::size_t>(rule - 1)];
      } else {
        ++result.Candidates;
        checks.Submit(std::move(doc));
      }
      ++result.Count;
    }
  }
  if (reading->Batches.Cancelled()) {
    // The reader may be waiting on the store for as long as its deadline
    // allows; the process ends without it.
    result.Interrupted = true;
    reader->detach();
    return result;
  }
  reader->join();
  result.Failure = reading->Failure;
  result.Undecodable = reading->Undecodable;
  result.Resumes = reading->Resumes;
  // The documents stepped over were read too.
  result.Count += reading->Undecodable;
  return result;
}

}  // namespace escheck
