// What an answer has produced and the socket has not yet taken: byte runs and file segments, in
// order. Large file segments go from the file to the socket with sendfile(2), never through this
// process; small ones are read into the caller's scratch space and leave with the bytes around
// them in one send, which for a small file means header and body in one system call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/unique_fd.h"

namespace http {

class OutputQueue {
 public:
  enum class Drain {
    kDone,       // everything was sent
    kBlocked,    // the socket takes no more for now
    kFailed,     // the socket failed: the connection is lost
    kFileEnded,  // a file ended before its segment did (it shrank): the answer cannot be completed
  };

  void append(std::string_view bytes);
  void appendFile(int fd, int64_t offset, int64_t length);
  // Everything queued from here on belongs to the answer whose header prependToAnswer places.
  void markAnswerStart() { answerStart_ = chunks_.size(); }
  // Puts bytes before everything queued since markAnswerStart (the start of the queue by default).
  void prependToAnswer(std::string bytes);
  // Keeps a descriptor open until clear().
  int hold(os::UniqueFd fd);

  bool empty() const { return head_ == chunks_.size(); }
  // Sends what the socket takes. File segments that fit in `scratch` (together with the other
  // small ones of the same send) are read into it with pread; larger ones go by sendfile.
  Drain drain(int socket, std::span<char> scratch = {});
  // Drops what is left and closes the held files; keeps no memory.
  void clear();

 private:
  struct Chunk {
    std::string bytes;  // when fd < 0
    int fd = -1;
    int64_t offset = 0;
    int64_t length = 0;
  };
  Drain sendGathered(int socket, std::span<char> scratch);
  void advance(size_t sent);
  Drain sendFile(int socket, Chunk& chunk);

  std::vector<Chunk> chunks_;
  size_t head_ = 0;        // first chunk not wholly sent
  size_t headOffset_ = 0;  // bytes of chunks_[head_] already sent
  size_t answerStart_ = 0;
  std::vector<os::UniqueFd> held_;
};

}  // namespace http
