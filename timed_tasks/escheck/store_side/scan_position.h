// ScanPosition: what one day's scan has read, kept so that a scan whose
// cursor failed can ask the store again for exactly the documents it has not
// read: none missed, none read twice.
//
// A store that walks the _id index gives a window's ids in ascending order.
// Then the largest id read is all a resume needs: it asks for the ids above
// it, once a count of the window's documents up to that id equals the
// documents read (so none below it is unread). That costs no memory per
// document. For a store that gives them in another order, the position also
// keeps the ids of the day's first documents, up to a fixed number (never
// more, and freed once the scan reads past them unless a resumed query still
// needs them): while it holds every id read, a resume may ask for the whole
// window again and step over those. Past that number, with the ids out of
// order, a resume is given up.
//
// Ownership: a plain value. Thread contract: one thread (the scan's reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "toolbelt/result.h"
#include "toolbelt/value.h"

namespace escheck {

// The most ids a scan keeps for a store that gives them out of order: 12
// bytes each, 120 000 bytes in all.
inline constexpr std::size_t SCAN_KEPT_IDS = 10000;

// How a scan asks the store again after its cursor failed.
struct ResumePlan {
  enum class Kind {
    Above,   // the window's ids above After
    Whole,   // the whole window again; Read steps over what was read
    GiveUp,  // no query can be exact; Why says why
    Retry,   // the count could not be had (Why); a later try may
  };
  Kind What = Kind::Whole;
  toolbelt::ObjectId After;
  std::string Why;
};

class ScanPosition {
 public:
  // countable: a count of the documents up to an id tells whether any below
  // it is unread. It does not for a query whose documents can come and go
  // while the scan waits (the change window: a document changed again
  // leaves it as another enters, and the count stays): such a scan resumes
  // by reading the query again, stepping over the ids it kept, or not at all.
  explicit ScanPosition(std::size_t keptIds = SCAN_KEPT_IDS, bool countable = true)
      : cap_(keptIds), countable_(countable) {}

  // Read records that a document with this id was read; false when it was
  // read before a resume (a whole-window query gives it again): step over it.
  bool Read(const toolbelt::ObjectId& id);
  // ReadUnplaced records a document whose id could not be read: no query
  // can tell it apart from the others, so a resume is given up.
  void ReadUnplaced() { unplaced_ = true; }

  // Plan says how to ask again. countUpTo gives the number of the window's
  // documents whose _id is at most the given one; it is asked only when
  // the answer decides.
  ResumePlan Plan(const std::function<toolbelt::Result<std::int64_t>(const toolbelt::ObjectId&)>&
                      countUpTo) const;
  // Resumed: the query was opened as plan said.
  void Resumed(const ResumePlan& plan);

  std::int64_t DocumentsRead() const { return placed_; }
  // The ids kept now (memory: 12 bytes each).
  std::size_t KeptIds() const { return kept_.size(); }

 private:
  bool seenBefore(const toolbelt::ObjectId& id) const;
  void dropKept();

  const std::size_t cap_;
  const bool countable_;
  std::vector<toolbelt::ObjectId> kept_;  // every id read while keepsAll_; the first sorted_ sorted
  std::size_t sorted_ = 0;                // ids a whole-window query gives again: stepped over
  bool keepsAll_ = true;                  // kept_ holds every id read
  bool inOrder_ = true;                   // every id read was above the ones before it
  bool unplaced_ = false;                 // a document without a readable id was read
  std::optional<toolbelt::ObjectId> largest_;
  std::int64_t placed_ = 0;  // documents read with an id, each once
};

}  // namespace escheck
