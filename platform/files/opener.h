// The directory opener of the file handler: turns a request's clean name into an open entry of the
// video directory, confined beneath it, or into one of three failure classes.
//
// This is the one place where errno values of opening an entry or reading its information become
// answers:
//
//   ENOENT, ENOTDIR          -> not found  404 "404 page not found"
//   EACCES, EPERM            -> forbidden  403 "403 Forbidden"
//   anything else            -> the walk over the path's leading parts (classifyOpenFailure)
//
// Nothing here keeps state shared between threads, so every function is safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/files.h"
#include "platform/os/unique_fd.h"

namespace files {

enum class FailureClass {
  kNotFound,   // 404 "404 page not found"
  kForbidden,  // 403 "403 Forbidden"
  kOther,      // 500 "500 Internal Server Error"
};

int statusOf(FailureClass c);
// The text of the plain error answer, without its newline.
std::string_view messageOf(FailureClass c);

// The clean form of a request's decoded path: cleanPath("/" + path). Always begins with
// "/", never climbs above it, and ends in "/" only when it is "/".
std::string cleanName(std::string_view path);

// The path that opens `name` under `root`: the name is cleaned again, so nothing
// above `root` is ever reached, then joined and cleaned lexically, keeping root's leading "..":
// ("../videos/dash", "/sub/a.mp4") -> "../videos/dash/sub/a.mp4"; (root, "/") -> root cleaned.
// An empty root stands for ".".
std::string joinUnderRoot(std::string_view root, std::string_view name);
// The same path written into `out`, replacing what it held, so that its memory can be reused.
void joinUnderRoot(std::string_view root, std::string_view name, std::string& out);

// What a look-up of one leading part of a path found.
enum class LookupKind {
  kDirectory,  // exists and is a directory
  kOther,      // exists and is not a directory
  kError,      // cannot be looked up
};
using Lookup = std::function<LookupKind(const std::string&)>;

// Classes a failure `err` (errno) to open `joinedPath`: ENOENT/ENOTDIR are not
// found and EACCES/EPERM forbidden without any look-up; otherwise each leading part of the path
// that ends in a non-empty element is looked up, from the first element to the whole path: the
// first part that cannot be looked up gives kOther, the first part that is not a directory gives
// kNotFound, and a path of directories only gives kOther.
FailureClass classifyOpenFailure(int err, std::string_view joinedPath, const Lookup& lookup);

// The real look-up of classifyOpenFailure: stat(2), following links as path resolution does. A
// part holding a NUL byte cannot be looked up.
LookupKind lookUpPart(const std::string& part);

// Opens the clean name `name` beneath `root` read-only (a directory opens as well as a file).
// A name holding a backslash fails first, before any file access, with kOther. A joined path
// holding a NUL byte is never handed to the system (which would read a shorter name): it fails as
// the system fails on a name it cannot take, EINVAL, and is classed like any other failure. On
// success (nullopt) `out` owns the descriptor; on failure it is left as it was.
[[nodiscard]] std::optional<FailureClass> openEntry(std::string_view root, std::string_view name,
                                                    os::UniqueFd& out);

// Classes a failure `err` to read an open entry's information: ENOENT/ENOTDIR not found,
// EACCES/EPERM forbidden, anything else kOther (no walk).
FailureClass classifyStatFailure(int err);

// Reads the information of the open entry `fd`; nullopt on success, else the failure's class.
[[nodiscard]] std::optional<FailureClass> readEntryInfo(int fd, os::FileInfo& out);

}  // namespace files
