#include "toolbelt/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "toolbelt/fd.h"

namespace toolbelt {
namespace {

using Capture = escheck::testing::LogCapture;

TEST(LogTest, LineHasLocalPrefixAndSpacedOperands) {
  Capture cap;
  Log("current:", 10000, std::size_t{3});
  std::string text = cap.Text();
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} current: 10000 3\n)")))
      << text;
}

TEST(LogTest, PrintHasNoPrefix) {
  Capture cap;
  Print("current_listen : processUdpMsg =====", 2);
  EXPECT_EQ(cap.Text(), "current_listen : processUdpMsg ===== 2\n");
}

// The JSON form: the text line as msg, figures as members, and valid JSON
// whatever bytes the text holds.
TEST(LogTest, JsonLinesCarryTheTextAndItsFigures) {
  Capture cap;
  SetLogFormat(LogFormat::Json);
  Log("over", Figure{"missing", 3});
  Log("odd \"text\"\n\x01\xff", LogFields{{{"read", 7}, {"sent", 0}}});
  SetLogFormat(LogFormat::Text);
  std::istringstream in(cap.Text());
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_TRUE(std::regex_match(
      first, std::regex(R"(\{"time":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2}",)"
                        R"("level":"info","msg":"over 3","missing":3\})")))
      << first;
  EXPECT_THAT(second,
              ::testing::EndsWith(R"("msg":"odd \"text\"\n\u0001\ufffd","read":7,"sent":0})"));
}

// Each line's level: the one it is given, else warning for a line that
// says it is one, else info; in JSON as "level", beside the day the lines
// are about while one is set.
TEST(LogTest, LevelsAndTheDayOfALine) {
  Capture cap;
  SetLogFormat(LogFormat::Json);
  Log("over", Figure{"missing", 3});
  Log("warning: the index guard could not run");
  Log(Severity::Error, "day not fully read:", "x");
  SetLogDay("2026-12-16");
  Log(Severity::Warning, "missing range:", "a .. b");
  SetLogDay("");
  Log("catch-up: every day up to", "2026-12-16", "has been checked");
  SetLogFormat(LogFormat::Text);
  std::vector<std::string> lines;
  std::istringstream in(cap.Text());
  for (std::string l; std::getline(in, l);) lines.push_back(l.substr(l.find(",\"level\"")));
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         R"(,"level":"info","msg":"over 3","missing":3})",
                         R"(,"level":"warning","msg":"warning: the index guard could not run"})",
                         R"(,"level":"error","msg":"day not fully read: x"})",
                         R"(,"level":"warning","day":"2026-12-16","msg":"missing range: a .. b"})",
                         R"(,"level":"info","msg":"catch-up: every day up to 2026-12-16 has )"
                         R"(been checked"})"));
}

// Where standard error is the journal's stream, each line starts with its
// priority as the journal reads it; a stream that only looks like it (the
// same inode on another device, a variable of another form) is written to
// as any file is.
TEST(LogTest, TheJournalReadsEachLinesPriority) {
  enum Stream { Same, OtherDevice, OtherInode, NotAStream };
  for (Stream stream : {Same, OtherDevice, OtherInode, NotAStream}) {
    Capture cap;
    struct stat st {};
    ASSERT_EQ(::fstat(cap.Fd(), &st), 0);
    const auto dev = static_cast<unsigned long long>(st.st_dev);
    const auto ino = static_cast<unsigned long long>(st.st_ino);
    const std::string named =
        stream == Same          ? std::to_string(dev) + ":" + std::to_string(ino)
        : stream == OtherDevice ? std::to_string(dev + 1) + ":" + std::to_string(ino)
        : stream == OtherInode  ? std::to_string(dev) + ":" + std::to_string(ino + 1)
                                : "journal";
    ::setenv("JOURNAL_STREAM", named.c_str(), 1);
    SetLogFd(cap.Fd());  // looked at again, as at start
    Log("over", 0);
    Log("warning: w");
    Log(Severity::Error, "e");
    SetLogFormat(LogFormat::Json);
    Log(Severity::Warning, "j");
    SetLogFormat(LogFormat::Text);
    Print("printed");
    ::unsetenv("JOURNAL_STREAM");
    std::vector<std::string> starts;
    std::istringstream in(cap.Text());
    for (std::string l; std::getline(in, l);) starts.push_back(l.substr(0, 3));
    if (stream == Same) {
      EXPECT_THAT(starts, ::testing::ElementsAre("<6>", "<4>", "<3>", "<4>", "pri"));
    } else {
      EXPECT_THAT(starts,
                  ::testing::ElementsAre(::testing::MatchesRegex("[0-9]{3}"),
                                         ::testing::MatchesRegex("[0-9]{3}"),
                                         ::testing::MatchesRegex("[0-9]{3}"), "{\"t", "pri"))
          << named;
    }
  }
}

// A status line is cleared before each log line and drawn again after it.
TEST(LogTest, StatusLineMakesRoomForLogLines) {
  Capture cap;
  SetStatusLine("read 5");
  Log("current:", 0);
  SetStatusLine("");
  const std::string text = cap.Text();
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex("\r\x1b\\[Kread 5\r\x1b\\[K[0-9/]{10} [0-9:]{8} current: 0\nread 5\r\x1b\\[K")))
      << text;
}

TEST(LogTest, EmptyTrailingOperandKeepsItsSpace) {
  EXPECT_EQ(FormatOperands("收到回复数据", ""), "收到回复数据 ");
}

