#include "toolbelt/bounded_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>

#include "tests/support/scratch_dir.h"
#include "toolbelt/fd.h"

namespace toolbelt {
namespace {

// A pipe that a writer fills with `text` in pieces of 1000 bytes and then
// closes: the reader sees short reads, and a pipe smaller than the text
// cannot stall the writer before the read begins.
class PipeHolding {
 public:
  explicit PipeHolding(std::string text) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_ = Fd(ends[0]);
    writer_ = std::thread([text = std::move(text), w = Fd(ends[1])] {
      for (std::size_t at = 0; at < text.size();) {
        const ssize_t n =
            ::write(w.Get(), text.data() + at, std::min<std::size_t>(1000, text.size() - at));
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
      }
    });
  }
  // What the read left is drained, so that the writer ends without a
  // SIGPIPE.
  ~PipeHolding() {
    char buf[4096];
    while (::read(read_.Get(), buf, sizeof(buf)) > 0) {
    }
    writer_.join();
  }
  int Get() const { return read_.Get(); }

 private:
  Fd read_;
  std::thread writer_;
};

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
    PipeHolding pipe(c.Held);
    auto got = ReadBounded(pipe.Get(), c.Limit);
    ASSERT_TRUE(got) << got.Err().Message;
    EXPECT_EQ(got->Text, c.Want);
    EXPECT_EQ(got->More, c.More);
  }
}

TEST(ReadBoundedTest, ReadsAtMostOneBytePastTheBound) {
  Fd file(::memfd_create("bounded_read_test", MFD_CLOEXEC));
  ASSERT_TRUE(file.Valid());
  const std::string held(50000, 'x');
  ASSERT_EQ(::write(file.Get(), held.data(), held.size()), static_cast<ssize_t>(held.size()));
  for (const std::size_t limit :
       {std::size_t{0}, std::size_t{100}, std::size_t{8192}, std::size_t{20000}, held.size() - 1}) {
    SCOPED_TRACE(limit);
    ASSERT_EQ(::lseek(file.Get(), 0, SEEK_SET), 0);
    auto got = ReadBounded(file.Get(), limit);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->More);
    EXPECT_EQ(got->Text.size(), limit);
    EXPECT_EQ(::lseek(file.Get(), 0, SEEK_CUR), static_cast<off_t>(limit + 1));
  }
  // No bound at all is the whole file.
  ASSERT_EQ(::lseek(file.Get(), 0, SEEK_SET), 0);
  auto whole = ReadBounded(file.Get(), SIZE_MAX);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Text, held);
  EXPECT_FALSE(whole->More);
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

TEST(ReadRegularFileTest, ARegularFileOnlyAndNoneIsNothing) {
  const escheck::testing::ScratchDir scratch("escheck-read-regular-" + std::to_string(::getpid()));
  const std::string dir = scratch.String();
  const std::string file = dir + "/file", fifo = dir + "/fifo", link = dir + "/link";
  {
    Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_EQ(::write(out.Get(), "abcdef", 6), 6);
  }
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: an open that waited would hang
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  struct Case {
    std::string Path;
    std::size_t Limit;
    const char* Text;  // null: nothing there
    bool More;
    const char* Error;  // null: no error
  };
  const Case cases[] = {
      {file, 10, "abcdef", false, nullptr},
      {file, 3, "abc", true, nullptr},
      {link, 10, nullptr, false, "a symbolic link, which is not followed"},
      {dir + "/none", 10, nullptr, false, nullptr},
      {fifo, 10, nullptr, false, "not a regular file"},
      {dir, 10, nullptr, false, "not a regular file"},
      {file + "/below", 10, nullptr, false, "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    auto got = ReadRegularFile(c.Path, c.Limit);
    // A link at the path is not followed, even where it leads to a file
    // that could be read.
    if (c.Error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.Err().Message, c.Error);
      continue;
    }
    ASSERT_TRUE(got) << got.Err().Message;
    ASSERT_EQ(got->has_value(), c.Text != nullptr);
    if (!c.Text) continue;
    EXPECT_EQ((*got)->Text, c.Text);
    EXPECT_EQ((*got)->More, c.More);
  }
}

// The process's own descriptors by their names (a secret handed over as
// <(...)): read as they stand only when the caller asks for that, a pipe
// among them; otherwise the name is a link like any other.
TEST(ReadRegularFileTest, OwnDescriptorNamesOnlyWhenAskedFor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd reader(fds[0]);
  {
    Fd writer(fds[1]);
    ASSERT_EQ(::write(writer.Get(), "secret\n", 7), 7);
  }
  const std::string name = "/dev/fd/" + std::to_string(reader.Get());
  auto refused = ReadRegularFile(name, 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.Err().Message, "a symbolic link, which is not followed");
  auto read = ReadRegularFile(name, 100, OwnNames::Read);
  ASSERT_TRUE(read) << read.Err().Message;
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->Text, "secret\n");
}

}  // namespace
}  // namespace toolbelt
