// What clients and the file system can do to the running server: ten thousand connections at once,
// resets, half-closes and stalled readers, requests pipelined by the thousand, cut into single bytes,
// mangled or merely huge, files cut short, removed or grown while they are sent, too few
// descriptors, and request targets that try to climb out of the video directory. None of it may
// crash the server, leave a descriptor behind, or show a byte from outside the video directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/e2e/server_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kBigSize = 20 << 20;
constexpr size_t kHugeSize = 64 << 20;

// Raises this process's own descriptor limit so that it can hold `want` sockets; the server, forked
// afterwards, inherits the raised limit. Root may raise the hard limit as well.
bool raiseOwnDescriptorLimit(rlim_t want) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= want) return true;
  limit.rlim_cur = want;
  if (limit.rlim_max < want) limit.rlim_max = want;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Closes with SO_LINGER 0, so that the server sees a reset instead of an orderly end.
void resetConnection(std::unique_ptr<Client>& c) {
  linger hard{1, 0};
  ::setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  c.reset();
}

// Reads until `size` bytes have arrived, the peer closes (then sets `closed`), or the deadline passes.
std::string receive(int fd, size_t size, Clock::duration limit = 10s, bool* closed = nullptr) {
  std::string out;
  auto deadline = Clock::now() + limit;
  char buf[65536];
  while (out.size() < size && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - out.size()), 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool served(std::string_view target, std::string_view body) {
  Answer a = fetch("GET", target);
  return a.statusLine == "HTTP/1.1 200 OK" && a.body == body;
}

class RobustnessTest : public ::testing::Test {
 protected:
  void start(long descriptorLimit = -1) {
    small_ = offsetBytes(2000);
    tree_.write("small.bin", small_);
    tree_.write("stream.mpd", "<?xml version=\"1.0\"?><MPD/>");
    server_ = std::make_unique<ServerProcess>(tree_.work(), descriptorLimit);
    ASSERT_TRUE(server_->waitReady()) << server_->stderrText();
    // One answer first, so that whatever the server opens on its first request is counted too;
    // then the count must settle, since the probe connection of waitReady may still be closing.
    ASSERT_TRUE(served("/small.bin", small_));
    size_t stable = 0;
    for (auto deadline = Clock::now() + 1s; stable < 3 && Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      size_t now = server_->openDescriptors();
      stable = now == baseline_ ? stable + 1 : 0;
      baseline_ = now;
    }
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->waitExit(30ms), -1) << "the server ended:\n" << server_->stderrText();
    }
  }
  // The server holds no more descriptors than when it started, once a moment has passed.
  void expectBaselineDescriptors() {
    EXPECT_EQ(server_->waitDescriptors(baseline_), baseline_) << server_->stderrText();
  }

  TempTree tree_;
  std::unique_ptr<ServerProcess> server_;
  std::string small_;
  size_t baseline_ = 0;
};

// ---- ten thousand keep-alive connections ----

// One non-blocking client connection of the load, driven by one epoll loop.
struct LoadConnection {
  os::UniqueFd fd;
  bool connecting = true;
  size_t answers = 0;
  bool awaiting = false;
  std::string out;
  std::string in;
};

struct LoadStep {
  std::string request;
  std::string statusLine;
  std::string body;
};

class Load {
 public:
  Load(size_t count, std::vector<LoadStep> steps) : connections_(count), steps_(std::move(steps)) {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  }

  // Opens every connection and has each one make its first request, keeping at most `window`
  // connections waiting for their first answer so that the listen queue never overflows. Every
  // connection stays open afterwards.
  bool openAll(size_t window, Clock::time_point deadline) {
    size_t opened = 0;
    while (firstAnswered_ < connections_.size() && errors_ == 0) {
      while (opened < connections_.size() && opened - firstAnswered_ < window) open(opened++);
      if (!turn(deadline)) return false;
    }
    return errors_ == 0;
  }

  // Sends the remaining requests on every connection at once and waits for all answers.
  bool runRest(Clock::time_point deadline) {
    for (size_t i = 0; i < connections_.size(); ++i) request(i);
    while (complete_ < connections_.size() && errors_ == 0) {
      if (!turn(deadline)) return false;
    }
    return errors_ == 0;
  }

  size_t errors() const { return errors_; }
  const std::string& firstError() const { return firstError_; }
  size_t answers() const {
    size_t n = 0;
    for (const LoadConnection& c : connections_) n += c.answers;
    return n;
  }

