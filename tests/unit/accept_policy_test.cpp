// What the accept loop does with each failure, and its retry pauses.
#include <errno.h>
#include <gtest/gtest.h>

#include "platform/log/logger.h"
#include "platform/net/listener.h"

namespace net {
namespace {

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
  for (int i = 0; i < 11; ++i) {
    pause = nextRetryPause(pause);
    seen.push_back(logging::formatDuration(pause));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s",
                                            "1s", "1s"}));
}

}  // namespace
}  // namespace net
