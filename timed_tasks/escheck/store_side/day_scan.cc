#include "timed_tasks/escheck/store_side/day_scan.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "timed_tasks/escheck/checks/hand_off.h"
#include "timed_tasks/escheck/tallies/missing_ids.h"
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

// The window's filter on _id: all of it, the ids above `above`, or the ids
// up to `upTo`.
Document dayFilter(const DayWindow& w, const std::optional<toolbelt::ObjectId>& above = {},
                   const std::optional<toolbelt::ObjectId>& upTo = {}) {
  Document range;
  if (above) {
    range.emplace("$gt", *above);
  } else {
    range.emplace("$gte", mgo::StringTOBsonId(w.StartID));
  }
  if (upTo) {
    range.emplace("$lte", *upTo);
  } else {
    range.emplace("$lt", mgo::StringTOBsonId(w.EndID));
  }
  return Document{{"_id", std::move(range)}};
}

// The query's ten fields, and any compared field they lack: the query
// differs from the designed one only then.
Document projection(const std::vector<std::string>& extra) {
  Document fields;
  for (const char* f : {"extracttype", "sensitive", "dataging", "site", "infoformat", "comeintime",
                        "pici", "publishtime", "competehref", "attach_text"}) {
    fields.emplace(f, std::int32_t{1});
  }
  for (const auto& f : extra) fields.emplace(f, std::int32_t{1});
  return fields;
}

// The change window's filter: field holds an instant of the window's day in
// one of its three forms, and _id is outside the window, so that no
// document of the window is read twice; `above` and `upTo` bound the _id as
// in dayFilter. The forms do not overlap: a BSON date matches the first
// clause only (a range of dates holds no number), and a number of seconds
// of any day after 1970-01-02 is below the milliseconds of that day.
Document changedFilter(const DayWindow& w, const std::string& field,
                       const std::vector<DayWindow>& read,
                       const std::optional<toolbelt::ObjectId>& above = {},
                       const std::optional<toolbelt::ObjectId>& upTo = {}) {
  auto between = [](toolbelt::Value from, toolbelt::Value to) {
    return Document{{"$gte", std::move(from)}, {"$lt", std::move(to)}};
  };
  toolbelt::List forms{
      Document{
          {field, between(toolbelt::DateTime{w.Start * 1000}, toolbelt::DateTime{w.End * 1000})}},
      Document{{field, between(std::int64_t{w.Start}, std::int64_t{w.End})}},
      Document{{field, between(std::int64_t{w.Start * 1000}, std::int64_t{w.End * 1000})}},
  };
  toolbelt::List all{Document{{"$or", std::move(forms)}}};
  for (const DayWindow& r : IdRanges(w, read)) {
    all.emplace_back(Document{{"_id", Document{{"$not", between(mgo::StringTOBsonId(r.StartID),
                                                                mgo::StringTOBsonId(r.EndID))}}}});
  }
  if (above) all.emplace_back(Document{{"_id", Document{{"$gt", *above}}}});
  if (upTo) all.emplace_back(Document{{"_id", Document{{"$lte", *upTo}}}});
  return Document{{"$and", std::move(all)}};
}

// queryOf runs base, or with its filter narrowed by filter(above, upTo) to
// the ids above one or up to one.
template <class Filter>
DayQuery queryOf(const mgo::MgoSess& base, Filter filter) {
  DayQuery q;
  q.Open = [base, filter](const std::optional<toolbelt::ObjectId>& above) {
    mgo::MgoSess s = base;
    if (above) s.Find(filter(above, std::nullopt));
    return mgo::Iter(s);
  };
  q.Count = [base, filter](const std::optional<toolbelt::ObjectId>& upTo) {
    mgo::MgoSess s = base;
    if (upTo) s.Find(filter(std::nullopt, upTo));
    return mgo::Count(s);
  };
  return q;
}

// What the scan and its reader share. The reader holds it too, so that a
// scan that stops while the reader waits on the store can leave it behind.
// Batches is the hand-off and Total is atomic; the other members are the
// reader's until it is joined.
// A store batch's worth of documents, and whether the change window's query
// read them.
struct Batch {
  std::vector<Document> Docs;
  bool Changed = false;
};

struct Reading {
  Reading(DayQuery q, std::optional<DayQuery> changed, ScanResume r, bool countFirst)
      : Resume(std::move(r)), CountFirst(countFirst) {
    Phases.push_back(std::move(q));
    if (changed) Phases.push_back(std::move(*changed));
  }
  // The id window's query, then the change window's when there is one; each
  // is read to its end before the next.
  std::vector<DayQuery> Phases;
  const ScanResume Resume;
  const bool CountFirst;  // count the window before reading it, for the status line
  HandOff<Batch> Batches{PREFETCH_DOCUMENTS / mgo::BATCH_SIZE};
  std::atomic<std::int64_t> Total{-1};     // the window's count, once known
  std::optional<toolbelt::Error> Failure;  // why the window was not read to its end
  std::int64_t Undecodable = 0;
  std::int64_t ChangedUndecodable = 0;  // of them, read by the change window's query
  std::int64_t Resumes = 0;

