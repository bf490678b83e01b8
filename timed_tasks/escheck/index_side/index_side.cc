#include "timed_tasks/escheck/index_side/index_side.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "timed_tasks/escheck/index_side/index_listing.h"
#include "timed_tasks/escheck/index_side/orphan_deletion.h"
#include "timed_tasks/escheck/store_side/day_scan.h"
#include "timed_tasks/escheck/tallies/missing_ids.h"
#include "toolbelt/common.h"
#include "toolbelt/log.h"
#include "toolbelt/stop_signal.h"
#include "toolbelt/text_escape.h"
#include "toolbelt/unless_stopped.h"

namespace escheck {
namespace {

using toolbelt::Figure;
using toolbelt::Log;
namespace mgo = toolbelt::mongodb;

// Failures by cause, one example each, most frequent first.
class Causes {
 public:
  void Add(const std::string& cause, const std::string& id) {
    auto [it, added] = by_.try_emplace(cause);
    if (added) it->second.Example = id;
    ++it->second.Count;
  }
  std::vector<FailureCause> List() const {
    std::vector<FailureCause> out;
    for (const auto& [cause, c] : by_) out.push_back({cause, c.Count, c.Example});
    std::stable_sort(out.begin(), out.end(), [](const FailureCause& a, const FailureCause& b) {
      return a.Count > b.Count;
    });
    return out;
  }

