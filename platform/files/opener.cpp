#include "platform/files/opener.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/base/clean_path.h"

namespace files {

namespace {

// The errno values that class a failure without any look-up, shared by open and stat failures.
std::optional<FailureClass> classOfErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return FailureClass::kNotFound;
    case EACCES:
    case EPERM:
      return FailureClass::kForbidden;
    default:
      return std::nullopt;
  }
}

}  // namespace

int statusOf(FailureClass c) {
  switch (c) {
    case FailureClass::kNotFound:  return 404;
    case FailureClass::kForbidden: return 403;
    case FailureClass::kOther:     return 500;
  }
  return 500;
}

std::string_view messageOf(FailureClass c) {
  switch (c) {
    case FailureClass::kNotFound:  return "404 page not found";
    case FailureClass::kForbidden: return "403 Forbidden";
    case FailureClass::kOther:     return "500 Internal Server Error";
  }
  return "500 Internal Server Error";
}

std::string cleanName(std::string_view path) {
  if (path.starts_with('/')) return base::cleanPath(path);
  std::string rooted;
  rooted.reserve(path.size() + 1);
  rooted.push_back('/');
  rooted.append(path);
  return base::cleanPath(rooted);
}

std::string joinUnderRoot(std::string_view root, std::string_view name) {
  std::string joined;
  joinUnderRoot(root, name, joined);
  return joined;
}

void joinUnderRoot(std::string_view root, std::string_view name, std::string& joined) {
  const std::string_view base = root.empty() ? std::string_view(".") : root;
  joined.reserve(base.size() + name.size() + 1);
  joined = base;
  // Cleaning the name on its own first keeps its ".." elements from reaching into root. The names
  // that openEntry is given are clean already and go in as they are.
  if (name.starts_with('/') && base::isClean(name)) {
    joined += name;
  } else {
    joined += cleanName(name);
  }
  // A clean root followed by a clean absolute name is clean as a whole, unless the root is "." or
  // "/" or the name is "/": looking at the root alone is cheaper than looking at the whole path.
  const bool nameIsRoot = joined.size() == base.size() + 1;
  if (!nameIsRoot && base != "." && base != "/" && base::isClean(base)) return;
  if (!base::isClean(joined)) joined = base::cleanPath(joined);
}

FailureClass classifyOpenFailure(int err, std::string_view joinedPath, const Lookup& lookup) {
  if (auto c = classOfErrno(err)) return *c;
  // Running out of descriptors or memory says nothing about the entry: walking the path would
  // find an existing file and call it missing, an answer that clients and caches keep.
  if (err == EMFILE || err == ENFILE || err == ENOMEM) return FailureClass::kOther;
  // Each prefix that ends at the end of a non-empty element: "../videos/dash/a" gives "..",
  // "../videos", "../videos/dash" and "../videos/dash/a"; "/srv/a" gives "/srv" and "/srv/a".
  size_t start = 0;
  while (start <= joinedPath.size()) {
    size_t end = joinedPath.find('/', start);
    if (end == std::string_view::npos) end = joinedPath.size();
    if (end > start) {
      switch (lookup(std::string(joinedPath.substr(0, end)))) {
        case LookupKind::kError:     return FailureClass::kOther;
        case LookupKind::kOther:     return FailureClass::kNotFound;
        case LookupKind::kDirectory: break;
      }
    }
    start = end + 1;
  }
  return FailureClass::kOther;
}

LookupKind lookUpPart(const std::string& part) {
  if (part.find('\0') != std::string::npos) return LookupKind::kError;
  struct stat st {};
  if (::stat(part.c_str(), &st) != 0) return LookupKind::kError;
  return S_ISDIR(st.st_mode) ? LookupKind::kDirectory : LookupKind::kOther;
}

std::optional<FailureClass> openEntry(std::string_view root, std::string_view name,
                                      os::UniqueFd& out) {
  // The backslash is the separator of Windows, the system's own platform: refused everywhere.
  if (name.find('\\') != std::string_view::npos) return FailureClass::kOther;
  // Each thread keeps the memory of its last path, so opening an entry allocates nothing.
  thread_local std::string joined;
  joinUnderRoot(root, name, joined);
  // A NUL would end the name early at the system call and open another entry.
  const int err = joined.find('\0') != std::string::npos ? EINVAL
                                                          : os::openReadOnly(joined.c_str(), out);
  if (err == 0) return std::nullopt;
  return classifyOpenFailure(err, joined, lookUpPart);
}

FailureClass classifyStatFailure(int err) {
  return classOfErrno(err).value_or(FailureClass::kOther);
}

std::optional<FailureClass> readEntryInfo(int fd, os::FileInfo& out) {
  const int err = os::statFd(fd, out);
  if (err == 0) return std::nullopt;
  return classifyStatFailure(err);
}

}  // namespace files
