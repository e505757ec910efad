// Content sniffing: the media type of a file chosen from its first bytes, for
// the files whose extension the media-type table does not know, and for answers that have a body
// but no media type. A pure function of its input; the signature table is constant data.
#pragma once

#include <cstddef>
#include <string_view>

namespace mime {

// How many bytes of its input content sniffing looks at.
inline constexpr size_t kSniffLength = 512;

// The media type of `data` by the signature table (the patterns of the WHATWG MIME
// Sniffing Standard in this system's order), looking at its first kSniffLength bytes only: the
// type of the first matching row, else "application/octet-stream". Never empty; the view refers to
// static storage.
std::string_view sniffContentType(std::string_view data);

namespace detail {

inline constexpr size_t kSignatureCount = 48;

// The 1-based row of the signature table that decides the type of `data`, or 0 when no row matches
// (the fallback "application/octet-stream"). For tests that every row is reached.
size_t matchingSignatureRow(std::string_view data);

}  // namespace detail

}  // namespace mime