 private:
  void fail(size_t i, const std::string& what) {
    if (errors_++ == 0) firstError_ = "connection " + std::to_string(i) + ": " + what;
  }

  void open(size_t i) {
    LoadConnection& c = connections_[i];
    c.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!c.fd) return fail(i, "socket: " + std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(9000);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
      return fail(i, "connect: " + std::string(std::strerror(errno)));
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = i;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c.fd.get(), &ev);
  }

  void request(size_t i) {
    LoadConnection& c = connections_[i];
    c.out = steps_[c.answers].request;
    c.awaiting = true;
    flush(i);
  }

  void flush(size_t i) {
    LoadConnection& c = connections_[i];
    while (!c.out.empty()) {
      ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) return fail(i, "send: " + std::string(std::strerror(errno)));
      c.out.erase(0, static_cast<size_t>(n));
    }
    epoll_event ev{};
    ev.events = EPOLLIN | (c.out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
    ev.data.u64 = i;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
  }

  bool turn(Clock::time_point deadline) {
    if (Clock::now() > deadline) {
      fail(0, "deadline passed");
      return false;
    }
    std::array<epoll_event, 1024> events;
    int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) handle(static_cast<size_t>(events[k].data.u64), events[k].events);
    return true;
  }

  void handle(size_t i, uint32_t events) {
    LoadConnection& c = connections_[i];
    if (c.connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return fail(i, "connect: " + std::string(std::strerror(err)));
      if (!(events & EPOLLOUT)) return;
      c.connecting = false;
      return request(i);
    }
    if (events & EPOLLOUT) flush(i);
    if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) break;
      return fail(i, n == 0 ? "closed by the server after " + std::to_string(c.answers) + " answers"
                            : "recv: " + std::string(std::strerror(errno)));
    }
    parse(i);
  }

  void parse(size_t i) {
    LoadConnection& c = connections_[i];
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    if (!c.awaiting) return fail(i, "bytes nobody asked for: " + c.in.substr(0, 80));
    std::string head = c.in.substr(0, end + 2);
    static const std::regex kLength("\r\nContent-Length: (\\d+)\r\n");
    std::smatch m;
    if (!std::regex_search(head, m, kLength)) return fail(i, "no Content-Length in " + head);
    size_t length = std::stoul(m[1]);
    if (c.in.size() < end + 4 + length) return;
    const LoadStep& step = steps_[c.answers];
    std::string body = c.in.substr(end + 4, length);
    if (head.substr(0, head.find("\r\n")) != step.statusLine) return fail(i, "answer " + head);
    if (head.find("\r\nConnection: close\r\n") != std::string::npos) return fail(i, "close in " + head);
    if (body != step.body) return fail(i, "wrong body for " + step.request);
    if (c.in.size() != end + 4 + length) return fail(i, "bytes after the answer");
    c.in.clear();
    c.awaiting = false;
    if (++c.answers == 1) ++firstAnswered_;
    if (c.answers == steps_.size()) {
      ++complete_;
    } else if (c.answers > 1) {
      request(i);
    }
  }

  std::vector<LoadConnection> connections_;
  std::vector<LoadStep> steps_;
  os::UniqueFd epoll_;
  size_t firstAnswered_ = 0;
  size_t complete_ = 0;
  size_t errors_ = 0;
  std::string firstError_;
};

TEST_F(RobustnessTest, TenThousandKeepAliveConnectionsAreAllAnswered) {
  constexpr size_t kConnections = 10000;
  ASSERT_TRUE(raiseOwnDescriptorLimit(kConnections + 1024)) << std::strerror(errno);
  start();
  std::string manifest = "<?xml version=\"1.0\"?><MPD/>";
  Load load(kConnections, {
                              {requestText("GET", "/small.bin"), "HTTP/1.1 200 OK", small_},
                              {requestText("GET", "/small.bin", "Range: bytes=1000-1099\r\n"),
                               "HTTP/1.1 206 Partial Content", small_.substr(1000, 100)},
                              {requestText("GET", "/stream.mpd"), "HTTP/1.1 200 OK", manifest},
                          });
  auto deadline = Clock::now() + 60s;
  auto began = Clock::now();
  ASSERT_TRUE(load.openAll(1000, deadline)) << load.errors() << " errors; first: " << load.firstError();
  // Every connection is open at the server at the same moment.
  EXPECT_GE(server_->openDescriptors(), baseline_ + kConnections);
  ASSERT_TRUE(load.runRest(deadline)) << load.errors() << " errors; first: " << load.firstError();
  EXPECT_EQ(load.answers(), 3 * kConnections);
  std::cout << "[ load     ] " << 3 * kConnections << " answers on " << kConnections << " connections in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count() << " ms\n";
  load = Load(0, {});
  EXPECT_EQ(server_->waitDescriptors(baseline_, 10s), baseline_);
}

