// Deleting orphans from the index: the one write the job ever makes to it,
// only for --delete-orphans. The ids go in _bulk delete actions, at most
// BULK_DELETE_BATCH a request, and the answer is read item by item: a
// request the node took whole can still refuse or fail each of its items.
//
// Thread contract: DeleteDocuments has EsClient's (one EsConnection per
// thread); the rest are pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "timed_tasks/escheck/search_node/es_client.h"

namespace escheck {

inline constexpr std::size_t BULK_DELETE_BATCH = 100;

// What became of one delete action.
struct DeleteOutcome {
  enum class Kind {
    Deleted,  // the node deleted the document
    Gone,     // the node had no such document (any more)
    Failed,   // refused or failed; Cause says how
  };
  Kind What = Kind::Failed;
  std::string Cause;  // "answered 403: security_exception: ...", for Failed
};

// BulkDeleteBody is the _bulk body that deletes ids from index.
std::string BulkDeleteBody(const std::string& index, const std::vector<std::string>& ids);

// ParseBulkAnswer maps a _bulk answer onto the ids asked for, in order; an
// id whose item the answer does not hold, or holds under another id, failed
// ("the answer could not be read").
std::vector<DeleteOutcome> ParseBulkAnswer(const std::string& body,
                                           const std::vector<std::string>& ids);

// DeleteDocuments asks the node once to delete ids (at most
// BULK_DELETE_BATCH) from index; every id's outcome, in order. A request
// the node refused whole fails every id with the node's cause.
std::vector<DeleteOutcome> DeleteDocuments(EsClient& client, EsConnection& conn,
                                           const std::string& index,
                                           const std::vector<std::string>& ids);

}  // namespace escheck
