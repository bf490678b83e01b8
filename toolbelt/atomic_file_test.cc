#include "toolbelt/atomic_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

namespace toolbelt {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("escheck-atomic-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  // Nothing but the named entries is left in the directory (no temporary file).
  std::size_t Entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesARegularFileAndKeepsItsMode) {
  const std::string path = Path("m.prom");
  const mode_t oldMask = ::umask(077);
  ASSERT_TRUE(WriteFileAtomically(path, "first\n").Ok());
  EXPECT_EQ(modeOf(path) & 07777, NEW_FILE_MODE);  // whatever the umask
  ::umask(oldMask);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(WriteFileAtomically(path, "second\n").Ok());
  EXPECT_EQ(readAll(path), "second\n");
  EXPECT_EQ(modeOf(path) & 07777, 0640u);
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(AtomicFileTest, ALinkToAFileKeepsTheLink) {
  const std::string target = Path("target"), link = Path("link");
  std::ofstream(target) << "old\n";
  fs::create_symlink(target, link);
  ASSERT_TRUE(WriteFileAtomically(link, "new\n").Ok());
  EXPECT_TRUE(S_ISLNK(modeOf(link)));
  EXPECT_EQ(readAll(target), "new\n");
  EXPECT_EQ(Entries(), 2u);
}

// /dev/null and a FIFO are not files of ours: written in place, never
// replaced (as root, a rename would turn the machine's /dev/null into a
// regular file).
TEST_F(AtomicFileTest, DevicesAndFifosAreWrittenInPlace) {
  ASSERT_TRUE(WriteFileAtomically("/dev/null", "text\n").Ok());
  EXPECT_TRUE(S_ISCHR(modeOf("/dev/null")));

  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No reader: refused at once rather than waited for.
  auto none = WriteFileAtomically(fifo, "x\n");
  ASSERT_FALSE(none.Ok());
  EXPECT_THAT(none.Err().Message, ::testing::HasSubstr("no one reads from it"));
  auto reader = std::async(std::launch::async, [&] { return readAll(fifo); });
  // The reader opens the FIFO in its own time; the write may have to try again.
  Status st = WriteFileAtomically(fifo, "through the fifo\n");
  for (int i = 0; i < 500 && !st.Ok(); ++i) {
    ::usleep(10000);
    st = WriteFileAtomically(fifo, "through the fifo\n");
  }
  ASSERT_TRUE(st.Ok()) << st.Err().Message;
  EXPECT_EQ(reader.get(), "through the fifo\n");
  EXPECT_TRUE(S_ISFIFO(modeOf(fifo)));
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(AtomicFileTest, WhatCannotBeWrittenIsAnError) {
  EXPECT_FALSE(WriteFileAtomically(Path("no-such-dir/x"), "x").Ok());
  fs::create_directories(dir_ / "sub");
  auto st = WriteFileAtomically(Path("sub"), "x");
  ASSERT_FALSE(st.Ok());
  EXPECT_THAT(st.Err().Message, ::testing::HasSubstr("directory"));
  EXPECT_EQ(Entries(), 1u);
}

}  // namespace
}  // namespace toolbelt
