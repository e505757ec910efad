#include "platform/http/server.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/http/connection.h"
#include "platform/log/logger.h"
#include "platform/net/event_loop.h"
#include "platform/net/listener.h"
#include "platform/os/files.h"
#include "platform/router/router.h"

namespace http {

namespace {

// Process start-up, before main: the interrupt key ends the process at once with status 2 and
// no output; a peer that goes away mid-write is an error return, not a signal; and the soft
// descriptor limit is raised to the hard one, since every connection holds a descriptor.
struct ProcessStartUp {
  ProcessStartUp() {
    ::signal(SIGINT, [](int) { ::_exit(2); });
    ::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
} processStartUp;

struct Worker {
  explicit Worker(const Handler* handler) : loop(makeConnection, &context) { context.handler = handler; }
  ConnectionContext context;
  net::EventLoop loop;
};

}  // namespace

std::string listenAndServe(std::string_view address, HandlerPtr handler) {
  std::string error;
  net::Listener listener = net::listenTcp(address, error);
  if (!listener.socket) return error;

  const Handler* root = handler ? handler.get() : &router::defaultRouter();
  // One loop per core the process may run on: more loops than cores only queue behind each other.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int usable = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  unsigned cores = usable > 0 ? static_cast<unsigned>(usable) : std::max(1u, std::thread::hardware_concurrency());
  // Workers live as long as the process: they are never stopped, only ended with it.
  static std::vector<std::unique_ptr<Worker>> workers;
  // The interrupt is taken by this thread alone: the loops start with it blocked (a new thread
  // inherits the mask), so it never lands on a thread that is still being set up.
  sigset_t interrupt, mask;
  ::sigemptyset(&interrupt);
  ::sigaddset(&interrupt, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &interrupt, &mask);
  for (unsigned i = 0; i < cores; ++i) {
    workers.push_back(std::make_unique<Worker>(root));
    std::thread([w = workers.back().get()] { w->loop.run(); }).detach();
  }
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);

  std::chrono::milliseconds pause{0};
  size_t next = 0;
  for (;;) {
    int fd = ::accept4(listener.socket.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      switch (net::acceptAction(err)) {
        case net::AcceptAction::kDrop:
          continue;
        case net::AcceptAction::kRetry:
          pause = net::nextRetryPause(pause);
          logging::log("http: Accept error: accept tcp " + listener.address + ": accept: " + os::errorText(err) +
                       "; retrying in " + logging::formatDuration(pause));
          std::this_thread::sleep_for(pause);
          continue;
        case net::AcceptAction::kFatal:
          return "accept tcp " + listener.address + ": accept: " + os::errorText(err);
      }
    }
    pause = std::chrono::milliseconds(0);
    workers[next]->loop.adopt(os::UniqueFd(fd));
    next = (next + 1) % workers.size();
  }
}

}  // namespace http
