/*
 * Replaces the plain global new and delete with malloc and free. Between StartHeapPeak and
 * StopHeapPeak, each allocation adds its block's size to a running total and each release
 * subtracts it, while the highest total reached is kept.
 */
#include "tests/support/heap_peak.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace escheck::testing {
namespace {

bool counting = false;
// Relative to the start: blocks freed that were made before it count below
// zero.
std::int64_t live = 0, most = 0;

std::int64_t blockBytes(void* p) {
  // Usable size plus one size_t for the header, so the figure is what the heap holds rather than
  // what was requested.
  return static_cast<std::int64_t>(malloc_usable_size(p) + sizeof(std::size_t));
}

}  // namespace

void StartHeapPeak() {
  live = most = 0;
  counting = true;
}

std::size_t StopHeapPeak() {
  counting = false;
  return static_cast<std::size_t>(most);
}

void* allocate(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  if (counting) {
    live += blockBytes(p);
    most = std::max(most, live);
  }
  return p;
}

void release(void* p) noexcept {
  // Both sides measure with malloc_usable_size, so a block's add and subtract match.
  if (p && counting) live -= blockBytes(p);
  std::free(p);
}

}  // namespace escheck::testing

void* operator new(std::size_t n) { return escheck::testing::allocate(n); }
void* operator new[](std::size_t n) { return escheck::testing::allocate(n); }
void operator delete(void* p) noexcept { escheck::testing::release(p); }
void operator delete[](void* p) noexcept { escheck::testing::release(p); }
void operator delete(void* p, std::size_t) noexcept { escheck::testing::release(p); }
void operator delete[](void* p, std::size_t) noexcept { escheck::testing::release(p); }
