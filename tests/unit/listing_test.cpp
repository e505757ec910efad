/*
 * Tests how a directory entry becomes one listing line and how a whole listing is written. A
 * display name (a "/" appended for directories) is turned into a percent-encoded href form,
 * prefixed with "./" when a ":" comes before any "/", and into an HTML-escaped text form;
 * listingLine joins the two into an anchor. Entries are sorted by the unsigned bytes of their
 * names. writeListing streams a <pre> block through a ResponseWriter, and RecordingWriter captures
 * the headers, the status and each write call so the tests can check them afterwards.
 */
#include "platform/files/listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/html_escape.h"

namespace files {
namespace {

// name becomes the gtest case suffix, so it must hold only letters, digits and underscores; link
// and text are the expected href and visible text for the entry.
struct FormCase {
  const char* name;
  const char* entryName;
  bool isDir;
  std::string link;
  std::string text;
};

const FormCase kForms[] = {
    {"Plain", "manifest.mpd", false, "manifest.mpd", "manifest.mpd"},
    {"Space", "my clip.mp4", false, "my%20clip.mp4", "my clip.mp4"},
    {"AmpLtGt", "a&b<c>.mp4", false, "a&b%3Cc%3E.mp4", "a&amp;b&lt;c&gt;.mp4"},
    {"ApostrophePercent", "it's 100%.mp4", false, "it%27s%20100%25.mp4", "it&#39;s 100%.mp4"},
    {"DoubleQuote", "say \"hi\".mp4", false, "say%20%22hi%22.mp4", "say &#34;hi&#34;.mp4"},
    {"Hash", "a#b.mp4", false, "a%23b.mp4", "a#b.mp4"},
    {"Question", "a?b.mp4", false, "a%3Fb.mp4", "a?b.mp4"},
    {"KeptPunctuation", "a-b._~$&+,;=@.mp4", false, "a-b._~$&+,;=@.mp4", "a-b._~$&amp;+,;=@.mp4"},
    {"EscapedPunctuation", "!()*[]{}|\\^`.mp4", false, "%21%28%29%2A%5B%5D%7B%7D%7C%5C%5E%60.mp4",
     "!()*[]{}|\\^`.mp4"},
    {"ControlBytes", "a\tb\x7f", false, "a%09b%7F", "a\tb\x7f"},
    {"Colon", "x:y", false, "./x:y", "x:y"},
    {"ColonAtStart", ":x", false, "./:x", ":x"},
    {"TwoColons", "a:b:c", false, "./a:b:c", "a:b:c"},
    {"ColonInDirectory", "x:y", true, "./x:y/", "x:y/"},
    {"Star", "*", false, "*", "*"},
    {"StarDirectory", "*", true, "%2A/", "*/"},
    {"StarInName", "a*", false, "a%2A", "a*"},
    {"Utf8", "\xc3\xa9.mp4", false, "%C3%A9.mp4", "\xc3\xa9.mp4"},
    {"Directory", "seg", true, "seg/", "seg/"},
    {"DirectoryWithSpace", "my dir", true, "my%20dir/", "my dir/"},
    {"Hidden", ".hidden", false, ".hidden", ".hidden"},
    {"InitSegment", ".init.mp4", false, ".init.mp4", ".init.mp4"},
};

class ListingFormTest : public testing::TestWithParam<FormCase> {};

TEST_P(ListingFormTest, LinkAndText) {
  const FormCase& c = GetParam();
  // Both forms are built from the display name, so a directory's trailing "/" reaches the link and
  // the text unencoded.
  const ListedEntry entry{c.entryName, c.isDir};
  std::string display = displayName(entry);
  EXPECT_EQ(linkForm(display), c.link);
  EXPECT_EQ(textForm(display), c.text);
  EXPECT_EQ(listingLine(entry), "<a href=\"" + c.link + "\">" + c.text + "</a>\n");
  // A link never holds what would end or break the attribute.
  EXPECT_EQ(c.link.find_first_of("\"<>"), std::string::npos);
}

// The generator names each instance after its row, so a failure reads as e.g.
// Table/ListingFormTest.LinkAndText/ColonAtStart.
INSTANTIATE_TEST_SUITE_P(Table, ListingFormTest, testing::ValuesIn(kForms),
                         [](const testing::TestParamInfo<FormCase>& p) { return std::string(p.param.name); });

TEST(LinkForm, ColonAfterSlashKeepsNoPrefix) {
  // Display names hold a "/" only at their end, but the rule looks at the first ":" only.
  EXPECT_EQ(linkForm("a/b:c"), "a/b:c");
  // Here the ":" comes before the "/", so the "./" prefix is added.
  EXPECT_EQ(linkForm("a:b/c"), "./a:b/c");
  EXPECT_EQ(linkForm("*"), "*");
  // Only a "*" that is the whole name is kept; two stars are both encoded.
  EXPECT_EQ(linkForm("**"), "%2A%2A");
  EXPECT_EQ(linkForm(""), "");
}

// Escaping is a single pass: an existing entity is escaped again, and "%" and UTF-8 bytes are left
// as they are.
TEST(HtmlEscape, OnePass) {
  EXPECT_EQ(base::htmlEscape(""), "");
  EXPECT_EQ(base::htmlEscape("&amp;"), "&amp;amp;");
  EXPECT_EQ(base::htmlEscape("<>&\"'"), "&lt;&gt;&amp;&#34;&#39;");
  EXPECT_EQ(base::htmlEscape("caf\xc3\xa9 %20"), "caf\xc3\xa9 %20");
}

// entries is taken by value, so sorting changes only this copy.
std::vector<std::string> sortedNames(std::vector<ListedEntry> entries) {
  sortEntries(entries);
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(displayName(e));
  return out;
}

struct SortCase {
  const char* name;
  std::vector<ListedEntry> in;
  std::vector<std::string> out;
};

// Each row runs inside one TEST; "UnsignedBytes" shows that 0xc3 sorts after 'z' (0x7a), and
// "Digits" shows that no numeric order is applied: "seg-10" comes before "seg-2" because '1' <
// '2'.
TEST(SortEntries, Table) {
  const SortCase cases[] = {
      {"Empty", {}, {}},
      {"CaseOrder", {{"b.mp4", false}, {"A.mpd", false}, {"a.mpd", false}}, {"A.mpd", "a.mpd", "b.mp4"}},
      {"SlashTakesNoPart", {{"seg.mpd", false}, {"seg", true}}, {"seg/", "seg.mpd"}},
      {"PrefixFirst", {{"ab", false}, {"a", false}, {"abc", true}}, {"a", "ab", "abc/"}},
      {"UnsignedBytes", {{"\xc3\xa9.mp4", false}, {"z.mp4", false}, {".init.mp4", false}},
       {".init.mp4", "z.mp4", "\xc3\xa9.mp4"}},
      {"Digits", {{"seg-10.m4s", false}, {"seg-2.m4s", false}, {"seg-1.m4s", false}},
       {"seg-1.m4s", "seg-10.m4s", "seg-2.m4s"}},
      // "seg" < "seg-x" < "seg.mpd" by bytes ('-' 0x2d < '.' 0x2e); with the "/" counted, "seg/"
      // (0x2f) would come last.
      {"DirectoryAmongPrefixes", {{"seg.mpd", false}, {"seg-x", false}, {"seg", true}}, {"seg/", "seg-x", "seg.mpd"}},
  };
  for (const SortCase& c : cases) EXPECT_EQ(sortedNames(c.in), c.out) << c.name;
}

// A response writer that records what passes through it.
class RecordingWriter : public http::ResponseWriter {
 public:
  http::HeaderFields& header() override { return header_; }
  void setStatus(int code) override {
    // Only the first code is kept, so a status of 0 after writeListing shows that setStatus was
    // never called.
    if (status == 0) status = code;
  }
  bool write(std::string_view bytes) override {
    writes.emplace_back(bytes);
    return true;
  }
  int holdUntilSent(os::UniqueFd) override { return -1; }
  bool sendFile(int, int64_t, int64_t) override { return false; }

