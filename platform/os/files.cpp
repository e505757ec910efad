#include "platform/os/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <cerrno>
#include <cstring>
#include <memory>

namespace os {

namespace {

// strerror_r has two signatures; these overloads take the text from whichever one the C library
// declares: XSI (returns int, fills the buffer) or GNU (returns the text, maybe not the buffer).
[[maybe_unused]] const char* strerrorResult(int /*xsi*/, const char* buffer) { return buffer; }
[[maybe_unused]] const char* strerrorResult(const char* gnu, const char* /*buffer*/) { return gnu; }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Whether the entry `name` of `dir` is a directory, for file systems that report DT_UNKNOWN:
// looked up without following a link. Returns 0 or errno.
int lookUpKind(DIR* dir, const char* name, bool& isDir) {
  struct stat st {};
  if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  isDir = S_ISDIR(st.st_mode);
  return 0;
}

}  // namespace

std::string errorText(int code) {
  char buffer[256] = {};
  return strerrorResult(::strerror_r(code, buffer, sizeof buffer), buffer);
}

int openReadOnly(const char* path, UniqueFd& out) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  out.reset(fd);
  return 0;
}

int statFd(int fd, FileInfo& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  out.size = st.st_size;
  // Nanoseconds since 1970 span the years 1677 to 2262; a time outside is clamped to the span's
  // edge instead of wrapping around to a date that never was.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  const int64_t seconds = std::clamp<int64_t>(st.st_mtim.tv_sec, -kMaxSeconds, kMaxSeconds);
  out.modTime = base::Instant(std::chrono::seconds(seconds) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  out.isDir = S_ISDIR(st.st_mode);
  return 0;
}

int readAllEntries(int dirFd, std::vector<DirEntry>& out) {
  out.clear();
  const int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return errno;
  DirPtr dir(::fdopendir(dup));
  if (!dir) {
    const int err = errno;
    ::close(dup);
    return err;
  }
  ::rewinddir(dir.get());

  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return errno;
      break;
    }
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      const int err = lookUpKind(dir.get(), name, isDir);
      if (err == ENOENT) continue;  // removed since it was read
      if (err != 0) return err;
    }
    entries.push_back(DirEntry{name, isDir});
  }
  out = std::move(entries);
  return 0;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace os
