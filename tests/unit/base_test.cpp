// Byte classes, numbers and path cleaning shared by every parser.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "platform/base/chars.h"
#include "platform/base/clean_path.h"

namespace base {
namespace {

// parseInt64 accepts one optional sign and decimal digits, with nothing before or after them. The
// rows at 2^63-1 and -2^63 just fit. One past either end fails, and so does 2^64, which is 0
// modulo 2^64, so a result must never come from a wrapped value.
TEST(ParseInt64, BoundariesSignsAndJunk) {
  struct {
    const char* in;
    std::optional<int64_t> want;
  } rows[] = {
      {"0", 0},
      {"+5", 5},
      {"-1", -1},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parseInt64(r.in), r.want) << '"' << r.in << '"';
}

// The rows show two rules. holdsToken finds the token as a whole word delimited by spaces or
// commas, so "foo 100-continue" holds it. listsToken needs it as a whole comma-separated element.
// Both ignore case and surrounding OWS, and neither matches a prefix or suffix such as "closed" or
// "unclose".
TEST(Tokens, HoldsAndLists) {
  struct {
    const char* value;
    const char* token;
    bool holds;
    bool lists;
  } rows[] = {
      {"close", "close", true, true},
      {"Keep-Alive, CLOSE", "close", true, true},
      {"x,close", "close", true, true},
      {"  close\t", "close", true, true},
      {"closed", "close", false, false},
      {"unclose", "close", false, false},
      {"100-continue", "100-continue", true, true},
      {"foo 100-continue", "100-continue", true, false},
      {"", "close", false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(holdsToken(r.value, r.token), r.holds) << '"' << r.value << '"';
    EXPECT_EQ(listsToken(r.value, r.token), r.lists) << '"' << r.value << '"';
  }
  // A byte from 0x80 up never lets an element match.
  EXPECT_FALSE(listsToken("clos\xc3\xa9", "close"));
}

// Whole values are checked a word at a time: every byte, at every place in and across words and
// in the tail, must count as it does alone.
TEST(FieldValue, AgreesWithTheByteClassEverywhere) {
  // Lengths 1 to 19 reach two full 8-byte words plus a 3-byte tail. Every one of the 256 byte
  // values is tried at every position in each length.
  for (size_t length = 1; length <= 19; ++length) {
    for (size_t at = 0; at < length; ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string value(length, 'a');
        value[at] = static_cast<char>(b);
        ASSERT_EQ(isFieldValue(value), isFieldValueByte(static_cast<unsigned char>(b)))
            << "byte " << b << " at " << at << " of " << length;
      }
    }
  }
  EXPECT_TRUE(isFieldValue(""));
  // Tab is allowed, the DEL placed after the first words is rejected, and obs-text bytes 0x80 and
  // 0xff are accepted.
  EXPECT_FALSE(isFieldValue("tab\tand then, past eight bytes: \x7f"));
  EXPECT_TRUE(isFieldValue("tab\tand then, past eight bytes: \x80\xff"));
}

TEST(Trim, OwsAndUnicodeSpace) {
  EXPECT_EQ(trimOws(" \t a b \t"), "a b");
  // trimOws strips only space and tab, so CR and LF at the ends stay in the value.
  EXPECT_EQ(trimOws("\r a \n"), "\r a \n");
  // No-break space (U+00A0), ideographic space (U+3000) and CR LF are trimmed. A non-space
  // multi-byte character such as é is left whole.
  EXPECT_EQ(trimUnicodeSpace("\xc2\xa0 chunked\r\n\xe3\x80\x80"), "chunked");
  EXPECT_EQ(trimUnicodeSpace("\xc3\xa9"), "\xc3\xa9");
}

// The rows give these rules. Only '/' separates elements, so backslashes and "..." are ordinary
// names. ".." above the root of an absolute path is dropped, while leading ".." of a relative path
// is kept. "" becomes ".", and a trailing slash is removed.
TEST(CleanPath, LexicalRules) {
  struct {
    const char* in;
    const char* want;
  } rows[] = {
      {"/", "/"},          {"//", "/"},           {"/a//b", "/a/b"},   {"/a/./b", "/a/b"},   {"/a/.", "/a"},
      {"/a/b/../c", "/a/c"}, {"/a/..", "/"},      {"/../a", "/a"},     {"/..", "/"},         {"//x/a", "/x/a"},
      {"/a/b/", "/a/b"},   {"/a\\..\\b", "/a\\..\\b"}, {"/.../x", "/.../x"}, {"", "."},       {"a/../..", ".."},
      {"../videos/dash/x", "../videos/dash/x"}, {"../videos/dash/../../x", "../x"},
      // Already clean, or one element short of it: dots that are part of a name stay.
      {"/seg-1.m4s", "/seg-1.m4s"}, {"/..a/.b/c..", "/..a/.b/c.."}, {"/a/b/.", "/a/b"}, {"/a/b//", "/a/b"},
  };
  for (const auto& r : rows) EXPECT_EQ(cleanPath(r.in), r.want) << '"' << r.in << '"';
}

TEST(CleanPath, IsCleanExactlyWhenCleaningChangesNothing) {
  const std::string_view paths[] = {
      "/", ".", "", "//", "/a", "/a/", "/a//b", "/./a", "/a/.", "/..", "/a/..", "/../a", "/...", "/.a/b.",
      "a", "a/", "./a", "a/.", "..", "../..", "../a", "../a/..", "../../a/b", "a/..", "a/../b", "../.", "..a",
      "a//b", ".../..", "/a\\..\\b", "../videos/dash/seg-1.m4s", "../videos/dash//seg-1.m4s",
  };
  // isClean must agree with "cleanPath changes nothing" on every listed path, so a change to
  // either rule has to be made in both.
  for (std::string_view path : paths) EXPECT_EQ(isClean(path), cleanPath(path) == path) << '"' << path << '"';
}

}  // namespace
}  // namespace base
