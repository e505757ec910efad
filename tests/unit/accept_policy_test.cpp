// The listener's connection options, what the accept loop does with each failure, and its retry
// pauses.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/log/logger.h"
#include "platform/net/listener.h"

namespace net {
namespace {

// The three lists sort errno values into the three actions: kRetry takes the descriptor and memory
// limits (EMFILE, ENFILE, ENOBUFS, ENOMEM), kFatal takes the errors that mean the listening
// descriptor itself is unusable, and the rest are kDrop. An errno newly handled by acceptAction
// needs a row here.
TEST(AcceptAction, ByError) {
  for (int err : {ECONNABORTED, EINTR, EPROTO, ENETDOWN, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP,
                  ENETUNREACH}) {
    EXPECT_EQ(acceptAction(err), AcceptAction::kDrop) << err;
  }
  for (int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) EXPECT_EQ(acceptAction(err), AcceptAction::kRetry) << err;
  for (int err : {EBADF, EINVAL, ENOTSOCK}) EXPECT_EQ(acceptAction(err), AcceptAction::kFatal) << err;
}

TEST(NextRetryPause, DoublesFrom5msUpTo1s) {
  std::vector<std::string> seen;
  std::chrono::milliseconds pause{0};
  // From zero the first pause is 5ms and each call doubles it. After 640ms the doubling would give
  // 1280ms, which is held at 1s and stays there, so eleven steps end in three 1s values.
  for (int i = 0; i < 11; ++i) {
    pause = nextRetryPause(pause);
    seen.push_back(logging::formatDuration(pause));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s",
                                            "1s", "1s"}));
}

// The connection options are set once on the listener; each accepted socket must carry them.
TEST(ListenTcp, AcceptedSocketsInheritConnectionOptions) {
  std::string error;
  // ":0" lets the kernel pick a free port, so the port is read back with getsockname.
  Listener listener = listenTcp(":0", error);
  ASSERT_TRUE(listener.socket.valid()) << error;
  sockaddr_storage own{};
  socklen_t ownLength = sizeof own;
  ASSERT_EQ(::getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&own), &ownLength), 0);
  // Both sockaddr forms store the port in network byte order, so it is copied into sin_port
  // without conversion. Whatever family the listener got, the client connects over IPv4 loopback.
  uint16_t port = own.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&own)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&own)->sin_port;

  os::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = port;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // This accepts with a plain accept4 and not through the accept loop. Any option found on the
  // socket therefore came from the listening socket.
  os::UniqueFd accepted(::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());

  auto option = [&](int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(accepted.get(), level, name, &value, &length), 0);
    return value;
  };
  EXPECT_NE(option(IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
  // TCP_KEEPIDLE and TCP_KEEPINTVL are counted in seconds.
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 180);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 180);
}

}  // namespace
}  // namespace net
