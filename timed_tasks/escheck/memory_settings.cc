#include "timed_tasks/escheck/memory_settings.h"

#include <malloc.h>

namespace escheck {

bool SetUpAllocator() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's runtime has an allocator of its own, which glibc's
  // settings do not reach: there is nothing to set, and nothing to warn of.
  return true;
#else
  // Setting the mapping size also stops glibc from raising it, and with it
  // the size of an arena's free top that is given back (128 KiB).
  const bool arenas = ::mallopt(M_ARENA_MAX, MALLOC_ARENAS) == 1;
  const bool mapped = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(MALLOC_MAP_FROM_BYTES)) == 1;
  return arenas && mapped;
#endif
}

}  // namespace escheck
