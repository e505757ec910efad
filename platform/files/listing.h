// Formatting of a directory listing: ordering of the entries, the link and text
// forms of their names, and the page. Reading the directory is the caller's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.h"

namespace files {

// One entry of a directory as listed: its name (without any "/") and whether it is a directory.
// A link counts as not a directory, whatever it points to.
struct ListedEntry {
  std::string name;
  bool isDir;
};

// The name as listed: followed by "/" for a directory.
std::string displayName(const ListedEntry& e);

// The href of a display name: "*" stays "*"; otherwise the path escaping of http::escapePath,
// with "./" put in front when the result holds a ":" with no "/" before the first one.
std::string linkForm(std::string_view displayName);

// The visible text of a display name: base::htmlEscape.
std::string textForm(std::string_view displayName);

// Sorts by name, comparing bytes as unsigned values, a prefix first; a directory's "/" takes no
// part in the order (seg/ comes before seg.mpd).
void sortEntries(std::vector<ListedEntry>& entries);

// One line of the page: <a href="LINK">TEXT</a> and a newline.
std::string listingLine(const ListedEntry& e);

// Writes the listing answer body through `w`: sets "Content-Type" to "text/html; charset=utf-8"
// (replacing any value), writes "<pre>\n", one line per entry in sorted order (one w.write per
// line), then "</pre>\n". Sets no status and no length; the server layer frames the answer.
void writeListing(http::ResponseWriter& w, std::vector<ListedEntry> entries);

}  // namespace files
