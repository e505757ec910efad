/*
 * Serves one request path from a root directory: the path is made rooted and cleaned, opened under
 * the root and examined, then answered with a redirect, a failure status, a directory listing or
 * the file content. A path ending in "/index.html" is redirected to its directory; a directory
 * must end in "/" and a file must not, or the client is redirected to the corrected name. A
 * directory holding an index.html is answered with that file instead of a listing. The request's
 * path is changed in place before any of this.
 */
#include "platform/files/file_handler.h"

#include <cstring>
#include <vector>

#include "platform/base/clean_path.h"
#include "platform/files/content.h"
#include "platform/files/listing.h"
#include "platform/files/opener.h"
#include "platform/files/preconditions.h"
#include "platform/http/http_date.h"
#include "platform/http/plain_error.h"
#include "platform/log/logger.h"
#include "platform/os/files.h"

namespace files {

namespace {

constexpr std::string_view kIndexPage = "/index.html";

// Redirects relative to the request's own path, carrying its query over.
void localRedirect(http::ResponseWriter& w, const http::Request& r, std::string target) {
  // The raw query is carried over unchanged; an empty query adds no "?".
  if (!r.url.rawQuery.empty()) {
    target += '?';
    target += r.url.rawQuery;
  }
  w.header().set("Location", target);
  w.setStatus(301);
}

// The last element of a path: trailing slashes dropped, then what follows the last "/".
std::string_view lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // A path of only slashes has "/" as its last element.
  if (path.empty()) return "/";
  // memrchr: string_view's rfind walks back a byte at a time.
  const void* slash = ::memrchr(path.data(), '/', path.size());
  // "/videos/dash/" gives "dash"; a path without "/" is returned whole.
  return slash ? path.substr(static_cast<size_t>(static_cast<const char*>(slash) - path.data()) + 1) : path;
}

void writeFailure(http::ResponseWriter& w, FailureClass failure) {
  http::writeError(w, messageOf(failure), statusOf(failure));
}

void writeDirectoryListing(http::ResponseWriter& w, int dirFd) {
  std::vector<os::DirEntry> entries;
  if (int err = os::readAllEntries(dirFd, entries); err != 0) {
    logging::log("http: error reading directory: " + os::errorText(err));
    http::writeError(w, "Error reading directory", 500);
    return;
  }
  std::vector<ListedEntry> listed;
  listed.reserve(entries.size());
  for (os::DirEntry& e : entries) listed.push_back(ListedEntry{std::move(e.name), e.isDir});
  writeListing(w, std::move(listed));
}

class FileHandler final : public http::Handler {
 public:
  explicit FileHandler(std::string root) : root_(std::move(root)) {}

  void serve(http::ResponseWriter& w, http::Request& r) const override {
    std::string& path = r.url.path;
    if (path.empty() || path.front() != '/') path.insert(0, "/");
    // The router sends unclean paths elsewhere, so a path is mostly its own clean name already;
    // only a directory's trailing "/" (and a path that came by another way) needs the copy.
    std::string cleaned;
    // "/a/b/" is not clean, so the name becomes "/a/b" while path keeps its slash for the checks
    // below.
    if (!base::isClean(path)) cleaned = cleanName(path);
    const std::string_view name = cleaned.empty() ? std::string_view(path) : std::string_view(cleaned);

    // Checked on the raw path, so "/x/index.html" is redirected to "./" before anything is opened.
    if (path.ends_with(kIndexPage)) {
      localRedirect(w, r, "./");
      return;
    }

    os::UniqueFd entry;
    if (std::optional<FailureClass> failure = openEntry(root_, name, entry)) {
      writeFailure(w, *failure);
      return;
    }
    os::FileInfo info;
    if (std::optional<FailureClass> failure = readEntryInfo(entry.get(), info)) {
      writeFailure(w, *failure);
      return;
    }

    if (info.isDir && !path.ends_with('/')) {
      // A relative target: "/videos" becomes "videos/", which the client resolves next to the
      // requested path.
      localRedirect(w, r, std::string(lastElement(path)) + "/");
      return;
    }
    if (!info.isDir && path.ends_with('/')) {
      // A file asked for as "/a.mpd/" is sent to "../a.mpd".
      localRedirect(w, r, "../" + std::string(lastElement(path)));
      return;
    }

    std::string_view entryName = lastElement(name);
    if (info.isDir) {
      // The root needs no extra "/", or the name would be "//index.html".
      std::string indexName = name == "/" ? std::string(kIndexPage) : std::string(name) + std::string(kIndexPage);
      os::UniqueFd index;
      os::FileInfo indexInfo;
      // If the index cannot be opened or examined, the failure is dropped and the directory is
      // listed instead.
      if (!openEntry(root_, indexName, index) && !readEntryInfo(index.get(), indexInfo)) {
        entry = std::move(index);
        info = indexInfo;
        // "index.html" without its slash, so the media type is chosen by its extension.
        entryName = kIndexPage.substr(1);
      }
    }

    if (info.isDir) {
      // A directory is checked against If-Modified-Since only, since it has no other validator
      // here.
      if (checkIfModifiedSince(r.method, r.header, info.modTime, http::systemLocalZones()) == Check::kFalse) {
        writeNotModified(w);
        return;
      }
      w.header().set("Last-Modified", http::formatHttpDate(info.modTime));
      writeDirectoryListing(w, entry.get());
      return;
    }
    sendFileContent(w, r, entryName, info.modTime, info.size, std::move(entry));
  }

 private:
  const std::string root_;
};

}  // namespace

http::HandlerPtr makeFileHandler(std::string root) { return std::make_shared<FileHandler>(std::move(root)); }

}  // namespace files
