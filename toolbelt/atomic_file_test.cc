#include "toolbelt/atomic_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "toolbelt/fd.h"
#include "toolbelt/own_descriptors.h"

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
  // Its read bits and its owner's write bit: the job's files are never
  // run, and never written by others.
  for (const auto& [before, after] : {std::pair{04755u, 0644u}, std::pair{0666u, 0644u},
                                      std::pair{0622u, 0600u}, std::pair{0400u, 0400u}}) {
    SCOPED_TRACE(before);
    ASSERT_EQ(::chmod(path.c_str(), before), 0);
    ASSERT_TRUE(WriteFileAtomically(path, "third\n").Ok());
    EXPECT_EQ(modeOf(path) & 07777, after);
  }
  // A file of another user's: its mode was theirs to choose.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(WriteFileAtomically(path, "fourth\n").Ok());
    EXPECT_EQ(modeOf(path) & 07777, NEW_FILE_MODE);
  }
  EXPECT_EQ(Entries(), 1u);
}

// A directory that another user can change is not written in, nor one
// below it: whoever can could put a link or a file of theirs where the
// job's goes. A sticky directory above is no such directory.
TEST_F(AtomicFileTest, NothingIsWrittenWhereAnotherUserCanChangeTheDirectory) {
  struct Case {
    const char* Name;
    unsigned Mode;   // of the file's directory
    unsigned Above;  // of the directory above it
    uid_t Owner;     // of the file's directory
    bool Written;
  };
  const Case cases[] = {
      {"the job's own", 0755, 0755, 0, true},
      {"others can write it", 0777, 0755, 0, false},
      {"its group can write it", 0775, 0755, 0, false},
      {"sticky, as /tmp is", 01777, 0755, 0, false},
      {"below a sticky one", 0755, 01777, 0, true},
      {"below one others can write", 0755, 0777, 0, false},
      {"another user's", 0755, 0755, 65534, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Owner != 0 && ::geteuid() != 0) continue;  // only root gives a directory away
    const fs::path above = dir_ / "above", in = above / "in";
    fs::remove_all(above);
    fs::create_directories(in);
    ASSERT_EQ(::chmod(above.c_str(), c.Above), 0);
    ASSERT_EQ(::chmod(in.c_str(), c.Mode), 0);
    if (c.Owner != 0) {
      ASSERT_EQ(::chown(in.c_str(), c.Owner, c.Owner), 0);
    }
    const std::string path = (in / "r.json").string();
    const FileWrite w = WriteFileAtomically(path, "{}\n");
    EXPECT_EQ(w.Ok(), c.Written) << (w.Ok() ? "" : w.Err().Message);
    EXPECT_EQ(fs::exists(path), c.Written);
    if (!c.Written) {
      EXPECT_THAT(w.Err().Message, ::testing::HasSubstr("can be changed by another user"));
    }
    ASSERT_EQ(::chmod(above.c_str(), 0755), 0);
  }
}

// A descriptor's name counts only for the descriptors open when the
// process started (in a process of its own, which notes them first).
TEST_F(AtomicFileTest, ADescriptorOpenedLaterIsNotTheCallers) {
  const std::string path = Path("later");
  EXPECT_EXIT(
      {
        NoteStartDescriptors();
        Fd later(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        const FileWrite w =
            WriteFileAtomically("/dev/fd/" + std::to_string(later.Get()), "nothing\n");
        std::fprintf(stderr, "%s\n", w.Ok() ? "written" : w.Err().Message.c_str());
        std::_Exit(w.Ok() ? 0 : 3);
      },
      ::testing::ExitedWithCode(3), "was not open when the run started");
  EXPECT_EQ(readAll(path), "");
}

// A link at the path was not made by the job: whoever can write the
// directory could point it anywhere (/etc/shadow, a disk). The link itself
// is replaced by the job's file, and what it points to is left as it was.
TEST_F(AtomicFileTest, ALinkIsReplacedAndItsTargetLeftAlone) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string fifo = (elsewhere / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Anything written through the link to the FIFO would wait here.
  Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.Valid());
  struct Case {
    const char* Name;
    std::string Target;  // what the link points to
    bool MakeFile;       // a regular file, 0600, is made there first
    uid_t Owner;         // of that file (when root)
  };
  const Case cases[] = {
      {"a file in another directory", (elsewhere / "secret").string(), true, 0},
      {"a file of another user", (elsewhere / "theirs").string(), true, 65534},
      {"a file beside it, by a relative name", "beside", true, 0},
      {"nothing (a dangling link)", (elsewhere / "none").string(), false, 0},
      {"a device", "/dev/null", false, 0},
      {"a FIFO", fifo, false, 0},
      {"a directory", elsewhere.string(), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string link = Path("escheck.prom");
    const fs::path target = fs::path(c.Target).is_absolute() ? fs::path(c.Target) : dir_ / c.Target;
    struct stat before {};
    if (c.MakeFile) {
      std::ofstream(target) << "root:$6$secret:19000::::::\n";
      ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
      if (::geteuid() == 0) {
        ASSERT_EQ(::chown(target.c_str(), c.Owner, c.Owner), 0);
      }
    }
    const bool targetExists = ::stat(target.c_str(), &before) == 0;
    fs::create_symlink(c.Target, link);

    FileWrite w = WriteFileAtomically(link, "escheck_run_exit_status 0\n");
    ASSERT_TRUE(w.Ok()) << w.Err().Message;

    EXPECT_TRUE(S_ISREG(modeOf(link)));
    EXPECT_EQ(modeOf(link) & 07777, NEW_FILE_MODE);
    EXPECT_EQ(readAll(link), "escheck_run_exit_status 0\n");
    struct stat after {};
    EXPECT_EQ(::stat(target.c_str(), &after) == 0, targetExists);
    if (targetExists) {
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
    }
    if (c.MakeFile) {
      EXPECT_EQ(readAll(target.string()), "root:$6$secret:19000::::::\n");
    }
    char buf[64];
    EXPECT_LE(::read(reader.Get(), buf, sizeof(buf)), 0);
    fs::remove(link);
    if (c.MakeFile) fs::remove(target);
    EXPECT_EQ(Entries(), 1u);  // elsewhere/ alone: no temporary file left
  }
}

// The temporary file is made where nothing is. Something planted at the
// name an earlier version used (the path, ".tmp.", the process id), here a
// hard link to another file and a link, is never written.
TEST_F(AtomicFileTest, NothingPlantedBesideThePathIsWritten) {
  const std::string path = Path("state"), victim = Path("victim"), linked = Path("linked");
  std::ofstream(victim) << "keep\n";
  std::ofstream(linked) << "keep too\n";
  const std::string oldName = path + ".tmp." + std::to_string(::getpid());
  ASSERT_EQ(::link(victim.c_str(), oldName.c_str()), 0);
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(WriteFileAtomically(path, "2026-12-16\n").Ok());
  }
  fs::remove(oldName);
  fs::create_symlink(linked, oldName);
  ASSERT_TRUE(WriteFileAtomically(path, "2026-12-17\n").Ok());
  EXPECT_EQ(readAll(path), "2026-12-17\n");
  EXPECT_EQ(readAll(victim), "keep\n");
  EXPECT_EQ(readAll(linked), "keep too\n");
  EXPECT_EQ(Entries(), 4u);
}

