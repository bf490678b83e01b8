#include "timed_tasks/escheck/tallies/missing_ids.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/heap_peak.h"
#include "tests/support/resident_memory.h"
#include "timed_tasks/escheck/memory_settings.h"

namespace escheck {
namespace {

// Every id comes back as it was added, in order, whichever way it is kept.
TEST(MissingIdsTest, IdsComeBackAsAdded) {
  const std::string oid = "6b209f205eed00006b21e718";
  const std::vector<std::vector<std::string>> cases = {
      {},
      {oid},
      {"text-id"},
      {""},
      {"6B209F205EED00006B21E718"},            // upper case: kept as text
      {"6b209f205eed00006b21e71", oid + "0"},  // one digit short, one too many
      {"6b209f205eed00006b21e71g", std::string("\0\xff"
                                               "a",
                                               3)},
      {oid, "a", "b", "000000000000000000000000", "", "ffffffffffffffffffffffff", "c"},
      {"a", oid, oid, "b"},
      // Past two blocks of object ids, with three chunks of text ids among them.
      [] {
        std::vector<std::string> many;
        for (std::size_t i = 0; i < 50'000; ++i) {
          char hex[25];
          std::snprintf(hex, sizeof(hex), "%024zx", i);
          many.emplace_back(i % 97 == 0 ? "text " + std::to_string(i) : std::string(hex));
        }
        return many;
      }(),
  };
  for (const auto& ids : cases) {
    SCOPED_TRACE(ids.size() < 20 ? ::testing::PrintToString(ids)
                                 : std::to_string(ids.size()) + " ids");
    MissingIds list;
    for (const auto& id : ids) list.Add(id);
    ASSERT_EQ(list.size(), ids.size());
    EXPECT_EQ(list.empty(), ids.empty());
    std::vector<std::string> walked(list.begin(), list.end());
    EXPECT_EQ(walked, ids);
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(list[i], ids[i]) << i;
    // A copy holds the same ids, and is a list of its own.
    MissingIds copy = list;
    EXPECT_EQ(copy, list);
    EXPECT_EQ(copy.Texts(), ids);
    copy.Add(oid);
    EXPECT_EQ(list.size(), ids.size());
    EXPECT_EQ(copy[ids.size()], oid);
  }
}

// The checks keep recording into their list after handing it on (a stop, or
// memory that ran out): a list moved from must be empty and take ids again.
TEST(MissingIdsTest, AListMovedFromIsEmptyAndTakesIdsAgain) {
  for (const char* id : {"6b209f205eed00006b21e718", "text"}) {
    SCOPED_TRACE(id);
    MissingIds a{"6b209f205eed00006b21e718", "text", "6b209f205eed00006b21e719"};
    MissingIds b = std::move(a);
    MissingIds c;
    c = std::move(b);
    for (MissingIds* from : {&a, &b}) {
      EXPECT_TRUE(from->empty());
      from->Add(id);
      EXPECT_EQ(from->Texts(), std::vector<std::string>{id});
    }
    EXPECT_EQ(c.size(), 3u);
  }
}

TEST(MissingIdsTest, ObjectIdFormIsLowerCaseHexOnly) {
  toolbelt::ObjectId id;
  EXPECT_TRUE(AsObjectId("00ff00ff00ff00ff00ff00ff", id));
  EXPECT_EQ(toolbelt::ObjectIdHex(id), "00ff00ff00ff00ff00ff00ff");
  for (const char* text : {"00FF00FF00FF00FF00FF00FF", "00ff00ff00ff00ff00ff00f", "",
                           "00ff00ff00ff00ff00ff00ff0", "00ff00ff00ff00ff00ff00fx"}) {
    EXPECT_FALSE(AsObjectId(text, id)) << text;
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// What the heap holds for a list, measured: the bytes per id the job
// promises for its missing ids, once they are added and at every moment
// while they are.
TEST(MissingIdsTest, HeapGrowsByTheStatedBytesPerId) {
  struct Case {
    const char* Name;
    std::string (*Id)(std::size_t);
    std::size_t Count, MostPerId;
  };
  auto text24 = [](std::size_t i) {
    char text[25];
    std::snprintf(text, sizeof(text), "ID-%021zu", i);
    return std::string(text);
  };
  const Case cases[] = {
      // Just past a doubling: a list that grows by doubling holds three
      // times its last size for a moment.
      {"text ids of 24 characters, past a doubling", text24, 65'537,
       24 + MissingIds::TEXT_ID_OVERHEAD_BYTES},
      {"short text ids, past a doubling", [](std::size_t i) { return std::to_string(i); }, 65'537,
       5 + MissingIds::TEXT_ID_OVERHEAD_BYTES},
      {"object ids",
       [](std::size_t i) {
         char hex[25];
         std::snprintf(hex, sizeof(hex), "%024zx", i * 2654435761u);
         return std::string(hex);
       },
       1'000'000, MissingIds::OBJECT_ID_BYTES},
      {"text ids of 24 characters",
       [](std::size_t i) {
         char text[25];
         std::snprintf(text, sizeof(text), "ID-%021zu", i);
         return std::string(text);
       },
       100'000, 24 + MissingIds::TEXT_ID_OVERHEAD_BYTES},
      {"short text ids", [](std::size_t i) { return std::to_string(i); }, 100'000,
       7 + MissingIds::TEXT_ID_OVERHEAD_BYTES},
  };
  // Blocks the allocator maps on their own are not in uordblks.
  auto inUse = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  for (const Case& c : cases) {
    const std::size_t before = inUse();
    {
      testing::StartHeapPeak();
      MissingIds list;
      for (std::size_t i = 0; i < c.Count; ++i) list.Add(c.Id(i));
      const std::size_t most = testing::StopHeapPeak();
      const std::size_t held = inUse() - before;
      EXPECT_LE(held, c.Count * c.MostPerId)
          << c.Name << ": " << static_cast<double>(held) / static_cast<double>(c.Count)
          << " bytes an id";
      EXPECT_LE(most, c.Count * c.MostPerId)
          << c.Name << ": " << static_cast<double>(most) / static_cast<double>(c.Count)
          << " bytes an id at the peak";
    }
  }
}

// A run keeps many short lists (each day's missing and stale ids, its index
// side's, a catch-up's many days): a block's pages must cost memory only as
// ids fill them, not the whole block for its first id.
TEST(MissingIdsTest, ABlockTakesMemoryAsItFills) {
  ASSERT_TRUE(SetUpAllocator());  // as the job runs: blocks mapped on their own
  constexpr std::size_t LISTS = 200;
  struct Case {
    std::size_t Ids;     // in each list
    std::size_t MostKB;  // resident for each list
  };
  const Case cases[] = {{1, 8}, {300, 8}, {1000, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Ids);
    std::vector<MissingIds> lists(LISTS);
    const std::size_t before = testing::ResidentBytes();
    for (auto& list : lists) {
      for (std::size_t i = 0; i < c.Ids; ++i) list.Add("6b209f205eed00006b21e718");
    }
    const std::size_t grown = testing::ResidentBytes() - before;
    EXPECT_LE(grown, LISTS * c.MostKB * 1024)
        << static_cast<double>(grown) / LISTS / 1024 << " KiB a list";
  }
}

// The checks hand their list on when memory has run out: an empty list and
// a move must take none.
TEST(MissingIdsTest, EmptyListsAndMovesTakeNoMemory) {
  MissingIds filled{"6b209f205eed00006b21e718", "text"};
  const std::size_t before = mallinfo2().uordblks;
  MissingIds empty;
  MissingIds moved = std::move(filled);
  MissingIds back;
  back = std::move(moved);
  EXPECT_EQ(mallinfo2().uordblks, before);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(back.Texts(), (std::vector<std::string>{"6b209f205eed00006b21e718", "text"}));
}
#endif

}  // namespace
}  // namespace escheck
