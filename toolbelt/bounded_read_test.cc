#include "toolbelt/bounded_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "toolbelt/fd.h"

namespace toolbelt {
namespace {

// A pipe holding `text`, its write end closed: read to its end.
Fd PipeHolding(const std::string& text) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd readEnd(ends[0]), writeEnd(ends[1]);
  EXPECT_EQ(::write(writeEnd.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  return readEnd;
}

TEST(ReadBoundedTest, UpToTheBoundAndWhetherThereWasMore) {
  struct Case {
    const char* Name;
    std::string Held;
    std::size_t Limit;
    std::string Want;
    bool More;
  };
  const std::string big(20000, 'x');  // more than one read's buffer
  const Case cases[] = {
      {"empty", "", 10, "", false},
      {"under the bound", "abc", 10, "abc", false},
      {"exactly the bound", "abcdefghij", 10, "abcdefghij", false},
      {"one byte over", "abcdefghijk", 10, "abcdefghij", true},
      {"many reads, under", big, 20000, big, false},
      {"many reads, over", big, 19999, big.substr(0, 19999), true},
      {"a bound of nothing", "a", 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Fd fd = PipeHolding(c.Held);
    auto got = ReadBounded(fd.Get(), c.Limit);
    ASSERT_TRUE(got) << got.Err().Message;
    EXPECT_EQ(got->Text, c.Want);
    EXPECT_EQ(got->More, c.More);
  }
}

TEST(ReadBoundedTest, AnEndlessSourceCostsTheBoundOnly) {
  Fd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  auto got = ReadBounded(zero.Get(), 1 << 16);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text.size(), 1u << 16);
  EXPECT_TRUE(got->More);
}

TEST(ReadBoundedTest, AFailedReadIsTheSystemsReason) {
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto got = ReadBounded(dir.Get(), 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.Err().Message, "Is a directory");
}

}  // namespace
}  // namespace toolbelt
