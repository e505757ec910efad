// The floor: the least work per request that any server bound by our rules can do, as a yardstick
// for the benchmark table. A request costs exactly the system calls those rules leave: one read of
// the request, one write of its stamped log line under a lock, an open and an fstat of the file,
// the body sent the cheapest way for its size (see kCopyMax), and the close of the file. Nothing
// is parsed beyond the target, a "Range: bytes=a-b" field and "Connection: close", and nothing is
// checked: this is a measuring stick, not a server. It serves ../videos/dash on port 9000.
//
// FLOOR_COPY_MAX=<bytes> in the environment replaces kCopyMax for the whole run (read once at
// start): bench/threshold.sh sets it to compare the two ways of sending at each body size.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Bodies up to this many bytes are read with pread right behind their header and go out with it in
// one send; larger ones go as the header (MSG_MORE) and then sendfile. Measured crossover
// (bench/threshold.sh: whole files, keep-alive, 64 connections, 4 server CPUs, both ways in
// alternate rounds, requests/s and the floor's CPU time per request): one send wins by 3-6% from
// 1 KB up to 16 KB; from 32 KB on sendfile is level or ahead (3-7% less CPU per request at 32-96
// KB, 10% at 384 KB, 26% at 1 MB). 128 KB alone bucks the trend, where sendfile costs ~15% more.
constexpr size_t kCopyMax = 16 * 1024;

// Room for the longest header the floor writes.
constexpr size_t kHeadRoom = 512;

size_t copyMax = kCopyMax;

std::atomic<bool> logHeld{false};

void logLine(std::string_view method, std::string_view target) {
  char line[512];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  size_t n = std::strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S ", &local);
  n += static_cast<size_t>(std::snprintf(line + n, sizeof line - n, "%.*s %.*s\n", static_cast<int>(method.size()),
                                         method.data(), static_cast<int>(target.size()), target.data()));
  while (logHeld.exchange(true, std::memory_order_acquire)) __builtin_ia32_pause();
  [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, line, std::min(n, sizeof line - 1));
  logHeld.store(false, std::memory_order_release);
}

// Sends all of data, waiting for room when the socket buffer is full; false on a failed send.
bool sendAll(int socket, const char* data, size_t size, int flags) {
  while (size > 0) {
    ssize_t sent = ::send(socket, data, size, flags | MSG_NOSIGNAL);
    if (sent > 0) {
      data += sent;
      size -= static_cast<size_t>(sent);
    } else if (sent < 0 && errno == EAGAIN) {
      pollfd wait{socket, POLLOUT, 0};
      ::poll(&wait, 1, 1000);
    } else {
      return false;
    }
  }
  return true;
}

// Answers one request; returns false when the connection is to be closed. out holds kHeadRoom +
// copyMax bytes: the header, then a small body behind it.
bool answer(int socket, std::string_view request, char* out) {
  size_t methodEnd = request.find(' ');
  size_t targetEnd = request.find(' ', methodEnd + 1);
  if (methodEnd == std::string_view::npos || targetEnd == std::string_view::npos) return false;
  std::string_view method = request.substr(0, methodEnd);
  std::string_view target = request.substr(methodEnd + 1, targetEnd - methodEnd - 1);
  logLine(method, target);

  char path[512];
  std::snprintf(path, sizeof path, "../videos/dash%.*s", static_cast<int>(target.size()), target.data());
  int file = ::openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat info {};
  if (file < 0 || ::fstat(file, &info) != 0) {
    if (file >= 0) ::close(file);
    return false;
  }
  // A client that asked for the close is told so, as ours tells it, or it counts the close as an error.
  bool close = request.find("\r\nConnection: close") != std::string_view::npos;
  const char* closeLine = close ? "Connection: close\r\n" : "";
  off_t first = 0;
  off_t length = info.st_size;
  char* head = out;
  int headLength;
  size_t range = request.find("\r\nRange: bytes=");
  if (range != std::string_view::npos) {
    long long a = 0, b = 0;
    std::sscanf(request.data() + range + 15, "%lld-%lld", &a, &b);
    first = a;
    length = b - a + 1;
    headLength = std::snprintf(head, kHeadRoom,
                               "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nAccess-Control-Allow-Origin: *"
                               "\r\nContent-Length: %lld\r\nContent-Range: bytes %lld-%lld/%lld\r\nContent-Type: "
                               "video/mp4\r\nDate: Mon, 14 Dec 2026 12:00:00 GMT\r\n%s\r\n",
                               static_cast<long long>(length), a, b, static_cast<long long>(info.st_size), closeLine);
  } else {
    headLength = std::snprintf(head, kHeadRoom,
                               "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nAccess-Control-Allow-Origin: *\r\n"
                               "Content-Length: %lld\r\nContent-Type: application/octet-stream\r\n"
                               "Date: Mon, 14 Dec 2026 12:00:00 GMT\r\n%s\r\n",
                               static_cast<long long>(length), closeLine);
  }
  auto headBytes = static_cast<size_t>(headLength);
  if (length >= 0 && static_cast<size_t>(length) <= copyMax) {
    // A short read (the file shrank, or a range past its end) would send a body shorter than the
    // Content-Length just written: the connection is closed instead.
    auto bodyBytes = static_cast<size_t>(length);
    bool ok = ::pread(file, head + headBytes, bodyBytes, first) == static_cast<ssize_t>(bodyBytes) &&
              sendAll(socket, head, headBytes + bodyBytes, 0);
    ::close(file);
    return ok && !close;
  }
  bool ok = sendAll(socket, head, headBytes, MSG_MORE);
  while (ok && length > 0) {
    ssize_t sent = ::sendfile(socket, file, &first, static_cast<size_t>(length));
    if (sent > 0) {
      length -= sent;
    } else if (sent < 0 && errno == EAGAIN) {
      // The benchmark's bodies fit the socket buffer; a full one only waits a moment here.
      pollfd wait{socket, POLLOUT, 0};
      ::poll(&wait, 1, 1000);
    } else {
      ok = false;
    }
  }
  ::close(file);
  return ok && !close;
}

[[noreturn]] void serve() {
  int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1, off = 0;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ::setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(9000);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4096) != 0) {
    std::perror("listen");
    std::_Exit(2);
  }
  int loop = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  ::epoll_ctl(loop, EPOLL_CTL_ADD, listener, &event);
  std::vector<epoll_event> ready(256);
  char buffer[4096];
  std::vector<char> out(kHeadRoom + copyMax);
  for (;;) {
    int n = ::epoll_wait(loop, ready.data(), static_cast<int>(ready.size()), -1);
    for (int i = 0; i < n; ++i) {
      int fd = ready[i].data.fd;
      if (fd == listener) {
        for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          epoll_event e{};
          e.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
          e.data.fd = c;
          ::epoll_ctl(loop, EPOLL_CTL_ADD, c, &e);
        }
        continue;
      }
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EAGAIN) continue;
      if (got <= 0 || !answer(fd, std::string_view(buffer, static_cast<size_t>(got)), out.data())) ::close(fd);
    }
  }
}

}  // namespace

int main() {
  // sendfile has no MSG_NOSIGNAL: a client that leaves in the middle of a body must not end the floor.
  std::signal(SIGPIPE, SIG_IGN);
  if (const char* value = std::getenv("FLOOR_COPY_MAX")) copyMax = std::strtoull(value, nullptr, 10);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int loops = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  std::vector<std::thread> threads;
  for (int i = 0; i < loops; ++i) threads.emplace_back(serve);
  for (std::thread& t : threads) t.join();
}
