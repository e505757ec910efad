/*
 * Tests how a request name becomes an opened file under a root and how a failed open becomes an
 * HTTP answer. cleanName makes a name absolute and resolves dot and empty elements so it cannot
 * climb above "/". joinUnderRoot appends that name to the root and cleans the whole path, and
 * openEntry opens the result into a UniqueFd. On failure, classifyOpenFailure maps errno to not
 * found, forbidden or other; for errors errno cannot settle, it walks the path prefixes through a
 * lookup callback. statusOf and messageOf then give the status and body text.
 */
#include "platform/files/opener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/clean_path.h"
#include "tests/unit/temp_tree.h"

namespace {

namespace fs = std::filesystem;
using files::FailureClass;
using files::LookupKind;

// Turns the optional result into a word so a mismatch prints readable text; nullopt means the open
// succeeded, and the final return covers a value outside the enum.
std::string nameOf(std::optional<FailureClass> c) {
  if (!c) return "opened";
  switch (*c) {
    case FailureClass::kNotFound:  return "not found";
    case FailureClass::kForbidden: return "forbidden";
    case FailureClass::kOther:     return "other";
  }
  return "?";
}

using testing_support::TempDir;
using testing_support::writeFile;

TEST(FailureClass, StatusAndText) {
  EXPECT_EQ(files::statusOf(FailureClass::kNotFound), 404);
  EXPECT_EQ(files::messageOf(FailureClass::kNotFound), "404 page not found");
  EXPECT_EQ(files::statusOf(FailureClass::kForbidden), 403);
  EXPECT_EQ(files::messageOf(FailureClass::kForbidden), "403 Forbidden");
  EXPECT_EQ(files::statusOf(FailureClass::kOther), 500);
  EXPECT_EQ(files::messageOf(FailureClass::kOther), "500 Internal Server Error");
}

// The expected names begin with "/" and have no trailing slash. ".." removes the element before it
// and is dropped where it would go above the root, so "/../../etc/passwd" becomes "/etc/passwd".
// Names like "..a" or "..." are ordinary elements, and backslash and NUL bytes pass through.
TEST(CleanName, Table) {
  struct Row {
    std::string in, want;
  } rows[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"//a///b//", "/a/b"},
      {"/./a/./b/.", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/b/../../c", "/c"},
      {"/..", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"../a", "/a"},
      {"/a/../..", "/"},
      {"/..a/b..", "/..a/b.."},
      {"/a/...", "/a/..."},
      {"/a\\..\\b", "/a\\..\\b"},  // the backslash is an ordinary byte here
      {"/sub/index.html", "/sub/index.html"},
      {std::string("/a\0b/", 5), std::string("/a\0b", 4)},
  };
  for (const Row& row : rows) {
    // PrintToString escapes the NUL byte, so the failing input shows in the message.
    EXPECT_EQ(files::cleanName(row.in), row.want) << testing::PrintToString(row.in);
  }
}

// The root is cleaned too and the cleaned name appended. A relative root keeps its leading "..", a
// root of "/" gives back the name, and an empty result becomes ".", as "a/.." plus "/b" gives "b".
TEST(JoinUnderRoot, Table) {
  struct Row {
    std::string root, name, want;
  } rows[] = {
      {"../videos/dash", "/sub/a.mp4", "../videos/dash/sub/a.mp4"},
      {"../videos/dash", "/", "../videos/dash"},
      {"../videos/dash", "/index.html", "../videos/dash/index.html"},
      {"../videos/dash", "/../../etc/passwd", "../videos/dash/etc/passwd"},  // never above root
      {"../videos/dash", "a/../../b", "../videos/dash/b"},
      {"../videos/dash", "//a//b/", "../videos/dash/a/b"},
      {"../videos/dash/", "/a", "../videos/dash/a"},
      {"../videos/./x/../dash", "/a", "../videos/dash/a"},
      {"..", "/a", "../a"},
      {"../..", "/a/b", "../../a/b"},
      {"a/..", "/b", "b"},
      {"./x", "/a", "x/a"},
      {"/srv/dash", "/a", "/srv/dash/a"},
      {"/", "/a", "/a"},
      {"/", "/", "/"},
      {".", "/", "."},
      {"", "/a", "a"},
      {"", "/", "."},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(files::joinUnderRoot(row.root, row.name), row.want) << row.root << " + " << row.name;
  }
}

// The join skips the look at the whole path when root and name are clean on their own; the result
// must be the whole path cleaned, whatever the two are.
TEST(JoinUnderRoot, SameAsCleaningTheWholePath) {
  const char* roots[] = {"", ".", "/", "..", "../..", "a", "a/b", "../videos/dash", "/srv", "a/..", "./x", "x/", "/srv/", "/.."};
  const char* names[] = {"", "/", "/a", "/a/b", "a", "../a", "/./a", "//a", "/a/", "/..", "/a/.."};
  for (const char* root : roots) {
    for (const char* name : names) {
      // An empty root counts as "." here. For root "" and name "/a", the whole path is "./a",
      // which cleans to "a".
      const std::string whole = (*root ? std::string(root) : ".") + files::cleanName(name);
      EXPECT_EQ(files::joinUnderRoot(root, name), base::cleanPath(whole)) << '"' << root << "\" + \"" << name << '"';
    }
  }
}

// The first two rules decide without any look-up, and so does running out of descriptors or
// memory, which says nothing about the entry.
TEST(ClassifyOpenFailure, ErrnoRules) {
  struct Row {
    int err;
    FailureClass want;
  } rows[] = {
      {ENOENT, FailureClass::kNotFound},
      {ENOTDIR, FailureClass::kNotFound},
      {EACCES, FailureClass::kForbidden},
      {EPERM, FailureClass::kForbidden},
      {EMFILE, FailureClass::kOther},
      {ENFILE, FailureClass::kOther},
      {ENOMEM, FailureClass::kOther},
  };
  for (const Row& row : rows) {
    int lookups = 0;
    auto lookup = [&](const std::string&) {
      ++lookups;
      return LookupKind::kOther;
    };
    // The callback answers kOther, which in the prefix walk would give kNotFound; the zero count
    // below is what shows it was never asked.
    EXPECT_EQ(files::classifyOpenFailure(row.err, "../videos/dash/a", lookup), row.want)
        << std::strerror(row.err);
    EXPECT_EQ(lookups, 0) << std::strerror(row.err);
  }
}

// For errors errno cannot settle, the path is looked up one prefix at a time from the left. The
// first prefix that is not a directory gives kNotFound, a lookup error gives kOther and ends the
// walk, and a path that is all directories gives kOther. A lone "/" gives kOther with no lookups.
TEST(ClassifyOpenFailure, PrefixWalk) {
  struct Row {
    const char* name;
    std::string path;
    std::map<std::string, LookupKind> fs;  // parts not listed cannot be looked up
    FailureClass want;
    // This is the exact sequence of prefixes asked for, so a walk that went on after deciding
    // would fail the test.
    std::vector<std::string> wantLookups;
  } rows[] = {
      {"all directories", "../videos/dash/a",
       {{"..", LookupKind::kDirectory},
        {"../videos", LookupKind::kDirectory},
        {"../videos/dash", LookupKind::kDirectory},
        {"../videos/dash/a", LookupKind::kDirectory}},
       FailureClass::kOther,
       {"..", "../videos", "../videos/dash", "../videos/dash/a"}},
      {"file on the path", "../videos/dash/clip.mp4/seg",
       {{"..", LookupKind::kDirectory},
        {"../videos", LookupKind::kDirectory},
        {"../videos/dash", LookupKind::kDirectory},
        {"../videos/dash/clip.mp4", LookupKind::kOther}},
       FailureClass::kNotFound,
       {"..", "../videos", "../videos/dash", "../videos/dash/clip.mp4"}},
      {"the entry itself is not a directory", "../videos/dash/sock",
       {{"..", LookupKind::kDirectory},
        {"../videos", LookupKind::kDirectory},
        {"../videos/dash", LookupKind::kDirectory},
        {"../videos/dash/sock", LookupKind::kOther}},
       FailureClass::kNotFound,
       {"..", "../videos", "../videos/dash", "../videos/dash/sock"}},
      {"a part cannot be looked up", "../videos/dash/a/b",
       {{"..", LookupKind::kDirectory}, {"../videos", LookupKind::kError}},
       FailureClass::kOther,
       {"..", "../videos"}},
      {"look-up failure before a file", "../videos/dash/a",
       {{"..", LookupKind::kDirectory},
        {"../videos", LookupKind::kDirectory},
        {"../videos/dash", LookupKind::kError},
        {"../videos/dash/a", LookupKind::kOther}},
       FailureClass::kOther,
       {"..", "../videos", "../videos/dash"}},
      {"absolute root skips the empty first element", "/srv/dash/x",
       {{"/srv", LookupKind::kDirectory},
        {"/srv/dash", LookupKind::kDirectory},
        {"/srv/dash/x", LookupKind::kOther}},
       FailureClass::kNotFound,
       {"/srv", "/srv/dash", "/srv/dash/x"}},
      {"the root path alone", "/", {}, FailureClass::kOther, {}},
  };
  for (const Row& row : rows) {
    // Every error in this list takes the same walk, so each row is run once per error.
    for (int err : {EINVAL, ELOOP, ENAMETOOLONG, ENXIO, EIO}) {
      std::vector<std::string> lookups;
      auto lookup = [&](const std::string& part) {
        lookups.push_back(part);
        auto it = row.fs.find(part);
        return it == row.fs.end() ? LookupKind::kError : it->second;
      };
      EXPECT_EQ(files::classifyOpenFailure(err, row.path, lookup), row.want)
          << row.name << " / " << std::strerror(err);
      EXPECT_EQ(lookups, row.wantLookups) << row.name;
    }
  }
}

// Stat failures use only the errno rules and no lookups: anything other than the not-found and
// permission errors gives kOther.
TEST(ClassifyStatFailure, FirstTwoRulesOnly) {
  EXPECT_EQ(files::classifyStatFailure(ENOENT), FailureClass::kNotFound);
  EXPECT_EQ(files::classifyStatFailure(ENOTDIR), FailureClass::kNotFound);
  EXPECT_EQ(files::classifyStatFailure(EACCES), FailureClass::kForbidden);
  EXPECT_EQ(files::classifyStatFailure(EPERM), FailureClass::kForbidden);
  EXPECT_EQ(files::classifyStatFailure(EIO), FailureClass::kOther);
  EXPECT_EQ(files::classifyStatFailure(EBADF), FailureClass::kOther);
  EXPECT_EQ(files::classifyStatFailure(EOVERFLOW), FailureClass::kOther);
}

// With real entries, a symbolic link to a directory counts as a directory, and both a missing name
// and a path with an embedded NUL are lookup errors.
TEST(LookUpPart, RealFileSystem) {
  TempDir dir;
  writeFile(dir / "f", "");
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("d", (dir / "link").c_str()), 0);
  EXPECT_EQ(files::lookUpPart(dir / "d"), LookupKind::kDirectory);
  EXPECT_EQ(files::lookUpPart(dir / "f"), LookupKind::kOther);
  EXPECT_EQ(files::lookUpPart(dir / "link"), LookupKind::kDirectory);  // path resolution follows it
  EXPECT_EQ(files::lookUpPart(dir / "missing"), LookupKind::kError);
  EXPECT_EQ(files::lookUpPart(std::string(dir / "d") + std::string("\0x", 2)), LookupKind::kError);
}

