// Missing ranges: a day's missing candidates summed up as spans of time, so
// that one outage of the indexing pipeline reads as one line instead of
// thousands of ids.
//
// A range is a longest run of at least MIN_RANGE_CANDIDATES candidates,
// consecutive in object-id time order, that are all missing. The order of
// the candidates within one second is not known, so a second counts whole:
// one whose candidates are all missing carries a run on, one with any
// present ends it, and one without candidates does neither.
//
// Ownership: a SecondTally owns two counters for each second of its window,
// allocated once; nothing it holds grows with the number of documents.
//
// Thread contract: none; a SecondTally is filled and read by one thread (the
// scan's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "toolbelt/result.h"
#include "toolbelt/value.h"

namespace escheck {

inline constexpr std::uint64_t MIN_RANGE_CANDIDATES = 10;
// A day logs at most this many ranges; the report holds them all.
inline constexpr std::size_t MAX_LOGGED_RANGES = 10;

// One run of missing candidates: the seconds of its first and last
// candidates (both inclusive), and how many it holds.
struct MissingRange {
  std::int64_t From = 0;
  std::int64_t To = 0;
  std::uint64_t Candidates = 0;
  bool operator==(const MissingRange&) const = default;
};

// SecondTally counts, for each second of a window, the candidates and the
// missing ones among them.
class SecondTally {
 public:
  // For makes the tally of the window [start, end); an error when its
  // counters cannot be allocated.
  static toolbelt::Result<SecondTally> For(std::int64_t start, std::int64_t end);

  // A candidate, or a missing one, created at a Unix second; one outside the
  // window is not counted. A second never counts more missing than
  // candidates, so an id that was not one of the window's candidates cannot
  // make a second look all missing.
  void Candidate(std::int64_t second);
  void Missing(std::int64_t second);
  // Unknown takes back a missing candidate whose check failed: it was not
  // found missing, only not found, so a run of failed checks (the node down)
  // makes no range, and a second with one ends the range it is in, which
  // would otherwise say "all missing" over seconds that were not checked.
  void Unknown(std::int64_t second);

  // Ranges is every range of the window, in time order.
  std::vector<MissingRange> Ranges() const;

  // Bytes is what the counters take: 8 bytes a second of the window.
  std::size_t Bytes() const;

 private:
  SecondTally(std::int64_t start, std::size_t seconds);
  std::optional<std::size_t> slot(std::int64_t second) const;

  std::int64_t start_ = 0;
  std::vector<std::uint32_t> candidates_;
  std::vector<std::uint32_t> missing_;
};

// CreationSecond is the second an object id's first four bytes give, read
// from its 24 lowercase hex digits as the checks give the missing ids back;
// nullopt for any other id (a text id has no time).
std::optional<std::int64_t> CreationSecond(std::string_view id);
// The same for a document's "_id" as the scan hands it over: an object id,
// or a text that reads as one above.
std::optional<std::int64_t> CreationSecondOfValue(const toolbelt::Value& id);

// LoggedRanges picks the ranges a day logs: the MAX_LOGGED_RANGES with the
// most candidates (of equal ones the earlier), in time order.
std::vector<MissingRange> LoggedRanges(const std::vector<MissingRange>& all);

// LogMissingRanges logs each range LoggedRanges picks as "missing range:
// FROM .. TO: N candidates, all missing", FROM and TO in local RFC 3339 with
// their offset (which tells the two passes of a repeated hour apart), then
// how many were left out.
void LogMissingRanges(const std::vector<MissingRange>& all);

}  // namespace escheck