  // Read reads the window to its end, or until it fails, a stop is
  // requested or memory runs out, and then closes Batches.
  void Read();

 private:
  void read();
  // readPhase reads one query; false when the window cannot be read further.
  bool readPhase(DayQuery& query, bool changed, Batch& batch);
  bool resume(DayQuery& query);
  // fresh: the id was not read before the cursor was last resumed.
  bool fresh(const toolbelt::ObjectId& id) { return !position_ || position_->Read(id); }

  mgo::MgoIter cursor_;
  std::optional<ScanPosition> position_;      // while the scan may resume
  std::optional<toolbelt::ObjectId> lastId_;  // the last document read, for the log
  std::int64_t readSinceResume_ = 1;
  std::size_t triesLeft_ = 0;
  std::chrono::milliseconds pause_{0};
};

// resume asks for the rest of the window after the cursor failed; false
// when the tries ran out, no query can be exact, or a stop was requested.
bool Reading::resume(DayQuery& query) {
  const std::string cause =
      cursor_.Failure() ? cursor_.Failure()->Message : "the cursor ended early";
  // The tries start again only once the scan got further: a cursor that
  // keeps failing where it stands uses up one budget of tries.
  if (readSinceResume_ > 0) {
    triesLeft_ = Resume.Tries;
    pause_ = Resume.FirstPause;
  }
  readSinceResume_ = 0;
  while (triesLeft_ > 0 && position_ && !Batches.Cancelled()) {
    --triesLeft_;
    if (!toolbelt::SleepUnlessStopped(pause_)) return false;
    pause_ = std::min(pause_ * 2, SCAN_RESUME_MAX_PAUSE);
    const ResumePlan plan =
        position_->Plan([&query](const toolbelt::ObjectId& upTo) { return query.Count(upTo); });
    if (plan.What == ResumePlan::Kind::GiveUp) {
      Log(toolbelt::Severity::Error, "scan resume given up:", plan.Why);
      return false;
    }
    if (plan.What == ResumePlan::Kind::Retry) {
      Failure = toolbelt::Error{plan.Why};
      continue;
    }
    const bool above = plan.What == ResumePlan::Kind::Above;
    cursor_ = query.Open(above ? std::optional<toolbelt::ObjectId>(plan.After) : std::nullopt);
    if (cursor_.Failure()) {
      Failure = cursor_.Failure();
      continue;
    }
    const std::string asked = above ? "(the ids above " + toolbelt::ObjectIdHex(plan.After) + ")"
                                    : "(the whole window, stepping over the " +
                                          std::to_string(position_->DocumentsRead()) +
                                          " documents read)";
    position_->Resumed(plan);
    ++Resumes;
    Log(toolbelt::Severity::Warning, "scan resumed after",
        lastId_ ? toolbelt::ObjectIdHex(*lastId_) : std::string("the window's start"), asked + ":",
        cause, toolbelt::LogFields{{{"resumes", Resumes}}});
    return true;
  }
  return false;
}

void Reading::Read() {
  try {
    read();
  } catch (const std::bad_alloc&) {
    // What was handed over is still checked; the rest of the window is not.
    Failure = toolbelt::Error{SCAN_OUT_OF_MEMORY};
  }
  Batches.Close();
}

void Reading::read() {
  if (CountFirst) {
    std::int64_t total = 0;
    for (DayQuery& q : Phases) {
      if (auto n = q.Count(std::nullopt)) total += *n;
    }
    Total.store(total, std::memory_order_relaxed);
  }
  Batch batch;
  for (std::size_t i = 0; i < Phases.size(); ++i) {
    if (!readPhase(Phases[i], i > 0, batch)) return;
  }
}

