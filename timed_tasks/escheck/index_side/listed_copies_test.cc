// The copies kept for the ids the scan did not read: each id once, with
// every copy of it, each copy as it was listed.

#include "timed_tasks/escheck/index_side/listed_copies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace escheck {
namespace {

ListedCopy Copy(const std::string& id, const std::string& index, std::int64_t seq,
                std::optional<std::string> routing = std::nullopt) {
  ListedCopy c;
  c.Id = id;
  c.Index = index;
  c.SeqNo = seq;
  c.PrimaryTerm = seq + 100;
  c.Routing = std::move(routing);
  return c;
}

TEST(ListedCopiesTest, EachIdOnceWithEveryCopyOfIt) {
  ListedCopies several(true);
  several.Add(Copy("a", "b-1", 1, "r1"));
  several.Add(Copy("67cdbc2ce5c00100be418868", "b-1", 2));
  several.Add(Copy("a", "b-2", 3));
  several.Add(Copy("c", "b-2", 4, "r2"));
  several.Add(Copy("a", "b-3", 5));
  ASSERT_EQ(several.size(), 3u);
  EXPECT_EQ(several.Ids()[0], "a");
  EXPECT_EQ(several.Ids()[1], "67cdbc2ce5c00100be418868");
  EXPECT_EQ(several.Ids()[2], "c");
  const std::vector<ListedCopy> a = several.CopiesOf(0);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].Index, "b-1");
  EXPECT_EQ(a[1].Index, "b-2");
  EXPECT_EQ(a[2].Index, "b-3");
  for (const auto& c : a) EXPECT_EQ(c.Id, "a");
  const std::vector<ListedCopy> c = several.CopiesOf(2);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].Index, "b-2");

  // From one index an id comes once: nothing is looked up for a second.
  ListedCopies one(false);
  one.Add(Copy("x", "bidding", 7));
  one.Add(Copy("y", "bidding", 8, "r"));
  ASSERT_EQ(one.size(), 2u);
  ASSERT_EQ(one.CopiesOf(1).size(), 1u);
  EXPECT_EQ(one.CopiesOf(1)[0].Id, "y");
}

}  // namespace
}  // namespace escheck