struct OperandCase {
  const char* Name;
  Value In;
  const char* Want;
};

TEST(LogTest, OperandForms) {
  ObjectId id;
  id.Bytes = {0x5f, 0x1a, 0x2b, 0x3c, 0, 0, 0, 0, 0, 0, 0, 0xff};
  const OperandCase cases[] = {
      {"payload document", Document{{"stype", "index_by_id"}, {"infoid", "abc"}},
       "map[infoid:abc stype:index_by_id]"},
      {"nested", Document{{"b", List{std::int32_t{1}, "x"}}, {"a", Document{{"k", true}}}},
       "map[a:map[k:true] b:[1 x]]"},
      {"no value", Value(), "<nil>"},
      {"int64", std::int64_t{-42}, "-42"},
      {"uint8", std::uint8_t{200}, "200"},
      {"object id", id, "ObjectID(\"5f1a2b3c00000000000000ff\")"},
      {"double 3", 3.0, "3"},
      {"double 2.5", 2.5, "2.5"},
      {"double 123456", 123456.0, "123456"},
      {"double 1e6", 1e6, "1e+06"},
      {"double 1.5e-7", 1.5e-7, "1.5e-07"},
      {"double 0.0001", 0.0001, "0.0001"},
      {"double inf", HUGE_VAL, "+Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    if (const Document* d = c.In.AsDocument()) {
      AppendText(out, *d);
    } else {
      AppendText(out, c.In);
    }
    EXPECT_EQ(out, c.Want) << c.Name;
  }
}

// Many threads logging long lines at once: every line must come out whole.
TEST(LogTest, ConcurrentLinesNeverInterleave) {
  Capture cap;
  constexpr int kThreads = 16;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string body(3000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Log("thread", t, body);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(cap.Text());
  std::string line;
  int count = 0;
  const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d+ )");
  while (std::getline(in, line)) {
    // prefix (20) + "thread " + number + " " + body
    ASSERT_GT(line.size(), 30u);
    auto sp = line.find(' ', 27);
    ASSERT_NE(sp, std::string::npos);
    ASSERT_TRUE(std::regex_match(line.substr(0, sp + 1), prefix)) << line.substr(0, 80);
    int t = std::stoi(line.substr(27, sp - 27));
    EXPECT_EQ(line.substr(sp + 1), std::string(3000 + t, static_cast<char>('a' + t)));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// A standard error shared with a parent that made it non-blocking: a full
// pipe makes a write fail with EAGAIN. The line waits for room instead of
// being cut, and the next line does not join it.
TEST(LogTest, AFullNonBlockingDescriptorDelaysLinesButNeverCutsThem) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  const int before = LogFd();
  SetLogFd(fds[1]);
  constexpr int kLines = 100;
  const std::string body(5000, 'x');  // 500 kB in all: many times what the pipe holds
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) Log("line", i, body);
    SetLogFd(before);
    ::close(fds[1]);
  });
  std::string all;
  char buf[1024];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) > 0;) {
    all.append(buf, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // a slow reader
  }
  writer.join();
  ::close(fds[0]);
  std::istringstream in(all);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    ASSERT_EQ(line.substr(20), "line " + std::to_string(count) + " " + body) << count;
  }
  EXPECT_EQ(count, kLines);
}

// A standard error that nobody reads (a full pipe, blocking, as a journal
// that stopped reading its stream leaves it) holds no line for ever: the
// first waits LOG_WRITE_WAIT and is lost, those after it are lost at once,
// and once the reader reads again one line says how many were lost, before
// the line that got through.
TEST(LogTest, AReaderThatStoppedReadingLosesLinesAndIsToldOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd reader(fds[0]), writer(fds[1]);
  {
    Fd filler(::fcntl(writer.Get(), F_DUPFD_CLOEXEC, 0));
    ASSERT_EQ(::fcntl(filler.Get(), F_SETFL, O_NONBLOCK), 0);
    const std::string chunk(4096, '#');
    while (::write(filler.Get(), chunk.data(), chunk.size()) > 0) {
    }
  }
  const int before = LogFd();
  const std::int64_t lostBefore = LogLinesLost();
  SetLogFd(writer.Get());
  const auto start = std::chrono::steady_clock::now();
  Log("first");
  Log("second");
  Log("third");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(LogLinesLost() - lostBefore, 3);
  // One wait for the three, not one each.
  EXPECT_LT(took, LOG_WRITE_WAIT * 2);
  std::string drained;
  char buf[4096];
  ASSERT_EQ(::fcntl(reader.Get(), F_SETFL, O_NONBLOCK), 0);
  for (ssize_t n; (n = ::read(reader.Get(), buf, sizeof(buf))) > 0;) {
    drained.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(drained.find_first_not_of('#'), std::string::npos) << "nothing of the lost lines";
  Log("fourth");
  Log("fifth");
  SetLogFd(before);
  std::string after;
  for (ssize_t n; (n = ::read(reader.Get(), buf, sizeof(buf))) > 0;) {
    after.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<std::string> lines;
  std::istringstream in(after);
  for (std::string l; std::getline(in, l);) lines.push_back(l.substr(20));
  EXPECT_THAT(lines, ::testing::ElementsAre("escheck: 3 lines lost: standard error took none of "
                                            "them within 1 s",
                                            "fourth", "fifth"));
}

}  // namespace
}  // namespace toolbelt
