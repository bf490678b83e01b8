/*
 * Checks ReadIds against a std::map. Odd numbers are added as ids in ascending, descending or
 * shuffled order, in counts below, on and just past the 4096 ids of a block and over several
 * blocks. After Seal, every number up to one past the largest is looked up: odd ones must come
 * back with their rule, and even ones with nothing.
 */
#include "timed_tasks/escheck/store_side/read_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace escheck {
namespace {

// n goes big-endian into bytes 4 to 11 (byte 11 - i takes bits 8i up), so distinct n give distinct
// ids; byte 0 is set the same for every id.
toolbelt::ObjectId idOf(std::uint64_t n) {
  toolbelt::ObjectId id;
  for (int i = 0; i < 8; ++i) id.Bytes[11 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  id.Bytes[0] = 0x65;
  return id;
}

// Against a map, over orders the store may hand a window over in and sizes
// across block boundaries: every id read is found with its rule, no other.
TEST(ReadIdsTest, FindsExactlyTheIdsReadWithTheirRule) {
  enum class Order { Ascending, Descending, Shuffled };
  struct Case {
    std::size_t N;
    Order In;
  };
  const Case cases[] = {{0, Order::Ascending},     {1, Order::Shuffled},
                        {4095, Order::Shuffled},   {4096, Order::Descending},
                        {4097, Order::Ascending},  {20000, Order::Shuffled},
                        {20000, Order::Descending}};
  std::mt19937_64 rng(7);
  for (const auto& c : cases) {
    std::vector<std::uint64_t> numbers(c.N);
    for (std::size_t i = 0; i < c.N; ++i) numbers[i] = 2 * i + 1;  // even numbers never read
    if (c.In == Order::Descending) std::reverse(numbers.begin(), numbers.end());
    if (c.In == Order::Shuffled) std::shuffle(numbers.begin(), numbers.end(), rng);
    ReadIds ids;
    std::map<std::uint64_t, int> expected;
    for (std::uint64_t n : numbers) {
      // n is odd, so rules still cover 0 to 4: n = 5 gives 0, 7 gives 2, 9 gives 4, 11 gives 1.
      const int rule = static_cast<int>(n % 5);
      ids.Add(idOf(n), rule);
      expected[n] = rule;
    }
    ids.Seal();
    EXPECT_EQ(ids.size(), c.N);
    // The largest id added is 2N - 1, so 0 to 2N + 1 covers every id added, every even id between
    // them, and one past the end: for N = 1, only n = 1 is found among 0 to 3.
    for (std::uint64_t n = 0; n <= 2 * c.N + 1; ++n) {
      const auto found = ids.Find(idOf(n));
      const auto it = expected.find(n);
      if (it == expected.end()) {
        ASSERT_FALSE(found) << c.N << " " << n;
      } else {
        ASSERT_TRUE(found) << c.N << " " << n;
        ASSERT_EQ(*found, it->second) << c.N << " " << n;
      }
    }
  }
}

}  // namespace
}  // namespace escheck
