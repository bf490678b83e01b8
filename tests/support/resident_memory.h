// What the calling process holds resident, for tests that measure what a
// structure or the allocator leaves in memory rather than what the heap
// counts (pages mapped and touched, pages given back).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace escheck::testing {

inline std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace escheck::testing
