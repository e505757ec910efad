// The response writer of one exchange: turns a handler's fields, status and body writes into the
// bytes of the answer, in the connection's output queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/handler.h"
#include "platform/http/header_block.h"
#include "platform/http/output_queue.h"

namespace http {

// Bytes between a handler's writes and the body framing: a body that fits gets an exact
// "Content-Length", and small writes do not become small chunks.
inline constexpr size_t kAnswerBufferSize = 2048;

// What the response writer needs of the connection it answers on.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual OutputQueue& output() = 0;
  // Reads and throws away the request body if its bytes are at hand; nullopt when they have not
  // arrived yet (the connection then finishes the job and calls Response::completeHeader).
  virtual std::optional<DiscardResult> discardBodyNow() = 0;
  virtual bool continueWatchUnfinished() const = 0;
  virtual bool continueSent() const = 0;
  // The current time as an HTTP-date.
  virtual std::string_view date() = 0;
};

class Response final : public ResponseWriter {
 public:
  // `answerBuffer` holds kAnswerBufferSize bytes and is only used until finish(). `fields` is an
  // empty list whose memory the answer may use (one taken back from an earlier answer).
  Response(const Request& request, Exchange& exchange, char* answerBuffer, bool closeMark, HeaderFields fields = {});
  // The answer's field list, emptied, for the next answer's use.
  HeaderFields takeFields() {
    fields_.clear();
    return std::move(fields_);
  }

  HeaderFields& header() override;
  void setStatus(int code) override;
  bool write(std::string_view bytes) override;
  int holdUntilSent(os::UniqueFd file) override;
  bool sendFile(int fd, int64_t offset, int64_t length) override;

  // After the handler has returned: sends the default status, the buffered body and the end of a
  // chunked body.
  void finish();
  // The header block waits for the request body to be thrown away.
  bool headerPending() const { return pending_.has_value(); }
  void completeHeader(DiscardResult result);

  bool closeMark() const { return closeMark_; }
  bool bodyLimitMark() const { return bodyLimitMark_; }
  void setCloseMark(bool bodyLimit) {
    closeMark_ = true;
    bodyLimitMark_ = bodyLimitMark_ || bodyLimit;
  }
  // The answer carried as many body bytes as it declared (always true where nothing is declared).
  bool sentDeclaredLength() const;
  // The output failed; nothing more can be sent.
  void markFailed() { failed_ = true; }

 private:
  void passOn(std::string_view piece);
  void writeHeaderBlock(std::string_view firstPiece);
  void renderHeader(const HeaderBlock& block);
  void frame(std::string_view piece);
  void flushAnswerBuffer();

  const Request& request_;
  Exchange& exchange_;
  char* const answerBuffer_;
  size_t buffered_ = 0;

  HeaderFields fields_;
  // Handed out when a handler asks for the fields after setting the status: changes made then
  // are not sent.
  std::optional<HeaderFields> lateFields_;
  bool headerAsked_ = false;
  bool snapshotTaken_ = false;

  int status_ = 0;
  std::optional<int64_t> declaredLength_;
  int64_t written_ = 0;

  bool headerWritten_ = false;
  bool chunking_ = false;
  bool noBody_ = false;
  bool handlerReturned_ = false;
  bool failed_ = false;
  bool closeMark_;
  bool bodyLimitMark_ = false;
  std::optional<HeaderBlock> pending_;
};

}  // namespace http