// ---- resets and stalled readers ----

TEST_F(RobustnessTest, ResetsAndStalledReadersLeaveNoDescriptorBehind) {
  start();
  const std::string big = offsetBytes(kBigSize);
  tree_.write("big.bin", big);
  const std::string getBig = requestText("GET", "/big.bin");
  struct Case {
    const char* name;
    std::string request;
    size_t readBeforeReset;  // answer bytes to read before the reset
  };
  const Case cases[] = {
      {"in the request line", "GET /big.b", 0},
      {"in a field", "GET /big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=0-", 0},
      {"in a head past the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n", 0},
      {"in a body of declared length", "POST /small.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                                           std::string(50000, 'b'), 0},
      {"in a chunked body", "POST /small.bin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" +
                                std::string(30000, 'c'), 0},
      {"in the answer to a request whose body is left unread",
       "PUT /big.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" + std::string(100000, 'd'), 1 << 20},
      {"before the answer is read", getBig, 0},
      {"in the answer", getBig, 1 << 20},
      {"in a multi-range answer", requestText("GET", "/big.bin", "Range: bytes=0-9999999,10000000-19999999\r\n"),
       3 << 20},
      {"after a first answer, in the second", requestText("GET", "/small.bin") + getBig, 2 << 20},
  };
  // Where nothing is read first, the reset follows the request at once, so that the server may
  // find the bytes and the reset in one wake-up.
  constexpr int kEach = 8;
  std::vector<std::unique_ptr<Client>> clients;
  for (const Case& c : cases) {
    for (int i = 0; i < kEach; ++i) {
      clients.push_back(std::make_unique<Client>());
      clients.back()->send(c.request);
      if (c.readBeforeReset == 0) resetConnection(clients.back());
    }
  }
  // Clients that ask for the big file and never read: the server waits on them without end.
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(std::make_unique<Client>());
    stalled.back()->send(getBig);
  }
  for (size_t k = 0; k < clients.size(); ++k) {
    if (!clients[k]) continue;
    const Case& c = cases[k / kEach];
    EXPECT_EQ(receive(clients[k]->fd(), c.readBeforeReset).size(), c.readBeforeReset) << c.name;
    resetConnection(clients[k]);
  }
  // The stalled readers hold up nobody else, and neither did the resets.
  EXPECT_TRUE(served("/small.bin", small_));
  auto whole = std::make_unique<Client>();
  whole->send(getBig);
  EXPECT_EQ(whole->readAnswer().body, big);
  whole.reset();
  EXPECT_GT(server_->openDescriptors(), baseline_ + stalled.size());
  // Half of the stalled readers close in order, half reset; either way the server must let go.
  for (size_t i = 0; i < stalled.size(); ++i) {
    if (i % 2 == 0) {
      resetConnection(stalled[i]);
    } else {
      stalled[i].reset();
    }
  }
  expectBaselineDescriptors();
  EXPECT_TRUE(served("/small.bin", small_));
}

TEST_F(RobustnessTest, HalfClosedClientsGetTheirAnswerAndThenTheEnd) {
  start();
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;  // empty: no answer at all
    std::string body;
  };
  const Case cases[] = {
      {"a whole request", requestText("GET", "/small.bin"), "HTTP/1.1 200 OK", small_},
      {"a cut request line", "GET /small.b", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"a head without its empty line", "GET /small.bin HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request"},
      {"a body cut short", "POST /small.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc", "HTTP/1.1 200 OK",
       small_},
      {"nothing", "", "", ""},
  };
  // The request and the end of the client's sending arrive together; every client is sent first
  // and read afterwards, against one deadline.
  constexpr int kEach = 8;
  std::vector<std::unique_ptr<Client>> clients;
  for (const Case& c : cases) {
    for (int i = 0; i < kEach; ++i) {
      clients.push_back(std::make_unique<Client>());
      clients.back()->send(c.request);
      clients.back()->shutdownWrite();
    }
  }
  auto deadline = Clock::now() + 5s;
  for (size_t k = 0; k < clients.size(); ++k) {
    const Case& c = cases[k / kEach];
    bool closed = false;
    std::string all = receive(clients[k]->fd(), SIZE_MAX, std::max<Clock::duration>(deadline - Clock::now(), 20ms), &closed);
    clients[k].reset();
    size_t headEnd = all.find("\r\n\r\n");
    std::string body = headEnd == std::string::npos ? "" : all.substr(headEnd + 4);
    EXPECT_TRUE(closed && all.substr(0, all.find("\r\n")) == c.statusLine && body == c.body)
        << c.name << ": " << (closed ? "closed" : "still open") << " after " << all.size() << " bytes: "
        << all.substr(0, all.find("\r\n"));
  }
  expectBaselineDescriptors();
}

