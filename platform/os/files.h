// The read-only file system calls of the file handler. Every function returns 0 or the errno
// value of the failing call; turning errno values into answers is the caller's single map
// (files::classifyOpenFailure).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/time.h"
#include "platform/os/unique_fd.h"

namespace os {

// The system's message text for an errno value (strerror_r), e.g. "No such file or directory".
std::string errorText(int code);

// Writes all of `bytes`, continuing after short writes and signals; other failures are dropped.
void writeAll(int fd, std::string_view bytes);

struct FileInfo {
  int64_t size = 0;
  base::Instant modTime{};  // st_mtim, nanoseconds
  bool isDir = false;
};

// Opens `path` (a file or a directory) with O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, so that
// a FIFO or a device left in the video directory never blocks the open. On success `out` owns the
// descriptor; on failure `out` is left as it was.
[[nodiscard]] int openReadOnly(const char* path, UniqueFd& out);

// Size, modification time and kind of an open descriptor (fstat).
[[nodiscard]] int statFd(int fd, FileInfo& out);

struct DirEntry {
  std::string name;  // the name's bytes as stored, not re-encoded
  bool isDir = false;

  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// All entries of the directory open on `dirFd`, from its first entry, in the order the file
// system gives them. "." and ".." are left out; hidden entries are not. A symbolic link is never
// a directory, whatever it points to. The read goes through a duplicate of `dirFd`, which stays
// open and owned by the caller (the two share the read position, which is rewound first). An
// entry that vanishes between the read and the look-up of its kind is skipped. On failure `out`
// is empty: no partial results.
[[nodiscard]] int readAllEntries(int dirFd, std::vector<DirEntry>& out);

}  // namespace os
