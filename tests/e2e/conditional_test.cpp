// Conditional requests against the real server: revalidation with 304, failed preconditions with
// 412, and "If-Range" deciding whether a range is honoured.
#include <gtest/gtest.h>

#include "tests/e2e/server_process.h"

namespace e2e {
namespace {

// clip.mp4: 2021-03-04 05:06:07.5 UTC; the directory dir: 2021-03-04 05:00:00 UTC.
constexpr int64_t kClipSeconds = 1614834367;
// HTTP dates carry whole seconds, so the clip's time of 05:06:07.5 shows as 05:06:07;
// kSecondEarlier lies one second before it.
constexpr std::string_view kLastModified = "Thu, 04 Mar 2021 05:06:07 GMT";
constexpr std::string_view kSecondEarlier = "Thu, 04 Mar 2021 05:06:06 GMT";
constexpr int64_t kDirSeconds = 1614834000;
constexpr std::string_view kDirModified = "Thu, 04 Mar 2021 05:00:00 GMT";

class ConditionalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clip_ = offsetBytes(1000);
    tree_.write("clip.mp4", clip_);
    // Because of the half second, kLastModified still counting as not modified shows that the
    // comparison works in whole seconds.
    setModTime(tree_.videos() / "clip.mp4", kClipSeconds, 500000000);
    tree_.write("dir/a.mp4", "a");
    // Set after a.mp4 is written, since creating an entry in dir changes the directory's
    // modification time.
    setModTime(tree_.videos() / "dir", kDirSeconds);
    server_ = std::make_unique<ServerProcess>(tree_.work());
    // Each test starts with a fresh tree and server; a server that never becomes ready stops the
    // test, with its error output shown.
    ASSERT_TRUE(server_->waitReady()) << server_->stderrText();
  }
  TempTree tree_;
  std::string clip_;
  std::unique_ptr<ServerProcess> server_;
};

std::string field(std::string_view name, std::string_view value) {
  return std::string(name) + ": " + std::string(value) + "\r\n";
}

