/*
 * Runs one epoll loop on the calling thread. Sockets come in through adopt, which may be called
 * from another thread: it queues them under a mutex and signals an eventfd. When that eventfd
 * turns readable, the loop's thread turns each queued socket into a client with the factory.
 * Clients register their descriptors with watch and are driven by onEvents and onTimer, and as
 * soon as either returns false the loop destroys the client. Each pass waits until events arrive
 * or the earliest timer is due, dispatches the events, then fires the due timers.
 */
#include "platform/net/event_loop.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>

#include "platform/log/fatal.h"
#include "platform/os/files.h"

namespace net {

namespace {
// The wake-up descriptor's epoll tag: no client lives at this address.
LoopClient* const kWakeupTag = nullptr;
}  // namespace

EventLoop::EventLoop(ClientFactory factory, void* context)
    : factory_(factory),
      context_(context),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!epoll_ || !wakeup_) logging::fatal("event loop: " + os::errorText(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  // A null tag marks the eventfd, so run can tell its events from those of any client.
  ev.data.ptr = kWakeupTag;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeup_.get(), &ev) != 0) {
    logging::fatal("event loop: " + os::errorText(errno));
  }
}

EventLoop::~EventLoop() = default;

void EventLoop::adopt(os::UniqueFd socket) {
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> lock(handOverMutex_);
    wasEmpty = handedOver_.empty();
    handedOver_.push_back(std::move(socket));
  }
  // Only a push into an empty queue signals: otherwise an earlier signal is still pending, and the
  // swap in acceptHandedOver takes every queued socket.
  if (wasEmpty) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeup_.get(), &one, sizeof one);
  }
}

void EventLoop::watch(int fd, LoopClient* client) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = client;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
}

void EventLoop::startTimer(LoopClient* client, std::chrono::milliseconds delay) {
  timers_.emplace_back(Clock::now() + delay, client);
}

void EventLoop::acceptHandedOver() {
  uint64_t count;
  // Reading resets the eventfd counter to zero, so the level-triggered wake-up stops being
  // reported.
  [[maybe_unused]] ssize_t n = ::read(wakeup_.get(), &count, sizeof count);
  std::vector<os::UniqueFd> sockets;
  {
    std::lock_guard<std::mutex> lock(handOverMutex_);
    sockets.swap(handedOver_);
  }
  for (os::UniqueFd& socket : sockets) {
    std::unique_ptr<LoopClient> client = factory_(*this, std::move(socket), context_);
    if (!client) continue;
    client->loopSlot_ = clients_.size();
    clients_.push_back(std::move(client));
  }
}

void EventLoop::destroy(LoopClient* client) {
  // Timers of a destroyed client must not fire.
  for (auto& timer : timers_) {
    if (timer.second == client) timer.second = nullptr;
  }
  size_t slot = client->loopSlot_;
  // Swap with the last client and pop: for [A, B, C], destroying A leaves [C, B] with C's slot set
  // to 0.
  std::swap(clients_[slot], clients_.back());
  clients_[slot]->loopSlot_ = slot;
  clients_.pop_back();
}

int EventLoop::timeoutMs() const {
  if (timers_.empty()) return -1;
  // Rounded up, so 2.3 ms left waits 3 ms rather than waking early; a deadline already past waits
  // 0.
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.front().first - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, wait.count()));
}

void EventLoop::fireTimers() {
  auto now = Clock::now();
  while (!timers_.empty() && timers_.front().first <= now) {
    LoopClient* client = timers_.front().second;
    timers_.pop_front();
    if (client && !client->onTimer()) destroy(client);
  }
}

void EventLoop::run() {
  std::array<epoll_event, 256> events;
  for (;;) {
    int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeoutMs());
    if (n < 0 && errno != EINTR) logging::fatal("epoll_wait: " + os::errorText(errno));
    for (int i = 0; i < n; ++i) {
      auto* client = static_cast<LoopClient*>(events[i].data.ptr);
      if (client == kWakeupTag) {
        acceptHandedOver();
      } else if (!client->onEvents(events[i].events)) {
        destroy(client);
      }
    }
    fireTimers();
  }
}

}  // namespace net
