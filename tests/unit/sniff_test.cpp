/*
 * Checks MIME sniffing by comparing two things for each sample: the 1-based signature row that
 * matched (0 for none) and the content type returned. The helpers build ISO BMFF boxes with any
 * declared size and place bytes at fixed offsets, which lets samples probe size and offset rules
 * exactly. The first test gives one sample per row in table order and confirms that every row and
 * the no-match fallback were reached. The second covers edge cases: leading whitespace, byte order
 * marks, the 512-byte window, the checks on an ftyp box, and the "LP" test at bytes 34 and 35.
 */
#include "platform/mime/sniff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

namespace mime {
namespace {

using namespace std::string_literals;

// Expected types that recur across rows: row 48 yields kText, and no match yields kOctets.
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kOctets = "application/octet-stream";

// An ISO BMFF box: its declared size (big-endian), its type and `content`, zero-padded to
// `length` bytes in all. The declared size need not be the length.
std::string box(uint32_t declaredSize, std::string_view type, std::string_view content, size_t length) {
  std::string bytes;
  // Writes the size most significant byte first, so a size of 256 becomes 00 00 01 00. One of the
  // tricky cases depends on exactly those opening bytes.
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((declaredSize >> shift) & 0xFF);
  bytes += type;
  bytes += content;
  // Pads with zeros, or cuts off whatever lies past `length`. For example, box(24, "ftyp", "mp42",
  // 20) declares 24 bytes but holds only 20.
  bytes.resize(length, '\0');
  return bytes;
}
// The declared size always equals the real length, so only the brands vary. ftyp(20, ...) is 4
// size bytes, 4 type bytes and 12 brand bytes.
std::string ftyp(uint32_t size, std::string_view brands) { return box(size, "ftyp", brands, size); }

// Puts `bytes` at `offset` of `data`, growing it with zeros where needed.
std::string with(std::string data, size_t offset, std::string_view bytes) {
  // Grows the data only when it is too short. with("", 34, "LP") gives 36 bytes, of which 0 to 33
  // are zero.
  if (data.size() < offset + bytes.size()) data.resize(offset + bytes.size(), '\0');
  data.replace(offset, bytes.size(), bytes);
  return data;
}

struct Row {
  const char* comment;
  std::string sample;
  size_t row;  // 1-based row of the signature table; 0 for none
  std::string_view type;
};

// Samples hold unprintable bytes, so failures show up to the first 48 of them in hex after the
// comment.
std::string describe(const Row& row) {
  std::string out = std::string(row.comment) + " [";
  for (unsigned char c : row.sample.substr(0, 48)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // High nibble first, then low, so the byte 0x1A prints as "1A".
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
    out += ' ';
  }
  return out + "]";
}

void check(const Row& row) {
  // Checking the row as well means a sample that yields the right type through the wrong row still
  // fails.
  EXPECT_EQ(detail::matchingSignatureRow(row.sample), row.row) << describe(row);
  EXPECT_EQ(sniffContentType(row.sample), row.type) << describe(row);
}

// One sample for each row of the signature table, in its order.
TEST(Sniff, EveryRowOfTheSignatureTable) {
  const Row rows[] = {
      {"<!DOCTYPE HTML", "<!doctype html>", 1, kHtml},
      {"<HTML", "<HTML><body>", 2, kHtml},
      {"<HEAD", "<head>", 3, kHtml},
      {"<SCRIPT", "<script src=x>", 4, kHtml},
      {"<IFRAME", "<IFRAME>", 5, kHtml},
      {"<H1", "<h1>", 6, kHtml},
      {"<DIV", "<div>", 7, kHtml},
      {"<FONT", "<font>", 8, kHtml},
      {"<TABLE", "<table>", 9, kHtml},
      {"<A", "<a href=x>", 10, kHtml},
      {"<STYLE", "<style>", 11, kHtml},
      {"<TITLE", "<title>", 12, kHtml},
      {"<B", "<b>", 13, kHtml},
      {"<BODY", "<body>", 14, kHtml},
      {"<BR", "<br>", 15, kHtml},
      {"<P", "<p>", 16, kHtml},
      {"<!--", "<!-- x -->", 17, kHtml},
      {"<?xml", "<?xml version=\"1.0\"?><MPD/>", 18, "text/xml; charset=utf-8"},
      {"%PDF-", "%PDF-1.7", 19, "application/pdf"},
      {"%!PS-Adobe-", "%!PS-Adobe-3.0", 20, "application/postscript"},
      {"UTF-16BE mark", "\xFE\xFF\x00\x41"s, 21, "text/plain; charset=utf-16be"},
      {"UTF-16LE mark", "\xFF\xFE\x41\x00"s, 22, "text/plain; charset=utf-16le"},
      {"UTF-8 mark", "\xEF\xBB\xBF<?xml"s, 23, "text/plain; charset=utf-8"},
      {"GIF87a", "GIF87a", 24, "image/gif"},
      {"GIF89a", "GIF89a", 25, "image/gif"},
      {"PNG", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, 26, "image/png"},
      {"JPEG", "\xFF\xD8\xFF\xE0"s, 27, "image/jpeg"},
      {"BMP", "BM6\x00"s, 28, "image/bmp"},
      {"WebP", "RIFF\x24\x00\x00\x00WEBPVP8 "s, 29, "image/webp"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, 30, "image/vnd.microsoft.icon"},
      {"WAVE", "RIFF\x24\x00\x00\x00WAVEfmt "s, 31, "audio/wave"},
      {"AIFF", "FORM\x00\x00\x00\x10" "AIFFCOMM"s, 32, "audio/aiff"},
      {".snd", ".snd\x00\x00\x00\x18"s, 33, "audio/basic"},
      {"Ogg", "OggS\x00\x02"s, 34, "application/ogg"},
      {"MIDI", "MThd\x00\x00\x00\x06\x00\x01"s, 35, "audio/midi"},
      {"ID3", "ID3\x04\x00"s, 36, "audio/mpeg"},
      {"AVI", "RIFF\x10\x00\x00\x00" "AVI LIST"s, 37, "video/avi"},
      {"embedded OpenType", with("", 34, "LP"), 38, "application/vnd.ms-fontobject"},
      {"TrueType", "\x00\x01\x00\x00\x00\x10"s, 39, "application/font-ttf"},
      {"OpenType", "OTTO\x00\x0A"s, 40, "application/font-off"},
      {"TrueType collection", "ttcf\x00\x01"s, 41, "application/font-cff"},
      {"WOFF", "wOFF\x00\x01"s, 42, "application/font-woff"},
      {"WebM", "\x1A\x45\xDF\xA3\x9F"s, 43, "video/webm"},
      {"RAR", "Rar \x1A\x07\x00\xCF"s, 44, "application/x-rar-compressed"},
      {"ZIP", "PK\x03\x04\x14\x00"s, 45, "application/zip"},
      {"gzip", "\x1F\x8B\x08\x00"s, 46, "application/x-gzip"},
      {"MP4, major brand mp42", ftyp(20, "mp42\x00\x00\x00\x00isom"s), 47, "video/mp4"},
      {"text: a manifest on its root element", "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\"/>", 48, kText},
      {"none: a media segment", box(24, "styp", "msdh", 24) + box(0x100000, "moof", "", 64), 0, kOctets},
  };
  // Collects the distinct row numbers that were hit, to compare against the table's size.
  std::set<size_t> reached;
  for (const Row& row : rows) {
    check(row);
    reached.insert(row.row);
  }
  // Samples cover rows 1 to 48 plus 0, which is 49 distinct values, so this holds only if the
  // table has exactly one sample per row.
  EXPECT_EQ(reached.size(), detail::kSignatureCount + 1);  // rows 1-48 and the fallback
}

TEST(Sniff, TrickyCases) {
  // The 512-byte window decides several rows here: a non-text byte at index 511 is seen, one at
  // 512 is not, and a tag after 512 spaces is never reached. An ftyp box of 256 bytes matches row
  // 30 before row 47, because of its opening bytes. An mp4 box is accepted only when its size is a
  // nonzero multiple of 4, fits the data, and is at most 512.
  const Row rows[] = {
      // Leading whitespace is skipped by rows 1-18 and 48 only.
      {"spaces before <html>", "  <html>", 2, kHtml},
      {"every whitespace byte before <HTML", "\t\n\x0C\r <HTML>", 2, kHtml},
      {"VT is no whitespace, and not text", "\x0B<html>", 0, kOctets},
      {"<HTML with nothing after it", "<HTML", 48, kText},
      {"<HTML followed by a newline", "<HTML\n", 48, kText},
      {"<B in lower case", "<b>bold</b>", 13, kHtml},
      {"<B followed by a space", "<B class=x>", 13, kHtml},
      {"<BODY is not <B", "<BODY>", 14, kHtml},
      {"<BIG is neither", "<BIG>", 48, kText},
      {"%PDF- after a space", " %PDF-1.4", 48, kText},
      {"<?XML in capitals", "<?XML version=\"1.0\"?>", 48, kText},
      {"<?xml after white space", "\r\n  <?xml version=\"1.0\"?>", 18, "text/xml; charset=utf-8"},
      // Byte order marks.
      {"UTF-16BE mark", "\xFE\xFF\x00\x41"s, 21, "text/plain; charset=utf-16be"},
      {"UTF-16LE mark", "\xFF\xFE\x41\x00"s, 22, "text/plain; charset=utf-16le"},
      {"UTF-8 mark hides the XML declaration", "\xEF\xBB\xBF<?xml version=\"1.0\"?>"s, 23, kText},
      {"UTF-8 mark alone is too short for row 23", "\xEF\xBB\xBF"s, 48, kText},
      {"FE FF alone", "\xFE\xFF"s, 48, kText},
      // Text.
      {"the empty sample", "", 48, kText},
      {"white space alone", " \t\r\n", 48, kText},
      {"ESC (1B) is text", "a\x1B[0m", 48, kText},
      {"a non-text byte", "abc\x01", 0, kOctets},
      {"a non-text byte at 511", std::string(511, 'a') + '\x01', 0, kOctets},
      {"a non-text byte at 512 is not looked at", std::string(512, 'a') + '\x01', 48, kText},
      {"a tag after 512 bytes of white space", std::string(512, ' ') + "<html>", 48, kText},
      // The MP4 signature.
      {"ftyp box of 256 bytes begins 00 00 01 00", ftyp(256, "mp42"), 30, "image/vnd.microsoft.icon"},
      {"mp4 only in the minor version", ftyp(20, "isommp41iso2"), 0, kOctets},
      {"mp4 as a compatible brand", ftyp(24, "isom\x00\x00\x02\x00isommp41"s), 47, "video/mp4"},
      {"mp4 past the box's end", box(16, "ftyp", "isom\x00\x00\x00\x00isommp41"s, 24), 0, kOctets},
      {"box size not a multiple of 4", box(21, "ftyp", "mp42", 21), 0, kOctets},
      {"box size 0", box(0, "ftyp", "mp42", 16), 0, kOctets},
      {"box larger than the data", box(24, "ftyp", "mp42", 20), 0, kOctets},
      {"box of exactly 512 bytes", ftyp(512, "mp42"), 47, "video/mp4"},
      {"box larger than the sample", ftyp(516, "mp42"), 0, kOctets},
      {"fewer than 12 bytes", box(8, "ftyp", "", 8), 0, kOctets},
      {"not ftyp", box(20, "styp", "mp42", 20), 0, kOctets},
      // Bytes 34 and 35 reading "LP".
      {"LP after a WebM header", with("\x1A\x45\xDF\xA3"s, 34, "LP"), 38, "application/vnd.ms-fontobject"},
      {"LP inside an ftyp box", with(ftyp(40, "mp42"), 34, "LP"), 38, "application/vnd.ms-fontobject"},
      {"LP after text", with(std::string(34, 'x'), 34, "LP"), 38, "application/vnd.ms-fontobject"},
      {"LP at 33", with(std::string(33, 'x'), 33, "LP"), 48, kText},
  };
  // Each row checks both the matched row number and the returned type.
  for (const Row& row : rows) check(row);
}

}  // namespace
}  // namespace mime