// A video directory laid out for the opener:
//   clip.mp4 (file, 5 bytes)   sub/ (directory) with sub/a.mp4   a (file)   a\b (file)
//   pipe (FIFO)   sock (socket)   loop -> loop (symbolic link loop)
class OpenEntryTest : public testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir_ / "clip.mp4", "12345");
    ASSERT_EQ(::mkdir((dir_ / "sub").c_str(), 0755), 0);
    writeFile(dir_ / "sub/a.mp4", "a");
    writeFile(dir_ / "a", "not me");
    writeFile(dir_ / "a\\b", "backslash");
    ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("loop", (dir_ / "loop").c_str()), 0);
    // The socket file exists only once bind succeeds; the descriptor is kept in sock_ so TearDown
    // can close it.
    sock_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = dir_ / "sock";
    // sun_path must hold the path plus its NUL terminator, hence the strict less-than before
    // copying size()+1 bytes.
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
    ASSERT_EQ(::bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  void TearDown() override {
    if (sock_ >= 0) ::close(sock_);
  }

  TempDir dir_;
  // Stays -1 until SetUp gets a socket, so TearDown closes only a descriptor that was opened.
  int sock_ = -1;
};

// Names holding a backslash or NUL give kOther even when an entry of that spelling exists. A
// socket is treated as a non-directory entry and gives not found, while a link loop or an
// over-long element cannot be looked up and gives kOther.
TEST_F(OpenEntryTest, Classes) {
  // An empty optional stands for a successful open.
  const std::optional<FailureClass> kOpened;
  struct Row {
    const char* label;
    std::string name;
    std::optional<FailureClass> want;
  } rows[] = {
      {"a file", "/clip.mp4", kOpened},
      {"a directory", "/sub", kOpened},
      {"the root", "/", kOpened},
      {"a file in a subdirectory", "/sub/a.mp4", kOpened},
      {"an unclean name", "/sub/../clip.mp4", kOpened},
      {"a FIFO opens without blocking", "/pipe", kOpened},
      {"missing", "/missing.mpd", FailureClass::kNotFound},
      {"missing directory on the path", "/nothere/index.html", FailureClass::kNotFound},
      {"file on the path (ENOTDIR)", "/clip.mp4/seg1.m4s", FailureClass::kNotFound},
      {"never above the root", "/../../../../../../etc/passwd", FailureClass::kNotFound},
      {"backslash, although a\\b exists", "/a\\b", FailureClass::kOther},
      {"backslash in a missing name", "/nothere\\x", FailureClass::kOther},
      {"NUL, although a exists", std::string("/a\0b", 4), FailureClass::kOther},
      {"NUL after a directory", std::string("/sub\0", 5), FailureClass::kOther},
      {"NUL beneath a file: the file is found first", std::string("/clip.mp4/x\0y", 13),
       FailureClass::kNotFound},
      {"a socket (ENXIO) is an entry that is not a directory", "/sock", FailureClass::kNotFound},
      {"a link loop (ELOOP) cannot be looked up", "/loop", FailureClass::kOther},
      {"an element too long (ENAMETOOLONG)", "/" + std::string(300, 'x'), FailureClass::kOther},
  };
  for (const Row& row : rows) {
    os::UniqueFd fd;
    const auto got = files::openEntry(dir_.str(), row.name, fd);
    EXPECT_EQ(nameOf(got), nameOf(row.want)) << row.label;
    // The descriptor must be valid exactly when no failure class was returned.
    EXPECT_EQ(fd.valid(), !got.has_value()) << row.label;
  }
}

