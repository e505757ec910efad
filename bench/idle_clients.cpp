// Holds many idle keep-alive connections open against a server, for bench/run.sh to read the
// server's memory per connection.
//
//   idle_clients HOST PORT COUNT PATH
//
// Opens COUNT connections, sends one GET of PATH on each and reads its answer, so that every
// connection has served a request and now waits for the next one, as a player's connection does
// between two segments. Then prints "ready connected=N answered=M" and holds them until standard
// input ends (or 120 s pass); last it prints "open=K", the connections the server has not closed
// meanwhile, and exits. Connections are opened in batches so that the listen queue of a server
// with a short backlog does not drop SYNs and stall the run on retransmissions.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kBatch = 256;
constexpr int kHoldLimitMs = 120'000;
constexpr auto kBatchLimit = std::chrono::seconds(20);

struct Client {
  int fd = -1;
  bool sent = false;
  bool answered = false;
  std::string in;
};

// True once `in` holds a whole answer: the head and as many body bytes as Content-Length says.
bool answerComplete(const std::string& in) {
  const size_t headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  size_t length = 0;
  for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
    const size_t at = in.find(name);
    if (at != std::string::npos && at < headEnd) length = std::strtoul(in.c_str() + at + std::strlen(name), nullptr, 10);
  }
  return in.size() >= headEnd + 4 + length;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Drives one batch until every client in it has its answer, failed, or the batch ran out of time.
void runBatch(int epfd, std::vector<Client>& clients, size_t from, size_t to, const sockaddr_in& addr,
              const std::string& request) {
  for (size_t i = from; i < to; ++i) {
    Client& c = clients[i];
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) continue;
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
      ::close(c.fd);
      c.fd = -1;
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = i;
    ::epoll_ctl(epfd, EPOLL_CTL_ADD, c.fd, &ev);
  }
  size_t pending = 0;
  for (size_t i = from; i < to; ++i) pending += clients[i].fd >= 0 ? 1 : 0;
  const auto deadline = std::chrono::steady_clock::now() + kBatchLimit;
  std::vector<epoll_event> events(kBatch);
  char buf[16384];
  while (pending > 0 && std::chrono::steady_clock::now() < deadline) {
    const int n = ::epoll_wait(epfd, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      Client& c = clients[events[static_cast<size_t>(k)].data.u64];
      if (c.answered || c.fd < 0) continue;
      bool failed = (events[static_cast<size_t>(k)].events & EPOLLERR) != 0;
      if (!failed && !c.sent && (events[static_cast<size_t>(k)].events & EPOLLOUT)) {
        // The request is far below the socket buffer, so one send takes it whole.
        failed = ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size());
        c.sent = !failed;
        if (c.sent) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = events[static_cast<size_t>(k)].data.u64;
          ::epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
        }
      }
      if (!failed && c.sent && (events[static_cast<size_t>(k)].events & (EPOLLIN | EPOLLHUP))) {
        const ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
        if (got > 0) c.in.append(buf, static_cast<size_t>(got));
        failed = got == 0 || (got < 0 && errno != EAGAIN);
        if (!failed && answerComplete(c.in)) {
          c.answered = true;
          std::string().swap(c.in);
          ::epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
          --pending;
        }
      }
      if (failed) {
        ::epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        c.fd = -1;
        --pending;
      }
    }
  }
}

// A connection the server closed reads as the end of input (or an error) without blocking.
bool stillOpen(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) == 0) return true;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s HOST PORT COUNT PATH\n", argv[0]);
    return 2;
  }
  raiseDescriptorLimit();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (::inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1) {
    std::fprintf(stderr, "bad IPv4 address %s\n", argv[1]);
    return 2;
  }
  const size_t count = std::strtoul(argv[3], nullptr, 10);
  const std::string request = std::string("GET ") + argv[4] + " HTTP/1.1\r\nHost: " + argv[1] + ":" + argv[2] +
                              "\r\nUser-Agent: idle_clients\r\n\r\n";

  const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Client> clients(count);
  for (size_t from = 0; from < count; from += kBatch) {
    runBatch(epfd, clients, from, std::min(count, from + kBatch), addr, request);
  }
  size_t connected = 0, answered = 0;
  for (const Client& c : clients) {
    connected += c.fd >= 0 ? 1 : 0;
    answered += c.answered ? 1 : 0;
  }
  std::printf("ready connected=%zu answered=%zu\n", connected, answered);
  std::fflush(stdout);

  pollfd in{STDIN_FILENO, POLLIN, 0};
  while (::poll(&in, 1, kHoldLimitMs) > 0) {
    char buf[256];
    if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
  }
  size_t open = 0;
  for (const Client& c : clients) {
    if (c.fd >= 0 && stillOpen(c.fd)) ++open;
  }
  std::printf("open=%zu\n", open);
  return 0;
}
