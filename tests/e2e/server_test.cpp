// The server as clients and users see it: start-up, failures, intake refusals, framing and the
// request log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <regex>
#include <thread>

#include "tests/e2e/server_process.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Matches the "YYYY/MM/DD hh:mm:ss " prefix of the server's standard-error lines.
const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

class ServerTest : public ::testing::Test {
 protected:
  // The files are written before the server starts; if it never becomes ready, its standard error
  // is printed with the failure.
  void SetUp() override {
    tree_.write("clip.mp4", std::string(1000, 'x'));
    tree_.write("manifest.mpd", "<?xml version=\"1.0\"?><MPD/>");
    server_ = std::make_unique<ServerProcess>(tree_.work());
    ASSERT_TRUE(server_->waitReady()) << server_->stderrText();
  }
  // Lines of standard error without their stamps, once `count` lines are there.
  std::vector<std::string> messages(size_t count) {
    std::vector<std::string> out;
    for (const std::string& line : server_->waitLines(count)) {
      std::smatch m;
      // The stamp is stripped only when it begins the line, and a line without one is kept whole.
      out.push_back(std::regex_search(line, m, kStamp) && m.position(0) == 0 ? m.suffix().str() : line);
    }
    return out;
  }
  // Members are destroyed in reverse order, so server_ is killed before tree_ removes the
  // directory it runs in.
  TempTree tree_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ServerTest, StartLineIsOneStampedLine) {
  // waitLines returns once at least one line exists, so the size check confirms that only the
  // start line is there.
  std::vector<std::string> lines = server_->waitLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Starting server on http://localhost:9000)")))
      << lines[0];
}

TEST_F(ServerTest, HeldPortEndsInFatalReportWithStatusTwo) {
  // A second server in its own tree competes for port 9000, which the fixture's server already
  // holds.
  TempTree other;
  ServerProcess second(other.work());
  EXPECT_EQ(second.waitExit(), 2);
  std::string err = second.stderrText();
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Starting server on http://localhost:9000\n)")))
      << err;
  EXPECT_NE(err.find("\npanic: listen tcp :9000: bind: Address already in use\n\n"), std::string::npos) << err;
}

TEST_F(ServerTest, InterruptEndsWithStatusTwoAndNoOutput) {
  // The snapshot before SIGINT, compared after exit, shows the server wrote nothing more.
  std::string before = server_->stderrText();
  server_->signal(SIGINT);
  EXPECT_EQ(server_->waitExit(), 2);
  EXPECT_EQ(server_->stderrText(), before);
}

