#include "timed_tasks/escheck/day_scan.h"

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
struct Reading {
  explicit Reading(mgo::MgoIter q) : Query(std::move(q)) {}
  mgo::MgoIter Query;  // the reader's until it is joined
  HandOff<std::vector<Document>> Batches{PREFETCH_DOCUMENTS / mgo::BATCH_SIZE};
};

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

ScanResult ScanDay(mgo::MgoIter query, CheckStage& checks, Progress* progress) {
  // A reader thread walks the cursor a little ahead of the filter, so that
  // fetching the store's next batch overlaps with the checks instead of
  // leaving them idle. The store answers BATCH_SIZE documents a reply, and
  // the reader hands each reply's worth over at once, before its next read
  // waits on the store: one wake-up of the scan per batch instead of one per
  // document.
  auto reading = std::make_shared<Reading>(std::move(query));
  auto reader = toolbelt::StartThread("the scan's reader", [reading] {
    auto& batches = reading->Batches;
    std::vector<Document> batch;
    Document next;
    while (!batches.Cancelled() && mgo::Next(reading->Query, next)) {
      if (batch.empty()) batch.reserve(mgo::BATCH_SIZE);
      batch.push_back(std::move(next));
      next = Document();
      if (batch.size() == static_cast<std::size_t>(mgo::BATCH_SIZE)) {
        batches.Put(std::exchange(batch, {}));
      }
    }
    if (!batch.empty()) batches.Put(std::move(batch));
    batches.Close();
  });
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
  result.Failure = reading->Query.Failure();
  return result;
}

}  // namespace escheck
