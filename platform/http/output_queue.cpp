#include "platform/http/output_queue.h"

#include <errno.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>

namespace http {

void OutputQueue::append(std::string_view bytes) {
  if (bytes.empty()) return;
  // Bytes of an answer never join a chunk queued before it, where its header must go between.
  if (!empty() && chunks_.back().fd < 0 && chunks_.size() > answerStart_) {
    chunks_.back().bytes.append(bytes);
    return;
  }
  chunks_.push_back(Chunk{std::string(bytes)});
}

void OutputQueue::appendFile(int fd, int64_t offset, int64_t length) {
  if (length <= 0) return;
  chunks_.push_back(Chunk{{}, fd, offset, length});
}

void OutputQueue::prependToAnswer(std::string_view bytes) {
  if (bytes.empty()) return;
  // Nothing of the answer has been sent yet: its header goes before its first byte.
  size_t at = std::max(answerStart_, head_);
  if (at < chunks_.size() && chunks_[at].fd < 0 && !(at == head_ && headOffset_ > 0)) {
    chunks_[at].bytes.insert(0, bytes);
    return;
  }
  chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(at), Chunk{std::string(bytes)});
}

int OutputQueue::hold(os::UniqueFd fd) {
  held_.push_back(std::move(fd));
  return held_.back().get();
}

void OutputQueue::clear() {
  std::vector<Chunk>().swap(chunks_);
  std::vector<os::UniqueFd>().swap(held_);
  head_ = 0;
  headOffset_ = 0;
  answerStart_ = 0;
}

OutputQueue::Drain OutputQueue::drain(int socket) {
  while (!empty()) {
    Chunk& chunk = chunks_[head_];
    Drain d = chunk.fd < 0 ? sendBytes(socket) : sendFile(socket, chunk);
    if (d != Drain::kDone) return d;
  }
  chunks_.clear();
  head_ = 0;
  headOffset_ = 0;
  answerStart_ = 0;
  held_.clear();
  return Drain::kDone;
}

// Sends the run of byte chunks at the head in one system call where it can; when a file segment
// follows, tells the kernel more is coming so the header and the file's first bytes share packets.
OutputQueue::Drain OutputQueue::sendBytes(int socket) {
  constexpr size_t kMaxIov = 16;
  std::array<iovec, kMaxIov> iov;
  size_t count = 0;
  size_t total = 0;
  size_t i = head_;
  for (; i < chunks_.size() && chunks_[i].fd < 0 && count < kMaxIov; ++i, ++count) {
    size_t skip = i == head_ ? headOffset_ : 0;
    iov[count].iov_base = chunks_[i].bytes.data() + skip;
    iov[count].iov_len = chunks_[i].bytes.size() - skip;
    total += iov[count].iov_len;
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  int flags = MSG_NOSIGNAL | (i < chunks_.size() ? MSG_MORE : 0);
  ssize_t n = ::sendmsg(socket, &msg, flags);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Drain::kBlocked;
    if (errno == EINTR) return Drain::kDone;  // the caller loops
    return Drain::kFailed;
  }
  auto sent = static_cast<size_t>(n);
  while (sent > 0) {
    size_t left = chunks_[head_].bytes.size() - headOffset_;
    if (sent < left) {
      headOffset_ += sent;
      break;
    }
    sent -= left;
    chunks_[head_].bytes.clear();
    chunks_[head_].bytes.shrink_to_fit();
    ++head_;
    headOffset_ = 0;
  }
  return static_cast<size_t>(n) == total ? Drain::kDone : Drain::kBlocked;
}

OutputQueue::Drain OutputQueue::sendFile(int socket, Chunk& chunk) {
  while (chunk.length > 0) {
    off_t offset = chunk.offset;
    size_t want = static_cast<size_t>(std::min<int64_t>(chunk.length, 1 << 30));
    ssize_t n = ::sendfile(socket, chunk.fd, &offset, want);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Drain::kBlocked;
      if (errno == EINTR) continue;
      return Drain::kFailed;
    }
    if (n == 0) return Drain::kFileEnded;
    chunk.offset += n;
    chunk.length -= n;
  }
  ++head_;
  headOffset_ = 0;
  return Drain::kDone;
}

}  // namespace http
