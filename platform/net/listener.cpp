#include "platform/net/listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <charconv>
#include <fstream>

#include "platform/os/files.h"

namespace net {

namespace {

// Whether an IPv6 socket can also carry IPv4 traffic: bind one with IPV6_V6ONLY off to the
// IPv4-mapped loopback address.
bool supportsDualStack() {
  os::UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  int off = 0;
  if (::setsockopt(probe.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr);
  return ::bind(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool hasIPv4() {
  os::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return probe.valid();
}

// The longest queue of pending connections the system allows.
int maxBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int n = 0;
  if (in >> n && n > 0) return n;
  return SOMAXCONN;
}

}  // namespace

Listener listenTcp(std::string_view address, std::string& error) {
  Listener listener;
  auto fail = [&](std::string_view step) {
    error = "listen tcp " + std::string(address) + ": " + std::string(step) + ": " + os::errorText(errno);
    listener.socket.reset();
    return std::move(listener);
  };
  int port = 0;
  std::string_view portText = address.substr(address.rfind(':') + 1);
  std::from_chars(portText.data(), portText.data() + portText.size(), port);

  static const bool dualStack = supportsDualStack();
  const int family = dualStack || !hasIPv4() ? AF_INET6 : AF_INET;
  listener.socket.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.socket) return fail("socket");
  int on = 1;
  // Lets a restarted server bind while connections of its earlier run close; a second live
  // listener is still refused.
  ::setsockopt(listener.socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Options every connection gets. Set here, they are inherited by each accepted socket, which
  // saves four system calls per connection; failures are ignored, connections are served anyway.
  int keepAliveSeconds = 180;
  ::setsockopt(listener.socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(listener.socket.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(listener.socket.get(), IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveSeconds, sizeof keepAliveSeconds);
  ::setsockopt(listener.socket.get(), IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveSeconds, sizeof keepAliveSeconds);

  sockaddr_storage storage{};
  socklen_t length;
  if (family == AF_INET6) {
    int off = 0;
    if (dualStack) ::setsockopt(listener.socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
    addr->sin6_family = AF_INET6;
    addr->sin6_addr = in6addr_any;
    addr->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in6);
    listener.address = "[::]:" + std::to_string(port);
  } else {
    auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_ANY);
    addr->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in);
    listener.address = "0.0.0.0:" + std::to_string(port);
  }
  if (::bind(listener.socket.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return fail("bind");
  if (::listen(listener.socket.get(), maxBacklog()) != 0) return fail("listen");
  return listener;
}

AcceptAction acceptAction(int err) {
  switch (err) {
    // The peer reset or aborted the pending connection, or a signal interrupted the wait; also
    // the pending-network errors that Linux reports on accept and asks servers to retry.
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptAction::kDrop;
    // Out of descriptors or buffer space: these pass as connections close.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptAction::kRetry;
    default:
      return AcceptAction::kFatal;
  }
}

std::chrono::milliseconds nextRetryPause(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  if (previous.count() == 0) return milliseconds(5);
  return std::min(previous * 2, milliseconds(1000));
}

}  // namespace net
