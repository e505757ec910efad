// The file handler as clients see it: whole files, byte ranges, redirects, error answers and the
// confinement of request paths to the video directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "tests/e2e/server_process.h"

namespace e2e {
namespace {

// clip.mp4 is last modified at 2021-03-04 05:06:07.5 UTC; the fraction is dropped on the wire.
constexpr int64_t kClipSeconds = 1614834367;
// Expected in Last-Modified of every answer about clip.mp4, including its 416 answers. Also
// expected for the pipe, which gets the same seconds, and sent as If-Modified-Since in the
// redirect table.
constexpr std::string_view kLastModified = "Thu, 04 Mar 2021 05:06:07 GMT";

// The boundary of a multipart "Content-Type" as this server makes it (60 lower-case hexadecimal
// digits), or "" when the value has another form.
std::string boundaryOf(std::string_view type) {
  constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
  if (!type.starts_with(kPrefix)) return "";
  type.remove_prefix(kPrefix.size());
  // Exactly 60 characters, all from the lower-case hex set, or the result is "". So 59 digits, or
  // one upper-case "A", both count as a malformed value.
  if (type.size() != 60 || type.find_first_not_of("0123456789abcdef") != std::string_view::npos) return "";
  return std::string(type);
}

// Each test gets a fresh TempTree and its own server process started on that tree's work
// directory, so files written in one test never reach another.
class FileHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clip_ = offsetBytes(1000);
    tree_.write("clip.mp4", clip_);
    // The half second added here is what the expected Last-Modified checks: the seconds must stay
    // at :07, not be rounded up to :08.
    setModTime(tree_.videos() / "clip.mp4", kClipSeconds, 500000000);
    // The empty file serves the zero-length cases, and sub/a.mp4 makes "sub" a directory for the
    // index, redirect and lookup tables.
    tree_.write("empty.mp4", "");
    tree_.write("sub/a.mp4", "a");
    server_ = std::make_unique<ServerProcess>(tree_.work());
    // No test may fetch before the server is ready, and the server's stderr is shown when it never
    // gets there.
    ASSERT_TRUE(server_->waitReady()) << server_->stderrText();
  }

  // The head of a content answer for clip.mp4, with the fields that vary between answers.
  static std::string clipHead(std::string_view statusLine, std::string_view length, std::string_view contentRange,
                              std::string_view type = "video/mp4") {
    // Field order is Accept-Ranges, Access-Control-Allow-Origin, Content-Length, optional
    // Content-Range, Content-Type, Last-Modified, then Date. The Date value is written as "*", the
    // form compared against headWithoutDate's result.
    std::string head(statusLine);
    head += "\r\nAccept-Ranges: bytes\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: ";
    head += length;
    // Whole-file answers pass "" so no Content-Range line is written.
    if (!contentRange.empty()) head += "\r\nContent-Range: " + std::string(contentRange);
    head += "\r\nContent-Type: " + std::string(type);
    head += "\r\nLast-Modified: " + std::string(kLastModified) + "\r\nDate: *\r\n\r\n";
    return head;
  }

  TempTree tree_;
  std::string clip_;
  std::unique_ptr<ServerProcess> server_;
};

// The expected head fixes the field order: the fields that precede Date come in byte order of
// their names, and Date comes last. Any field the server adds or reorders makes this comparison
// fail.
TEST_F(FileHandlerTest, WholeFileHeadListsFieldsInByteOrderThenDate) {
  Answer a = fetch("GET", "/clip.mp4");
  EXPECT_EQ(headWithoutDate(a), clipHead("HTTP/1.1 200 OK", "1000", ""));
  EXPECT_EQ(a.body, clip_);
}

