/*
 * Checks the os file wrappers against real files in a fresh temporary directory per test. Each
 * wrapper returns 0 or an errno value and fills an output argument, so the tests assert both the
 * code and what was left in that output. Files, directories, FIFOs and symlinks are made with
 * plain system calls, opened with openReadOnly, and then passed as descriptors to statFd and
 * readAllEntries. randomBytes is checked on its own, over fixed, empty and large buffers.
 */
#include "platform/os/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/random.h"
#include "tests/unit/temp_tree.h"

namespace {

using testing_support::TempDir;
using testing_support::writeFile;

// The entries as sorted display names ("sub/" for a directory), for readable comparisons.
std::vector<std::string> shown(const std::vector<os::DirEntry>& entries) {
  std::vector<std::string> out;
  // A directory gets a trailing slash, so {"sub", true} shows as "sub/". The sort that follows
  // makes the comparison independent of the order in which the directory yields its entries.
  for (const auto& e : entries) out.push_back(e.name + (e.isDir ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ErrorText, SystemMessages) {
  EXPECT_EQ(os::errorText(ENOENT), "No such file or directory");
  EXPECT_EQ(os::errorText(EACCES), "Permission denied");
  EXPECT_EQ(os::errorText(EADDRINUSE), "Address already in use");
  EXPECT_FALSE(os::errorText(123456).empty());
}

TEST(OpenReadOnly, FileDirectoryAndFailures) {
  TempDir dir;
  writeFile(dir / "a.mp4", "abc");
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);

  os::UniqueFd fd;
  ASSERT_EQ(os::openReadOnly((dir / "a.mp4").c_str(), fd), 0);
  EXPECT_TRUE(fd.valid());
  // The descriptor must be read-only, non-blocking and close-on-exec. F_GETFL reads the status
  // flags and F_GETFD the descriptor flags, so both queries are needed.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  EXPECT_TRUE(flags & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);

  os::UniqueFd dirFd;
  EXPECT_EQ(os::openReadOnly((dir / "sub").c_str(), dirFd), 0);
  EXPECT_TRUE(dirFd.valid());

  os::UniqueFd missing;
  EXPECT_EQ(os::openReadOnly((dir / "missing").c_str(), missing), ENOENT);
  EXPECT_FALSE(missing.valid());
  // A path that continues through a regular file fails with ENOTDIR, not ENOENT.
  EXPECT_EQ(os::openReadOnly((dir / "a.mp4/x").c_str(), missing), ENOTDIR);
}

TEST(OpenReadOnly, FifoDoesNotBlock) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  os::UniqueFd fd;
  // Opening a FIFO with no writer for reading returns at once only because of the non-blocking
  // flag; a blocking open would wait here for a writer.
  EXPECT_EQ(os::openReadOnly((dir / "pipe").c_str(), fd), 0);
}

TEST(StatFd, SizeTimeAndKind) {
  TempDir dir;
  writeFile(dir / "a.mp4", "0123456789");
  const timespec times[2] = {{1234567890, 123456789}, {1234567890, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.mp4").c_str(), times, 0), 0);

  os::UniqueFd fd;
  ASSERT_EQ(os::openReadOnly((dir / "a.mp4").c_str(), fd), 0);
  os::FileInfo info;
  ASSERT_EQ(os::statFd(fd.get(), info), 0);
  EXPECT_EQ(info.size, 10);
  EXPECT_FALSE(info.isDir);
  // Both times were set to 1234567890 s plus 123456789 ns, so the full count 1234567890123456789
  // ns shows that no sub-second precision is lost.
  EXPECT_EQ(info.modTime.time_since_epoch(), std::chrono::nanoseconds(1234567890123456789));

  os::UniqueFd dirFd;
  ASSERT_EQ(os::openReadOnly(dir.path().c_str(), dirFd), 0);
  ASSERT_EQ(os::statFd(dirFd.get(), info), 0);
  EXPECT_TRUE(info.isDir);

  EXPECT_EQ(os::statFd(-1, info), EBADF);
}

TEST(StatFd, TimesBeyondTheNanosecondSpanAreClampedNotWrapped) {
  TempDir dir;
  writeFile(dir / "future.mp4", "x");
  // 2300-01-01: past what nanoseconds since 1970 can hold in 64 bits.
  const timespec times[2] = {{10413792000, 0}, {10413792000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "future.mp4").c_str(), times, 0), 0);
  os::UniqueFd fd;
  ASSERT_EQ(os::openReadOnly((dir / "future.mp4").c_str(), fd), 0);
  os::FileInfo info;
  // 10413792000 s times 10^9 is about 1.04e19 ns, above the int64 maximum of about 9.22e18, so a
  // plain product would wrap. The bound below sits just under the 9.22e9 s limit.
  ASSERT_EQ(os::statFd(fd.get(), info), 0);
  // Still the far future (2262), never a date before the file's real one.
  EXPECT_GT(info.modTime.time_since_epoch(), std::chrono::seconds(9'000'000'000));
}

TEST(ReadAllEntries, KindsHiddenAndLinks) {
  TempDir dir;
  writeFile(dir / "b.mp4", "");
  writeFile(dir / ".hidden", "");
  writeFile(dir / ".init.mp4", "");
  writeFile(dir / "my clip.mp4", "");
  const std::string rawName("\xff\xfe\n.mp4");  // not UTF-8: returned as stored
  writeFile(dir / rawName, "");
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  writeFile(dir / "sub/inner.mp4", "");
  ASSERT_EQ(::symlink("sub", (dir / "link-to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);

  os::UniqueFd fd;
  ASSERT_EQ(os::openReadOnly(dir.path().c_str(), fd), 0);
  std::vector<os::DirEntry> got;
  ASSERT_EQ(os::readAllEntries(fd.get(), got), 0);

  // The listing leaves out "." and ".." but keeps hidden names, raw bytes, dangling links and
  // FIFOs. link-to-dir carries no slash, so isDir follows the link itself, not its target.
  const std::vector<std::string> want = {
      ".hidden", ".init.mp4", "b.mp4", "dangling", "link-to-dir", "my clip.mp4", "pipe", "sub/",
      rawName,
  };
  EXPECT_EQ(shown(got), want);

  // The caller's descriptor stays open and usable, and a second read gives everything again.
  EXPECT_NE(::fcntl(fd.get(), F_GETFD), -1);
  std::vector<os::DirEntry> again;
  // Reading the same descriptor twice must return every entry again, not an empty list from a
  // position already at the end.
  ASSERT_EQ(os::readAllEntries(fd.get(), again), 0);
  EXPECT_EQ(shown(again), want);
}

TEST(ReadAllEntries, EmptyDirectory) {
  TempDir dir;
  os::UniqueFd fd;
  ASSERT_EQ(os::openReadOnly(dir.path().c_str(), fd), 0);
  // The output starts with a stale entry, so the test proves the list is cleared rather than
  // appended to.
  std::vector<os::DirEntry> got = {{"stale", true}};
  ASSERT_EQ(os::readAllEntries(fd.get(), got), 0);
  EXPECT_TRUE(got.empty());
}

TEST(ReadAllEntries, FailuresLeaveNoEntries) {
  TempDir dir;
  writeFile(dir / "a.mp4", "x");
  os::UniqueFd file;
  ASSERT_EQ(os::openReadOnly((dir / "a.mp4").c_str(), file), 0);
  std::vector<os::DirEntry> got = {{"stale", true}};
  EXPECT_EQ(os::readAllEntries(file.get(), got), ENOTDIR);
  EXPECT_TRUE(got.empty());
  EXPECT_NE(::fcntl(file.get(), F_GETFD), -1);  // still the caller's

  got = {{"stale", true}};
  EXPECT_EQ(os::readAllEntries(-1, got), EBADF);
  EXPECT_TRUE(got.empty());
}

TEST(ReadAllEntries, RemovedDirectoryReadsEmpty) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "gone").c_str(), 0755), 0);
  os::UniqueFd fd;
  ASSERT_EQ(os::openReadOnly((dir / "gone").c_str(), fd), 0);
  ASSERT_EQ(::rmdir((dir / "gone").c_str()), 0);
  std::vector<os::DirEntry> got;
  EXPECT_EQ(os::readAllEntries(fd.get(), got), 0);
  EXPECT_TRUE(got.empty());
}

TEST(RandomBytes, FillsAndDiffers) {
  std::array<unsigned char, 30> a{}, b{};
  ASSERT_TRUE(os::randomBytes(a));
  ASSERT_TRUE(os::randomBytes(b));
  EXPECT_NE(a, b);  // 2^-240 chance of a false failure
  EXPECT_TRUE(os::randomBytes(std::span<unsigned char>()));

  std::vector<unsigned char> big(1 << 20);  // more than one getrandom call may return
  ASSERT_TRUE(os::randomBytes(big));
  // Across 1<<20 bytes about 4096 zeros are expected (one in 256). The upper bound is 16384, four
  // times that. The vector starts all zero, so a buffer left unfilled would hold 1048576 zeros and
  // fail.
  EXPECT_GT(std::count(big.begin(), big.end(), 0), 0);
  EXPECT_LT(std::count(big.begin(), big.end(), 0), 1 << 14);
}

}  // namespace