  std::string body() const {
    std::string out;
    for (const auto& w : writes) out += w;
    return out;
  }

  http::HeaderFields header_;
  int status = 0;
  std::vector<std::string> writes;
};

// Even with no entries, the <pre> wrapper is written and Content-Type is set, and no
// Content-Length is added.
TEST(WriteListing, EmptyDirectory) {
  RecordingWriter w;
  writeListing(w, {});
  EXPECT_EQ(w.body(), "<pre>\n</pre>\n");
  EXPECT_EQ(w.header_.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.status, 0);
  EXPECT_FALSE(w.header_.has("Content-Length"));
}

TEST(WriteListing, SortedLinesOneWriteEach) {
  RecordingWriter w;
  // Headers set beforehand check that writeListing replaces Content-Type, leaving one value, and
  // keeps all others.
  w.header_.set("Access-Control-Allow-Origin", "*");
  w.header_.set("Content-Type", "video/mp4");
  writeListing(w, {{"seg.mpd", false}, {"b.mp4", false}, {"seg", true}, {"A.mpd", false}, {"x:y", false},
                   {"a&b<c>.mp4", false}});
  // "A.mpd" comes before "a&b..." because 'A' (0x41) < 'a' (0x61); "seg/" sorts as "seg", ahead of
  // "seg.mpd".
  const std::vector<std::string> expected = {
      "<pre>\n",
      "<a href=\"A.mpd\">A.mpd</a>\n",
      "<a href=\"a&b%3Cc%3E.mp4\">a&amp;b&lt;c&gt;.mp4</a>\n",
      "<a href=\"b.mp4\">b.mp4</a>\n",
      "<a href=\"seg/\">seg/</a>\n",
      "<a href=\"seg.mpd\">seg.mpd</a>\n",
      "<a href=\"./x:y\">x:y</a>\n",
      "</pre>\n",
  };
  EXPECT_EQ(w.writes, expected);
  EXPECT_EQ(w.header_.count("Content-Type"), 1u);
  EXPECT_EQ(w.header_.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.header_.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.status, 0);
}

}  // namespace
}  // namespace files
