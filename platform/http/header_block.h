// The header block of an answer: which fields the server adds or removes, how the body is framed,
// and whether the connection closes afterwards. Pure: the request body's fate and the date come
// in as arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/header_fields.h"
#include "platform/http/request.h"

namespace http {

// Bytes of an unread request body that the server reads and throws away so that the connection
// can carry the next request; a longer body ends the connection instead.
inline constexpr int64_t kMaxPostHandlerReadBytes = 256 << 10;

// What throwing away the request body came to, when the header block asked for it.
enum class DiscardResult {
  kEndReached,  // the whole body was read: the connection can go on
  kTooLarge,    // the body is at least kMaxPostHandlerReadBytes + 1 bytes: close, with the linger
  kFailed,      // the body could not be read (a broken chunked coding, the peer went away): close
};

struct HeaderBlockInput {
  const Request* request = nullptr;
  int status = 200;
  // The fields sent; null when the handler never touched them.
  const HeaderFields* fields = nullptr;
  bool handlerReturned = false;
  // The first body piece that the header block goes out with.
  std::string_view firstPiece;
  // Length announced by the handler's own "Content-Length", checked when the status was set.
  std::optional<int64_t> declaredLength;
  bool closeMark = false;
  // The request body is under the 100-continue watch and its end has not been reached.
  bool continueWatchUnfinished = false;
  // The request body is under the 100-continue watch and "100 Continue" was sent.
  bool continueSent = false;
};

// Builds one header block in two stages, because the second depends on whether the request body
// could be thrown away, which may need the network:
//   HeaderBlock block(input);
//   if (block.needsBodyDiscard()) block.applyDiscard(result-of-reading-the-body);
//   block.render(out, date);
class HeaderBlock {
 public:
  explicit HeaderBlock(const HeaderBlockInput& in);

  // The request declares a body that should be read and thrown away before the answer goes out.
  bool needsBodyDiscard() const { return needsDiscard_; }
  void applyDiscard(DiscardResult result);

  // Appends the status line, the fields and the empty line. `date` is an HTTP-date.
  void render(std::string& out, std::string_view date) const;

  bool chunking() const { return chunking_; }
  bool closeMark() const { return closeMark_; }
  bool bodyLimitMark() const { return bodyLimitMark_; }
  // No body bytes follow: "HEAD", or a status without body.
  bool noBody() const { return noBody_; }
  std::optional<int64_t> declaredLength() const { return declaredLength_; }

 private:
  void finishDecisions();
  bool removed(std::string_view name) const;
  std::string_view firstValueAfterRemovals(std::string_view name) const;

  const Request& request_;
  const int status_;
  const HeaderFields* fields_;
  std::optional<int64_t> declaredLength_;
  bool closeMark_;
  bool bodyLimitMark_ = false;
  bool needsDiscard_ = false;
  bool chunking_ = false;
  bool noBody_ = false;
  // Fields of `fields_` taken out, by name (each bit is one of kRemovable).
  unsigned removedMask_ = 0;
  // The fields the server adds, each at most once, written in this order after the handler's.
  std::string_view addedContentType_;
  std::optional<int64_t> addedContentLength_;
  std::string_view addedConnection_;
  bool addedTransferEncoding_ = false;
};

}  // namespace http