// ---- heads and bodies in unusual pieces ----

// One expected answer on a connection: the status line and the body.
struct Expected {
  std::string statusLine;
  std::string body;
};

// Reads answers framed by "Content-Length" off a byte stream. Returns how many of `expected` came
// whole, in order and correct; stops at the first that differs, and tells how in `mismatch`.
size_t matchAnswers(std::string_view stream, const std::vector<Expected>& expected, std::string& mismatch) {
  size_t at = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    size_t end = stream.find("\r\n\r\n", at);
    if (end == std::string_view::npos) return i;
    std::string head(stream.substr(at, end + 2 - at));
    size_t length = 0;
    if (size_t f = head.find("\r\nContent-Length: "); f != std::string::npos) length = std::stoul(head.substr(f + 18));
    if (stream.size() < end + 4 + length) return i;
    std::string_view body = stream.substr(end + 4, length);
    if (head.substr(0, head.find("\r\n")) != expected[i].statusLine || body != expected[i].body) {
      mismatch = "answer " + std::to_string(i) + ": " + head.substr(0, head.find("\r\n"));
      return i;
    }
    at = end + 4 + length;
  }
  return expected.size();
}

TEST_F(RobustnessTest, ThousandsOfPipelinedRequestsAreAnsweredInOrder) {
  start();
  struct Kind {
    std::string request;
    Expected answer;
  };
  const Kind kinds[] = {
      {requestText("GET", "/small.bin"), {"HTTP/1.1 200 OK", small_}},
      {requestText("GET", "/small.bin", "Range: bytes=10-19\r\n"), {"HTTP/1.1 206 Partial Content", small_.substr(10, 10)}},
      {requestText("GET", "/missing.mpd"), {"HTTP/1.1 404 Not Found", "404 page not found\n"}},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", {"HTTP/1.1 200 OK", ""}},
      {"POST /stream.mpd HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {"HTTP/1.1 200 OK", "<?xml version=\"1.0\"?><MPD/>"}},
  };
  constexpr size_t kRequests = 2500;
  std::string requests;
  std::vector<Expected> expected;
  for (size_t i = 0; i < kRequests; ++i) {
    requests += kinds[i % std::size(kinds)].request;
    expected.push_back(kinds[i % std::size(kinds)].answer);
  }
  // Writes and reads at once: the server stops reading while its answers wait for this client.
  Client c;
  ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
  std::string stream;
  size_t sent = 0;
  std::string mismatch;
  char buf[65536];
  for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
    pollfd p{c.fd(), static_cast<short>(POLLIN | (sent < requests.size() ? POLLOUT : 0)), 0};
    ::poll(&p, 1, 100);
    if (sent < requests.size()) {
      ssize_t n = ::send(c.fd(), requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n == 0) break;
    if (n > 0) stream.append(buf, static_cast<size_t>(n));
    if (sent == requests.size() && matchAnswers(stream, expected, mismatch) == kRequests) break;
  }
  EXPECT_EQ(matchAnswers(stream, expected, mismatch), kRequests) << mismatch;
}

TEST_F(RobustnessTest, RequestsArrivingByteByByteAreAnswered) {
  start();
  const std::string requests =
      requestText("GET", "/small.bin", "Range: bytes=100-109\r\n") +
      "POST /stream.mpd HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" +
      "PUT /small.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + requestText("GET", "/small.bin");
  const std::vector<Expected> expected = {
      {"HTTP/1.1 206 Partial Content", small_.substr(100, 10)},
      {"HTTP/1.1 200 OK", "<?xml version=\"1.0\"?><MPD/>"},
      {"HTTP/1.1 200 OK", small_},
      {"HTTP/1.1 200 OK", small_},
  };
  Client c;
  int on = 1;
  ::setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  for (char byte : requests) {
    c.send(std::string_view(&byte, 1));
    std::this_thread::sleep_for(200us);
  }
  std::string stream;
  std::string mismatch;
  for (auto deadline = Clock::now() + 5s; matchAnswers(stream, expected, mismatch) < expected.size() && mismatch.empty() &&
                                          Clock::now() < deadline;) {
    stream += receive(c.fd(), 65536, 100ms);
  }
  EXPECT_EQ(matchAnswers(stream, expected, mismatch), expected.size()) << mismatch;
}