TEST_F(OpenEntryTest, OpensTheNamedEntry) {
  os::UniqueFd fd;
  ASSERT_EQ(files::openEntry(dir_.str(), "/clip.mp4", fd), std::nullopt);
  os::FileInfo info;
  ASSERT_EQ(files::readEntryInfo(fd.get(), info), std::nullopt);
  EXPECT_EQ(info.size, 5);
  EXPECT_FALSE(info.isDir);

  os::UniqueFd dirFd;
  ASSERT_EQ(files::openEntry(dir_.str(), "/sub", dirFd), std::nullopt);
  ASSERT_EQ(files::readEntryInfo(dirFd.get(), info), std::nullopt);
  EXPECT_TRUE(info.isDir);

  EXPECT_EQ(files::readEntryInfo(-1, info), FailureClass::kOther);  // EBADF
}

// A failed open must leave the descriptor already held in place, so fd keeps its earlier number.
TEST_F(OpenEntryTest, FailureLeavesTheDescriptorAlone) {
  os::UniqueFd fd;
  ASSERT_EQ(files::openEntry(dir_.str(), "/clip.mp4", fd), std::nullopt);
  const int before = fd.get();
  EXPECT_EQ(files::openEntry(dir_.str(), "/missing", fd), FailureClass::kNotFound);
  EXPECT_EQ(fd.get(), before);
}

