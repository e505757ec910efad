/*
 * Tests media-type lookup by extension. extensionOf picks a name's suffix, detail::storedMediaType
 * checks and normalizes a value before it is stored, detail::parseMimeTypes turns mime.types text
 * into extension/type pairs in file order, and detail::lowerExtension folds an extension's case.
 * MediaTypeTable combines these. It reads its file at the first lookup, lets system lines override
 * the built-in list and later lines override earlier ones, and answers both exact and lower-cased
 * keys. The fixture gives each table its own file in a fresh temporary directory.
 */
#include "platform/mime/media_types.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace mime {
namespace {

// ---- extensionOf -------------------------------------------------------------------------------

TEST(ExtensionOf, Table) {
  // The expected suffix runs from the last dot to the end, but is empty when a slash or backslash
  // follows that dot, so "dir/file.mp4" gives ".mp4" and "dir.d/file" gives nothing; letter case
  // is kept.
  struct Row {
    std::string_view name;
    std::string_view extension;
  } rows[] = {
      {"chunk-1.m4s", ".m4s"},
      {"archive.tar.gz", ".gz"},
      {".mpd", ".mpd"},
      {"manifest", ""},
      {"", ""},
      {"segment.", "."},
      {"dir.d/file", ""},    // the dot belongs to a directory
      {"dir.d\\file", ""},   // so it does with a backslash
      {"dir/file.mp4", ".mp4"},
      {"dir\\file.MP4", ".MP4"},
      {"a/.", "."},
  };
  for (const Row& row : rows) EXPECT_EQ(extensionOf(row.name), row.extension) << row.name;
}

// ---- Storing rules -----------------------------------------------------------------------------

TEST(StoredMediaType, Table) {
  // The rows show when a value is rewritten: only when it starts with lower-case "text/" and names
  // no usable charset. The subtype and parameter names are then lower-cased, "charset=utf-8" is
  // added, and the parameters are sorted by name and joined with "; ". Any other valid value comes
  // back byte for byte, and a malformed one, including a parameter name repeated in any case, is
  // rejected.
  struct Row {
    const char* comment;
    std::string_view value;
    std::optional<std::string> stored;  // nullopt: the value is skipped
  } rows[] = {
      {"another type is kept as it stands", "video/mp4", "video/mp4"},
      {"letter case kept outside text/", "VIDEO/MP4", "VIDEO/MP4"},
      {"one token is a media type too", "application", "application"},
      {"RFC 2045 tokens may hold braces", "video/x{y}", "video/x{y}"},
      {"parameters kept outside text/", "video/mp4;codecs=\"avc1.4d401e,mp4a.40.2\"",
       "video/mp4;codecs=\"avc1.4d401e,mp4a.40.2\""},
      {"text/ gets the charset", "text/plain", "text/plain; charset=utf-8"},
      {"subtype lower-cased in the rewrite", "text/PLAIN", "text/plain; charset=utf-8"},
      {"a capital in text/ is no text/", "Text/plain", "Text/plain"},
      {"charset named: kept", "text/plain;charset=ISO-8859-1", "text/plain;charset=ISO-8859-1"},
      {"charset name in capitals: kept", "text/plain;CHARSET=latin1", "text/plain;CHARSET=latin1"},
      {"empty quoted charset is replaced", "text/plain;charset=\"\"", "text/plain; charset=utf-8"},
      {"parameters in name order", "text/Plain;format=flowed;Delsp=yes;A=1",
       "text/plain; a=1; charset=utf-8; delsp=yes; format=flowed"},
      {"quoted value re-quoted", "text/plain;name=\"a b\\\"c\"", "text/plain; charset=utf-8; name=\"a b\\\"c\""},
      {"quoted token unquoted", "text/plain;x=\"abc\"", "text/plain; charset=utf-8; x=abc"},
      {"backslash before a non-tspecial stays", "text/plain;x=\"a\\b\"", "text/plain; charset=utf-8; x=\"a\\\\b\""},
      {"spaces around the parts", "text/plain ; a = b ", "text/plain; a=b; charset=utf-8"},
      {"a space before text/ is no text/", " text/plain", " text/plain"},
      {"a lone ; at the end", "text/plain;", "text/plain; charset=utf-8"},
      {"a lone ; after a parameter", "video/mp4;a=b;", "video/mp4;a=b;"},
      {"empty", "", std::nullopt},
      {"no type", "/mp4", std::nullopt},
      {"no subtype", "video/", std::nullopt},
      {"two slashes", "video/mp4/x", std::nullopt},
      {"space inside the type", "video /mp4", std::nullopt},
      {"tspecial in the subtype", "video/mp@4", std::nullopt},
      {"non-ASCII byte", "video/m\xC3\xA4", std::nullopt},
      {"two semicolons", "text/plain;;", std::nullopt},
      {"parameter without value", "text/plain;a", std::nullopt},
      {"parameter with empty value", "text/plain;a=", std::nullopt},
      {"parameter without name", "text/plain;=b", std::nullopt},
      {"junk after a value", "text/plain;a=b c", std::nullopt},
      {"unclosed quote", "text/plain;a=\"b", std::nullopt},
      {"CR in a quoted string", "text/plain;a=\"b\rc\"", std::nullopt},
      {"name twice, any case", "video/mp4;a=1;A=1", std::nullopt},
      {"charset twice", "text/plain;charset=utf-8;charset=utf-8", std::nullopt},
  };
  // Worked case: "text/plain ; a = b " loses the spaces around each part, gains the charset, and
  // sorts "a" before "charset", giving "text/plain; a=b; charset=utf-8".
  for (const Row& row : rows) EXPECT_EQ(detail::storedMediaType(row.value), row.stored) << row.comment;
}

// ---- The system file's format ------------------------------------------------------------------

TEST(ParseMimeTypes, EntriesInFileOrder) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // Each line is a type followed by whitespace-separated extensions, each turned into a key with a
  // leading dot and kept in its own case. A "#" starts a comment anywhere in a line, a CR before
  // the newline and a missing final newline are tolerated, and a type with no extensions adds
  // nothing.
  struct Row {
    const char* comment;
    std::string_view text;
    Entries entries;
  } rows[] = {
      {"empty", "", {}},
      {"one line", "video/mp4\t\t\tmp4 mpg4 m4v\n",
       {{".mp4", "video/mp4"}, {".mpg4", "video/mp4"}, {".m4v", "video/mp4"}}},
      {"type without extensions", "application/mp4\n", {}},
      {"comment line", "# video/mp4 mp4\n", {}},
      {"comment in a line", "video/mp4 mp4 #m4v\nvideo/webm webm#x", {{".mp4", "video/mp4"}, {".webm", "video/webm"}}},
      {"CRLF and no final newline", "a/b x\r\nc/d y", {{".x", "a/b"}, {".y", "c/d"}}},
      {"blank lines and leading space", "\n  \n  a/b  X\tY  \n", {{".X", "a/b"}, {".Y", "a/b"}}},
      {"file order kept", "a/b x\nc/d x\n", {{".x", "a/b"}, {".x", "c/d"}}},
  };
  // Duplicate keys are not merged here: "file order kept" yields ".x" twice, so deciding which one
  // wins is left to the table.
  for (const Row& row : rows) EXPECT_EQ(detail::parseMimeTypes(row.text), row.entries) << row.comment;
}