// The names of the process's own descriptors are followed, wherever they
// lead: that is where the operator asked for the text to go.
TEST_F(AtomicFileTest, TheProcesssOwnDescriptorsAreWrittenAsTheyStand) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd readEnd(ends[0]), writeEnd(ends[1]);
  const std::string n = std::to_string(writeEnd.Get());
  // Spelt another way, each is still the descriptor: were it taken for a
  // path, a run as root would replace the link /dev/fd or /dev/stdout.
  for (const std::string& name :
       {"/dev/fd/" + n, "/proc/self/fd/" + n, "/proc/" + std::to_string(::getpid()) + "/fd/" + n,
        "//dev/fd/" + n, "/dev/./fd/" + n, "/dev/../dev/fd/" + n, "/proc//self/fd/" + n}) {
    SCOPED_TRACE(name);
    FileWrite w = WriteFileAtomically(name, "through " + name + "\n");
    ASSERT_TRUE(w.Ok()) << w.Err().Message;
    char buf[256];
    const ssize_t got = ::read(readEnd.Get(), buf, sizeof(buf));
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(got)), "through " + name + "\n");
  }
  // A regular file behind a descriptor is written where the descriptor
  // stands, as the shell's `>` and `>>` left it, and not replaced.
  const std::string out = Path("out");
  std::ofstream(out) << "before\n";
  Fd appending(::open(out.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  struct stat before {};
  ASSERT_EQ(::stat(out.c_str(), &before), 0);
  ASSERT_TRUE(WriteFileAtomically("/dev/fd/" + std::to_string(appending.Get()), "after\n").Ok());
  EXPECT_EQ(readAll(out), "before\nafter\n");
  struct stat after {};
  ASSERT_EQ(::stat(out.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  FileWrite closed = WriteFileAtomically("/dev/fd/987654", "x");
  ASSERT_FALSE(closed.Ok());
  EXPECT_FALSE(closed.Written());
  EXPECT_THAT(closed.Err().Message, ::testing::HasSubstr("not open"));
}

// A file replaced whose directory could not be synced holds the new text,
// and the write says so apart from one that left the old file.
TEST_F(AtomicFileTest, ReplacedButNotSyncedIsToldApartFromNotWritten) {
  const std::string path = Path("state");
  std::ofstream(path) << "old\n";
  const DirectorySync previous = SetDirectorySyncForTests([](int) {
    errno = EIO;
    return -1;
  });
  FileWrite w = WriteFileAtomically(path, "new\n");
  SetDirectorySyncForTests(previous);
  ASSERT_FALSE(w.Ok());
  EXPECT_TRUE(w.Written());
  EXPECT_THAT(w.Err().Message, ::testing::HasSubstr("cannot sync the directory of " + path));
  EXPECT_EQ(readAll(path), "new\n");

  FileWrite none = WriteFileAtomically(Path("no-such-dir/x"), "x");
  ASSERT_FALSE(none.Ok());
  EXPECT_FALSE(none.Written());
  EXPECT_TRUE(WriteFileAtomically(path, "again\n").Ok());
  EXPECT_EQ(Entries(), 1u);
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
  FileWrite st = WriteFileAtomically(fifo, "through the fifo\n");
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