// Valid requests, cut, spliced and sprinkled with hostile bytes: whatever the answers, the server
// lives on, serves, and keeps no descriptor of these connections.
TEST_F(RobustnessTest, MangledRequestsNeitherCrashNorLeak) {
  start();
  const std::string seeds[] = {
      requestText("GET", "/small.bin", "Range: bytes=0-1,5-9,100-\r\nIf-Range: Wed, 21 Oct 2015 07:28:00 GMT\r\n"),
      "POST /small.bin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n"
      "4;ext=1\r\nabcd\r\n0\r\nX-T: 1\r\n\r\n",
      "PUT /stream.mpd HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc",
      "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd" + requestText("HEAD", "/"),
      "GET http://x:9000/a/%2e%2e/small.bin?q=%zz HTTP/1.1\r\nHost: x\r\nIf-None-Match: \"a\", W/\"b\"\r\n\r\n",
  };
  const std::string hostile[] = {"\r\n", "\n", "\r", std::string(1, '\0'), "%", "%0", " ", "\t", ":", "\x80\xff",
                                 "\r\n\r\n", "-1", "99999999999999999999", ",", "\"", "*", "chunked"};
  std::mt19937 random(20241214);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  constexpr int kRounds = 8;
  constexpr int kPerRound = 50;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kPerRound; ++i) {
      std::string r = seeds[pick(std::size(seeds))];
      for (size_t edits = 1 + pick(4); edits > 0; --edits) {
        size_t at = pick(r.size() + 1);
        switch (pick(4)) {
          case 0: r.insert(at, hostile[pick(std::size(hostile))]); break;
          case 1: r.erase(at, 1 + pick(8)); break;
          case 2: if (at < r.size()) r[at] = static_cast<char>(pick(256)); break;
          case 3: r.insert(at, seeds[pick(std::size(seeds))].substr(0, pick(60))); break;
        }
      }
      clients.push_back(std::make_unique<Client>());
      clients.back()->send(r);
    }
    // Some wait for what the server says, some leave at once, some reset.
    auto deadline = Clock::now() + 300ms;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (i % 3 == 0) receive(clients[i]->fd(), SIZE_MAX, std::max<Clock::duration>(deadline - Clock::now(), 1ms));
      if (i % 3 == 2) {
        resetConnection(clients[i]);
      } else {
        clients[i].reset();
      }
    }
    ASSERT_EQ(server_->waitExit(1ms), -1) << server_->stderrText();
  }
  EXPECT_TRUE(served("/small.bin", small_));
  expectBaselineDescriptors();
}

// Heads near the size limit that are legal all the same: they are answered, in reasonable time.
TEST_F(RobustnessTest, LargeLegalRequestsAreAnswered) {
  start();
  tree_.write("big.bin", offsetBytes(kBigSize));
  std::string ranges = "Range: bytes=0-0";
  for (int i = 1; i < 50000; ++i) ranges += "," + std::to_string(i * 300) + "-" + std::to_string(i * 300);
  std::string fields;
  for (int i = 0; i < 150000; ++i) fields += "A: b\r\n";
  std::string chunks;
  for (int i = 0; i < 40000; ++i) chunks += "1\r\na\r\n";
  std::string climb;
  for (int i = 0; i < 150000; ++i) climb += "a/";
  for (int i = 0; i < 150000; ++i) climb += "../";
  struct Case {
    const char* name;
    std::string method;
    std::string request;
    std::string statusLine;
  };
  const Case cases[] = {
      {"fifty thousand ranges", "GET", requestText("GET", "/big.bin", ranges + "\r\n"), "HTTP/1.1 206 Partial Content"},
      {"a hundred and fifty thousand fields", "GET", requestText("GET", "/small.bin", fields), "HTTP/1.1 200 OK"},
      {"forty thousand chunks", "POST",
       requestText("POST", "/small.bin", "Transfer-Encoding: chunked\r\n") + chunks + "0\r\n\r\n", "HTTP/1.1 200 OK"},
      {"a long climb, redirected", "GET", requestText("GET", "/" + climb + "small.bin"), "HTTP/1.1 301 Moved Permanently"},
      {"a long climb, served", "CONNECT", requestText("CONNECT", "/" + climb + "small.bin"), "HTTP/1.1 200 OK"},
      {"a million slashes", "HEAD", requestText("HEAD", std::string(1000000, '/') + "small.bin"),
       "HTTP/1.1 301 Moved Permanently"},
  };
  for (const Case& c : cases) {
    auto began = Clock::now();
    Answer a = roundTrip(c.request, c.method);
    EXPECT_EQ(a.statusLine, c.statusLine) << c.name;
    if (c.method != "HEAD" && a.has("Content-Length")) {
      EXPECT_EQ(std::to_string(a.body.size()), a.field("Content-Length")) << c.name;
    }
    EXPECT_LT(Clock::now() - began, 5s) << c.name;
  }
  EXPECT_TRUE(served("/small.bin", small_));
}