// The expected results keep the dot and fold letters to lower case, including non-ASCII ones whose
// lower form may take more bytes or be ASCII. Bytes that do not form a valid encoding pass through
// unchanged while the valid letters beside them are still folded.
TEST(LowerExtension, Table) {
  struct Row {
    const char* comment;
    std::string_view extension;
    std::string_view lower;
  } rows[] = {
      {"ASCII", ".MP4", ".mp4"},
      {"ASCII digits and signs", ".M-4_S", ".m-4_s"},
      {"Latin-1 letters", ".\xC3\x84\xC3\x96" "BC", ".\xC3\xA4\xC3\xB6" "bc"},  // ÄÖBC -> äöbc
      {"Greek", ".\xCE\xA3", ".\xCF\x83"},                                        // Σ -> σ
      {"Cyrillic", ".\xD0\x96", ".\xD0\xB6"},                                     // Ж -> ж
      {"a lower-case letter stays", ".\xC3\xA4", ".\xC3\xA4"},
      {"longer encoding", ".\xC8\xBA", ".\xE2\xB1\xA5"},                         // U+023A -> U+2C65
      {"Kelvin sign to ASCII", ".\xE2\x84\xAA", ".k"},                            // U+212A -> k
      {"invalid bytes stay", ".\xFF" "A\xC3", ".\xFF" "a\xC3"},
      {"overlong form stays", ".\xC1\x81", ".\xC1\x81"},
  };
  for (const Row& row : rows) EXPECT_EQ(detail::lowerExtension(row.extension), row.lower) << row.comment;
}

