// One HTTP/1.x connection, served as a state machine on its event loop: read a head, answer it
// through the handler, send the answer, and either wait for the next request or close.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "platform/http/chunked_decoder.h"
#include "platform/http/handler.h"
#include "platform/http/response.h"
#include "platform/net/event_loop.h"

namespace http {

// The most bytes one read takes from a socket.
inline constexpr size_t kReadSize = 4096;
static_assert(kReadSize <= UINT16_MAX, "positions in the read scratch space are 16-bit");

// File bodies (and multipart parts) up to this size are read into the loop's memory and leave with
// their header in one send; larger ones go by sendfile. Measured on loopback with keep-alive
// clients, one send is ahead up to 16 KB and even with sendfile or behind from 32 KB on
// (bench/README.md); on a real network card sendfile also saves the copy.
inline constexpr size_t kCopySendLimit = 16 << 10;

// A request and the answer to it.
struct ExchangeSlot {
  Request request;
  std::optional<Response> response;
  HeaderFields answerFields;  // between answers: the last answer's list, for the next one
  size_t headBytes = 0;       // of the head the request was parsed from
};

// What the connections of one loop share: the handler chain and the loop's scratch space.
struct ConnectionContext {
  const Handler* handler = nullptr;
  // The answer buffer of the one handler that runs at a time on the loop.
  char answerBuffer[kAnswerBufferSize];
  // Where each read lands before the bytes are appended to the connection's input.
  char readScratch[kReadSize];
  // Where small file bodies are read on their way to the socket.
  char copyScratch[kCopySendLimit];
  // The "Date" of the current second, formatted once per second.
  int64_t dateSecond = -1;
  char date[29];
  // Slots of finished exchanges, kept so that a request's strings and field lists keep their
  // memory from one request to the next; heads are parsed into the last one.
  std::vector<std::unique_ptr<ExchangeSlot>> spareSlots;
};

class Connection final : public net::LoopClient, private Exchange {
 public:
  Connection(net::EventLoop& loop, ConnectionContext& context, os::UniqueFd socket);
  ~Connection() override;

  bool onEvents(uint32_t events) override;
  bool onTimer() override;

 private:
  enum class State {
    kHead,           // reading a request head
    kOptionsBody,    // reading the body of "OPTIONS *" through its limit
    kHeaderDiscard,  // throwing the request body away before the header block can go out
    kSending,        // the answer is queued; the socket takes it as fast as it can
    kEndDiscard,     // the answer is out; reading the rest of the body before closing
    kLinger,         // sending side shut down; waiting before the close
    kClosed,
  };
  enum class Step { kWait, kContinue };

  struct Body {
    BodyKind kind = BodyKind::kNone;
    int64_t remaining = 0;  // kLength: bytes not yet read
    ChunkedDecoder decoder;
    bool endReached = true;
    bool failed = false;
    bool watched = false;  // under the 100-continue watch
    bool continueSent = false;
  };
  enum class Pump { kEnd, kLimit, kFailed, kNeedMore };

  void advance();
  Step readHead();
  bool readMoreOfHead();
  Step readOptionsBody();
  Step finishHeaderDiscard();
  Step sendOutput();
  Step discardAtEnd();
  void startExchange(std::unique_ptr<ExchangeSlot> slot);
  void releaseExchange();
  Response& response() { return *active_->response; }
  void runHandler();
  void answerOptions(bool tooLarge);
  void afterHandler();
  void handlerFailed(std::string_view what);
  void afterFinish();
  void afterSent();
  void endExchange();
  void abandonBody();
  void finishClose();

  Pump pumpBody(uint64_t& budget);
  Pump pumpBodyFromSocket(uint64_t& budget);
  // Reads what the socket has into the input buffer: >0 bytes read, 0 at the end of input, -1
  // when nothing is there yet (the loop will call back), -2 when the connection failed.
  ssize_t fill(size_t most);
  void releaseIdleBuffers();
  void refuse(std::string_view publicText, bool linger);
  void sendContinueIfWatched();
  void closeNow();
  void startLinger();
  std::string peerAddress() const;
  std::string_view input() const;
  void consume(size_t n);
  void keepScratchInput();

  // Exchange
  OutputQueue& output() override { return out_; }
  std::optional<DiscardResult> discardBodyNow() override;
  bool continueWatchUnfinished() const override { return body_.watched && !body_.endReached; }
  bool continueSent() const override { return body_.watched && body_.continueSent; }
  std::string_view date() override;

  net::EventLoop& loop_;
  ConnectionContext& context_;
  os::UniqueFd socket_;
  State state_ = State::kHead;

  // Unread input: in in_ from inStart_ on, or, while this connection's events are being handled and
  // in_ holds nothing unread, in the loop's read scratch space from scratchStart_ to scratchEnd_
  // (declared below).
  // A request that arrives whole is parsed where it landed, so the connection needs no buffer of
  // its own for it.
  std::string in_;
  size_t inStart_ = 0;
  size_t searchFrom_ = 0;
  size_t allowance_;
  bool peerEof_ = false;
  bool readFailed_ = false;
  // Edge-triggered readiness: set by an input event, cleared once a read finds the socket empty.
  bool mayHaveInput_ = true;
  // The peer has shut down its sending side (or the connection failed): reads end in 0 or an error.
  bool peerShutDown_ = false;
  bool afterPost_ = false;

  OutputQueue out_;
  // The exchange in progress; an idle connection has none.
  std::unique_ptr<ExchangeSlot> active_;
  Body body_;
  bool closeAfter_ = false;
  bool lingerAfter_ = false;
  bool endAtOnce_ = false;  // the 417 answer: close without the linger
  bool headerDiscardStarted_ = false;
  // Small enough to share the padding of the flags above: a connection costs no more for them.
  uint16_t scratchStart_ = 0;
  uint16_t scratchEnd_ = 0;
  uint64_t discardBudget_ = 0;
};

std::unique_ptr<net::LoopClient> makeConnection(net::EventLoop& loop, os::UniqueFd socket, void* context);

}  // namespace http
