// Deleting orphans from the index: the one write the job ever makes to it,
// only for --delete-orphans. Each listed copy goes in a _bulk delete action
// of its own, at most BULK_DELETE_BATCH a request, that names the index
// that holds it and its routing, and holds only while the copy is still
// the one that was listed (its sequence number and primary term): a copy
// written again since (indexed anew because the store holds it again) is
// kept. The answer is read item by item: a request the node took whole can
// still refuse or fail each of its items.
//
// Thread contract: DeleteDocuments has EsClient's (one EsConnection per
// thread); the rest are pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "timed_tasks/escheck/index_side/index_listing.h"
#include "timed_tasks/escheck/search_node/es_client.h"

namespace escheck {

inline constexpr std::size_t BULK_DELETE_BATCH = 100;

// What became of one delete action.
struct DeleteOutcome {
  enum class Kind {
    Deleted,  // the node deleted the copy
    Gone,     // the node had no such copy any more
    Changed,  // the copy was written again since it was listed: kept
    Failed,   // refused or failed; Cause says how
  };
  Kind What = Kind::Failed;
  std::string Cause;  // "answered 403: security_exception: ...", for Failed
};

// BulkDeleteBody is the _bulk body that deletes each of copies as listed.
std::string BulkDeleteBody(const std::vector<ListedCopy>& copies);

// ParseBulkAnswer maps a _bulk answer onto the copies asked for, in order;
// a copy whose item the answer does not hold, or holds under another id,
// failed ("the answer could not be read").
std::vector<DeleteOutcome> ParseBulkAnswer(const std::string& body,
                                           const std::vector<ListedCopy>& copies);

// DeleteCopies asks the node once to delete copies (at most
// BULK_DELETE_BATCH); every copy's outcome, in order. A request the node
// refused whole fails every copy with the node's cause.
std::vector<DeleteOutcome> DeleteCopies(EsClient& client, EsConnection& conn,
                                        const std::vector<ListedCopy>& copies);

}  // namespace escheck