// ---- the file system changes under a running answer ----

TEST_F(RobustnessTest, FileChangedWhileSentNeverBreaksTheFraming) {
  start();
  const std::string huge = offsetBytes(kHugeSize);
  constexpr size_t kCut = 16 << 20;
  const fs::path path = tree_.videos() / "huge.bin";
  struct Case {
    const char* name;
    std::function<void()> change;
    size_t bodySize;    // what arrives of the announced kHugeSize bytes
    bool staysOpen;     // a whole answer keeps the connection; a short one ends it
  };
  const Case cases[] = {
      {"truncated", [&] { fs::resize_file(path, kCut); }, kCut, false},
      // The open descriptor keeps the content of a removed or replaced file until the answer is out.
      {"deleted", [&] { fs::remove(path); }, kHugeSize, true},
      {"replaced", [&] {
         tree_.write("other.bin", "short");
         fs::rename(tree_.videos() / "other.bin", path);
       }, kHugeSize, true},
      // Bytes beyond the announced length are never sent.
      {"grown", [&] { std::ofstream(path, std::ios::app | std::ios::binary) << std::string(1 << 20, 'g'); }, kHugeSize,
       true},
  };
  for (const Case& c : cases) {
    tree_.write("huge.bin", huge);
    Client client;
    // A small fixed receive buffer keeps the server's position in the file predictable: the socket
    // buffers hold a few mebibytes at most, far below the cut.
    int buffer = 256 << 10;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    client.send(requestText("GET", "/huge.bin"));
    std::string all = receive(client.fd(), 1 << 20);
    ASSERT_EQ(all.size(), 1u << 20) << c.name;
    c.change();
    size_t headEnd = all.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << c.name;
    EXPECT_NE(all.find("\r\nContent-Length: " + std::to_string(kHugeSize) + "\r\n"), std::string::npos) << c.name;
    bool closed = false;
    all += receive(client.fd(), headEnd + 4 + c.bodySize - all.size(), 20s, &closed);
    std::string body = all.substr(headEnd + 4);
    EXPECT_EQ(body.size(), c.bodySize) << c.name;
    EXPECT_TRUE(body == huge.substr(0, body.size())) << c.name << ": the bytes that came are not the file's";
    if (c.staysOpen) {
      client.send(requestText("GET", "/small.bin"));
      EXPECT_EQ(client.readAnswer().body, small_) << c.name;
    } else {
      EXPECT_TRUE(closed || client.closedByServer()) << c.name << ": the connection stayed open";
    }
  }
  EXPECT_TRUE(served("/small.bin", small_));
  expectBaselineDescriptors();
}

