// index_side/: the index's side of a day, held against what the store's
// side read: the listing of the index's documents of the day (index_time,
// index_listing), the orphans and their deletion (orphan_deletion), the
// counts of both sides (day_counts), and what all of it found
// (index_findings).
//
// The index's side of one day (--orphans): the index's documents of the
// day, listed by the index time field (each index behind the name on its
// own), held against the ids the day's scan read. A listed id the scan read
// as a candidate is as it should be; one it read as rejected by a field
// rule is excluded but indexed; any other (a text id among them) is looked
// up in the store by _id, on any day and in every form its text can stand
// for, and only when the store holds none of them is it an orphan. With
// --delete-orphans the orphans are then deleted, each looked up once more
// right before and each copy deleted only as it was listed; and none when
// nothing proves that the store lacks them rather than the day (a scan that
// read nothing, orphans over MaxDeleteShare or MaxDeletes, a store read
// elsewhere than at its primary, ids of a kind no text can be looked up as).
//
// Ownership: IndexSideContext refers to what the run owns. Thread
// contract: main thread; the listing and the store's point reads run on it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "timed_tasks/escheck/index_side/index_findings.h"
#include "timed_tasks/escheck/index_side/index_time.h"
#include "timed_tasks/escheck/search_node/es_client.h"
#include "timed_tasks/escheck/search_node/index_target.h"
#include "timed_tasks/escheck/search_node/search_engine.h"
#include "timed_tasks/escheck/store_side/day_scan.h"
#include "timed_tasks/escheck/store_side/read_ids.h"
#include "toolbelt/mongodb/mongodb.h"
#include "toolbelt/result.h"

namespace escheck {

// What the run learns of the index once: its engine (to list it), what its
// name stands for, and the time field.
struct IndexAccess {
  std::optional<SearchEngine> Engine;  // set when the run lists days
  IndexTarget Target;
  TimeField Field;
};

// OpenIndexAccess reads the time field's mapping on target and, when
// listing, which engine the node runs; the error says why the index's side
// cannot be read, for the log.
toolbelt::Result<IndexAccess> OpenIndexAccess(EsClient& client, const IndexTarget& target,
                                              const std::string& fieldName, bool listing);

// CountWithoutField counts target's documents that lack field, which no
// day lists; unset when the node could not count them.
std::optional<std::int64_t> CountWithoutField(EsClient& client, const IndexTarget& target,
                                              const std::string& field);

// What the store must show, once a run, before the first orphan is
// deleted: that the look-ups read from its primary, and that it holds no
// _id of a kind they cannot find. Unset until a day asks.
struct DeletionProof {
  std::optional<toolbelt::Status> Store;
};

struct IndexSideContext {
  EsClient& Client;
  const IndexAccess& Access;
  toolbelt::mongodb::MongodbSim& Store;
  std::string Db;
  bool Delete = false;  // --delete-orphans, without --report-only
  std::size_t MaxDeletes = 100;
  double MaxDeleteShare = 0.05;
  DeletionProof* Proof = nullptr;  // the run's; set when Delete
};

// ReviewIndexDay lists window's index documents, holds them against read
// (sealed; scanned documents in all, the undecodable ones among them) and
// logs what it finds: "orphan: ID", "excluded but indexed: ID (RULE)", and
// with Delete "deleted orphan: ID" or why none was.
IndexFindings ReviewIndexDay(const IndexSideContext& ctx, const DayWindow& window,
                             const ReadIds& read, std::int64_t scanned);

// What the store says of one id.
enum class StoreHolds { Yes, No, Unknown };

// Ids the store is asked for at once.
inline constexpr std::size_t STORE_LOOKUP_BATCH = 500;

// LookUpInStore reads the store's "bidding" collection by _id, on any day,
// for each of ids at once (an $in of equalities on _id, which MongoDB
// answers from its _id index), each in every form its text can stand for
// (toolbelt/mongodb/id_lookup.h), from the primary. Every id Unknown, with
// why, when the store could not be read.
std::vector<StoreHolds> LookUpInStore(toolbelt::mongodb::MongodbSim& m, const std::string& db,
                                      const std::vector<std::string>& ids, std::string& why);

}  // namespace escheck