bool Reading::readPhase(DayQuery& query, bool changed, Batch& batch) {
  // Only a scan that may resume keeps track of what it read, for each query
  // on its own: the change window's query gives no id of the other.
  position_.reset();
  if (Resume.Tries > 0) position_.emplace(Resume.KeptIds, !changed);
  lastId_.reset();
  readSinceResume_ = 1;
  cursor_ = query.Open(std::nullopt);
  batch.Changed = changed;
  Document next;
  // A stop is looked for once a batch: the documents of one are in memory
  // already, and the wait for the next is the store's.
  while (true) {
    const mgo::Step step = mgo::NextStep(cursor_, next);
    if (step.What == mgo::Step::Kind::End) break;
    if (step.What == mgo::Step::Kind::Failed) {
      Failure = cursor_.Failure();
      if (resume(query)) {
        Failure.reset();
        continue;
      }
      break;
    }
    if (step.What == mgo::Step::Kind::Undecodable) {
      const toolbelt::ObjectId id = mgo::StringTOBsonId(step.Id);
      if (id == toolbelt::ObjectId{}) {
        if (position_) position_->ReadUnplaced();
      } else if (!fresh(id)) {
        continue;
      }
      ++Undecodable;
      if (changed) ++ChangedUndecodable;
      ++readSinceResume_;
      Log(toolbelt::Severity::Error, "mgo cur err", step.Error + ";", "document",
          (step.Id.empty() ? "without an id" : step.Id), "stepped over");
      continue;
    }
    if (const auto* id = toolbelt::Field(next, "_id").As<toolbelt::ObjectId>()) {
      if (!fresh(*id)) continue;  // read before the cursor was resumed
      lastId_ = *id;
    } else if (position_) {
      position_->ReadUnplaced();
    }
    ++readSinceResume_;
    if (batch.Docs.empty()) batch.Docs.reserve(mgo::BATCH_SIZE);
    batch.Docs.push_back(std::move(next));
    next = Document();
    if (batch.Docs.size() == static_cast<std::size_t>(mgo::BATCH_SIZE)) {
      Batches.Put(std::exchange(batch, Batch{{}, changed}));
      if (Batches.Cancelled()) return false;
    }
  }
  // A batch holds the documents of one query, so that each is counted as
  // the query that read it.
  if (!batch.Docs.empty()) Batches.Put(std::exchange(batch, Batch{}));
  // A query that failed before its first document (the store out of reach,
  // a login refused) is not resumed; it still leaves the day unread.
  if (!Failure) Failure = cursor_.Failure();
  return !Failure && !Batches.Cancelled();
}

// filter hands each candidate of the reader's batches to checks, until the
// reader is done, the hand-off is cancelled or the checks are given up (they
// would drop the rest: the reader is then cancelled too).
void filter(Reading& reading, CheckStage& checks, Progress* progress, ScanWatch* watch,
            ScanResult& result) {
  bool counted = false;
  while (std::optional<Batch> batch = reading.Batches.Take()) {
    reading.Batches.Done();
    if (!counted && progress && progress->Shown()) {
      // The reader counts the window before its first batch.
      if (const std::int64_t total = reading.Total.load(std::memory_order_relaxed); total >= 0) {
        progress->Counted(total);
      }
      counted = true;
    }
    if (batch->Changed) result.Changed += static_cast<std::int64_t>(batch->Docs.size());
    for (Document& doc : batch->Docs) {
      if (result.Count % PROGRESS_EVERY == 0) {
        Log("current:", toolbelt::Figure{"read", result.Count},
            toolbelt::Figure{"missing", static_cast<std::int64_t>(checks.MissingCount())});
      }
      if (progress && progress->Shown() && (result.Count & 255) == 0) {
        progress->Scanned(result.Count, checks.MissingCount());
      }
      const int rule = FailedRule(doc);
      if (watch) {
        if (const auto* id = Field(doc, "_id").As<toolbelt::ObjectId>()) watch->Read(*id, rule);
      }
      if (rule != 0) {
        ++result.Rejected[static_cast<std::size_t>(rule - 1)];
      } else {
        ++result.Candidates;
        checks.Submit(std::move(doc));
      }
      ++result.Count;
      if (checks.GivenUp()) {
        reading.Batches.Cancel();
        return;
      }
    }
  }
}

std::string& collectionName() {
  static std::string name = COLLECTION_NAME;
  return name;
}

}  // namespace

const std::string& CollectionName() { return collectionName(); }
void SetCollectionName(std::string name) { collectionName() = std::move(name); }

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

void PrepareDaySession(mgo::MgoSess& sess, const std::string& db, const DayWindow& window,
                       const std::vector<std::string>& extraFields) {
  sess.DB(db).C(CollectionName()).Find(dayFilter(window)).Select(projection(extraFields));
}

toolbelt::Result<bool> HoldsAnyIn(mgo::MongodbSim& m, const std::string& db,
                                  const DayWindow& window) {
  mgo::MgoSess s = mgo::GetMgoConn(m);
  s.DB(db).C(CollectionName()).Find(dayFilter(window)).Select(Document{{"_id", std::int32_t{1}}});
  s.limit = 1;
  mgo::MgoIter it = mgo::Iter(s);
  Document doc;
  const bool any = it.HasCursor() && mgo::NextStep(it, doc).What != mgo::Step::Kind::End;
  if (it.Failure()) return *it.Failure();
  return any;
}

