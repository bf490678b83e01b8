// The allocator's process-wide settings, made once at the start of main,
// before any other thread exists.
//
// glibc gives each thread that allocates an arena of its own, up to eight
// per core, and raises the size from which it maps a block of its own to the
// largest block freed so far. The batched checks' fifteen workers each read
// answers that grow by doubling: every worker's arena then kept the memory
// of its largest answer after the answer was gone (about 7 MB more at a
// batch of 10 000). With two arenas and a fixed mapping size, a block of
// 128 KiB or more is mapped on its own and given back when it is freed, and
// the threads share the arenas.
//
// Thread contract: call it from the main thread before any other starts.
#pragma once

#include <cstddef>

namespace escheck {

inline constexpr int MALLOC_ARENAS = 2;
inline constexpr std::size_t MALLOC_MAP_FROM_BYTES = 128 * 1024;

// SetUpAllocator applies the settings; false when the allocator refused one
// (the job runs on with its defaults then). Under a sanitizer, whose runtime
// allocates by its own rules, it sets nothing and says so by true.
bool SetUpAllocator();

}  // namespace escheck
