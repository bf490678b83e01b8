#include "timed_tasks/escheck/index_side/index_side.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "timed_tasks/escheck/index_side/index_listing.h"
#include "timed_tasks/escheck/index_side/listed_copies.h"
#include "timed_tasks/escheck/index_side/orphan_deletion.h"
#include "timed_tasks/escheck/search_node/node_answer.h"
#include "timed_tasks/escheck/store_side/day_scan.h"
#include "timed_tasks/escheck/tallies/missing_ids.h"
#include "toolbelt/common.h"
#include "toolbelt/log.h"
#include "toolbelt/mongodb/id_lookup.h"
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

// takeBatch gives the places from..from+n (at most) of ids, as texts.
std::vector<std::string> takeBatch(const MissingIds& ids, std::size_t from, std::size_t n) {
  std::vector<std::string> batch;
  for (std::size_t i = from; i < ids.size() && batch.size() < n; ++i) batch.push_back(ids[i]);
  return batch;
}

// confirm looks up each listed id the scan did not read, a batch at a time;
// the places in unread of those the store holds in no form.
std::vector<std::uint32_t> confirm(const IndexSideContext& ctx, const ListedCopies& unread,
                                   IndexFindings& f) {
  std::vector<std::uint32_t> orphans;
  for (std::size_t at = 0; at < unread.size(); at += STORE_LOOKUP_BATCH) {
    if (toolbelt::StopRequested()) break;
    const std::vector<std::string> batch = takeBatch(unread.Ids(), at, STORE_LOOKUP_BATCH);
    std::string why;
    const std::vector<StoreHolds> held = lookUp(ctx, batch, why);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      switch (held[i]) {
        case StoreHolds::Yes:
          ++f.HeldElsewhere;
          break;
        case StoreHolds::No:
          Log(toolbelt::Severity::Warning, "orphan:", toolbelt::EscapeForLog(batch[i]));
          f.Orphans.Add(batch[i]);
          orphans.push_back(static_cast<std::uint32_t>(at + i));
          break;
        case StoreHolds::Unknown:
          if (!f.ConfirmFailure) f.ConfirmFailure = "the store could not be read: " + why;
          ++f.Unconfirmed;
          break;
      }
    }
  }
  return orphans;
}

std::string percent(double share) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%g %%", share * 100);
  return buf;
}

// storeProof: what the store shows, once a run, that lets a "not held"
// stand for a document it lacks. The store may never answer, and its
// driver heeds no stop, so it is asked where a stop can leave it behind.
toolbelt::Status storeProof(const IndexSideContext& ctx) {
  auto asked = toolbelt::CallUnlessStopped(
      "the store's checks before deleting orphans",
      [&store = ctx.Store, db = ctx.Db]() -> toolbelt::Status {
        if (toolbelt::Status st = mgo::ReadsFromPrimary(store); !st) {
          return toolbelt::Error{st.Err().Message +
                                 ": the look-ups that decide a deletion must read from the "
                                 "primary (a direct connection reaches one server only)"};
        }
        auto other = mgo::OtherIdKind(store, db, CollectionName());
        if (!other) return other.Err();
        if (*other) {
          return toolbelt::Error{
              "the collection holds an _id of a kind no id text can be looked "
              "up as (" +
              **other + ")"};
        }
        return {};
      });
  if (!asked) return asked.Err();
  if (!*asked) return toolbelt::Error{"a stop was requested"};
  return **asked;
}

// refusal says why no orphan of the day may be deleted, or is empty: the
// orphans' deletion needs proof that the store lacks them, not the day.
std::string refusal(const IndexSideContext& ctx, const IndexFindings& f, std::int64_t scanned) {
  const auto orphans = static_cast<std::int64_t>(f.Orphans.size());
  if (scanned == 0) {
    return "the day's scan read no document while the index lists " + std::to_string(f.Listed) +
           " of it (is DbName right? is the store behind?)";
  }
  if (static_cast<double>(orphans) > ctx.MaxDeleteShare * static_cast<double>(f.Listed)) {
    return std::to_string(orphans) + " orphans are more than MaxDeleteShare (" +
           percent(ctx.MaxDeleteShare) + ") of the " + std::to_string(f.Listed) +
           " documents listed (does the store lack the day?)";
  }
  if (!ctx.Proof->Store) ctx.Proof->Store = storeProof(ctx);
  if (!*ctx.Proof->Store) return ctx.Proof->Store->Err().Message;
  return "";
}

