#include "platform/http/header_block.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <span>
#include <vector>

#include "platform/base/chars.h"
#include "platform/http/status.h"
#include "platform/mime/sniff.h"

namespace http {

namespace {

// The handler fields that the server may take out of an answer.
constexpr std::array<std::string_view, 4> kRemovable = {"Connection", "Content-Length", "Content-Type",
                                                        "Transfer-Encoding"};
constexpr unsigned bitOf(std::string_view name) {
  for (size_t i = 0; i < kRemovable.size(); ++i) {
    if (kRemovable[i] == name) return 1u << i;
  }
  return 0;
}
constexpr unsigned kConnection = bitOf("Connection");
constexpr unsigned kContentLength = bitOf("Content-Length");
constexpr unsigned kContentType = bitOf("Content-Type");
constexpr unsigned kTransferEncoding = bitOf("Transfer-Encoding");

// Whether a carriage return or a line feed is among the bytes. Values rarely hold one, and a
// byte-by-byte look at every value is a good part of writing a header block: only a word with a
// byte below 0x0e is looked at byte by byte.
bool holdsLineBreak(std::string_view bytes) {
  auto isBreak = [](char c) { return c == '\r' || c == '\n'; };
  if (bytes.size() < sizeof(uint64_t)) return std::ranges::any_of(bytes, isBreak);
  return !base::words::allWords(bytes, [&](const char* at) {
    return !base::words::anyByteBelow(base::words::load(at), 0x0e) || std::none_of(at, at + sizeof(uint64_t), isBreak);
  });
}

// Writes into memory sized beforehand: the block is measured first, so that it is written with
// plain copies rather than a growing string's checks at every piece.
class Cursor {
 public:
  explicit Cursor(char* at) : at_(at) {}
  char* end() const { return at_; }
  void put(std::string_view bytes) {
    std::memcpy(at_, bytes.data(), bytes.size());
    at_ += bytes.size();
  }
  void put(char c) { *at_++ = c; }
  void putNumber(int64_t n) { at_ = std::to_chars(at_, at_ + kNumberRoom, n).ptr; }
  // A field value as it goes on the wire: line breaks become spaces, and white space at both ends
  // goes, so that no value can start a header line of its own. Never longer than the value.
  void putFieldValue(std::string_view value) {
    auto isTrim = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!value.empty() && isTrim(value.front())) value.remove_prefix(1);
    while (!value.empty() && isTrim(value.back())) value.remove_suffix(1);
    char* const start = at_;
    put(value);
    if (!holdsLineBreak(value)) return;
    for (char* c = start; c != at_; ++c) {
      if (*c == '\r' || *c == '\n') *c = ' ';
    }
  }
  void putLine(std::string_view name, std::string_view value) {
    put(name);
    put(": ");
    put(value);
    put("\r\n");
  }

  static constexpr size_t kNumberRoom = 20;  // the digits and sign of any int64_t

 private:
  char* at_;
};

// Byte order of the names: known names compare by their ids, which order as the names do.
bool nameBefore(const Field& a, const Field& b) {
  if (a.known != 0 && b.known != 0) return a.known < b.known;
  return a.name < b.name;
}

}  // namespace

HeaderBlock::HeaderBlock(const HeaderBlockInput& in)
    : request_(*in.request),
      status_(in.status),
      fields_(in.fields),
      declaredLength_(in.declaredLength),
      closeMark_(in.closeMark) {
  const bool isHead = request_.methodIs("HEAD");
  const bool bodyAllowed = bodyAllowedForStatus(status_);
  std::string_view contentLength = fields_ ? fields_->get("Content-Length") : std::string_view();

  // A handler that has returned has written its whole body, so a body that fits in the first
  // piece gets an exact length instead of chunked coding.
  if (in.handlerReturned && bodyAllowed && contentLength.empty() && (!isHead || !in.firstPiece.empty())) {
    declaredLength_ = static_cast<int64_t>(in.firstPiece.size());
    addedContentLength_ = declaredLength_;
  }

  if (request_.wantsKeepAlive && (isHead || declaredLength_ || !bodyAllowed)) {
    if (!(fields_ && fields_->has("Connection"))) addedConnection_ = "keep-alive";
  } else if (!request_.atLeast11() || request_.wantsClose) {
    closeMark_ = true;
  }
  if (fields_ && fields_->get("Connection") == "close") closeMark_ = true;
  if (in.continueWatchUnfinished) closeMark_ = true;

  // Typing and the fields a body-less status must not carry do not depend on the request body,
  // so they are settled now, while the first piece is at hand.
  if (bodyAllowed) {
    if (!(fields_ && fields_->has("Content-Type")) && !in.firstPiece.empty()) {
      addedContentType_ = mime::sniffContentType(in.firstPiece);
    }
  } else {
    removedMask_ |= kContentLength | kTransferEncoding;
    if (status_ == 304) removedMask_ |= kContentType;
  }

  if (request_.declaresBody() && !closeMark_) {
    // A body under the 100-continue watch whose "100 Continue" never went out was never sent by
    // the client either, so there is nothing to throw away.
    bool watched = in.continueWatchUnfinished || in.continueSent;
    needsDiscard_ = !watched || in.continueSent;
  }

  // The framing is settled here and not after the discard: while the request body's bytes are
  // still awaited, the writer already frames body pieces behind the pending header.
  if (isHead || !bodyAllowed) {
    noBody_ = true;
  } else if (declaredLength_) {
    // Sent plain, ending after the declared length.
  } else if (!request_.atLeast11()) {
    // HTTP/1.0 has no chunked coding: the end of the connection ends the body. The close mark
    // is already set for such a request, so no discard is skipped because of it.
    closeMark_ = true;
  } else {
    chunking_ = true;
    addedTransferEncoding_ = true;
  }
  if (chunking_) removedMask_ |= kContentLength;

  if (!needsDiscard_) finishDecisions();
}

