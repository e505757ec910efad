/*
 * Tests the logger's line format, duration text, output under concurrency, and fatal reports.
 * formatLogLine puts a "YYYY/MM/DD HH:MM:SS " stamp from a broken-down local time before the
 * message and ensures exactly one trailing newline. formatDuration prints compact unit strings.
 * logToFd output goes to a memfd or a pipe and is read back to check that concurrent lines stay
 * whole. Death tests run in a re-executed child to check TZ handling, log's stderr output, fatal's
 * report and exit status 2, and the header and truncation of callTrace.
 */
#include "platform/log/logger.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/fatal.h"
#include "platform/os/unique_fd.h"

namespace {

using namespace std::chrono_literals;

// Takes a calendar year and a 1-based month and stores tm's offsets (years since 1900, 0-based
// month); nothing normalises the result.
std::tm makeTm(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// Everything written so far to `fd`, read from its start.
std::string readBack(int fd) {
  std::string out;
  char buf[4096];
  off_t offset = 0;
  for (;;) {
    // pread reads from an explicit offset, so the descriptor's own position, left at the end by
    // the writes, does not matter; the loop stops at end of data or on error.
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return out;
}

// The year is padded to four digits but never cut (99 gives "0099", 10000 gives "10000"). A
// newline is added only when the message lacks one, and inner lines get no stamp.
TEST(FormatLogLine, StampAndNewlineRules) {
  struct Row {
    const char* name;
    std::tm local;
    std::string message;
    std::string want;
  } rows[] = {
      {"zero padding", makeTm(2009, 1, 2, 3, 4, 5), "hi", "2009/01/02 03:04:05 hi\n"},
      {"two-digit fields full", makeTm(2024, 12, 31, 23, 59, 59), "x", "2024/12/31 23:59:59 x\n"},
      {"midnight", makeTm(2024, 6, 1, 0, 0, 0), "x", "2024/06/01 00:00:00 x\n"},
      {"short year padded", makeTm(99, 1, 1, 0, 0, 0), "x", "0099/01/01 00:00:00 x\n"},
      {"five-digit year", makeTm(10000, 1, 1, 0, 0, 0), "x", "10000/01/01 00:00:00 x\n"},
      {"empty message gets newline", makeTm(2009, 1, 2, 3, 4, 5), "", "2009/01/02 03:04:05 \n"},
      {"newline kept, not doubled", makeTm(2009, 1, 2, 3, 4, 5),
       "Starting server on http://localhost:9000\n",
       "2009/01/02 03:04:05 Starting server on http://localhost:9000\n"},
      {"lone newline", makeTm(2009, 1, 2, 3, 4, 5), "\n", "2009/01/02 03:04:05 \n"},
      {"continuation line has no stamp", makeTm(2009, 1, 2, 3, 4, 5), "a\nb",
       "2009/01/02 03:04:05 a\nb\n"},
      {"trailing empty lines kept", makeTm(2009, 1, 2, 3, 4, 5), "a\n\n",
       "2009/01/02 03:04:05 a\n\n"},
      {"percent and bytes unchanged", makeTm(2009, 1, 2, 3, 4, 5), std::string("100% \xff\0z", 8),
       std::string("2009/01/02 03:04:05 100% \xff\0z\n", 29)},
  };
  // The "percent and bytes" row uses length-taking constructors (8 and 29 bytes) so that its
  // embedded NUL survives; it shows the message is copied byte for byte, not read as a format.
  for (const Row& row : rows) {
    EXPECT_EQ(logging::formatLogLine(row.local, row.message), row.want) << row.name;
  }
}

// Below one second, the largest fitting unit is used with a fraction that has no trailing zeros
// (1500ns gives "1.5µs", written as UTF-8 \xC2\xB5); from one second up, h/m/s are written with
// every lower unit shown ("3h0m0s"). INT64_MIN is printed without overflow.
TEST(FormatDuration, ShortForms) {
  struct Row {
    std::chrono::nanoseconds in;
    const char* want;
  } rows[] = {
      // The accept loop's retry pauses.
      {5ms, "5ms"}, {10ms, "10ms"}, {20ms, "20ms"}, {40ms, "40ms"}, {80ms, "80ms"},
      {160ms, "160ms"}, {320ms, "320ms"}, {640ms, "640ms"}, {1s, "1s"},
      // Other units and fractions.
      {0ns, "0s"}, {1ns, "1ns"}, {999ns, "999ns"}, {250us, "250\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"}, {1200us, "1.2ms"}, {999999999ns, "999.999999ms"},
      {1500ms, "1.5s"}, {1001ms, "1.001s"}, {59s, "59s"}, {60s, "1m0s"}, {90s, "1m30s"},
      {3h, "3h0m0s"}, {3h + 2min + 1s + 500ms, "3h2m1.5s"}, {-5ms, "-5ms"}, {-1s, "-1s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(logging::formatDuration(row.in), row.want) << row.in.count() << "ns";
  }
}

TEST(Logger, StampIsLocalTimeOfTheLine) {
  const int fd = ::memfd_create("log", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The second may change during the call, so every second from before to after is an accepted
  // stamp.
  const std::time_t before = std::time(nullptr);
  logging::logToFd(fd, "hello");
  const std::time_t after = std::time(nullptr);
  const std::string got = readBack(fd);
  ::close(fd);

  std::set<std::string> allowed;
  for (std::time_t t = before; t <= after; ++t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    allowed.insert(logging::formatLogLine(local, "hello"));
  }
  EXPECT_TRUE(allowed.count(got)) << got;
}

// The zone comes from TZ. The child is a fresh process (threadsafe style re-executes the test
// binary), so TZ is set there before the logger's first line.
TEST(LoggerDeathTest, HonoursTimeZone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    ::setenv("TZ", "XYZ-5:30", 1);  // 5 h 30 min east of UTC, no summer time
    const int fd = ::memfd_create("log", MFD_CLOEXEC);
    const std::time_t before = std::time(nullptr);
    logging::logToFd(fd, "tz");
    const std::time_t after = std::time(nullptr);
    const std::string got = readBack(fd);
    for (std::time_t t = before; t <= after; ++t) {
      // The zone is UTC+5:30, so the expected local time is UTC shifted by 19800 seconds and
      // formatted with gmtime_r, without going through the zone rules.
      const std::time_t shifted = t + 5 * 3600 + 30 * 60;
      std::tm utc{};
      ::gmtime_r(&shifted, &utc);
      // _Exit ends the child at once; its exit code alone reports the match to EXPECT_EXIT.
      if (got == logging::formatLogLine(utc, "tz")) std::_Exit(0);
    }
    std::_Exit(1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

// 8 threads × 200 lines = 1600 distinct (thread, index) pairs.
constexpr int kThreads = 8, kLines = 200;

// kLines lines from each of kThreads threads at once, long enough to make an interleaving of two
// writes visible.
void logFromThreads(int fd) {
  const std::string filler(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        logging::logToFd(fd, "t" + std::to_string(t) + " i" + std::to_string(i) + " " + filler);
      }
    });
  }
  for (auto& th : threads) th.join();
}

// Every line of logFromThreads there once, whole.
void expectWholeLines(const std::string& got) {
  // A whole line is the stamp, the pair and exactly 3000 'x's; a cut or mixed line fails the
  // match.
  const std::regex lineForm(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d t(\d+) i(\d+) x{3000})");
  std::set<std::pair<int, int>> seen;
  size_t start = 0;
  int lines = 0;
  while (start < got.size()) {
    const size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    const std::string line = got.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, lineForm)) << "broken line " << lines << ": "
                                                     << line.substr(0, 80);
    // Counting both lines and distinct pairs catches lost lines as well as duplicated ones.
    seen.insert({std::stoi(m[1]), std::stoi(m[2])});
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(Logger, ConcurrentLinesStayWhole) {
  const int fd = ::memfd_create("log", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  logFromThreads(fd);
  const std::string got = readBack(fd);
  ::close(fd);
  expectWholeLines(got);
}

// A pipe that drains in fits: one thread blocks in its write while the others give up spinning
// and sleep on the lock, to be woken one by one. No line may be cut, mixed or lost, and no waiter
// may be left asleep (the test would hang).
TEST(Logger, LinesStayWholeThroughAStalledPipe) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  os::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
      // The pause after each read keeps the pipe full, so writers block.
      std::this_thread::sleep_for(1ms);
    }
  });
  logFromThreads(writeEnd.get());
  // Closing the write end makes the reader's read return 0; without it, join would wait forever.
  writeEnd.reset();
  reader.join();
  expectWholeLines(got);
}

TEST(LoggerDeathTest, LogWritesToStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The comma expression logs and then exits with 0; the regex requires stderr to be exactly one
  // stamped line.
  EXPECT_EXIT((logging::log("to stderr"), std::_Exit(0)), testing::ExitedWithCode(0),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} to stderr\n$");
}

TEST(LoggerDeathTest, FatalReportAndExitStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // fatal exits with status 2 and writes "panic: ", the message, a blank line, then the main
  // thread's trace.
  EXPECT_EXIT(logging::fatal("boom"), testing::ExitedWithCode(2),
              "^panic: boom\n\nthread main \\[running\\]:\n.+");
}

TEST(LoggerDeathTest, FatalWritesTheMessageUnchanged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(logging::fatal("listen tcp :9000: bind: Address already in use"),
              testing::ExitedWithCode(2),
              "^panic: listen tcp :9000: bind: Address already in use\n\n");
}

TEST(CallTrace, HeaderFramesAndLimit) {
  const std::string trace = logging::callTrace(logging::kCallTraceLimit);
  EXPECT_EQ(trace.rfind("thread main [running]:\n", 0), 0u) << trace;
  EXPECT_GT(trace.size(), std::string("thread main [running]:\n").size());
  EXPECT_EQ(trace.back(), '\n');
  EXPECT_LE(trace.size(), logging::kCallTraceLimit);

  // The limit cuts the text at that byte count, even mid-word and without a newline; a limit of 0
  // gives "".
  EXPECT_EQ(logging::callTrace(10), std::string("thread mai"));
  EXPECT_EQ(logging::callTrace(0), "");

  std::string fromThread;
  // A thread other than main gets a "thread" header that does not name main.
  std::thread([&] { fromThread = logging::callTrace(logging::kCallTraceLimit); }).join();
  EXPECT_EQ(fromThread.rfind("thread ", 0), 0u);
  EXPECT_EQ(fromThread.rfind("thread main", 0), std::string::npos) << fromThread;
}

}  // namespace
