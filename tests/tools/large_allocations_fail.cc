// Preloaded into the job by a test: operator new fails (std::bad_alloc, or a
// null pointer from the nothrow forms) for every request of
// LARGE_ALLOCATIONS_FAIL_FROM bytes or more, as an allocator does when the
// address space a process may use is nearly spent: large blocks fail while
// small ones still succeed. The first LARGE_ALLOCATIONS_FAIL_AFTER of them
// (0 when unset) still succeed, for what a run takes once before its checks.
// The job itself reads no such variable.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

std::size_t fromEnv(const char* name, std::size_t unset) {
  const char* v = std::getenv(name);
  return v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : unset;
}

std::size_t failFrom() {
  static const std::size_t bytes = fromEnv("LARGE_ALLOCATIONS_FAIL_FROM", SIZE_MAX);
  return bytes;
}

std::atomic<std::size_t>& largeLeft() {
  static std::atomic<std::size_t> left{fromEnv("LARGE_ALLOCATIONS_FAIL_AFTER", 0)};
  return left;
}

void* allocate(std::size_t n) noexcept {
  if (n >= failFrom()) {
    std::size_t left = largeLeft().load();
    do {
      if (left == 0) return nullptr;
    } while (!largeLeft().compare_exchange_weak(left, left - 1));
  }
  return std::malloc(n == 0 ? 1 : n);
}

void* allocateOrThrow(std::size_t n) {
  void* p = allocate(n);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

// The job allocates nothing with a larger alignment than malloc's, so the
// aligned forms are left to the library.
void* operator new(std::size_t n) { return allocateOrThrow(n); }
void* operator new[](std::size_t n) { return allocateOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