// With the root itself missing, every name, even "/", is expected to be not found rather than
// another error.
TEST(OpenEntry, MissingRoot) {
  TempDir dir;
  const std::string root = dir / "videos/dash";
  for (const char* name : {"/", "/a.mpd", "/sub/"}) {
    os::UniqueFd fd;
    EXPECT_EQ(files::openEntry(root, name, fd), FailureClass::kNotFound) << name;
  }
}

// The relative root is resolved against the working directory at open time: from dir/build,
// "../videos/dash" reaches dir/videos/dash. The directory is restored before the check, so a
// failure does not leave the process elsewhere.
TEST(OpenEntry, RelativeRootFollowsTheWorkingDirectory) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "build").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "videos").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "videos/dash").c_str(), 0755), 0);
  writeFile(dir / "videos/dash/stream.mpd", "mpd");
  const fs::path saved = fs::current_path();
  fs::current_path(dir / "build");
  os::UniqueFd fd;
  const auto got = files::openEntry("../videos/dash", "/stream.mpd", fd);
  fs::current_path(saved);
  EXPECT_EQ(got, std::nullopt);
}

// Root can open anything whatever its mode, so denial is tested for real only without it.
TEST(OpenEntry, ForbiddenForReal) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: chmod cannot deny";
  TempDir dir;
  writeFile(dir / "secret.mp4", "x");
  ASSERT_EQ(::chmod((dir / "secret.mp4").c_str(), 0), 0);
  // A directory with mode 0 cannot be opened either, so both the file and the directory are
  // expected to be forbidden.
  ASSERT_EQ(::mkdir((dir / "locked").c_str(), 0), 0);
  os::UniqueFd fd;
  EXPECT_EQ(files::openEntry(dir.str(), "/secret.mp4", fd), FailureClass::kForbidden);
  EXPECT_EQ(files::openEntry(dir.str(), "/locked", fd), FailureClass::kForbidden);
}

}  // namespace
