// The connection state machine driven by hand over a socket pair: no event loop thread, no port.
#include "platform/http/connection.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <stdexcept>

#include "platform/http/plain_error.h"

namespace http {
namespace {

// Answers every request with its method and path, or fails on "/fail".
class EchoHandler final : public Handler {
 public:
  void serve(ResponseWriter& w, Request& r) const override {
    if (r.url.path == "/fail") {
      w.write("partial");
      throw std::runtime_error("boom");
    }
    w.header().set("Content-Type", "text/plain");
    w.write(r.method + " " + r.url.path);
  }
};


class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    peer_.reset(fds[1]);
    context_.handler = &handler_;
    connection_ = std::make_unique<Connection>(loop_, context_, os::UniqueFd(fds[0]));
  }
  // Sends bytes and lets the connection run as an input event would.
  bool send(std::string_view bytes) {
    EXPECT_EQ(::send(peer_.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return connection_->onEvents(EPOLLIN);
  }
  // Everything the connection has sent so far; `closed` tells whether it closed its end.
  std::string received(bool* closed = nullptr) {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(peer_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (closed) *closed = n == 0;
      return out;
    }
  }
  static std::string withoutDate(std::string s) {
    size_t at;
    while ((at = s.find("Date: ")) != std::string::npos) s.erase(at, s.find("\r\n", at) + 2 - at);
    return s;
  }

  EchoHandler handler_;
  net::EventLoop loop_{nullptr, nullptr};
  ConnectionContext context_;
  os::UniqueFd peer_;
  std::unique_ptr<Connection> connection_;
};

TEST_F(ConnectionTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  EXPECT_TRUE(send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nHEAD /b HTTP/1.1\r\nHost: x\r\n\r\nPOST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  bool closed = false;
  EXPECT_EQ(withoutDate(received(&closed)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nGET /a"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\nPOST /c");
  EXPECT_FALSE(closed);
}

TEST_F(ConnectionTest, RequestFollowedByTheEndOfSendingIsAnsweredAndClosed) {
  std::string_view request = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(peer_.get(), request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ::shutdown(peer_.get(), SHUT_WR);
  // Both arrive before the loop looks: one event announces them together.
  EXPECT_FALSE(connection_->onEvents(EPOLLIN | EPOLLRDHUP));
  bool closed = false;
  EXPECT_EQ(withoutDate(received(&closed)), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nGET /a");
  EXPECT_TRUE(closed);
}

TEST_F(ConnectionTest, BodyArrivingLaterIsThrownAwayBeforeTheHeaderGoesOut) {
  EXPECT_TRUE(send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_EQ(received(), "");  // the header block waits for the rest of the body
  EXPECT_TRUE(send("defghij"));
  EXPECT_EQ(withoutDate(received()), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\nPOST /a");
  // The connection carries the next request.
  EXPECT_TRUE(send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(withoutDate(received()), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nGET /b");
}

TEST_F(ConnectionTest, ChunkedBodyIsThrownAwayAndTheNextRequestRead) {
  EXPECT_TRUE(send("POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string out = withoutDate(received());
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\nPOST /a"
                 "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nGET /b");
}

TEST_F(ConnectionTest, BrokenChunkedBodyClosesAfterTheAnswer) {
  EXPECT_FALSE(send("POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
  bool closed = false;
  EXPECT_EQ(withoutDate(received(&closed)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\nConnection: close\r\n\r\nPOST /a");
  EXPECT_TRUE(closed);
}

TEST_F(ConnectionTest, HandlerFailureLogsOneLineAndClosesWithoutAnAnswer) {
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(send("GET /fail HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string log = ::testing::internal::GetCapturedStderr();
  bool closed = false;
  // Nothing had reached the output: the partial body was still in the answer buffer.
  EXPECT_EQ(received(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_NE(log.find(" http: panic serving "), std::string::npos) << log;
  EXPECT_NE(log.find(": boom\n"), std::string::npos) << log;
}

TEST_F(ConnectionTest, ExpectContinueWithUnreadBodyClosesWithoutContinue) {
  EXPECT_TRUE(send("PUT /a HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n"));
  bool closed = false;
  EXPECT_EQ(withoutDate(received(&closed)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\nConnection: close\r\n\r\nPUT /a");
  // No "100 Continue" went out; the connection reads what the client sends of the body anyway
  // before it closes.
  EXPECT_FALSE(closed);
  EXPECT_FALSE(send("abcde"));
  received(&closed);
  EXPECT_TRUE(closed);
}

TEST_F(ConnectionTest, OptionsAsteriskReadsAShortBodyAndKeepsTheConnection) {
  EXPECT_TRUE(send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"));
  EXPECT_EQ(withoutDate(received()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(ConnectionTest, OptionsAsteriskWithALongBodyClosesWithTheLinger) {
  std::string body(5000, 'b');
  EXPECT_TRUE(send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + body));
  EXPECT_EQ(withoutDate(received()), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  // Lingering: the sending side is shut, the socket is still open until the timer.
  bool closed = false;
  received(&closed);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(connection_->onTimer());
}

TEST_F(ConnectionTest, Http2PrefaceGetsTheRouterlessAnswerAndCloses) {
  // Without a router the handler answers; the preface's close mark still ends the connection.
  EXPECT_FALSE(send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  bool closed = false;
  std::string out = withoutDate(received(&closed));
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace http