DayQuery QueryDay(mgo::MongodbSim& m, const std::string& db, const DayWindow& window,
                  const std::vector<std::string>& extraFields) {
  mgo::MgoSess base = mgo::GetMgoConn(m);
  PrepareDaySession(base, db, window, extraFields);
  return queryOf(base, [window](const auto& above, const auto& upTo) {
    return dayFilter(window, above, upTo);
  });
}

std::vector<DayWindow> IdRanges(const DayWindow& window, const std::vector<DayWindow>& others) {
  std::vector<DayWindow> all = others;
  all.push_back(window);
  std::sort(all.begin(), all.end(),
            [](const DayWindow& a, const DayWindow& b) { return a.Start < b.Start; });
  std::vector<DayWindow> out;
  for (const DayWindow& w : all) {
    if (!out.empty() && w.Start <= out.back().End) {
      if (w.End > out.back().End) out.back() = WindowBetween(out.back().Start, w.End);
    } else {
      out.push_back(w);
    }
  }
  return out;
}

DayQuery QueryChanged(mgo::MongodbSim& m, const std::string& db, const DayWindow& window,
                      const std::string& field, const std::vector<std::string>& extraFields,
                      const std::vector<DayWindow>& read) {
  mgo::MgoSess base = mgo::GetMgoConn(m);
  base.DB(db)
      .C(CollectionName())
      .Find(changedFilter(window, field, read))
      .Select(projection(extraFields));
  return queryOf(base, [window, field, read](const auto& above, const auto& upTo) {
    return changedFilter(window, field, read, above, upTo);
  });
}

toolbelt::Result<std::optional<Document>> ReadDocument(
    mgo::MongodbSim& m, const std::string& db, const std::string& id,
    const std::vector<std::string>& extraFields) {
  std::vector<toolbelt::Value> forms;
  if (toolbelt::ObjectId oid; AsObjectId(id, oid)) forms.emplace_back(oid);
  forms.emplace_back(id);
  for (auto& form : forms) {
    mgo::MgoSess sess = mgo::GetMgoConn(m);
    sess.DB(db)
        .C(CollectionName())
        .Find(Document{{"_id", std::move(form)}})
        .Select(projection(extraFields));
    mgo::MgoIter it = mgo::Iter(sess);
    Document doc;
    const bool found = mgo::Next(it, doc);
    if (it.Failure()) return *it.Failure();
    if (found) return std::optional<Document>(std::move(doc));
  }
  return std::optional<Document>();
}

ScanResult ScanDay(DayQuery query, CheckStage& checks, Progress* progress, ScanResume resume,
                   std::optional<DayQuery> changed, ScanWatch* watch) {
  // A reader thread opens the query and walks the cursor a little ahead of
  // the filter, so that fetching the store's next batch overlaps with the
  // checks instead of leaving them idle, and so that this thread never
  // waits on the store. The store answers BATCH_SIZE documents a reply, and
  // the reader hands each reply's worth over at once, before its next read
  // waits on the store: one wake-up of the scan per batch instead of one per
  // document.
  ScanResult result;
  std::shared_ptr<Reading> reading;
  std::optional<std::thread> reader;
  try {
    reading = std::make_shared<Reading>(std::move(query), std::move(changed), std::move(resume),
                                        progress && progress->Shown());
    auto started = toolbelt::StartThread("the scan's reader", [reading] { reading->Read(); });
    if (!started) {
      result.Failure = started.Err();
      return result;
    }
    reader.emplace(std::move(*started));
  } catch (const std::bad_alloc&) {
    result.Failure = toolbelt::Error{SCAN_OUT_OF_MEMORY};
    return result;
  }
  bool outOfMemory = false;
  try {
    toolbelt::OnStop stop([reading] { reading->Batches.Cancel(); });
    filter(*reading, checks, progress, watch, result);
  } catch (const std::bad_alloc&) {
    // The documents of the batch under way are given up with the rest.
    outOfMemory = true;
    reading->Batches.Cancel();
  }
  if (reading->Batches.Cancelled()) {
    // The reader may be waiting on the store for as long as its deadline
    // allows; the process ends without it.
    result.Interrupted = toolbelt::StopRequested() != 0;
    if (outOfMemory) result.Failure = toolbelt::Error{SCAN_OUT_OF_MEMORY};
    reader->detach();
    return result;
  }
  reader->join();
  result.Failure = reading->Failure;
  result.Undecodable = reading->Undecodable;
  result.Resumes = reading->Resumes;
  // The documents stepped over were read too.
  result.Count += reading->Undecodable;
  result.Changed += reading->ChangedUndecodable;
  return result;
}

}  // namespace escheck
