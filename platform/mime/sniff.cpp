/*
 * Guesses a media type from the first bytes of a body. matchingSignatureRow cuts the data to
 * kSniffLength bytes and finds where the text starts after leading white space. It then tests the
 * rows of kSignatures in table order through matches(), which hands each row to the matcher for
 * its Kind. The first row that matches wins, and sniffContentType turns its 1-based row number
 * into that row's type, or "application/octet-stream" when no row matches.
 */
#include "platform/mime/sniff.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace mime {

namespace {

using namespace std::string_view_literals;

// The kind decides which view matches() passes on. kHtmlTag and kText always get the sample after
// leading white space, kPrefix and kMp4 always get the whole sample, and kMasked gets whichever
// skipWhitespace picks.
enum class Kind : uint8_t {
  kHtmlTag,  // tag text, case-insensitive letters, then " " or ">"; after leading white space
  kMasked,   // each byte ANDed with the mask equals the pattern; optionally after white space
  kPrefix,   // the sample begins with the bytes, white space included
  kMp4,      // an "ftyp" box naming an "mp4" brand
  kText,     // no non-text byte
};

// One row of the table. Fields that a row's kind does not read are left empty.
struct Signature {
  Kind kind;
  std::string_view pattern;  // tag text, pattern or prefix bytes
  std::string_view mask;     // kMasked only; as long as the pattern
  bool skipWhitespace;       // kMasked only
  std::string_view type;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// skipWhitespace is set to true here, but matches() never reads it for kHtmlTag; tag rows always
// use the view after white space.
constexpr Signature html(std::string_view tag) { return {Kind::kHtmlTag, tag, {}, true, kHtml}; }
constexpr Signature masked(std::string_view mask, std::string_view pattern, std::string_view type,
                           bool skipWhitespace = false) {
  return {Kind::kMasked, pattern, mask, skipWhitespace, type};
}
constexpr Signature prefix(std::string_view bytes, std::string_view type) {
  return {Kind::kPrefix, bytes, {}, false, type};
}

// Row 38, the embedded OpenType signature: 34 bytes of anything, then "LP".
template <size_t N>
constexpr std::array<char, 34 + N - 1> after34Bytes(const char (&tail)[N]) {
  // N counts the literal's terminating NUL, so the array holds 34 zero bytes and then the tail
  // without that NUL. For example, "LP" has N = 3, which gives 36 bytes. Because those 34 mask
  // bytes are zero, any data byte ANDed with them equals the zero pattern bytes.
  std::array<char, 34 + N - 1> bytes{};
  for (size_t i = 0; i + 1 < N; ++i) bytes[34 + i] = tail[i];
  return bytes;
}
constexpr auto kEotMask = after34Bytes("\xFF\xFF");
constexpr auto kEotPattern = after34Bytes("LP");

// The order binds: the first matching row wins.
constexpr std::array kSignatures{
    html("<!DOCTYPE HTML"),  // 1
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),  // 5
    html("<H1"),
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),  // 10
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),  // 15
    html("<P"),
    html("<!--"),
    masked("\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8", true),
    prefix("%PDF-"sv, "application/pdf"),
    prefix("%!PS-Adobe-"sv, "application/postscript"),  // 20
    masked("\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"),
    masked("\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"),
    prefix("GIF87a"sv, "image/gif"),
    prefix("GIF89a"sv, "image/gif"),  // 25
    prefix("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
    prefix("\xFF\xD8\xFF"sv, "image/jpeg"),
    prefix("BM"sv, "image/bmp"),
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"),
    prefix("\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"),  // 30
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"),
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff"),
    masked("\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"),
    masked("\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"),
    masked("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"),  // 35
    masked("\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"),
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi"),
    masked(std::string_view(kEotMask.data(), kEotMask.size()), std::string_view(kEotPattern.data(), kEotPattern.size()),
           "application/vnd.ms-fontobject"),
    prefix("\x00\x01\x00\x00"sv, "application/font-ttf"),
    prefix("OTTO"sv, "application/font-off"),  // 40
    prefix("ttcf"sv, "application/font-cff"),
    prefix("wOFF"sv, "application/font-woff"),
    prefix("\x1A\x45\xDF\xA3"sv, "video/webm"),
    prefix("Rar \x1A\x07\x00"sv, "application/x-rar-compressed"),
    prefix("PK\x03\x04"sv, "application/zip"),  // 45
    prefix("\x1F\x8B\x08"sv, "application/x-gzip"),
    Signature{Kind::kMp4, {}, {}, false, "video/mp4"},
    Signature{Kind::kText, {}, {}, true, "text/plain; charset=utf-8"},
};

// Compile-time checks. The row count must equal the count the header declares. Every masked row
// must have a non-empty mask as long as its pattern, so matchesMasked, which loops over the mask,
// never reads past the end of the pattern.
static_assert(kSignatures.size() == detail::kSignatureCount, "the signature table has 48 rows");
static_assert(std::all_of(kSignatures.begin(), kSignatures.end(),
                          [](const Signature& s) {
                            return s.kind != Kind::kMasked || (s.mask.size() == s.pattern.size() && !s.mask.empty());
                          }),
              "every masked signature has a mask as long as its pattern");
