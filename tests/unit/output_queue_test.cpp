// The output queue: order of byte runs and file segments on the socket.
#include "platform/http/output_queue.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "tests/unit/test_support.h"

namespace http {
namespace {

TEST(OutputQueue, HeaderGoesBeforeTheAnswerButAfterWhatPrecedesIt) {
  OutputQueue q;
  q.append("100 ");
  q.markAnswerStart();
  q.append("body");
  q.prependToAnswer("head ");
  EXPECT_EQ(testing_support::drained(q), "100 head body");
}

TEST(OutputQueue, FileSegmentsGoBetweenByteRuns) {
  char path[] = "/tmp/oqXXXXXX";
  os::UniqueFd file(::mkstemp(path));
  ::unlink(path);
  ASSERT_EQ(::write(file.get(), "0123456789", 10), 10);
  OutputQueue q;
  q.appendFile(file.get(), 2, 3);
  q.append("|");
  q.appendFile(file.get(), 7, 3);
  q.prependToAnswer("head:");
  EXPECT_EQ(testing_support::drained(q), "head:234|789");
  EXPECT_TRUE(q.empty());
}

TEST(OutputQueue, AShrunkFileEndsTheAnswer) {
  char path[] = "/tmp/oqXXXXXX";
  os::UniqueFd file(::mkstemp(path));
  ::unlink(path);
  ASSERT_EQ(::write(file.get(), "0123", 4), 4);
  OutputQueue q;
  q.appendFile(file.get(), 0, 10);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  os::UniqueFd a(fds[0]), b(fds[1]);
  EXPECT_EQ(q.drain(a.get()), OutputQueue::Drain::kFileEnded);
}

}  // namespace
}  // namespace http