TEST_F(ConditionalTest, OwnLastModifiedGivesNotModifiedWithoutBodyFields) {
  // The GET behind on the same connection shows that no body followed the 304.
  Client c;
  // Three requests are sent at once on one connection: had a body followed either 304, the third
  // answer would not read back as the full clip.
  c.send(requestText("GET", "/clip.mp4", field("If-Modified-Since", kLastModified)) +
         requestText("HEAD", "/clip.mp4", field("If-Modified-Since", kLastModified)) + requestText("GET", "/clip.mp4"));
  // A 304 keeps Last-Modified but has no Content-Length or Content-Type; the Date value is
  // compared as "*" through headWithoutDate.
  const std::string notModified = "HTTP/1.1 304 Not Modified\r\nAccess-Control-Allow-Origin: *\r\nLast-Modified: " +
                                  std::string(kLastModified) + "\r\nDate: *\r\n\r\n";
  EXPECT_EQ(headWithoutDate(c.readAnswer()), notModified);
  EXPECT_EQ(headWithoutDate(c.readAnswer("HEAD")), notModified);
  Answer full = c.readAnswer();
  EXPECT_EQ(full.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(full.body, clip_);
}

TEST_F(ConditionalTest, PreconditionsDecideTheStatus) {
  const std::string lm(kLastModified);
  // Any If-Modified-Since date from Last-Modified on gives 304, in all three HTTP date formats and
  // with lowercase day and month names, but not with a lowercase "gmt"; POST ignores it.
  // If-None-Match "*" gives 304 to GET and HEAD and 412 to other methods, and any If-None-Match
  // makes If-Modified-Since ignored.
  struct Row {
    std::string method;
    std::string fields;
    int status;
  } rows[] = {
      {"GET", field("If-Modified-Since", lm), 304},
      {"GET", field("If-Modified-Since", kSecondEarlier), 200},
      {"POST", field("If-Modified-Since", lm), 200},
      {"GET", field("If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"), 304},
      {"GET", field("If-Modified-Since", "Thursday, 04-Mar-21 05:06:07 GMT"), 304},
      {"GET", field("If-Modified-Since", "Thu Mar  4 05:06:07 2021"), 304},
      {"GET", field("If-Modified-Since", "thu, 04 mar 2021 05:06:07 GMT"), 304},
      {"GET", field("If-Modified-Since", "Thu, 04 Mar 2021 05:06:07 gmt"), 200},  // no date: ignored
      {"GET", field("If-Modified-Since", "yesterday"), 200},
      {"GET", field("If-None-Match", "*"), 304},
      {"HEAD", field("If-None-Match", "*"), 304},
      {"PUT", field("If-None-Match", "*"), 412},
      {"POST", field("If-None-Match", "*"), 412},
      {"DELETE", field("If-None-Match", "*"), 412},
      {"GET", field("If-None-Match", "\"a\", *"), 304},
      {"GET", field("If-None-Match", "a, *"), 200},  // the scan ends at the unquoted element
      {"GET", field("If-None-Match", " , ,"), 200},
      {"GET", field("If-None-Match", "\"a\"") + field("If-Modified-Since", lm), 200},
      {"GET", field("If-None-Match", "\"a\"") + field("If-None-Match", "*"), 200},  // only the first counts
      {"GET", field("If-Match", "\"abc\""), 412},
      {"HEAD", field("If-Match", "W/\"abc\""), 412},
      {"GET", field("If-Match", "*"), 200},
      {"GET", field("If-Unmodified-Since", kSecondEarlier), 412},
      {"PUT", field("If-Unmodified-Since", kSecondEarlier), 412},
      {"GET", field("If-Unmodified-Since", lm), 200},
      {"GET", field("If-Match", "*") + field("If-Unmodified-Since", kSecondEarlier), 200},
  };
  // If-Match with a tag fails with 412 because no tag matches, while If-Match "*" passes and makes
  // If-Unmodified-Since ignored; an If-Unmodified-Since date before Last-Modified fails for GET
  // and PUT alike.
  for (const Row& row : rows) {
    Answer a = fetch(row.method, "/clip.mp4", row.fields);
    // Characters 9 to 11 of "HTTP/1.1 304 Not Modified" are the status code "304".
    EXPECT_EQ(a.statusLine.substr(9, 3), std::to_string(row.status)) << row.method << " " << row.fields;
    EXPECT_EQ(a.field("Access-Control-Allow-Origin"), "*") << row.method << " " << row.fields;
    // POST rows that pass get the whole file too.
    if (row.status == 200 && row.method != "HEAD") {
      EXPECT_EQ(a.body, clip_) << row.method << " " << row.fields;
    }
  }
}

TEST_F(ConditionalTest, PreconditionFailedHasNoBody) {
  Answer a = fetch("PUT", "/clip.mp4", field("If-None-Match", "*"));
  // Unlike a 304, a 412 states Content-Length: 0.
  EXPECT_EQ(headWithoutDate(a), "HTTP/1.1 412 Precondition Failed\r\nAccess-Control-Allow-Origin: *\r\nLast-Modified: " +
                                    std::string(kLastModified) + "\r\nDate: *\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(a.body, "");
}

TEST_F(ConditionalTest, MissingFileIsNotFoundWhateverTheConditions) {
  // Not found comes first, whatever the conditions would decide.
  for (const std::string& fields : {field("If-None-Match", "*"), field("If-Match", "\"a\""),
                                    field("If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT")}) {
    EXPECT_EQ(fetch("GET", "/missing.mp4", fields).statusLine, "HTTP/1.1 404 Not Found") << fields;
  }
}

TEST_F(ConditionalTest, IfRangeKeepsTheRangeOnlyForTheSameSecond) {
  struct Row {
    std::string method;
    std::string ifRange;
    bool partial;
  } rows[] = {
      {"GET", std::string(kLastModified), true},
      {"HEAD", std::string(kLastModified), true},
      {"GET", std::string(kSecondEarlier), false},
      {"GET", "Thu, 04 Mar 2021 05:06:08 GMT", false},
      {"GET", "\"tag\"", false},
      {"GET", "not a date", false},
      {"POST", "\"tag\"", true},  // other methods keep the range whatever If-Range holds
  };
  for (const Row& row : rows) {
    // bytes=10-19 asks for ten bytes, offsets 10 through 19 of the 1000-byte clip, hence the
    // Content-Range "bytes 10-19/1000".
    Answer a = fetch(row.method, "/clip.mp4", field("Range", "bytes=10-19") + field("If-Range", row.ifRange));
    bool head = row.method == "HEAD";
    // For GET and HEAD the range survives only when If-Range equals Last-Modified to the second;
    // an earlier or later date, a tag or an unparsable value gives the whole clip with 200.
    if (row.partial) {
      EXPECT_EQ(a.statusLine, "HTTP/1.1 206 Partial Content") << row.method << " " << row.ifRange;
      EXPECT_EQ(a.field("Content-Range"), "bytes 10-19/1000") << row.method << " " << row.ifRange;
      EXPECT_EQ(a.body, head ? "" : clip_.substr(10, 10)) << row.method << " " << row.ifRange;
    } else {
      EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK") << row.method << " " << row.ifRange;
      EXPECT_FALSE(a.has("Content-Range")) << row.method << " " << row.ifRange;
      EXPECT_EQ(a.body, head ? "" : clip_) << row.method << " " << row.ifRange;
    }
  }
}

TEST_F(ConditionalTest, ListingRevalidatesByDateOnly) {
  // The listing's 304 carries no Last-Modified, although its 200 does.
  Answer notModified = fetch("GET", "/dir/", field("If-Modified-Since", kDirModified));
  EXPECT_EQ(headWithoutDate(notModified), "HTTP/1.1 304 Not Modified\r\nAccess-Control-Allow-Origin: *\r\nDate: *\r\n\r\n");

  const std::string listing = "<pre>\n<a href=\"a.mp4\">a.mp4</a>\n</pre>\n";
  // None of these other conditions, nor a Range, changes a listing: each answer is the full
  // listing with 200.
  for (const std::string& fields :
       {field("If-Modified-Since", "Thu, 04 Mar 2021 04:59:59 GMT"), field("If-None-Match", "*"),
        field("If-Match", "\"a\""), field("If-Unmodified-Since", "Thu, 01 Jan 2015 00:00:00 GMT"),
        field("Range", "bytes=0-1")}) {
    Answer a = fetch("GET", "/dir/", fields);
    EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK") << fields;
    EXPECT_EQ(a.field("Last-Modified"), kDirModified) << fields;
    EXPECT_EQ(a.body, listing) << fields;
  }
}

}  // namespace
}  // namespace e2e
