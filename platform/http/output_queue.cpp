#include "platform/http/output_queue.h"

#include <errno.h>
#include <unistd.h>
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

void OutputQueue::prependToAnswer(std::string bytes) {
  if (bytes.empty()) return;
  // Nothing of the answer has been sent yet: its header goes before its first byte.
  size_t at = std::max(answerStart_, head_);
  if (at < chunks_.size() && chunks_[at].fd < 0 && !(at == head_ && headOffset_ > 0)) {
    chunks_[at].bytes.insert(0, bytes);
    return;
  }
  chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(at), Chunk{std::move(bytes)});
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

OutputQueue::Drain OutputQueue::drain(int socket, std::span<char> scratch) {
  while (!empty()) {
    Chunk& chunk = chunks_[head_];
    const bool large = chunk.fd >= 0 && static_cast<uint64_t>(chunk.length) > scratch.size();
    Drain d = large ? sendFile(socket, chunk) : sendGathered(socket, scratch);
    if (d != Drain::kDone) return d;
  }
  chunks_.clear();
  head_ = 0;
  headOffset_ = 0;
  answerStart_ = 0;
  held_.clear();
  return Drain::kDone;
}

// Sends the run of byte chunks and small file segments at the head in one system call; when more
// follows (a large file segment), tells the kernel so that the header and the file's first bytes
// share packets. Below the measured size, copying a file's bytes costs less than the second system
// call that sendfile would need.
OutputQueue::Drain OutputQueue::sendGathered(int socket, std::span<char> scratch) {
  constexpr size_t kMaxIov = 16;
  std::array<iovec, kMaxIov> iov;
  size_t count = 0;
  size_t total = 0;
  size_t used = 0;  // of scratch
  size_t i = head_;
  for (; i < chunks_.size() && count < kMaxIov; ++i) {
    Chunk& chunk = chunks_[i];
    if (chunk.fd < 0) {
      size_t skip = i == head_ ? headOffset_ : 0;
      iov[count++] = iovec{chunk.bytes.data() + skip, chunk.bytes.size() - skip};
      total += chunk.bytes.size() - skip;
      continue;
    }
    const auto want = static_cast<size_t>(chunk.length);
    if (want > scratch.size() - used) break;
    ssize_t n = ::pread(chunk.fd, scratch.data() + used, want, chunk.offset);
    if (n > 0) {
      iov[count++] = iovec{scratch.data() + used, static_cast<size_t>(n)};
      total += static_cast<size_t>(n);
      used += static_cast<size_t>(n);
    }
    // A file that shrank, or could not be read: what came before it goes out, and the next round
    // meets the failure at the head of the queue, as sendfile would.
    if (static_cast<size_t>(n) != want) {
      if (count == 0) return n == 0 ? Drain::kFileEnded : Drain::kFailed;
      ++i;
      break;
    }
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
  advance(static_cast<size_t>(n));
  return static_cast<size_t>(n) == total ? Drain::kDone : Drain::kBlocked;
}

// Takes `sent` bytes off the head of the queue.
void OutputQueue::advance(size_t sent) {
  while (sent > 0) {
    Chunk& chunk = chunks_[head_];
    if (chunk.fd >= 0) {
      const auto taken = static_cast<int64_t>(std::min<uint64_t>(sent, static_cast<uint64_t>(chunk.length)));
      chunk.offset += taken;
      chunk.length -= taken;
      sent -= static_cast<size_t>(taken);
      if (chunk.length > 0) break;
      ++head_;
      continue;
    }
    size_t left = chunk.bytes.size() - headOffset_;
    if (sent < left) {
      headOffset_ += sent;
      break;
    }
    sent -= left;
    chunk.bytes.clear();
    chunk.bytes.shrink_to_fit();
    ++head_;
    headOffset_ = 0;
  }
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
