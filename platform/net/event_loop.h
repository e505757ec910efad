// One worker loop: an epoll set of non-blocking connections, fed by the accept loop, with a timer
// queue for lingering closes. Everything a loop owns is touched only by its own thread, except
// the hand-over queue of new sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/os/unique_fd.h"

namespace net {

using Clock = std::chrono::steady_clock;

// What a loop drives. Implemented by the HTTP connection.
class LoopClient {
 public:
  virtual ~LoopClient() = default;
  // Called with the epoll events; returns false when the client is done and may be destroyed.
  virtual bool onEvents(uint32_t events) = 0;
  // Called when a timer set with EventLoop::startTimer expires; same return as onEvents.
  virtual bool onTimer() = 0;

 private:
  friend class EventLoop;
  size_t loopSlot_ = 0;  // index in the loop's client list, for removal in constant time
};

class EventLoop;
using ClientFactory = std::unique_ptr<LoopClient> (*)(EventLoop& loop, os::UniqueFd socket, void* context);

class EventLoop {
 public:
  EventLoop(ClientFactory factory, void* context);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  // Thread-safe: hands a connected socket to this loop.
  void adopt(os::UniqueFd socket);
  // Runs the loop on the calling thread; never returns.
  [[noreturn]] void run();

  // For clients, on the loop's thread:
  // Registers `fd` for edge-triggered input and output readiness.
  void watch(int fd, LoopClient* client);
  // Calls client->onTimer() after `delay`. One timer per client at a time.
  void startTimer(LoopClient* client, std::chrono::milliseconds delay);

 private:
  void acceptHandedOver();
  void fireTimers();
  int timeoutMs() const;
  void destroy(LoopClient* client);

  const ClientFactory factory_;
  void* const context_;
  os::UniqueFd epoll_;
  os::UniqueFd wakeup_;  // eventfd, signalled when sockets are handed over

  std::mutex handOverMutex_;
  std::vector<os::UniqueFd> handedOver_;

  std::vector<std::unique_ptr<LoopClient>> clients_;
  // Every timer has the same few durations and is appended in order, so a FIFO queue per loop
  // keeps deadlines sorted.
  std::deque<std::pair<Clock::time_point, LoopClient*>> timers_;
};

}  // namespace net
