// Allocation faults for tests: a replaced global operator new that makes a
// chosen allocation fail as a real shortage of memory does (std::bad_alloc,
// or a null pointer from the nothrow forms), to show that code under test
// survives it.
//
// allocation_faults.cc replaces operator new and delete for the whole binary
// it is linked into: give it a test binary of its own.
//
// While armed, allocations are counted on every thread but those inside an
// ExemptFromAllocationFaults scope (the test's own bookkeeping); the At-th
// counted one fails, and with FromThenOn every one after it too.
//
// Thread contract: Arm, Disarm and the queries from the test's thread; the
// counting is atomic and safe from every thread.
#pragma once

#include <cstddef>

namespace escheck::testing {

struct AllocationFault {
  std::size_t At = 0;       // the counted allocation that fails (0: the first)
  bool FromThenOn = false;  // ... and every one after it
};

// ArmAllocationFault starts counting from zero; CountAllocations counts and
// fails none.
void ArmAllocationFault(AllocationFault fault);
void CountAllocations();
void DisarmAllocationFaults();
std::size_t AllocationsCounted();
bool AllocationFaultFired();

// Allocations of the calling thread are never counted while one lives.
// SubjectToAllocationFaults lifts that again within its scope.
class ExemptFromAllocationFaults {
 public:
  ExemptFromAllocationFaults();
  ~ExemptFromAllocationFaults();
  ExemptFromAllocationFaults(const ExemptFromAllocationFaults&) = delete;
  ExemptFromAllocationFaults& operator=(const ExemptFromAllocationFaults&) = delete;

 private:
  bool was_;
};

class SubjectToAllocationFaults {
 public:
  SubjectToAllocationFaults();
  ~SubjectToAllocationFaults();
  SubjectToAllocationFaults(const SubjectToAllocationFaults&) = delete;
  SubjectToAllocationFaults& operator=(const SubjectToAllocationFaults&) = delete;

 private:
  bool was_;
};

}  // namespace escheck::testing