// Pins the layout that after34Bytes produces for the row-38 pair: 36 bytes, zero at index 33, and
// the tail at indices 34 and 35.
static_assert(kEotMask.size() == 36 && kEotMask[33] == 0 && kEotMask[34] == '\xFF' && kEotPattern[35] == 'P');

// Whitespace bytes of the sample (0B is not one).
constexpr bool isWhitespace(unsigned char b) { return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20; }
// The bytes that make the final text row fail. Tab, LF, FF, CR and 0x1B are not in the set, so
// they count as text, but 0x0B does not.
constexpr bool isNonText(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}
constexpr unsigned char byteAt(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// Clearing bit 0x20 of a data byte folds a lower-case letter onto its upper-case form. Only
// positions where the tag holds a letter are folded; "<", "!" and "-" must match exactly. For
// example, with data "<p>" and tag "<P": the size is 3 >= 2 + 1, 'p' & 0xDF gives 'P', and the
// terminator is '>', so the tag matches.
bool matchesHtmlTag(std::string_view tag, std::string_view data) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = byteAt(data, i);
    if (tag[i] >= 'A' && tag[i] <= 'Z') b &= 0xDF;  // either letter case
    if (b != byteAt(tag, i)) return false;
  }
  char terminator = data[tag.size()];
  return terminator == ' ' || terminator == '>';
}

// Only the first mask.size() bytes are compared, and data shorter than the mask never matches.
bool matchesMasked(std::string_view mask, std::string_view pattern, std::string_view data) {
  if (data.size() < mask.size()) return false;
  for (size_t i = 0; i < mask.size(); ++i) {
    if ((byteAt(data, i) & byteAt(mask, i)) != byteAt(pattern, i)) return false;
  }
  return true;
}

// WHATWG MIME Sniffing, "signature for MP4": an "ftyp" box wholly inside the sample whose major or
// a compatible brand begins with "mp4". Box layout:
//   0-3 size (big-endian)   4-7 "ftyp"   8-11 major brand   12-15 minor version   16.. brands
bool matchesMp4(std::string_view data) {
  // Twelve bytes cover the size, "ftyp" and the major brand. A box size below 12 leaves at most
  // the major brand to test, and a size of 8 or less tests nothing. For a box size of 24, the loop
  // checks offsets 8, 16 and 20, since offset 12 is skipped. Each offset is below boxSize, which
  // is at most data.size(), so substr stays in range.
  if (data.size() < 12) return false;
  uint32_t boxSize = uint32_t{byteAt(data, 0)} << 24 | uint32_t{byteAt(data, 1)} << 16 |
                     uint32_t{byteAt(data, 2)} << 8 | uint32_t{byteAt(data, 3)};
  if (boxSize % 4 != 0 || boxSize > data.size()) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t offset = 8; offset < boxSize; offset += 4) {
    if (offset == 12) continue;  // the minor version, not a brand
    if (data.substr(offset, 3) == "mp4") return true;
  }
  return false;
}

bool matches(const Signature& signature, std::string_view sample, std::string_view fromNonWhitespace) {
  switch (signature.kind) {
    case Kind::kHtmlTag:
      return matchesHtmlTag(signature.pattern, fromNonWhitespace);
    case Kind::kMasked:
      return matchesMasked(signature.mask, signature.pattern, signature.skipWhitespace ? fromNonWhitespace : sample);
    case Kind::kPrefix:
      return sample.starts_with(signature.pattern);
    case Kind::kMp4:
      return matchesMp4(sample);
    case Kind::kText:
      return std::none_of(fromNonWhitespace.begin(), fromNonWhitespace.end(),
                          [](char c) { return isNonText(static_cast<unsigned char>(c)); });
  }
  // This line is reached only for a kind value outside the enumerators.
  return false;
}

}  // namespace

namespace detail {

// Rows are numbered from 1 so that 0 can mean no match. Empty data fails every length-checked
// matcher and every prefix, but none_of over an empty view is true, so the text row matches and
// the result is 48.
size_t matchingSignatureRow(std::string_view data) {
  std::string_view sample = data.substr(0, kSniffLength);
  size_t firstNonWhitespace = 0;
  while (firstNonWhitespace < sample.size() && isWhitespace(byteAt(sample, firstNonWhitespace))) ++firstNonWhitespace;
  std::string_view fromNonWhitespace = sample.substr(firstNonWhitespace);
  for (size_t row = 0; row < kSignatures.size(); ++row) {
    if (matches(kSignatures[row], sample, fromNonWhitespace)) return row + 1;
  }
  return 0;
}

}  // namespace detail

// Row 0 maps to the octet-stream default; any other row indexes the table at row - 1.
std::string_view sniffContentType(std::string_view data) {
  size_t row = detail::matchingSignatureRow(data);
  return row == 0 ? "application/octet-stream"sv : kSignatures[row - 1].type;
}

}  // namespace mime