TEST_F(ServerTest, FileAnswerCarriesCrossOriginFieldAndLogsOneLine) {
  Answer a = roundTrip("GET /clip.mp4?v=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(a.field("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(a.body, std::string(1000, 'x'));
  std::vector<std::string> lines = messages(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "GET /clip.mp4?v=1");
}

TEST_F(ServerTest, RouterRedirectIsNotLoggedAndHasNoCrossOriginField) {
  // The dot segments are resolved to /b and the query is kept; in the HTML body the & appears as
  // &amp;.
  Answer a = roundTrip("GET /a/../b?x=1&y=2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(a.statusLine, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(a.field("Location"), "/b?x=1&y=2");
  EXPECT_EQ(a.field("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.body, "<a href=\"/b?x=1&amp;y=2\">Moved Permanently</a>.\n\n");
  EXPECT_FALSE(a.has("Access-Control-Allow-Origin"));
  roundTrip("GET /clip.mp4 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::vector<std::string> lines = messages(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "GET /clip.mp4");  // the redirect left no line of its own
}

TEST_F(ServerTest, RefusalsCloseTheConnectionAndLogNothing) {
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: missing required Host header"},
      {"GET / HTTP/3.0\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request: unsupported protocol version\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: unsupported protocol version"},
      {"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
       "HTTP/1.1 400 Bad Request: too many Host headers\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: too many Host headers"},
      {"GET /\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request"},
  };
  // readAll is used because each refusal closes the connection, and the whole byte stream must
  // equal the expected answer, with no Date or other field.
  for (const Case& c : cases) {
    Client client;
    client.send(c.request);
    EXPECT_EQ(client.readAll(), c.answer) << c.request;
  }
  // Only the start line is present.
  EXPECT_EQ(messages(1).size(), 1u);
}

TEST_F(ServerTest, ExpectationFailedClosesWithoutLogLine) {
  Client c;
  c.send("GET /clip.mp4 HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n");
  Answer a = c.readAnswer();
  EXPECT_EQ(a.statusLine, "HTTP/1.1 417 Expectation Failed");
  // The exact count and order of the fields are checked, but the Date value is not.
  ASSERT_EQ(a.fields.size(), 3u);
  EXPECT_EQ(a.fields[0], (std::pair<std::string, std::string>{"Connection", "close"}));
  EXPECT_EQ(a.fields[1].first, "Date");
  EXPECT_EQ(a.fields[2], (std::pair<std::string, std::string>{"Content-Length", "0"}));
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(ServerTest, HeadTooLargeGets431) {
  Client c;
  // The field is about 1.1 MB, and only the start of the answer is checked.
  c.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n");
  std::string answer = c.readAll();
  // rfind at position 0 works as a prefix test.
  EXPECT_EQ(answer.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << answer.substr(0, 80);
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Client c;
  c.send(
      "GET /manifest.mpd HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /clip.mp4 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  // Answers come from the one buffer in request order; passing "HEAD" keeps its Content-Length
  // from being read as a body.
  EXPECT_EQ(c.readAnswer().body, "<?xml version=\"1.0\"?><MPD/>");
  Answer head = c.readAnswer("HEAD");
  EXPECT_EQ(head.field("Content-Length"), "1000");
  Answer missing = c.readAnswer();
  EXPECT_EQ(missing.statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(missing.body, "404 page not found\n");
  std::vector<std::string> lines = messages(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "GET /manifest.mpd");
  EXPECT_EQ(lines[2], "HEAD /clip.mp4");
  EXPECT_EQ(lines[3], "GET /missing");
}

TEST_F(ServerTest, OptionsAsteriskIsAnsweredByTheServer) {
  Client c;
  c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  // The target "*" gets an answer with only Content-Length and Date.
  Answer a = c.readAnswer();
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
  ASSERT_EQ(a.fields.size(), 2u);
  EXPECT_EQ(a.fields[0], (std::pair<std::string, std::string>{"Content-Length", "0"}));
  EXPECT_EQ(a.fields[1].first, "Date");
  // The connection stays open for the next request.
  c.send("GET /clip.mp4 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.readAnswer().statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(messages(2).size(), 2u);
}

TEST_F(ServerTest, Http10KeepAliveAndClose) {
  Client keep;
  // An HTTP/1.0 request with no Host field; the explicit keep-alive is echoed back and keeps the
  // connection open.
  keep.send("GET /clip.mp4 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  Answer a = keep.readAnswer();
  EXPECT_EQ(a.statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(a.field("Connection"), "keep-alive");
  // Without keep-alive, this HTTP/1.0 answer has no Connection field and the server closes
  // afterwards.
  keep.send("GET /clip.mp4 HTTP/1.0\r\n\r\n");
  Answer b = keep.readAnswer();
  EXPECT_FALSE(b.has("Connection"));
  EXPECT_TRUE(keep.closedByServer());
}

TEST_F(ServerTest, UnreadBodiesAreThrownAwayOrEndTheConnection) {
  Client small;
  // The 100000-byte body is never read by the file handler, yet the connection still serves a
  // second request.
  small.send("POST /clip.mp4 HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b'));
  EXPECT_EQ(small.readAnswer().statusLine, "HTTP/1.1 200 OK");
  small.send("GET /clip.mp4 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(small.readAnswer().statusLine, "HTTP/1.1 200 OK");

  Client large;
  // The 300000-byte body is announced but never sent, so the server answers with Connection: close
  // instead of waiting for it.
  large.send("POST /clip.mp4 HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n");
  Answer a = large.readAnswer();
  EXPECT_EQ(a.field("Connection"), "close");
  EXPECT_TRUE(large.closedByServer());
}

}  // namespace
}  // namespace e2e
