#include "platform/files/listing.h"

#include <algorithm>

#include "platform/base/html_escape.h"
#include "platform/http/escape.h"

namespace files {

std::string displayName(const ListedEntry& e) { return e.isDir ? e.name + "/" : e.name; }

std::string linkForm(std::string_view displayName) {
  if (displayName == "*") return "*";
  std::string escaped = http::escapePath(displayName);
  size_t colon = escaped.find(':');
  if (colon != std::string::npos && escaped.find('/') > colon) escaped.insert(0, "./");
  return escaped;
}

std::string textForm(std::string_view displayName) { return base::htmlEscape(displayName); }

void sortEntries(std::vector<ListedEntry>& entries) {
  // std::string_view compares through char_traits<char>, which orders bytes as unsigned char.
  std::stable_sort(entries.begin(), entries.end(), [](const ListedEntry& a, const ListedEntry& b) {
    return std::string_view(a.name) < std::string_view(b.name);
  });
}

std::string listingLine(const ListedEntry& e) {
  std::string name = displayName(e);
  std::string line = "<a href=\"";
  line += linkForm(name);
  line += "\">";
  line += textForm(name);
  line += "</a>\n";
  return line;
}

void writeListing(http::ResponseWriter& w, std::vector<ListedEntry> entries) {
  sortEntries(entries);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  // Results of write are not checked: a refused write refuses the rest as well, and writing on
  // keeps the byte count the server layer sees the same whatever the writer does with the bytes.
  w.write("<pre>\n");
  for (const ListedEntry& e : entries) w.write(listingLine(e));
  w.write("</pre>\n");
}

}  // namespace files
