// Deleting orphans from the index: the one write the job ever makes to it,
// only for --delete-orphans. Each copy goes in a _bulk delete action of its
// own, at most BULK_DELETE_BATCH a request, that names the index that holds
// it and its routing, and holds only while the copy is still the one that
// was fetched before its document was looked up in the store for the last
// time (its sequence number and primary term): a copy written again since
// (indexed anew because the store holds it again) is kept. The answer is read item by item: a
// request the node took whole can still refuse or fail each of its items.
//
// Thread contract: DeleteDocuments has EsClient's (one EsConnection per
// thread); the rest are pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "timed_tasks/escheck/index_side/index_listing.h"
#include "timed_tasks/escheck/search_node/es_client.h"
#include "toolbelt/result.h"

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

// FetchCopies asks name (the index, or the alias the listing went through)
// for every copy of ids, with what a delete that must hit exactly that copy
// names: one search by the ids, over every shard whatever a copy's routing,
// for at most maxCopies copies. The copies a later delete names are those
// fetched, so a copy written again after this is kept by the delete's
// condition. An error when the node's answer cannot be used.
toolbelt::Result<std::vector<ListedCopy>> FetchCopies(EsClient& client, EsConnection& conn,
                                                      const std::string& name,
                                                      const std::vector<std::string>& ids,
                                                      std::size_t maxCopies);
// ParseCopies reads FetchCopies' answer: every hit with its id, index,
// sequence number and primary term (and routing, when it has one).
toolbelt::Result<std::vector<ListedCopy>> ParseCopies(const std::string& body);

// BulkDeleteBody is the _bulk body that deletes each of copies as fetched.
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