// Offsets past 4 GiB, in a sparse file that takes no room on the disk.
TEST_F(RobustnessTest, OffsetsBeyondFourGibibytesAreServed) {
  start();
  constexpr int64_t kSize = int64_t{5} << 30;
  constexpr int64_t kAt = (int64_t{9} << 29) + 7;  // 4.5 GiB and a bit
  const fs::path path = tree_.videos() / "sparse.bin";
  {
    std::ofstream out(path, std::ios::binary);
    out.seekp(kAt);
    out << "far away";
  }
  fs::resize_file(path, static_cast<uintmax_t>(kSize));
  const std::string size = std::to_string(kSize);
  const std::string at = std::to_string(kAt);
  Answer head = fetch("HEAD", "/sparse.bin");
  EXPECT_EQ(head.field("Content-Length"), size);
  Answer one = fetch("GET", "/sparse.bin", "Range: bytes=" + at + "-" + std::to_string(kAt + 7) + "\r\n");
  EXPECT_EQ(one.field("Content-Range"), "bytes " + at + "-" + std::to_string(kAt + 7) + "/" + size);
  EXPECT_EQ(one.body, "far away");
  Answer tail = fetch("GET", "/sparse.bin", "Range: bytes=-3\r\n");
  EXPECT_EQ(tail.field("Content-Range"), "bytes " + std::to_string(kSize - 3) + "-" + std::to_string(kSize - 1) + "/" + size);
  EXPECT_EQ(tail.body, std::string(3, '\0'));
  Answer two = fetch("GET", "/sparse.bin", "Range: bytes=" + std::to_string(kAt + 4) + "-" + std::to_string(kAt + 7) +
                                               ",0-1\r\n");
  EXPECT_EQ(two.statusLine, "HTTP/1.1 206 Partial Content");
  const std::string part = "\r\nContent-Range: bytes " + std::to_string(kAt + 4) + "-" + std::to_string(kAt + 7) + "/" + size;
  EXPECT_NE(two.body.find(part), std::string::npos) << two.body;
  EXPECT_NE(two.body.find("\r\n\r\naway\r\n--", two.body.find(part)), std::string::npos) << two.body;
  expectBaselineDescriptors();
}

// ---- too few descriptors ----

TEST_F(RobustnessTest, DescriptorExhaustionIsRetriedAndPasses) {
  constexpr long kLimit = 64;
  start(kLimit);
  // A connection opened before the exhaustion, to ask for a file while no descriptor is left.
  auto early = std::make_unique<Client>();
  std::vector<std::unique_ptr<Client>> clients;
  for (long i = 0; i < kLimit + 16; ++i) clients.push_back(std::make_unique<Client>());
  const std::string retry = "http: Accept error: accept tcp [::]:9000: accept: Too many open files; retrying in ";
  std::vector<std::string> retries;
  for (auto deadline = Clock::now() + 5s; retries.size() < 3 && Clock::now() < deadline;
       std::this_thread::sleep_for(10ms)) {
    retries.clear();
    std::istringstream err(server_->stderrText());
    for (std::string line; std::getline(err, line);) {
      if (line.find("Accept error") != std::string::npos) retries.push_back(line.substr(20));
    }
  }
  ASSERT_GE(retries.size(), 3u) << server_->stderrText();
  EXPECT_EQ(retries[0], retry + "5ms");
  EXPECT_EQ(retries[1], retry + "10ms");
  EXPECT_EQ(retries[2], retry + "20ms");
  // Without a descriptor for the file the answer is a server error, never "not found" for a file
  // that exists, but it comes, whole.
  early->send(requestText("GET", "/small.bin"));
  Answer a = early->readAnswer();
  EXPECT_TRUE(a.statusLine == "HTTP/1.1 500 Internal Server Error" || a.body == small_) << a.statusLine;
  clients.clear();
  // The queued connections are taken once descriptors are free again, and the server serves.
  bool back = false;
  for (auto deadline = Clock::now() + 5s; !back && Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    back = served("/small.bin", small_);
  }
  EXPECT_TRUE(back) << server_->stderrText();
  early->send(requestText("GET", "/small.bin"));
  EXPECT_EQ(early->readAnswer().body, small_);
  early.reset();
  expectBaselineDescriptors();
}

// ---- climbing out of the video directory ----

// RFC 3986 section 5.2: a reference resolved against the path of the request it came with.
std::string resolve(std::string_view base, std::string_view reference) {
  if (size_t scheme = reference.find("://"); scheme != std::string_view::npos) {
    size_t path = reference.find('/', scheme + 3);
    reference = path == std::string_view::npos ? "/" : reference.substr(path);
  } else if (reference.starts_with("//")) {
    size_t path = reference.find('/', 2);
    reference = path == std::string_view::npos ? "/" : reference.substr(path);
  }
  std::string query;
  if (size_t mark = reference.find('?'); mark != std::string_view::npos) {
    query = reference.substr(mark);
    reference = reference.substr(0, mark);
  }
  std::string merged = reference.starts_with('/') ? std::string(reference)
                                                   : std::string(base.substr(0, base.rfind('/') + 1)) + std::string(reference);
  // Remove dot segments.
  std::vector<std::string> segments;
  size_t i = 1;
  while (i <= merged.size()) {
    size_t end = merged.find('/', i);
    if (end == std::string::npos) end = merged.size();
    std::string segment = merged.substr(i, end - i);
    bool last = end == merged.size();
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.push_back("");
    } else if (segment == ".") {
      if (last) segments.push_back("");
    } else {
      segments.push_back(segment);
    }
    i = end + 1;
  }
  std::string out;
  for (const std::string& s : segments) out += "/" + s;
  return (out.empty() ? "/" : out) + query;
}

