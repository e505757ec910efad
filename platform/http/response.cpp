/*
 * Turns a handler's fields, status and body writes into one answer in the exchange's output queue.
 * Body bytes collect in the answer buffer, and the first piece to leave it fixes the status and
 * writes the header block, which sees that piece so a body that fits can get an exact length. Each
 * piece is then framed as a chunk or sent plain. The rendered header is put in front of the queued
 * body, so it may wait in pending_ until the connection has thrown away the request body and calls
 * completeHeader.
 */
#include "platform/http/response.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/base/chars.h"
#include "platform/http/status.h"
#include "platform/log/logger.h"

namespace http {

namespace {

// The form of a value in a log line: quoted, with anything unprintable escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      // For example, a tab becomes \x09, while a quote or backslash just gets a backslash in
      // front.
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

Response::Response(const Request& request, Exchange& exchange, char* answerBuffer, bool closeMark, HeaderFields fields)
    : request_(request), exchange_(exchange), answerBuffer_(answerBuffer), fields_(std::move(fields)), closeMark_(closeMark) {
  // Room for what a content answer sets, so that the list is allocated once, not regrown.
  fields_.reserve(8);
}

HeaderFields& Response::header() {
  // Before a status is set, the handler gets the live list, and headerAsked_ records that it was
  // used.
  if (status_ == 0) {
    headerAsked_ = true;
    return fields_;
  }
  if (!headerWritten_ && !snapshotTaken_) snapshotTaken_ = true;
  // After the status is set, the copy is made once and reused; writeHeaderBlock never reads it.
  if (!lateFields_) lateFields_ = fields_;
  return *lateFields_;
}

void Response::setStatus(int code) {
  // Only the first status counts; later calls are ignored.
  if (status_ != 0) return;
  status_ = code;
  if (headerAsked_) snapshotTaken_ = true;
  const std::string* length = fields_.find("Content-Length");
  if (length && !length->empty()) {
    std::optional<int64_t> n = base::parseInt64(*length);
    // A value that is negative or does not parse is logged and removed, so nothing is declared.
    if (n && *n >= 0) {
      declaredLength_ = n;
    } else {
      logging::log("http: invalid Content-Length of " + quoted(*length));
      fields_.remove("Content-Length");
    }
  }
}

bool Response::write(std::string_view bytes) {
  if (status_ == 0) setStatus(200);
  // An empty write still fixes status 200 but sends nothing.
  if (bytes.empty()) return true;
  if (!bodyAllowedForStatus(status_)) return false;
  // Refused bytes are counted too, so an overrun shows: with 10 declared, writes of 6 and 6 give
  // 12, and the second returns false.
  written_ += static_cast<int64_t>(bytes.size());
  if (declaredLength_ && written_ > *declaredLength_) return false;
  if (failed_) return false;

  // With 2000 bytes buffered, a 5000-byte write fills the last 48 and flushes, then meets an empty
  // buffer and passes its 4952 bytes on as one piece.
  size_t room = kAnswerBufferSize - buffered_;
  while (bytes.size() > room) {
    if (buffered_ == 0) {
      // A large write that meets an empty buffer goes on as one piece.
      passOn(bytes);
      return !failed_;
    }
    std::memcpy(answerBuffer_ + buffered_, bytes.data(), room);
    buffered_ += room;
    bytes.remove_prefix(room);
    flushAnswerBuffer();
    room = kAnswerBufferSize;
  }
  std::memcpy(answerBuffer_ + buffered_, bytes.data(), bytes.size());
  buffered_ += bytes.size();
  return !failed_;
}

void Response::flushAnswerBuffer() {
  if (buffered_ == 0) return;
  size_t n = buffered_;
  buffered_ = 0;
  passOn(std::string_view(answerBuffer_, n));
}

int Response::holdUntilSent(os::UniqueFd file) { return exchange_.output().hold(std::move(file)); }

bool Response::sendFile(int fd, int64_t offset, int64_t length) {
  if (status_ == 0) setStatus(200);
  // Buffered bytes go first so the file follows them in order.
  flushAnswerBuffer();
  if (!headerWritten_) writeHeaderBlock({});
  if (failed_) return false;
  // A plain body queues the file by descriptor without reading it here; when the block says there
  // is no body, the length is only counted.
  if (!chunking_ && bodyAllowedForStatus(status_)) {
    if (!noBody_) exchange_.output().appendFile(fd, offset, length);
    written_ += length;
    return true;
  }
  // Chunked (or refused) answers take the file through the ordinary writes.
  char buf[32 << 10];
  while (length > 0) {
    // pread leaves the descriptor's offset untouched; a failed or empty read ends with false.
    ssize_t n = ::pread(fd, buf, static_cast<size_t>(std::min<int64_t>(length, sizeof buf)), offset);
    if (n <= 0) return false;
    if (!write(std::string_view(buf, static_cast<size_t>(n)))) return false;
    offset += n;
    length -= n;
  }
  return true;
}

void Response::passOn(std::string_view piece) {
  // The first piece out writes the header block, which may measure it.
  if (!headerWritten_) writeHeaderBlock(piece);
  frame(piece);
}

void Response::frame(std::string_view piece) {
  // An empty chunk would read as the end of a chunked body, so empty pieces are skipped.
  if (noBody_ || piece.empty()) return;
  OutputQueue& out = exchange_.output();
  if (chunking_) {
    char size[20];
    // A 2048-byte piece is framed as "800\r\n", the bytes, then "\r\n".
    int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out.append(std::string_view(size, static_cast<size_t>(n)));
    out.append(piece);
    out.append("\r\n");
  } else {
    out.append(piece);
  }
}

void Response::writeHeaderBlock(std::string_view firstPiece) {
  headerWritten_ = true;
  HeaderBlockInput in;
  in.request = &request_;
  in.status = status_;
  // The fields are passed only when the handler asked for them before the header was written.
  in.fields = snapshotTaken_ ? &fields_ : nullptr;
  in.handlerReturned = handlerReturned_;
  in.firstPiece = firstPiece;
  in.declaredLength = declaredLength_;
  in.closeMark = closeMark_;
  in.continueWatchUnfinished = exchange_.continueWatchUnfinished();
  in.continueSent = exchange_.continueSent();
  HeaderBlock block(in);
  // The framing of the body does not depend on the request body's fate; the header block's
  // Connection field does, so its rendering may have to wait for the body's bytes.
  if (block.needsBodyDiscard()) {
    std::optional<DiscardResult> result = exchange_.discardBodyNow();
    // The framing is taken from the block now so later writes are framed right; rendering waits
    // for completeHeader.
    if (!result) {
      pending_.emplace(block);
      chunking_ = block.chunking();
      noBody_ = block.noBody();
      declaredLength_ = block.declaredLength();
      return;
    }
    block.applyDiscard(*result);
  }
  renderHeader(block);
}

void Response::completeHeader(DiscardResult result) {
  // Requires a pending block, as headerPending reports.
  HeaderBlock block = *pending_;
  pending_.reset();
  block.applyDiscard(result);
  renderHeader(block);
}

void Response::renderHeader(const HeaderBlock& block) {
  chunking_ = block.chunking();
  noBody_ = block.noBody();
  declaredLength_ = block.declaredLength();
  closeMark_ = block.closeMark();
  // Once set, the body-limit mark stays set.
  bodyLimitMark_ = bodyLimitMark_ || block.bodyLimitMark();
  std::string head;  // sized once by render
  block.render(head, exchange_.date());
  // Everything queued so far is this answer's body, so the header goes in front of it.
  exchange_.output().prependToAnswer(std::move(head));
}

void Response::finish() {
  // Set before the header is written so the block knows no more writes can follow.
  handlerReturned_ = true;
  if (status_ == 0) setStatus(200);
  flushAnswerBuffer();
  if (!headerWritten_) writeHeaderBlock({});
  if (chunking_) exchange_.output().append("0\r\n\r\n");
}

bool Response::sentDeclaredLength() const {
  // For example, with 10 declared and 8 written, this returns false.
  if (request_.methodIs("HEAD") || !declaredLength_ || !bodyAllowedForStatus(status_)) return true;
  return *declaredLength_ == written_;
}

}  // namespace http
