/*
 * Replaces every global operator new and delete so that each allocation passes through a counter
 * that can make a chosen one fail. ArmAllocationFault or CountAllocations resets the shared atomic
 * count and arms it. From then on, each allocation on any thread that is not exempt takes the next
 * number, and the fault fires at failAt (and after it too, with fromThenOn). Throwing forms turn a
 * failure into std::bad_alloc, and nothrow forms into a null pointer.
 */
#include "tests/support/allocation_faults.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace escheck::testing {
namespace {

std::atomic<bool> armed{false};
std::atomic<bool> failing{false};  // armed with a fault, not only counting
std::atomic<bool> fromThenOn{false};
std::atomic<std::size_t> failAt{0};
std::atomic<std::size_t> counted{0};
std::atomic<bool> fired{false};
thread_local bool exempt = false;

// shouldFail counts one allocation of the calling thread.
bool shouldFail() {
  // A disarmed state or an exempt thread takes no number, so AllocationsCounted after
  // CountAllocations tells a test how many allocations a path makes.
  if (!armed.load(std::memory_order_relaxed) || exempt) return false;
  // Numbers start at 0: with At = 2 the third counted allocation fails, and with FromThenOn the
  // fourth and later ones fail too.
  const std::size_t n = counted.fetch_add(1);
  if (!failing.load()) return false;
  const std::size_t at = failAt.load();
  if (n == at || (n > at && fromThenOn.load())) {
    fired = true;
    return true;
  }
  return false;
}

void* allocate(std::size_t n, std::size_t align) {
  if (shouldFail()) return nullptr;
  // A zero-byte request still gets a distinct non-null block.
  if (n == 0) n = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  // The size is rounded up to a multiple of align, as aligned_alloc requires: 10 bytes at 64
  // becomes 64, and 70 becomes 128.
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}

void* allocateOrThrow(std::size_t n, std::size_t align) {
  void* p = allocate(n, align);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void ArmAllocationFault(AllocationFault fault) {
  failAt = fault.At;
  fromThenOn = fault.FromThenOn;
  counted = 0;
  fired = false;
  failing = true;
  armed = true;
}

void CountAllocations() {
  counted = 0;
  fired = false;
  failing = false;
  armed = true;
}

void DisarmAllocationFaults() { armed = false; }
std::size_t AllocationsCounted() { return counted.load(); }
bool AllocationFaultFired() { return fired.load(); }

ExemptFromAllocationFaults::ExemptFromAllocationFaults() : was_(exempt) { exempt = true; }
// Restores the saved value rather than false, so a nested exemption, or a Subject scope inside an
// Exempt one, leaves the outer scope's state on exit.
ExemptFromAllocationFaults::~ExemptFromAllocationFaults() { exempt = was_; }
SubjectToAllocationFaults::SubjectToAllocationFaults() : was_(exempt) { exempt = false; }
SubjectToAllocationFaults::~SubjectToAllocationFaults() { exempt = was_; }

}  // namespace escheck::testing

using escheck::testing::allocate;
using escheck::testing::allocateOrThrow;

void* operator new(std::size_t n) { return allocateOrThrow(n, 0); }
void* operator new[](std::size_t n) { return allocateOrThrow(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return allocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
// Every form frees with std::free, since allocate hands out only malloc or aligned_alloc blocks.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