void HeaderBlock::applyDiscard(DiscardResult result) {
  needsDiscard_ = false;
  if (result == DiscardResult::kFailed) closeMark_ = true;
  if (result == DiscardResult::kTooLarge) {
    closeMark_ = true;
    bodyLimitMark_ = true;
    removedMask_ |= kConnection;
    addedConnection_ = "close";
  }
  finishDecisions();
}

void HeaderBlock::finishDecisions() {
  if (closeMark_ && !base::holdsToken(firstValueAfterRemovals("Connection"), "close")) {
    removedMask_ |= kConnection;
    if (request_.atLeast11()) addedConnection_ = "close";
  }
}

bool HeaderBlock::removed(std::string_view name) const {
  for (size_t i = 0; i < kRemovable.size(); ++i) {
    if ((removedMask_ & (1u << i)) && name == kRemovable[i]) return true;
  }
  return false;
}

std::string_view HeaderBlock::firstValueAfterRemovals(std::string_view name) const {
  if (!fields_ || removed(name)) return {};
  return fields_->get(name);
}

void HeaderBlock::render(std::string& out, std::string_view date) const {
  // Names in byte order, the values of one name in the order they were added.
  std::span<const Field> entries = fields_ ? fields_->entries() : std::span<const Field>();
  std::array<const Field*, 16> small;
  std::vector<const Field*> large;
  std::span<const Field*> order;
  if (entries.size() <= small.size()) {
    // Insertion sort: stable, and for the handful of fields of an answer it needs no scratch
    // memory, where std::stable_sort would allocate some for every answer.
    order = std::span<const Field*>(small.data(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      size_t j = i;
      for (; j > 0 && nameBefore(entries[i], *order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = &entries[i];
    }
  } else {
    large.resize(entries.size());
    order = large;
    for (size_t i = 0; i < entries.size(); ++i) order[i] = &entries[i];
    std::stable_sort(order.begin(), order.end(), [](const Field* a, const Field* b) { return nameBefore(*a, *b); });
  }

  const std::string_view reason = reasonPhrase(status_);
  constexpr std::string_view kUnknownReason = "status code ";
  // The longest the block can be: the fields the server adds are spelt out in full below.
  size_t room = std::string_view("HTTP/1.1 ").size() + 2 * Cursor::kNumberRoom + 1 + kUnknownReason.size() + reason.size() + 2;
  for (const Field* f : order) room += f->name.size() + 2 + f->value.size() + 2;
  room += std::string_view("Date: \r\n").size() + date.size();
  room += std::string_view("Content-Length: \r\n").size() + Cursor::kNumberRoom;
  room += std::string_view("Content-Type: \r\n").size() + addedContentType_.size();
  room += std::string_view("Connection: \r\n").size() + addedConnection_.size();
  room += std::string_view("Transfer-Encoding: chunked\r\n\r\n").size();

  const size_t start = out.size();
  out.resize(start + room);
  Cursor c(out.data() + start);
  c.put(request_.atLeast11() ? "HTTP/1.1 " : "HTTP/1.0 ");
  c.putNumber(status_);
  c.put(' ');
  if (reason.empty()) {
    c.put(kUnknownReason);
    c.putNumber(status_);
  } else {
    c.put(reason);
  }
  c.put("\r\n");
  for (const Field* f : order) {
    if (removedMask_ && removed(f->name)) continue;
    c.put(f->name);
    c.put(": ");
    c.putFieldValue(f->value);
    c.put("\r\n");
  }
  c.putLine("Date", date);
  if (addedContentLength_) {
    c.put("Content-Length: ");
    c.putNumber(*addedContentLength_);
    c.put("\r\n");
  }
  if (!addedContentType_.empty()) c.putLine("Content-Type", addedContentType_);
  if (!addedConnection_.empty()) c.putLine("Connection", addedConnection_);
  if (addedTransferEncoding_) c.putLine("Transfer-Encoding", "chunked");
  c.put("\r\n");
  out.resize(static_cast<size_t>(c.end() - out.data()));
}

}  // namespace http
