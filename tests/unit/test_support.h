// Helpers shared by the unit tests of the HTTP layer.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <span>
#include <string>
#include <string_view>

#include "platform/http/output_queue.h"
#include "platform/http/request_head.h"

namespace testing_support {

// The request that a whole head gives; a head the parser does not accept fails the test.
inline http::Request requestOf(std::string_view head) {
  http::HeadInput in;
  in.buffer = head;
  http::HeadResult r = http::parseRequestHead(in);
  EXPECT_EQ(r.status, http::HeadStatus::kDone) << head;
  return std::move(r.request);
}

// Everything in the queue, as a socket would receive it; file segments that fit in `scratch` are
// copied through it, the others go through sendfile(2).
inline std::string drained(http::OutputQueue& queue, std::span<char> scratch = {}) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends) != 0) {
    ADD_FAILURE() << "socketpair failed";
    return {};
  }
  os::UniqueFd sending(ends[0]);
  os::UniqueFd receiving(ends[1]);
  std::string out;
  for (;;) {
    http::OutputQueue::Drain d = queue.drain(sending.get(), scratch);
    char buf[16384];
    ssize_t n;
    while ((n = ::read(receiving.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    if (d == http::OutputQueue::Drain::kDone) return out;
    if (d != http::OutputQueue::Drain::kBlocked) {
      ADD_FAILURE() << "drain failed";
      return out;
    }
  }
}

}  // namespace testing_support
