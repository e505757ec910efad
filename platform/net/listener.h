// The listening socket: one dual-stack IPv6 socket where the system supports it, else IPv4.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/os/unique_fd.h"

namespace net {

struct Listener {
  os::UniqueFd socket;
  std::string address;  // the socket's own address as failure texts show it: "[::]:9000", "0.0.0.0:9000"
};

// Listens on every local address at the port of `address` (":9000"). Accepted sockets inherit
// the options of every connection: TCP_NODELAY, and keep-alive probes after 180 s idle and every
// 180 s from then on. On failure returns no socket and sets `error` to the failure text:
// "listen tcp :9000: bind: Address already in use".
Listener listenTcp(std::string_view address, std::string& error);

// What the accept loop does with a failed accept.
enum class AcceptAction {
  kDrop,   // the pending connection went away before it was accepted: take the next one at once
  kRetry,  // a temporary shortage (descriptors, buffers): log, pause, try again
  kFatal,  // serving ends
};
AcceptAction acceptAction(int err);

// The pause before the next try after a temporary failure: 5 ms, doubled each time, at most 1 s.
std::chrono::milliseconds nextRetryPause(std::chrono::milliseconds previous);

}  // namespace net
