#include "timed_tasks/escheck/memory_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/resident_memory.h"

namespace escheck {
namespace {

// What the batched checks' workers do with the answers they read: fifteen
// threads each grow answers by doubling, to about a megabyte and a half, and
// free them. Once they are gone, what they read must not stay resident.
TEST(MemorySettingsTest, AnswersFreedOnManyThreadsAreGivenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime has an allocator of its own";
#endif
  ASSERT_TRUE(SetUpAllocator());  // no other thread exists yet
  const std::size_t before = testing::ResidentBytes();
  std::vector<std::thread> workers;
  for (int t = 0; t < 15; ++t) {
    workers.emplace_back([] {
      const std::string chunk(16 * 1024, 'x');  // what curl hands over at a time
      for (int answer = 0; answer < 8; ++answer) {
        std::string body;
        while (body.size() < 1'500'000) body += chunk;
      }
    });
  }
  for (auto& w : workers) w.join();
  const double kept = static_cast<double>(testing::ResidentBytes() - before) / (1 << 20);
  EXPECT_LT(kept, 4.0) << "MB still resident";
}

}  // namespace
}  // namespace escheck