 private:
  struct Seen {
    std::size_t Count = 0;
    std::string Example;
  };
  std::map<std::string, Seen> by_;
};

// lookUp asks the store which of ids it holds. The store may never answer,
// and its driver heeds no stop, so the query runs where a stop can leave it
// behind: a stop, like a failed read, holds nothing either way.
std::vector<StoreHolds> lookUp(const IndexSideContext& ctx, const std::vector<std::string>& ids,
                               std::string& why) {
  struct Answer {
    std::vector<StoreHolds> Held;
    std::string Why;
  };
  auto asked = toolbelt::CallUnlessStopped("the store's look-up of listed ids",
                                           [&store = ctx.Store, db = ctx.Db, ids] {
                                             Answer a;
                                             a.Held = LookUpInStore(store, db, ids, a.Why);
                                             return a;
                                           });
  if (!asked || !*asked) {
    why = asked ? "a stop was requested" : asked.Err().Message;
    return std::vector<StoreHolds>(ids.size(), StoreHolds::Unknown);
  }
  why = std::move((*asked)->Why);
  return std::move((*asked)->Held);
}

// takeBatch gives up to n ids from next on, as texts, and moves next past
// them.
std::vector<std::string> takeBatch(MissingIds::const_iterator& next,
                                   const MissingIds::const_iterator& end, std::size_t n) {
  std::vector<std::string> batch;
  for (; batch.size() < n && next != end; ++next) batch.push_back(*next);
  return batch;
}

// confirm looks up each listed id the scan did not read, a batch at a time.
void confirm(const IndexSideContext& ctx, const MissingIds& unread, IndexFindings& f) {
  auto next = unread.begin();
  for (std::size_t at = 0; at < unread.size(); at += STORE_LOOKUP_BATCH) {
    if (toolbelt::StopRequested()) return;
    const std::vector<std::string> batch = takeBatch(next, unread.end(), STORE_LOOKUP_BATCH);
    std::string why;
    const std::vector<StoreHolds> held = lookUp(ctx, batch, why);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      switch (held[i]) {
        case StoreHolds::Yes:
          ++f.HeldElsewhere;
          break;
        case StoreHolds::No:
          Log("orphan:", toolbelt::EscapeForLog(batch[i]));
          f.Orphans.Add(batch[i]);
          break;
        case StoreHolds::Unknown:
          if (!f.ConfirmFailure) f.ConfirmFailure = "the store could not be read: " + why;
          ++f.Unconfirmed;
          break;
      }
    }
  }
}

// deleteOrphans deletes the confirmed orphans, a batch at a time, each
// looked up in the store once more right before its batch goes.
void deleteOrphans(const IndexSideContext& ctx, IndexFindings& f) {
  const auto count = static_cast<std::int64_t>(f.Orphans.size());
  if (f.Orphans.size() > ctx.MaxDeletes) {
    Log("too many orphans:", Figure{"orphans", count}, "would exceed MaxDeletes",
        Figure{"max_deletes", static_cast<std::int64_t>(ctx.MaxDeletes)},
        "for this day; deleting none");
    f.DeleteLimitExceeded = true;
    return;
  }
  Causes failures;
  EsConnection conn;
  auto next = f.Orphans.begin();
  for (std::size_t at = 0; at < f.Orphans.size(); at += BULK_DELETE_BATCH) {
    if (toolbelt::StopRequested()) break;
    const std::vector<std::string> orphans = takeBatch(next, f.Orphans.end(), BULK_DELETE_BATCH);
    std::string why;
    const std::vector<StoreHolds> held = lookUp(ctx, orphans, why);
    std::vector<std::string> batch;
    for (std::size_t i = 0; i < orphans.size(); ++i) {
      const std::string& id = orphans[i];
      switch (held[i]) {
        case StoreHolds::No:
          batch.push_back(id);
          break;
        case StoreHolds::Yes:
          Log("orphan back in the store, not deleted:", toolbelt::EscapeForLog(id));
          f.BackInStore.Add(id);
          break;
        case StoreHolds::Unknown:
          failures.Add("not looked up again: the store could not be read: " + why, id);
          break;
      }
    }
    if (batch.empty()) continue;
    const std::vector<DeleteOutcome> outcomes =
        DeleteDocuments(ctx.Client, conn, INDEX_NAME, batch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      switch (outcomes[i].What) {
        case DeleteOutcome::Kind::Deleted:
          Log("deleted orphan:", toolbelt::EscapeForLog(batch[i]));
          f.Deleted.Add(batch[i]);
          break;
        case DeleteOutcome::Kind::Gone:
          Log("orphan already gone from the index:", toolbelt::EscapeForLog(batch[i]));
          f.Gone.Add(batch[i]);
          break;
        case DeleteOutcome::Kind::Failed:
          failures.Add(outcomes[i].Cause, batch[i]);
          break;
      }
    }
  }
  f.DeleteFailures = failures.List();
  // One line a cause: a node that refuses every deletion says so once.
  for (const FailureCause& c : f.DeleteFailures) {
    Log("orphans not deleted:", Figure{"not_deleted", static_cast<std::int64_t>(c.Count)}, c.Cause,
        "(e.g. " + toolbelt::EscapeForLog(c.Example) + ")");
  }
}

}  // namespace

toolbelt::Result<IndexAccess> OpenIndexAccess(EsClient& client, const std::string& fieldName,
                                              bool listing) {
  IndexAccess access;
  if (listing) {
    EsConnection conn;
    auto engine = DetectEngine(client, conn);
    if (!engine) return engine.Err();
    access.Engine = *engine;
  }
  auto field = ResolveTimeField(client, INDEX_NAME, fieldName);
  if (!field) {
    return toolbelt::Error{"the index time field " + toolbelt::EscapeForLog(fieldName) +
                           " cannot be used: " + field.Err().Message};
  }
  access.Field = std::move(field).Value();
  return access;
}