// The path of a target as a client would take it for resolving references.
std::string pathOf(std::string_view target) {
  if (size_t scheme = target.find("://"); scheme != std::string_view::npos) {
    size_t path = target.find('/', scheme + 3);
    return path == std::string_view::npos ? "/" : std::string(target.substr(path));
  }
  return std::string(target.substr(0, target.find('?')));
}

TEST_F(RobustnessTest, TraversalNeverReachesFilesBesideTheVideoDirectory) {
  start();
  tree_.write("a/b/clip.mp4", "inside");
  const std::string kMark = "CANARY-9d41c7";
  const std::string canary = kMark + std::string(4321 - kMark.size(), '!');
  std::ofstream(tree_.root() / "videos" / "canary.txt", std::ios::binary) << canary;
  std::ofstream(tree_.root() / "canary.txt", std::ios::binary) << canary;
  std::ofstream(tree_.work() / "canary.txt", std::ios::binary) << canary;

  // Spellings of one step up.
  const std::string ups[] = {
      "../",        "%2e%2e/",      "%2E%2e/",        "..%2f",          "..%2F",         "%2e%2e%2f",
      ".%2e/",      "%2e./",        "%2f..%2f",       "/./../",         "//../",         "..\\",
      "..%5c",      "..%5C",        "%5c..%5c",       "%c0%ae%c0%ae/",  "%e0%80%ae%e0%80%ae/", "..%c0%af",
      "..%00/",     "%252e%252e/",  "....//",         "..;/",           ".%00./",
  };
  std::vector<std::string> targets;
  for (const std::string& up : ups) {
    targets.push_back("/" + up + "canary.txt");
    targets.push_back("/" + up + up + "canary.txt");
    targets.push_back("/a/b/" + up + up + up + up + "canary.txt");
    targets.push_back("/" + up + up + "work/canary.txt");
  }
  for (const char* t : {"/canary.txt%00", "/../canary.txt%00.mp4", "/%00/../../canary.txt", "http://x/../../canary.txt",
                        "http://x/..%2f..%2fcanary.txt", "HTTP://x:9000/%2e%2e/%2e%2e/canary.txt",
                        "http://x/a/b/../../../../canary.txt?x=1", "x:../../canary.txt", "../canary.txt", "..",
                        "/..", "/../", "/a/b/clip.mp4/../../../../canary.txt"}) {
    targets.push_back(t);
  }

  size_t requests = 0;
  // Each answer, and every answer reached by following its redirects, stays inside.
  auto check = [&](std::string_view method, const std::string& target) {
    std::string current = target;
    std::string currentMethod(method);
    for (int hop = 0; hop < 5; ++hop) {
      ++requests;
      Answer a = roundTrip(currentMethod + " " + current + " HTTP/1.1\r\nHost: x\r\n\r\n", currentMethod);
      std::string context = std::string(method) + " " + target + " -> " + currentMethod + " " + current;
      EXPECT_EQ((a.head + a.body).find(kMark), std::string::npos) << context;
      EXPECT_FALSE(currentMethod == "HEAD" && a.field("Content-Length") == std::to_string(canary.size())) << context;
      std::string location = a.field("Location");
      if (location.empty()) return;
      current = resolve(pathOf(current), location);
      currentMethod = "GET";
    }
  };
  for (const char* method : {"GET", "HEAD", "POST", "OPTIONS", "CONNECT"}) {
    for (const std::string& target : targets) check(method, target);
  }
  // CONNECT with an authority: whatever follows the host is the path.
  for (const char* target : {"x/../../canary.txt", "x:80/..%2f..%2fcanary.txt", "../canary.txt", "..%2f..%2fcanary.txt",
                             "x/%2e%2e/%2e%2e/canary.txt", "x:80", "canary.txt"}) {
    check("CONNECT", target);
  }
  std::cout << "[ requests ] " << requests << "\n";
  // The lookups still work: the same tree read from inside.
  Answer inside = fetch("GET", "/a/b/clip.mp4");
  EXPECT_EQ(inside.body, "inside");
}

}  // namespace
}  // namespace e2e
