// The output queue: order of byte runs and file segments on the socket.
#include "platform/http/output_queue.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <span>
#include <string>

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

// Small file segments are copied through the scratch space and sent with the bytes around them;
// larger ones (and every one, without scratch space) go by sendfile. The bytes must not differ.
class OutputQueueFiles : public testing::TestWithParam<size_t> {
 protected:
  os::UniqueFd tempFile(std::string_view content) {
    char path[] = "/tmp/oqXXXXXX";
    os::UniqueFd file(::mkstemp(path));
    ::unlink(path);
    EXPECT_EQ(::write(file.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    return file;
  }
  std::span<char> scratch() { return std::span<char>(scratch_.data(), GetParam()); }

 private:
  std::array<char, 64> scratch_{};
};

TEST_P(OutputQueueFiles, FileSegmentsGoBetweenByteRuns) {
  os::UniqueFd file = tempFile("0123456789");
  OutputQueue q;
  q.appendFile(file.get(), 2, 3);
  q.append("|");
  q.appendFile(file.get(), 7, 3);
  q.prependToAnswer("head:");
  EXPECT_EQ(testing_support::drained(q, scratch()), "head:234|789");
  EXPECT_TRUE(q.empty());
}

TEST_P(OutputQueueFiles, SegmentsLargerThanTheScratchSpaceStillGoWhole) {
  std::string content(200, 'x');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  os::UniqueFd file = tempFile(content);
  OutputQueue q;
  q.append("[");
  q.appendFile(file.get(), 0, 40);
  q.append("|");
  q.appendFile(file.get(), 40, 160);
  q.append("]");
  EXPECT_EQ(testing_support::drained(q, scratch()), "[" + content.substr(0, 40) + "|" + content.substr(40) + "]");
}

// What the file still holds goes out after the header; then the answer cannot be completed.
TEST_P(OutputQueueFiles, AShrunkFileEndsTheAnswer) {
  os::UniqueFd file = tempFile("0123");
  OutputQueue q;
  q.appendFile(file.get(), 0, 10);
  q.prependToAnswer("head:");
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  os::UniqueFd a(fds[0]), b(fds[1]);
  OutputQueue::Drain d;
  while ((d = q.drain(a.get(), scratch())) == OutputQueue::Drain::kDone && !q.empty()) {
  }
  EXPECT_EQ(d, OutputQueue::Drain::kFileEnded);
  a.reset();
  std::string received(32, '\0');
  ssize_t n = ::read(b.get(), received.data(), received.size());
  ASSERT_GE(n, 0);
  received.resize(static_cast<size_t>(n));
  EXPECT_EQ(received, "head:0123");
}

TEST_P(OutputQueueFiles, AnUnreadableFileFailsTheAnswer) {
  OutputQueue q;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  os::UniqueFd a(fds[0]), b(fds[1]);
  // A socket is no file: neither pread nor sendfile can read it.
  q.appendFile(b.get(), 0, 10);
  EXPECT_EQ(q.drain(a.get(), scratch()), OutputQueue::Drain::kFailed);
}

INSTANTIATE_TEST_SUITE_P(ScratchSizes, OutputQueueFiles, testing::Values(0, 8, 64),
                         [](const testing::TestParamInfo<size_t>& p) { return "Scratch" + std::to_string(p.param); });

}  // namespace
}  // namespace http
