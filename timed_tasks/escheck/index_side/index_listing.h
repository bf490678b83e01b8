// IndexListing: the ids of the index's documents that a query matches (the
// documents of one day, by the index time field), each listed exactly once
// even while the index changes under the listing.
//
// The listing opens a point in time on the index and pages through it with
// search_after, LISTING_PAGE_SIZE ids a page, ids only (no source, no
// count of the hits); how the engine is asked is SearchEngine's. On
// OpenSearch an index of several shards is listed one slice per shard. The
// point in time is closed at the end, however the listing ends. Nothing is
// written to the index.
//
// Thread contract: ListIndex runs on the caller's thread with a connection
// of its own; it calls onCopy there, one copy at a time, in no set order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "timed_tasks/escheck/search_node/es_client.h"
#include "timed_tasks/escheck/search_node/search_engine.h"
#include "toolbelt/result.h"

namespace escheck {

inline constexpr std::size_t LISTING_PAGE_SIZE = 5000;
// The most a page's answer may hold per id (an id is at most 512 bytes,
// written with escapes) and besides the ids.
inline constexpr std::size_t LISTING_BYTES_PER_ID = 2048;
inline constexpr std::size_t LISTING_BASE_BYTES = 64 * 1024;

// One copy: its id, the index that holds it and, once fetched for a
// delete that must hit exactly this copy (FetchCopies), its routing, and its
// sequence number and primary term. The listing gives the id and the index
// alone: asking it for the rest would cost the node a third more on every
// listed document, where only the few to be deleted need them.
struct ListedCopy {
  std::string Id;
  std::string Index;
  std::optional<std::string> Routing;
  std::int64_t SeqNo = -1;  // -1: the answer did not give it
  std::int64_t PrimaryTerm = 0;
};

// What one page's answer holds.
struct ListingPage {
  std::vector<ListedCopy> Copies;
  std::string LastSort;                // the last hit's sort values, as a JSON array
  std::optional<std::string> PitId;    // the point in time's id for the next page, if given
  std::optional<std::string> Failure;  // why the page cannot be used
};

// ParseListingPage reads a page's answer; every hit must have a text id,
// its index and sort values, no shard may have failed and the search must
// not have timed out.
ListingPage ParseListingPage(const std::string& body);

// SearchBody is the request for one page: ids only, sorted by sort, after
// the sort values `after` (a JSON array; empty for the first page), in
// slice `slice` of `slices` when there are several.
std::string SearchBody(const std::string& query, const std::string& pitId, const char* sort,
                       std::size_t size, const std::string& after, std::size_t slice,
                       std::size_t slices);

struct ListingResult {
  std::int64_t Listed = 0;                 // copies handed to onCopy
  std::optional<toolbelt::Error> Failure;  // set when the listing did not reach its end
  bool Interrupted = false;                // a stop was requested before the end
};

// ListIndex lists the copies of index's documents that query (a JSON
// query) matches and hands each to onCopy. index names one index, or an
// alias over the one index `holds` (that which each copy must be in): a
// listing that finds copies of another index (an alias over several) fails,
// since OpenSearch would skip some of them.
ListingResult ListIndex(EsClient& client, const SearchEngine& engine, const std::string& index,
                        const std::string& holds, const std::string& query,
                        const std::function<void(ListedCopy&&)>& onCopy,
                        std::size_t pageSize = LISTING_PAGE_SIZE);

}  // namespace escheck
