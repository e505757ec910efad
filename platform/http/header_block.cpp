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

void appendNumber(std::string& out, int64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// A field value as it goes on the wire: line breaks become spaces, and white space at both ends
// goes, so that no value can start a header line of its own.
void appendFieldValue(std::string& out, std::string_view value) {
  auto isTrim = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && isTrim(value.front())) value.remove_prefix(1);
  while (!value.empty() && isTrim(value.back())) value.remove_suffix(1);
  // Runs without a line break are appended whole; values rarely hold one, so the search is left to
  // memchr.
  while (!value.empty()) {
    const void* cr = std::memchr(value.data(), '\r', value.size());
    const void* lf = std::memchr(value.data(), '\n', value.size());
    if (!cr && !lf) break;
    const char* brk = !cr ? static_cast<const char*>(lf) : !lf ? static_cast<const char*>(cr)
                                                             : std::min(static_cast<const char*>(cr), static_cast<const char*>(lf));
    out.append(value.data(), static_cast<size_t>(brk - value.data()));
    out.push_back(' ');
    value.remove_prefix(static_cast<size_t>(brk - value.data()) + 1);
  }
  out.append(value);
}

// Byte order of the names: known names compare by their ids, which order as the names do.
bool nameBefore(const Field& a, const Field& b) {
  if (a.known != 0 && b.known != 0) return a.known < b.known;
  return a.name < b.name;
}

void appendLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

HeaderBlock::HeaderBlock(const HeaderBlockInput& in)
    : request_(*in.request),
      status_(in.status),
      fields_(in.fields),
      declaredLength_(in.declaredLength),
      closeMark_(in.closeMark) {
  const bool isHead = request_.method == "HEAD";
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
  out.append(request_.atLeast11() ? "HTTP/1.1 " : "HTTP/1.0 ");
  appendNumber(out, status_);
  out.push_back(' ');
  std::string_view reason = reasonPhrase(status_);
  if (reason.empty()) {
    out.append("status code ");
    appendNumber(out, status_);
  } else {
    out.append(reason);
  }
  out.append("\r\n");

  if (fields_ && !fields_->empty()) {
    // Names in byte order, the values of one name in the order they were added.
    const auto& entries = fields_->entries();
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
    for (const Field* f : order) {
      if (removedMask_ && removed(f->name)) continue;
      out.append(f->name);
      out.append(": ");
      appendFieldValue(out, f->value);
      out.append("\r\n");
    }
  }

  appendLine(out, "Date", date);
  if (addedContentLength_) {
    out.append("Content-Length: ");
    appendNumber(out, *addedContentLength_);
    out.append("\r\n");
  }
  if (!addedContentType_.empty()) appendLine(out, "Content-Type", addedContentType_);
  if (!addedConnection_.empty()) appendLine(out, "Connection", addedConnection_);
  if (addedTransferEncoding_) appendLine(out, "Transfer-Encoding", "chunked");
  out.append("\r\n");
}

}  // namespace http