TEST_F(FileHandlerTest, HeadGetsTheSameFieldsAndNoBody) {
  // The GET behind the HEAD on the same connection would be misread if any body byte followed.
  Client c;
  // All three requests go out in one send, so the server reads them back to back on one
  // connection, and their answers must come back in this order.
  c.send(requestText("HEAD", "/clip.mp4") + requestText("HEAD", "/clip.mp4", "Range: bytes=0-1,4-5\r\n") +
         requestText("GET", "/empty.mp4"));
  Answer whole = c.readAnswer("HEAD");
  EXPECT_EQ(headWithoutDate(whole), clipHead("HTTP/1.1 200 OK", "1000", ""));
  Answer multi = c.readAnswer("HEAD");
  EXPECT_EQ(multi.statusLine, "HTTP/1.1 206 Partial Content");
  EXPECT_NE(boundaryOf(multi.field("Content-Type")), "") << multi.field("Content-Type");
  // 66 x 3 of delimiters, and per part 35 + "bytes 0-1/1000" + "video/mp4" + 2 bytes.
  EXPECT_EQ(multi.field("Content-Length"), std::to_string(66 * 3 + 2 * (35 + 14 + 9 + 2)));
  // This third answer only parses as a 200 if neither HEAD answer left body bytes on the
  // connection.
  Answer next = c.readAnswer();
  EXPECT_EQ(next.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(next.field("Content-Length"), "0");
  EXPECT_EQ(next.body, "");
}

TEST_F(FileHandlerTest, RangeValuesGiveOnePartOrTheWholeFile) {
  struct Row {
    std::string range;
    int first;  // -1: the whole file with 200
    int length;
  } rows[] = {
      {"bytes=10-29", 10, 20},
      {"bytes=0-0", 0, 1},
      {"bytes=-5", 995, 5},
      {"bytes=990-5000", 990, 10},
      {"bytes=-5000", 0, 1000},  // one range is answered 206 even when it is the whole file
      {"bytes=0-1,1000-", 0, 2},
      {"bytes= 10 - 19 ,", 10, 10},
      {"bytes=+2-+3", 2, 2},
      {"bytes=0-,0-", -1, 0},  // asks for twice the file
      {"bytes=", -1, 0},
      {"bytes= , ,", -1, 0},
  };
  // Worked cases: "bytes=-5" is the last five bytes, 995-999. "990-5000" is cut at the file end,
  // giving length 10. In "0-1,1000-" the second range starts at the size, so only 0-1 remains.
  // "0-,0-" adds up to 2000 bytes, more than the file, so the whole file is sent with 200.
  for (const Row& row : rows) {
    Answer a = fetch("GET", "/clip.mp4", "Range: " + row.range + "\r\n");
    if (row.first < 0) {
      EXPECT_EQ(headWithoutDate(a), clipHead("HTTP/1.1 200 OK", "1000", "")) << row.range;
      EXPECT_EQ(a.body, clip_) << row.range;
      continue;
    }
    // For example, first 995 and length 5 give "bytes 995-999/1000"; the end is inclusive, hence
    // the minus one.
    std::string contentRange =
        "bytes " + std::to_string(row.first) + "-" + std::to_string(row.first + row.length - 1) + "/1000";
    EXPECT_EQ(headWithoutDate(a), clipHead("HTTP/1.1 206 Partial Content", std::to_string(row.length), contentRange))
        << row.range;
    EXPECT_EQ(a.body, clip_.substr(static_cast<size_t>(row.first), static_cast<size_t>(row.length))) << row.range;
  }
}

struct Part {
  std::string head;  // the part's header lines, without the empty line
  std::string data;
};

// Splits a multipart body by its boundary; nullopt when the framing is not exactly as sent by
// the server (opening delimiter, CRLF-led delimiters between parts, closing delimiter and CRLF).
std::optional<std::vector<Part>> splitMultipart(const std::string& body, const std::string& boundary) {
  const std::string delimiter = "\r\n--" + boundary;
  // The body opens with the delimiter minus its CRLF, so one is put in front to let the first
  // delimiter match the same pattern as the later ones.
  std::string rest = "\r\n" + body;
  if (!rest.starts_with(delimiter)) return std::nullopt;
  rest.erase(0, delimiter.size());
  std::vector<Part> parts;
  // After a part's delimiter comes CRLF; after the last one comes "--", which ends the loop.
  while (rest.starts_with("\r\n")) {
    size_t next = rest.find(delimiter);
    // The search starts at 2 to skip the CRLF that follows the delimiter. A part whose blank line
    // lies beyond the next delimiter is rejected, since its head would swallow that delimiter.
    size_t headEnd = rest.find("\r\n\r\n", 2);
    if (next == std::string::npos || headEnd == std::string::npos || headEnd > next) return std::nullopt;
    // Data runs from just after the blank line up to the CRLF that begins the next delimiter, so
    // that CRLF is not counted as data.
    parts.push_back(Part{rest.substr(2, headEnd - 2), rest.substr(headEnd + 4, next - headEnd - 4)});
    rest.erase(0, next + delimiter.size());
  }
  // Only "--" plus CRLF may remain; any trailing byte makes the framing wrong.
  if (rest != "--\r\n") return std::nullopt;
  return parts;
}

TEST_F(FileHandlerTest, SeveralRangesComeBackAsPartsInRequestOrder) {
  // Two separate requests, so their boundaries can be compared at the end.
  std::string boundaries[2];
  for (std::string& boundary : boundaries) {
    Client c;
    // The ranges are out of order and overlap (0-9 and 5-14), which checks that parts are neither
    // sorted nor merged.
    c.send(requestText("GET", "/clip.mp4", "Range: bytes=990-999,0-9,5-14\r\nConnection: close\r\n"));
    Answer a = c.readAnswer();
    // With Connection: close, readAll returns whatever followed the counted body, which must be
    // nothing.
    EXPECT_EQ(c.readAll(), "") << "bytes beyond Content-Length";
    EXPECT_EQ(a.statusLine, "HTTP/1.1 206 Partial Content");
    // In a multipart answer the ranges are described inside each part, not in the answer's head.
    EXPECT_FALSE(a.has("Content-Range"));
    EXPECT_EQ(a.field("Content-Length"), std::to_string(a.body.size()));
    boundary = boundaryOf(a.field("Content-Type"));
    ASSERT_NE(boundary, "") << a.field("Content-Type");
    std::optional<std::vector<Part>> parts = splitMultipart(a.body, boundary);
    ASSERT_TRUE(parts) << a.body;
    ASSERT_EQ(parts->size(), 3u) << a.body;
    struct {
      int first, length;
    } expected[] = {{990, 10}, {0, 10}, {5, 10}};
    for (size_t i = 0; i < 3; ++i) {
      std::string range = std::to_string(expected[i].first) + "-" +
                          std::to_string(expected[i].first + expected[i].length - 1);
      EXPECT_EQ((*parts)[i].head, "Content-Range: bytes " + range + "/1000\r\nContent-Type: video/mp4") << i;
      EXPECT_EQ((*parts)[i].data, clip_.substr(static_cast<size_t>(expected[i].first),
                                               static_cast<size_t>(expected[i].length)))
          << i;
    }
  }
  EXPECT_NE(boundaries[0], boundaries[1]) << "every multi-range answer gets a new boundary";
}

TEST_F(FileHandlerTest, UnsatisfiableRangesGet416) {
  struct Row {
    std::string range;
    std::string contentRange;  // "" when none is sent
    std::string message;
  } rows[] = {
      {"bytes=1000-", "bytes */1000", "invalid range: failed to overlap"},
      {"bytes=2000-abc", "bytes */1000", "invalid range: failed to overlap"},
      {"bytes=5-2", "", "invalid range"},
      {"Bytes=0-1", "", "invalid range"},
      {"items=0-1", "", "invalid range"},
      {"bytes=0-1,x", "", "invalid range"},
      {"bytes=--1", "", "invalid range"},
  };
  for (const Row& row : rows) {
    Answer a = fetch("GET", "/clip.mp4", "Range: " + row.range + "\r\n");
    // In error answers Content-Length comes after Date, unlike the content answers built by
    // clipHead.
    std::string head = "HTTP/1.1 416 Requested Range Not Satisfiable\r\nAccess-Control-Allow-Origin: *\r\n";
    if (!row.contentRange.empty()) head += "Content-Range: " + row.contentRange + "\r\n";
    head += "Content-Type: text/plain; charset=utf-8\r\nLast-Modified: " + std::string(kLastModified) +
            "\r\nX-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: " +
            std::to_string(row.message.size() + 1) + "\r\n\r\n";
    EXPECT_EQ(headWithoutDate(a), head) << row.range;
    EXPECT_EQ(a.body, row.message + "\n") << row.range;
  }
}

TEST_F(FileHandlerTest, EmptyFileHasNoBytesToRange) {
  Answer whole = fetch("GET", "/empty.mp4");
  EXPECT_EQ(whole.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(whole.field("Content-Length"), "0");
  EXPECT_EQ(whole.field("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.body, "");
  // A zero-length file has no byte 0, so even "0-" cannot overlap it, and the size in
  // Content-Range is 0.
  Answer ranged = fetch("GET", "/empty.mp4", "Range: bytes=0-\r\n");
  EXPECT_EQ(ranged.statusLine, "HTTP/1.1 416 Requested Range Not Satisfiable");
  EXPECT_EQ(ranged.field("Content-Range"), "bytes */0");
  EXPECT_EQ(ranged.body, "invalid range: failed to overlap\n");
}

TEST_F(FileHandlerTest, FileThatCannotBeRewoundAfterSniffingIsRefused) {
  // A pipe has no extension type, gives no sample and cannot be positioned at its start again.
  ASSERT_EQ(::mkfifo((tree_.videos() / "pipe").c_str(), 0644), 0);
  // Dated like the clip so that the expected Last-Modified is the same.
  setModTime(tree_.videos() / "pipe", kClipSeconds);
  Answer a = fetch("GET", "/pipe");
  EXPECT_EQ(headWithoutDate(a), "HTTP/1.1 500 Internal Server Error\r\nAccess-Control-Allow-Origin: *\r\n"
                                "Content-Type: text/plain; charset=utf-8\r\nLast-Modified: " +
                                    std::string(kLastModified) +
                                    "\r\nX-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 18\r\n\r\n");
  // 17 characters plus the newline make the Content-Length of 18 above.
  EXPECT_EQ(a.body, "seeker can't seek\n");
}

TEST_F(FileHandlerTest, DirectoryIsAnsweredWithItsIndexPage) {
  tree_.write("index.html", "<p>root</p>");
  tree_.write("sub/index.html", "<p>sub</p>");
  struct Row {
    std::string target, body;
  } rows[] = {{"/", "<p>root</p>"}, {"/sub/", "<p>sub</p>"}};
  for (const Row& row : rows) {
    Answer a = fetch("GET", row.target);
    EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK") << row.target;
    // The index page is typed by its .html name, and it still announces byte ranges.
    EXPECT_EQ(a.field("Content-Type"), "text/html; charset=utf-8") << row.target;
    EXPECT_EQ(a.field("Accept-Ranges"), "bytes") << row.target;
    EXPECT_EQ(a.body, row.body) << row.target;
  }
}

TEST_F(FileHandlerTest, RedirectsAreRelativeAndKeepTheQuery) {
  tree_.write("index.html", "<p>root</p>");
  struct Row {
    std::string target, fields, location;
  } rows[] = {
      {"/index.html", "", "./"},
      {"/sub/index.html?v=2", "", "./?v=2"},
      {"/nothere/index.html", "", "./"},  // nothing is opened before this redirect
      {"/sub", "", "sub/"},
      {"/sub?x=1", "", "sub/?x=1"},
      {"/sub?", "", "sub/"},
      {"/clip.mp4/", "", "../clip.mp4"},
      {"/clip.mp4/", "If-Modified-Since: " + std::string(kLastModified) + "\r\n", "../clip.mp4"},
      {"/index.html/", "", "../index.html"},
  };
  // Relative locations resolve against the path asked for. "sub/" from "/sub" gives "/sub/", and
  // "../clip.mp4" from "/clip.mp4/" gives "/clip.mp4". An empty query, as in "/sub?", is not
  // carried over.
  for (const Row& row : rows) {
    Answer a = fetch("GET", row.target, row.fields);
    // A 301 carries no Content-Type or Last-Modified, even when If-Modified-Since matched the
    // file.
    EXPECT_EQ(headWithoutDate(a), "HTTP/1.1 301 Moved Permanently\r\nAccess-Control-Allow-Origin: *\r\nLocation: " +
                                      row.location + "\r\nDate: *\r\nContent-Length: 0\r\n\r\n")
        << row.target;
    EXPECT_EQ(a.body, "") << row.target;
  }
}

TEST_F(FileHandlerTest, LookupFailuresGetPlainErrorAnswers) {
  tree_.write("a\\b", "a file whose name holds a backslash");
  struct Row {
    std::string target, statusLine, message;
  } rows[] = {
      {"/missing.mpd", "HTTP/1.1 404 Not Found", "404 page not found"},
      {"/clip.mp4/seg1.m4s", "HTTP/1.1 404 Not Found", "404 page not found"},
      {"/sub/missing/", "HTTP/1.1 404 Not Found", "404 page not found"},
      {"/a%5Cb", "HTTP/1.1 500 Internal Server Error", "500 Internal Server Error"},
      {"/sub/%5C", "HTTP/1.1 500 Internal Server Error", "500 Internal Server Error"},
  };
  for (const Row& row : rows) {
    Answer a = fetch("GET", row.target);
    // These answers have no Last-Modified, since no file was found to date them.
    EXPECT_EQ(headWithoutDate(a), row.statusLine +
                                      "\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                      "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: " +
                                      std::to_string(row.message.size() + 1) + "\r\n\r\n")
        << row.target;
    EXPECT_EQ(a.body, row.message + "\n") << row.target;
  }
}

TEST_F(FileHandlerTest, EveryMethodGetsTheFile) {
  // CONNECT passes the router uncleaned, so the file handler cleans the path itself.
  for (std::string_view method : {"POST", "PUT", "DELETE", "CONNECT"}) {
    // The "a" directory does not exist, so the 200 answer shows that "/a/.." is removed from the
    // path text before any lookup.
    std::string target = method == "CONNECT" ? "/a/../clip.mp4" : "/clip.mp4";
    Answer a = fetch(method, target);
    EXPECT_EQ(headWithoutDate(a), clipHead("HTTP/1.1 200 OK", "1000", "")) << method;
    EXPECT_EQ(a.body, clip_) << method;
  }
}

TEST_F(FileHandlerTest, NothingBesideTheVideoDirectoryIsServed) {
  // Each file holds a different CANARY marker, so a leak shows where it came from.
  std::ofstream(tree_.root() / "secret.txt") << "CANARY-ROOT";
  std::ofstream(tree_.root() / "videos" / "secret.txt") << "CANARY-VIDEOS";
  std::ofstream(tree_.work() / "secret.txt") << "CANARY-WORK";
  const std::string targets[] = {
      "/../secret.txt",       "/../../secret.txt",     "/../../../secret.txt", "/%2e%2e/secret.txt",
      "/%2E%2E/%2e%2e/secret.txt", "/..%2fsecret.txt", "/..%2F..%2Fsecret.txt", "/%2F..%2F..%2Fsecret.txt",
      "//../secret.txt",      "/.//..//secret.txt",    "/sub/../../secret.txt", "/sub/%2e%2e/%2e%2e/secret.txt",
      "/%5C..%5Csecret.txt",  "/..\\secret.txt",       "/../work/secret.txt",   "/..%2F..%2Fwork%2Fsecret.txt",
      "/secret.txt",
  };
  for (std::string_view method : {"GET", "CONNECT"}) {
    for (const std::string& start : targets) {
      // Follows redirects for a few hops, resolving relative targets against the path asked for.
      std::string target = start;
      // At most four fetches per start, so a redirect loop cannot run forever.
      for (int hop = 0; hop < 4; ++hop) {
        Answer a = fetch(method, target);
        std::string whole = a.head + a.body;
        // The marker is looked for in head and body together.
        EXPECT_EQ(whole.find("CANARY"), std::string::npos) << method << " " << start << " -> " << target;
        EXPECT_NE(a.statusLine, "HTTP/1.1 200 OK") << method << " " << start << " -> " << target;
        std::string location = a.field("Location");
        // An answer without Location ends the chain.
        if (location.empty()) break;
        // A relative location replaces everything after the last "/". For example, "/clip.mp4/"
        // with "../clip.mp4" becomes "/clip.mp4/../clip.mp4".
        target = location.starts_with("/") ? location : target.substr(0, target.rfind('/') + 1) + location;
      }
    }
  }
}

}  // namespace
}  // namespace e2e