// deleteOrphans deletes the confirmed orphans (their places in unread), a
// batch at a time, each looked up in the store once more right before its
// batch goes, and each copy as it was listed.
void deleteOrphans(const IndexSideContext& ctx, const ListedCopies& unread,
                   const std::vector<std::uint32_t>& orphans, std::int64_t scanned,
                   IndexFindings& f) {
  const auto count = static_cast<std::int64_t>(orphans.size());
  if (orphans.size() > ctx.MaxDeletes) {
    Log(toolbelt::Severity::Error, "too many orphans:", Figure{"orphans", count},
        "would exceed MaxDeletes", Figure{"max_deletes", static_cast<std::int64_t>(ctx.MaxDeletes)},
        "for this day; deleting none");
    f.DeleteLimitExceeded = true;
    return;
  }
  if (std::string why = refusal(ctx, f, scanned); !why.empty()) {
    Log(toolbelt::Severity::Error, "orphans not deleted:", why);
    f.DeleteRefused = why;
    return;
  }
  Causes failures;
  EsConnection conn;
  for (std::size_t at = 0; at < orphans.size(); at += BULK_DELETE_BATCH) {
    if (toolbelt::StopRequested()) break;
    std::vector<std::string> ids;
    std::vector<std::uint32_t> places;  // beside ids: their places in unread
    for (std::size_t i = at; i < orphans.size() && i < at + BULK_DELETE_BATCH; ++i) {
      std::string id = unread.Ids()[orphans[i]];
      // The store holds the number an indexer rounded as its exact value,
      // which no look-up by the text finds: its "not held" proves nothing.
      if (mgo::CouldBeRoundedNumber(id)) {
        failures.Add(
            "not deleted: the id could be a number its indexer rounded, which the store "
            "holds exact",
            id);
        continue;
      }
      ids.push_back(std::move(id));
      places.push_back(orphans[i]);
    }
    if (ids.empty()) continue;
    // Each copy as it is now, before the store is asked for the last time:
    // a copy written again after this (its document back in the store) is
    // kept by the delete's condition, one written before it by the store's
    // answer.
    std::size_t listedCopies = 0;
    for (std::uint32_t place : places) listedCopies += unread.CopiesOf(place).size();
    auto fetched = FetchCopies(ctx.Client, conn, ctx.Access.Target.Name, ids, listedCopies + 16);
    if (!fetched) {
      for (const std::string& id : ids) {
        failures.Add("not fetched again: " + fetched.Err().Message, id);
      }
      continue;
    }
    std::string why;
    const std::vector<StoreHolds> held = lookUp(ctx, ids, why);
    std::vector<ListedCopy> batch;
    std::vector<std::size_t> owner;  // beside batch: its id's place in ids
    for (std::size_t i = 0; i < ids.size(); ++i) {
      switch (held[i]) {
        case StoreHolds::No:
          // Only the copies that were listed: one indexed since is no
          // orphan anyone proved. One listed and not fetched is gone.
          for (const ListedCopy& listed : unread.CopiesOf(places[i])) {
            for (ListedCopy& c : *fetched) {
              if (c.Id == listed.Id && c.Index == listed.Index) {
                batch.push_back(std::move(c));
                owner.push_back(i);
                c.Id.clear();  // taken
                break;
              }
            }
          }
          break;
        case StoreHolds::Yes:
          Log("orphan back in the store, not deleted:", toolbelt::EscapeForLog(ids[i]));
          f.BackInStore.Add(ids[i]);
          break;
        case StoreHolds::Unknown:
          failures.Add("not looked up again: the store could not be read: " + why, ids[i]);
          break;
      }
    }
    // Orphans none of whose listed copies came back are gone already.
    const std::vector<DeleteOutcome> outcomes =
        batch.empty() ? std::vector<DeleteOutcome>() : DeleteCopies(ctx.Client, conn, batch);
    // An id's outcome is its copies': deleted when each is gone, kept when
    // one was written again, failed when one could not be deleted.
    std::vector<DeleteOutcome> perId(ids.size(), DeleteOutcome{DeleteOutcome::Kind::Gone, ""});
    std::vector<bool> anyDeleted(ids.size(), false);
    for (std::size_t k = 0; k < batch.size(); ++k) {
      DeleteOutcome& o = perId[owner[k]];
      const DeleteOutcome& got = outcomes[k];
      if (got.What == DeleteOutcome::Kind::Deleted) anyDeleted[owner[k]] = true;
      if (o.What == DeleteOutcome::Kind::Failed) continue;
      if (got.What == DeleteOutcome::Kind::Failed || got.What == DeleteOutcome::Kind::Changed) {
        o = got;
      }
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (held[i] != StoreHolds::No) continue;
      const std::string id = toolbelt::EscapeForLog(ids[i]);
      switch (perId[i].What) {
        case DeleteOutcome::Kind::Gone:
          if (anyDeleted[i]) {
            Log("deleted orphan:", id);
            f.Deleted.Add(ids[i]);
          } else {
            Log("orphan gone from the index since it was listed:", id);
            f.Gone.Add(ids[i]);
          }
          break;
        case DeleteOutcome::Kind::Changed:
          Log("orphan written again since it was listed, not deleted:", id);
          f.Changed.Add(ids[i]);
          break;
        case DeleteOutcome::Kind::Deleted:
          break;  // an id's outcome starts as Gone
        case DeleteOutcome::Kind::Failed:
          failures.Add(perId[i].Cause, ids[i]);
          break;
      }
    }
  }
  f.DeleteFailures = failures.List();
  // One line a cause: a node that refuses every deletion says so once.
  for (const FailureCause& c : f.DeleteFailures) {
    Log(toolbelt::Severity::Error,
        "orphans not deleted:", Figure{"not_deleted", static_cast<std::int64_t>(c.Count)}, c.Cause,
        "(e.g. " + toolbelt::EscapeForLog(c.Example) + ")");
  }
}

}  // namespace

