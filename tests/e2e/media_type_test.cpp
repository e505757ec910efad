// The media types that content answers carry: from the system table by extension, otherwise
// sniffed from the first bytes of the file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/server_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Fixture that starts a fresh server on the temporary tree's work directory for each test and
// fails setup, showing the server's standard error, if the server never becomes ready.
class MediaTypeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(tree_.work());
    ASSERT_TRUE(server_->waitReady()) << server_->stderrText();
  }
  TempTree tree_;
  std::unique_ptr<ServerProcess> server_;
};

// Reads the whole file as binary; a file that cannot be opened gives an empty string, which the
// sample-stream test reports as missing.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An "ftyp" box of 20 bytes naming `major` and one compatible brand, then a "free" box.
std::string ftypFile(std::string_view major, std::string_view minor, std::string_view compatible) {
  // The explicit length of 8 keeps the leading zero bytes, where a C-string constructor would stop
  // at the first one; the size field counts the 8-byte header plus the three 4-byte brands, 8 + 4
  // + 4 + 4 = 20.
  std::string box("\0\0\0\x14" "ftyp", 8);
  box += major;
  box += minor;
  box += compatible;
  return box + std::string("\0\0\0\x08" "free", 8);
}

TEST_F(MediaTypeTest, SampleStreamGetsTheSystemTableTypes) {
  // Without the system table these extensions would fall through to sniffing, so the expected
  // types would not hold.
  if (!fs::exists("/etc/mime.types")) GTEST_SKIP() << "no /etc/mime.types: the stream's types would be sniffed";
  // Three levels up from this source file's directory is the tree that holds videos/dash.
  const fs::path stream = fs::path(__FILE__).parent_path().parent_path().parent_path() / "videos" / "dash";
  struct Row {
    std::string name, type;
  } rows[] = {
      {"manifest.mpd", "application/dash+xml"},
      {"init-0.m4s", "video/iso.segment"},
      {"chunk-0-00001.m4s", "video/iso.segment"},
  };
  for (const Row& row : rows) {
    const std::string bytes = readFile(stream / row.name);
    ASSERT_FALSE(bytes.empty()) << "sample stream file missing: " << (stream / row.name);
    tree_.write(row.name, bytes);
    Answer a = fetch("GET", "/" + row.name);
    EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK") << row.name;
    EXPECT_EQ(a.field("Content-Type"), row.type) << row.name;
    // The bodies are compared with == so that a mismatch prints only the message, not the binary
    // content.
    EXPECT_TRUE(a.body == bytes) << row.name << ": the body differs from the file";
  }
}

TEST_F(MediaTypeTest, UnknownExtensionsAreTypedByTheirFirstBytes) {
  // Per the expected types, an empty file is plain text, and so are a byte-order mark before the
  // XML declaration and a space before %PDF. An ftyp box sniffs as video/mp4 only with the brands
  // of the movie row.
  struct Row {
    std::string name, content, type;
  } rows[] = {
      {"notes", "plain words\n", "text/plain; charset=utf-8"},
      {"ending.", "plain words\n", "text/plain; charset=utf-8"},
      {"empty.zzq", "", "text/plain; charset=utf-8"},
      {"page.zzq", "  <html><body>x</body></html>", "text/html; charset=utf-8"},
      {"bold.zzq", "<b>x</b>", "text/html; charset=utf-8"},
      {"feed.zzq", "\n<?xml version=\"1.0\"?><MPD/>", "text/xml; charset=utf-8"},
      {"bom.zzq", "\xEF\xBB\xBF<?xml version=\"1.0\"?><MPD/>", "text/plain; charset=utf-8"},
      {"movie.zzq", ftypFile("mp42", std::string(4, '\0'), "isom"), "video/mp4"},
      {"minor.zzq", ftypFile("isom", "mp41", "iso2"), "application/octet-stream"},
      {"segment.zzq", std::string("\0\0\0\x18styp", 8) + "msdh", "application/octet-stream"},
      {"clip.webm.zzq", std::string("\x1A\x45\xDF\xA3\x01\0\0\0", 8), "video/webm"},
      {"spaced.zzq", " %PDF-1.4", "text/plain; charset=utf-8"},
      // Known extensions are not sniffed, whatever the letter case of the name.
      {"Clip.MP4", std::string("\0\1\2\3", 4), "video/mp4"},
      {"page.html", "plain words\n", "text/html; charset=utf-8"},
  };
  for (const Row& row : rows) {
    tree_.write(row.name, row.content);
    // HEAD sends no body but must announce the same type as GET.
    for (std::string_view method : {"GET", "HEAD"}) {
      Answer a = fetch(method, "/" + row.name);
      EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK") << method << " " << row.name;
      EXPECT_EQ(a.field("Content-Type"), row.type) << method << " " << row.name;
    }
  }
}

TEST_F(MediaTypeTest, RangeFromTheMiddleIsTypedByTheStartOfTheFile) {
  // From byte 100 on the file is binary, which alone would sniff as application/octet-stream.
  std::string content = "<?xml version=\"1.0\"?><MPD>";
  // Spaces pad the text to exactly 100 bytes, and the 400 zero bytes follow, so the file is 500
  // bytes long.
  content.resize(100, ' ');
  content += std::string(400, '\0');
  tree_.write("stream.zzq", content);

  Answer single = fetch("GET", "/stream.zzq", "Range: bytes=100-\r\n");
  EXPECT_EQ(single.statusLine, "HTTP/1.1 206 Partial Content");
  // An open range starting at 100 runs to the last byte, 499 of 500.
  EXPECT_EQ(single.field("Content-Range"), "bytes 100-499/500");
  EXPECT_EQ(single.field("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(single.body, std::string(400, '\0'));

  Answer head = fetch("HEAD", "/stream.zzq", "Range: bytes=100-\r\n");
  EXPECT_EQ(head.field("Content-Type"), "text/xml; charset=utf-8");

  // Each part of a multi-range answer carries its own Content-Type, which must be the whole file's
  // sniffed type even though both parts hold only zero bytes.
  Answer multi = fetch("GET", "/stream.zzq", "Range: bytes=200-209,300-309\r\n");
  EXPECT_EQ(multi.statusLine, "HTTP/1.1 206 Partial Content");
  for (std::string_view range : {"200-209", "300-309"}) {
    // The part head is searched with its leading CRLF and its 10 bytes of content, so the header
    // block and the right slice must appear together.
    std::string partHead = "\r\nContent-Range: bytes " + std::string(range) +
                           "/500\r\nContent-Type: text/xml; charset=utf-8\r\n\r\n" + std::string(10, '\0');
    EXPECT_NE(multi.body.find(partHead), std::string::npos) << range;
  }
}

}  // namespace
}  // namespace e2e
