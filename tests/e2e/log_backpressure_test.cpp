// The server when its standard error stops draining (a full pipe nobody reads, a stalled log
// shipper): one loop blocks in its log write, the others wait for the log lock. Waiting must cost
// no CPU, and once the pipe drains every request is answered and logged.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/server_process.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// User and system CPU time of the whole process (all its threads), in clock ticks.
long long cpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces; the fields after it are: state ppid pgrp session
  // tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

int pendingBytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

TEST(LogBackpressure, FullLogPipeCostsNoCpuAndLosesNothing) {
  // Long targets fill the pipe with a few dozen lines; far more requests than that are queued.
  constexpr int kClients = 8, kRequests = 100;
  const std::string filler(2000, 'a');
  auto target = [&](int client, int request) {
    return "/missing-c" + std::to_string(client) + "-r" + std::to_string(request) + "?" + filler;
  };

  TempTree tree;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  os::UniqueFd logRead(ends[0]), logWrite(ends[1]);
  const int capacity = ::fcntl(logRead.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  ServerProcess server(tree.work(), -1, logWrite.get());
  logWrite.reset();
  ASSERT_TRUE(server.waitReady());

  // Each client sends all its requests at once, then, once the pipe drains, reads its answers.
  // Nothing here can wait forever: a send gives up after a while, every read has a time limit,
  // and the broken promise of a failed test lets the readers go.
  std::vector<Client> clients(kClients);
  std::vector<std::string> faults(kClients);
  std::vector<int> answered(kClients, 0);
  std::vector<std::jthread> flood;
  std::promise<void> drained;
  std::shared_future<void> drainedSignal = drained.get_future().share();
  for (int c = 0; c < kClients; ++c) {
    const timeval sendLimit{30, 0};
    ::setsockopt(clients[c].fd(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    std::string requests;
    for (int r = 0; r < kRequests; ++r) requests += requestText("GET", target(c, r));
    flood.emplace_back([&, c, requests = std::move(requests)] {
      try {
        clients[c].send(requests);
        drainedSignal.get();
        for (; answered[c] < kRequests; ++answered[c]) {
          const Answer a = clients[c].readAnswer();
          if (a.statusLine != "HTTP/1.1 404 Not Found") {
            faults[c] = "answer " + std::to_string(answered[c]) + ": " + a.statusLine;
            return;
          }
        }
      } catch (const std::exception& e) {
        faults[c] = e.what();
      }
    });
  }

  // Blocked: the pipe is well filled and no longer grows.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  int held = -1;
  for (auto since = std::chrono::steady_clock::now();; std::this_thread::sleep_for(50ms)) {
    const int now = pendingBytes(logRead.get());
    if (now != held) {
      held = now;
      since = std::chrono::steady_clock::now();
    } else if (held >= capacity / 2 && std::chrono::steady_clock::now() - since >= 500ms) {
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the log pipe never filled: " << held << " bytes";
  }

  const long long before = cpuTicks(server.pid());
  std::this_thread::sleep_for(3s);
  const long long spent = cpuTicks(server.pid()) - before;
  ASSERT_EQ(pendingBytes(logRead.get()), held) << "the server was not held up by its log";
  const double seconds = static_cast<double>(spent) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  RecordProperty("cpu_seconds_while_blocked", std::to_string(seconds));
  EXPECT_LT(seconds, 0.5) << "CPU time spent in 3 s of waiting on a full log pipe";

  // Drain: read everything until all lines are there (the start line and one per request).
  const size_t wantLines = 1 + kClients * kRequests;
  std::string log;
  std::jthread drain([&](std::stop_token stop) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    size_t lines = 0;
    char buf[65536];
    while (lines < wantLines && !stop.stop_requested() && std::chrono::steady_clock::now() < limit) {
      pollfd p{logRead.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(logRead.get(), buf, sizeof buf);
      if (n <= 0) break;
      log.append(buf, static_cast<size_t>(n));
      lines += static_cast<size_t>(std::count(buf, buf + n, '\n'));
    }
  });
  drained.set_value();
  for (std::jthread& t : flood) t.join();
  drain.join();

  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(answered[c], kRequests) << "client " << c << ": " << faults[c];
  }
  // Every request has one whole line: "<stamp> GET <target>".
  std::map<std::string, int> logged;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t get = line.find(" GET ");
    if (get != std::string::npos) ++logged[line.substr(get + 5)];
  }
  for (int c = 0; c < kClients; ++c) {
    for (int r = 0; r < kRequests; ++r) {
      EXPECT_EQ(logged[target(c, r)], 1) << "client " << c << " request " << r;
    }
  }
  EXPECT_EQ(logged.size(), static_cast<size_t>(kClients * kRequests));
}

}  // namespace
}  // namespace e2e