std::optional<std::int64_t> CountWithoutField(EsClient& client, const IndexTarget& target,
                                              const std::string& field) {
  EsConnection conn;
  std::string q = "{\"query\":{\"bool\":{\"must_not\":{\"exists\":{\"field\":";
  toolbelt::AppendJsonString(q, field);
  q += "}}}}}";
  auto j = AskNode(client, conn, "POST", "/" + EncodePathSegment(target.Name) + "/_count", q);
  if (!j || SomeShardsFailed(*j) || !j->contains("count") || !(*j)["count"].is_number_integer()) {
    return std::nullopt;
  }
  return (*j)["count"].get<std::int64_t>();
}

toolbelt::Result<IndexAccess> OpenIndexAccess(EsClient& client, const IndexTarget& target,
                                              const std::string& fieldName, bool listing) {
  IndexAccess access;
  access.Target = target;
  if (listing) {
    EsConnection conn;
    auto engine = DetectEngine(client, conn);
    if (!engine) return engine.Err();
    access.Engine = *engine;
  }
  auto field = ResolveTimeField(client, target.Name, fieldName);
  if (!field) {
    return toolbelt::Error{"the index time field " + toolbelt::EscapeForLog(fieldName) +
                           " cannot be used: " + field.Err().Message};
  }
  access.Field = std::move(field).Value();
  return access;
}

std::vector<StoreHolds> LookUpInStore(mgo::MongodbSim& m, const std::string& db,
                                      const std::vector<std::string>& ids, std::string& why) {
  auto held = mgo::LookUpIdTexts(m, db, CollectionName(), ids);
  if (!held) {
    why = held.Err().Message;
    return std::vector<StoreHolds>(ids.size(), StoreHolds::Unknown);
  }
  std::vector<StoreHolds> out;
  out.reserve(ids.size());
  for (mgo::Held h : *held) out.push_back(h == mgo::Held::Yes ? StoreHolds::Yes : StoreHolds::No);
  return out;
}

IndexFindings ReviewIndexDay(const IndexSideContext& ctx, const DayWindow& window,
                             const ReadIds& read, std::int64_t scanned) {
  IndexFindings f;
  f.Field = ctx.Access.Field.Name;
  f.DeleteAsked = ctx.Delete;
  f.MaxDeletes = static_cast<std::int64_t>(ctx.MaxDeletes);

  const IndexTarget& target = ctx.Access.Target;
  // Only the copies whose id the scan did not read are kept while the
  // listing goes on: on a healthy day, none. Over several indices an id
  // excluded by a rule may come twice, and counts once.
  ListedCopies unread(target.Several());
  std::unordered_set<std::string> excludedSeen;
  const std::string query = ctx.Access.Field.RangeQuery(window.Start, window.End);
  for (std::size_t i = 0; i < target.Indices.size(); ++i) {
    const ListingResult listing =
        ListIndex(ctx.Client, *ctx.Access.Engine, target.ListName(i), target.Indices[i], query,
                  [&](ListedCopy&& c) {
                    toolbelt::ObjectId oid;
                    if (AsObjectId(c.Id, oid)) {
                      if (const std::optional<int> rule = read.Find(oid)) {
                        if (*rule > 0 && (!target.Several() || excludedSeen.insert(c.Id).second)) {
                          f.ExcludedIndexed[*rule - 1].Add(c.Id);
                        }
                        return;
                      }
                    }
                    unread.Add(std::move(c));
                  });
    f.Listed += listing.Listed;
    if (listing.Failure) {
      if (!listing.Interrupted) f.ListingFailure = listing.Failure->Message;
      break;
    }
  }

  const std::vector<std::uint32_t> orphans = confirm(ctx, unread, f);
  for (std::size_t r = 0; r < f.ExcludedIndexed.size(); ++r) {
    for (const std::string id : f.ExcludedIndexed[r]) {
      Log(toolbelt::Severity::Warning, "excluded but indexed:", toolbelt::EscapeForLog(id),
          std::string("(") + RULE_NAMES[r] + ")");
    }
  }
  if (f.ListingFailure) {
    Log(toolbelt::Severity::Error, "day not fully listed:", *f.ListingFailure,
        "(documents listed: " + std::to_string(f.Listed) + ")",
        toolbelt::LogFields{{{"listed", f.Listed}}});
  }
  if (f.ConfirmFailure) {
    Log(toolbelt::Severity::Error,
        "listed documents not confirmed:", Figure{"unconfirmed", f.Unconfirmed},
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
  deleteOrphans(ctx, unread, orphans, scanned, f);
  return f;
}

}  // namespace escheck
