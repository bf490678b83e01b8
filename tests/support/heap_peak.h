// Heap peaks for tests: a replaced global operator new and delete that count
// the bytes the heap holds at every allocation, so that a test can see the
// moment a container that grows by copying holds its old and its new
// storage together, which no figure taken between two calls shows.
//
// heap_peak.cc replaces operator new and delete for the whole binary it is
// linked into: give it a test binary of its own.
//
// Thread contract: one thread allocates while a peak is counted.
#pragma once

#include <cstddef>

namespace escheck::testing {

// StartHeapPeak starts counting from zero; StopHeapPeak stops and gives the
// most the heap held at once since the start, in bytes (each block's usable
// size and its header).
void StartHeapPeak();
std::size_t StopHeapPeak();

}  // namespace escheck::testing
