// ScanWatch: what a day's scan tells, besides handing its candidates to the
// checks, of each document it read and decoded: its id, and the field rule
// that rejected it (0: none, a candidate). The ids an --orphans run keeps
// and the hours a --counts run tallies are told so.
//
// Thread contract: Read is called on the thread that runs the scan
// (ScanDay's caller), one document at a time.
#pragma once

#include "toolbelt/value.h"

namespace escheck {

class ScanWatch {
 public:
  virtual ~ScanWatch() = default;
  virtual void Read(const toolbelt::ObjectId& id, int rule) = 0;
};

}  // namespace escheck