// ---- Lookups through both maps -----------------------------------------------------------------

class MediaTypeTableTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, hence the writable pattern.data(); if it fails, the
  // assertion ends SetUp and the test body does not run.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "media_types_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // The error_code overload keeps a failed removal from throwing, so cleanup problems do not fail
  // the test.
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Each call writes a new file (table0, table1, ...), so tables built in one test never share a
  // file. The temporary stream is flushed and closed at the end of the statement, before the path
  // is returned.
  std::string writeTable(std::string_view text) {
    std::string path = (dir_ / ("table" + std::to_string(count_++))).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::filesystem::path dir_;
  int count_ = 0;
};

// Each row builds a new table from its own file and probes it; an expected empty type means the
// lookup finds nothing. The capitals row shows two maps: the exact spelling is tried first, then
// the lower-cased key in a second map. So ".css" still gets the built-in type while ".Css" gets
// the system one, and a key without a dot finds nothing.
TEST_F(MediaTypeTableTest, Lookups) {
  struct Probe {
    std::string_view extension;
    std::string_view type;
  };
  struct Row {
    const char* comment;
    std::string_view table;
    std::vector<Probe> probes;
  } rows[] = {
      {"built-in list with an empty table", "",
       {{".css", "text/css; charset=utf-8"}, {".gif", "image/gif"}, {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"}, {".jpg", "image/jpeg"}, {".js", "application/x-javascript"},
        {".pdf", "application/pdf"}, {".png", "image/png"}, {".svg", "image/svg+xml"},
        {".xml", "text/xml; charset=utf-8"}, {".CSS", "text/css; charset=utf-8"}, {".Html", "text/html; charset=utf-8"},
        {".mp4", ""}, {".mpd", ""}, {".m4s", ""}, {"", ""}, {".", ""}, {"css", ""}}},
      {"a system entry overrides a built-in one", "application/javascript js\n",
       {{".js", "application/javascript"}, {".JS", "application/javascript"}}},
      {"a key in capitals", "VIDEO/MP4 MP4\n",
       {{".MP4", "VIDEO/MP4"}, {".mp4", "VIDEO/MP4"}, {".Mp4", "VIDEO/MP4"}, {"MP4", ""}}},
      {"a system key in capitals shadows the built-in one only through the lower-case map",
       "text/x-css CSS\ntext/x-style;charset=y CSS\n",
       {{".css", "text/css; charset=utf-8"}, {".CSS", "text/x-style;charset=y"}, {".Css", "text/x-style;charset=y"}}},
      {"an invalid value is skipped, the built-in entry stays", "text/css/bad css\napplication/ png\n",
       {{".css", "text/css; charset=utf-8"}, {".png", "image/png"}}},
      {"an invalid value leaves an earlier system entry", "video/mp4 mp4\nvideo/mp4;; mp4\n", {{".mp4", "video/mp4"}}},
      {"text/plain stored with the charset", "text/plain txt\n", {{".txt", "text/plain; charset=utf-8"}}},
      {"a value naming a charset kept as it stands", "text/plain;charset=ISO-8859-1 txt\n",
       {{".txt", "text/plain;charset=ISO-8859-1"}, {".TXT", "text/plain;charset=ISO-8859-1"}}},
      {"parameters re-ordered", "text/Markdown;variant=GFM;Charset=\"\" md\n",
       {{".md", "text/markdown; charset=utf-8; variant=GFM"}}},
      {"text/ in capitals is no text/", "Text/Plain TXT\n", {{".txt", "Text/Plain"}}},
      {"a later line replaces an earlier one", "video/a x\nvideo/b x y\nvideo/c y\n",
       {{".x", "video/b"}, {".y", "video/c"}}},
      {"comments", "# video/mp4 mp4\nvideo/webm webm # mkv\n", {{".mp4", ""}, {".webm", "video/webm"}, {".mkv", ""}}},
      {"a non-ASCII extension lower-cased", "video/x-test \xC3\x84" "BC\n",
       {{".\xC3\x84" "BC", "video/x-test"}, {".\xC3\xA4" "bc", "video/x-test"}, {".\xC3\xA4" "Bc", "video/x-test"},
        {".\xC3\x84" "bc", "video/x-test"}, {".abc", ""}}},
      {"a lower-case non-ASCII key found from capitals", "video/x-greek \xCF\x83\n", {{".\xCE\xA3", "video/x-greek"}}},
      {"a long ASCII extension", "video/x-long abcdefghijklmnopqrstuvwxyzabcdefghijklmnop\n",
       {{".ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOP", "video/x-long"}}},
  };
  for (const Row& row : rows) {
    // A new table per row keeps one row's entries from leaking into the next.
    MediaTypeTable table(writeTable(row.table));
    for (const Probe& probe : row.probes) {
      EXPECT_EQ(table.lookup(probe.extension), probe.type) << row.comment << ": " << probe.extension;
    }
  }
}

// Neither a missing path nor a directory raises an error; the table simply holds the built-in
// list, so .mp4 stays unknown.
TEST_F(MediaTypeTableTest, MissingOrUnreadableFileLeavesTheBuiltInList) {
  for (const std::string& path : {(dir_ / "missing").string(), dir_.string()}) {  // a directory cannot be read
    MediaTypeTable table(path);
    EXPECT_EQ(table.lookup(".css"), "text/css; charset=utf-8") << path;
    EXPECT_EQ(table.lookup(".JPG"), "image/jpeg") << path;
    EXPECT_EQ(table.lookup(".mp4"), "") << path;
  }
}

// The constructor only records the path. The rewrite before the first lookup is seen, and the one
// after it is not, so the file is not read again once it has been read.
TEST_F(MediaTypeTableTest, ReadAtTheFirstLookupOnly) {
  std::string path = writeTable("video/a x\n");
  MediaTypeTable table(path);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "video/b x\n";  // before the first lookup
  EXPECT_EQ(table.lookup(".x"), "video/b");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "video/c x\n";  // after it: not seen
  EXPECT_EQ(table.lookup(".x"), "video/b");
}

// Equal data() pointers show that lookups return views into storage the table keeps, and that
// later lookups do not move that storage.
TEST_F(MediaTypeTableTest, ViewsStayValid) {
  MediaTypeTable table(writeTable("video/mp4 mp4\n"));
  std::string_view first = table.lookup(".MP4");
  for (int i = 0; i < 100; ++i) table.lookup(".css");
  EXPECT_EQ(first.data(), table.lookup(".MP4").data());
  EXPECT_EQ(first, "video/mp4");
}

// The key sought is on the last of 2000 lines, so a thread that answered while another was still
// filling the table would likely miss it; all eight must see it.
TEST_F(MediaTypeTableTest, ConcurrentFirstLookupsWaitForTheFilling) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "video/x-" + std::to_string(i) + " e" + std::to_string(i) + "\n";
  MediaTypeTable table(writeTable(text));
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  for (size_t t = 0; t < seen.size(); ++t) {
    // Each thread writes only its own slot of seen and copies the view into a std::string, so no
    // two threads touch the same element.
    threads.emplace_back([&, t] { seen[t] = std::string(table.lookup(".E1999")); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& type : seen) EXPECT_EQ(type, "video/x-1999");
}

// ---- This machine's /etc/mime.types (Debian package media-types) -------------------------------

TEST(SystemMediaTypes, DashTypesFromEtcMimeTypes) {
  // The expectations below depend on this machine's file, so the test stops with an install hint
  // when the file is absent.
  ASSERT_TRUE(std::filesystem::exists("/etc/mime.types")) << "install the Debian package media-types";
  struct Row {
    std::string_view extension;
    std::string_view type;
  } rows[] = {
      {".mpd", "application/dash+xml"},
      {".m4s", "video/iso.segment"},
      {".mp4", "video/mp4"},
      {".MP4", "video/mp4"},
      {".Mpd", "application/dash+xml"},
  };
  // The capitalized extensions can succeed only through the lower-cased lookup.
  for (const Row& row : rows) {
    EXPECT_EQ(typeByExtension(row.extension), row.type) << row.extension;
    EXPECT_EQ(systemMediaTypes().lookup(row.extension), row.type) << row.extension;
  }
  // Equal addresses show that systemMediaTypes hands every caller the same table.
  EXPECT_EQ(&systemMediaTypes(), &systemMediaTypes());
}

}  // namespace
}  // namespace mime