std::vector<StoreHolds> LookUpInStore(mgo::MongodbSim& m, const std::string& db,
                                      const std::vector<std::string>& ids, std::string& why) {
  std::vector<StoreHolds> out(ids.size(), StoreHolds::Unknown);
  // Without a client the query would find nothing, which is not "absent".
  if (!m.C) {
    why = "no store client";
    return out;
  }
  toolbelt::List keys;
  for (const std::string& id : ids) {
    toolbelt::ObjectId oid;
    if (AsObjectId(id, oid)) keys.emplace_back(oid);
    keys.emplace_back(id);
  }
  mgo::MgoSess s = mgo::GetMgoConn(m);
  s.DB(db).C(COLLECTION_NAME).Find(toolbelt::Document{{"_id", toolbelt::Document{{"$in", keys}}}});
  s.Select(toolbelt::Document{{"_id", std::int32_t{1}}});
  mgo::MgoIter it = mgo::Iter(s);
  // The ids found, as the index writes them: an object id as its hex.
  std::set<std::string> found;
  toolbelt::Document doc;
  while (true) {
    const mgo::Step step = mgo::NextStep(it, doc);
    if (step.What == mgo::Step::Kind::End) break;
    if (step.What == mgo::Step::Kind::Failed) break;
    // A document it cannot decode is held all the same.
    found.insert(step.What == mgo::Step::Kind::Undecodable
                     ? step.Id
                     : mgo::BsonIdToSId(toolbelt::Field(doc, "_id")));
  }
  if (it.Failure()) {
    why = it.Failure()->Message;
    return out;
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const bool held = found.count(ids[i]) || found.count(toolbelt::EscapeForLog(ids[i]));
    out[i] = held ? StoreHolds::Yes : StoreHolds::No;
  }
  return out;
}

IndexFindings ReviewIndexDay(const IndexSideContext& ctx, const DayWindow& window,
                             const ReadIds& read) {
  IndexFindings f;
  f.Field = ctx.Access.Field.Name;
  f.DeleteAsked = ctx.Delete;
  f.MaxDeletes = static_cast<std::int64_t>(ctx.MaxDeletes);

  // Only the ids the scan did not read are kept while the listing goes on:
  // on a healthy day, none.
  MissingIds unread;
  const ListingResult listing =
      ListIndex(ctx.Client, *ctx.Access.Engine, INDEX_NAME,
                ctx.Access.Field.RangeQuery(window.Start, window.End), [&](std::string&& id) {
                  toolbelt::ObjectId oid;
                  if (AsObjectId(id, oid)) {
                    if (const std::optional<int> rule = read.Find(oid)) {
                      if (*rule > 0) f.ExcludedIndexed[*rule - 1].Add(id);
                      return;
                    }
                  }
                  unread.Add(id);
                });
  f.Listed = listing.Listed;
  if (listing.Failure && !listing.Interrupted) f.ListingFailure = listing.Failure->Message;

  confirm(ctx, unread, f);
  for (std::size_t r = 0; r < f.ExcludedIndexed.size(); ++r) {
    for (const std::string id : f.ExcludedIndexed[r]) {
      Log("excluded but indexed:", toolbelt::EscapeForLog(id),
          std::string("(") + RULE_NAMES[r] + ")");
    }
  }
  if (f.ListingFailure) {
    Log("day not fully listed:", *f.ListingFailure,
        "(documents listed: " + std::to_string(f.Listed) + ")",
        toolbelt::LogFields{{{"listed", f.Listed}}});
  }
  if (f.ConfirmFailure) {
    Log("listed documents not confirmed:", Figure{"unconfirmed", f.Unconfirmed},
        "(" + *f.ConfirmFailure + ")");
  }
  if (f.Listed == 0 && read.size() > 0 && !f.ListingFailure) {
    Log("warning: the index lists no document of",
        toolbelt::LocalTimeText(window.Start, "%Y-%m-%d"), "by", toolbelt::EscapeForLog(f.Field),
        "(" + ctx.Access.Field.Describe() + ") while the store holds",
        Figure{"read", static_cast<std::int64_t>(read.size())},
        "(is IndexTimeField the right field?)");
  }
  if (!ctx.Delete || f.Orphans.empty() || toolbelt::StopRequested()) return f;
  if (f.ListingFailure) {
    Log("orphans not deleted: the day's listing did not reach its end");
    return f;
  }
  deleteOrphans(ctx, f);
  return f;
}

}  // namespace escheck
