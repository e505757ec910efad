#include "platform/http/connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <exception>

#include "platform/base/chars.h"
#include "platform/http/http_date.h"
#include "platform/http/request_head.h"
#include "platform/log/fatal.h"
#include "platform/log/logger.h"

namespace http {

namespace {

// "OPTIONS *" reads at most this much of a body; one byte more tells that the body goes on.
constexpr uint64_t kOptionsBodyLimit = 4096;
constexpr std::chrono::milliseconds kLinger{500};
constexpr size_t kMaxTraceBytes = 65536;
// Exchange slots a loop keeps, and the largest head whose slot it keeps: what a large head left in
// a slot's strings is given back.
constexpr size_t kMaxSpareSlots = 8;
constexpr size_t kMaxSpareHeadBytes = 8192;
constexpr size_t kMaxSpareFields = 32;

}  // namespace

Connection::Connection(net::EventLoop& loop, ConnectionContext& context, os::UniqueFd socket)
    : loop_(loop), context_(context), socket_(std::move(socket)), allowance_(kHeadLimit) {
  loop_.watch(socket_.get(), this);
}

Connection::~Connection() = default;

std::unique_ptr<net::LoopClient> makeConnection(net::EventLoop& loop, os::UniqueFd socket, void* context) {
  return std::make_unique<Connection>(loop, *static_cast<ConnectionContext*>(context), std::move(socket));
}

bool Connection::onEvents(uint32_t events) {
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) mayHaveInput_ = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerShutDown_ = true;
  // A lingering connection reads nothing more; its timer closes it.
  if (state_ == State::kLinger) return true;
  advance();
  // The scratch space belongs to the next connection the loop serves.
  keepScratchInput();
  return state_ != State::kClosed;
}

bool Connection::onTimer() {
  closeNow();
  return false;
}

void Connection::advance() {
  for (;;) {
    Step step = Step::kWait;
    switch (state_) {
      case State::kHead: step = readHead(); break;
      case State::kOptionsBody: step = readOptionsBody(); break;
      case State::kHeaderDiscard: step = finishHeaderDiscard(); break;
      case State::kSending: step = sendOutput(); break;
      case State::kEndDiscard: step = discardAtEnd(); break;
      case State::kLinger:
      case State::kClosed: return;
    }
    if (step == Step::kWait) return;
  }
}

// ---- input ----

std::string_view Connection::input() const {
  if (scratchStart_ < scratchEnd_) return std::string_view(context_.readScratch + scratchStart_, scratchEnd_ - scratchStart_);
  return std::string_view(in_).substr(inStart_);
}

// Moves unread bytes out of the loop's scratch space into the connection's own buffer.
void Connection::keepScratchInput() {
  if (scratchStart_ < scratchEnd_) in_.append(context_.readScratch + scratchStart_, scratchEnd_ - scratchStart_);
  scratchStart_ = scratchEnd_ = 0;
}

ssize_t Connection::fill(size_t most) {
  if (peerEof_) return 0;
  if (readFailed_) return -2;
  if (!mayHaveInput_) return -1;
  // The next read lands in the scratch space, over what is there.
  keepScratchInput();
  if (inStart_ == in_.size()) {
    in_.clear();
    inStart_ = 0;
  } else if (inStart_ > 0 && inStart_ >= in_.size() / 2) {
    in_.erase(0, inStart_);
    inStart_ = 0;
  }
  // Received into the loop's scratch space, and left there when nothing else is unread: growing
  // the buffer first would clear the whole read size for every request, where a head is a few
  // dozen bytes.
  size_t want = std::min(most, kReadSize);
  ssize_t n = ::recv(socket_.get(), context_.readScratch, want, 0);
  if (n > 0) {
    if (inStart_ == in_.size()) {
      scratchEnd_ = static_cast<uint16_t>(n);
    } else {
      in_.append(context_.readScratch, static_cast<size_t>(n));
    }
    // A short read emptied the socket, and the next arrival wakes the loop again; but the end of
    // the peer's sending may already have been announced, and no further event would tell.
    if (static_cast<size_t>(n) < want && !peerShutDown_) mayHaveInput_ = false;
    return n;
  }
  if (n == 0) {
    peerEof_ = true;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    mayHaveInput_ = false;
    return -1;
  }
  if (errno == EINTR) return fill(most);
  readFailed_ = true;
  return -2;
}

void Connection::consume(size_t n) {
  if (scratchStart_ < scratchEnd_) {
    scratchStart_ = static_cast<uint16_t>(scratchStart_ + n);
    return;
  }
  inStart_ += n;
  if (inStart_ == in_.size()) {
    in_.clear();
    inStart_ = 0;
  }
}

Connection::Step Connection::readHead() {
  for (;;) {
    // Nothing unread can hold a head: read before asking the parser, which would only say so.
    if (input().empty() && !peerEof_ && !readFailed_ && allowance_ > 0) {
      if (!readMoreOfHead()) return Step::kWait;
      continue;
    }
    HeadInput head;
    head.buffer = input();
    head.allowanceUsedUp = allowance_ == 0;
    head.connectionFailed = readFailed_;
    head.eof = peerEof_ || readFailed_ || head.allowanceUsedUp;
    head.afterPost = afterPost_;
    head.searchFrom = searchFrom_;
    if (context_.spareSlots.empty()) context_.spareSlots.push_back(std::make_unique<ExchangeSlot>());
    const HeadDecision result = parseRequestHead(head, context_.spareSlots.back()->request);
    switch (result.status) {
      case HeadStatus::kNeedMore: {
        searchFrom_ = result.searchFrom;
        if (head.eof) {  // cannot happen: at the end of input every head is decided
          refuse("400 Bad Request", false);
          return Step::kContinue;
        }
        if (!readMoreOfHead()) return Step::kWait;
        continue;
      }
      case HeadStatus::kSilentEnd:
        closeNow();
        return Step::kContinue;
      case HeadStatus::kMalformed:
        refuse("400 Bad Request", false);
        return Step::kContinue;
      case HeadStatus::kTooLarge:
        refuse("431 Request Header Fields Too Large", true);
        return Step::kContinue;
      case HeadStatus::kRefused:
        refuse("400 Bad Request: " + std::string(result.detail), false);
        return Step::kContinue;
      case HeadStatus::kDone: {
        consume(result.consumed);
        searchFrom_ = 0;
        allowance_ = kHeadLimit;
        std::unique_ptr<ExchangeSlot> slot = std::move(context_.spareSlots.back());
        context_.spareSlots.pop_back();
        slot->headBytes = result.consumed;
        startExchange(std::move(slot));
        return Step::kContinue;
      }
    }
  }
}

// Reads what the socket has of the head, within the head's allowance; false when it has nothing
// yet (the loop calls back), with the buffers of an idle connection given back.
bool Connection::readMoreOfHead() {
  ssize_t n = fill(allowance_);
  if (n == -1) {
    releaseIdleBuffers();
    return false;
  }
  if (n > 0) allowance_ -= static_cast<size_t>(n);
  return true;
}

void Connection::releaseIdleBuffers() {
  if (input().empty()) {
    std::string().swap(in_);
    inStart_ = 0;
  }
}

// Takes body bytes that are in the input buffer, up to `budget`.
Connection::Pump Connection::pumpBody(uint64_t& budget) {
  if (body_.endReached) return Pump::kEnd;
  if (body_.failed) return Pump::kFailed;
  std::string_view in = input();
  if (body_.kind == BodyKind::kLength) {
    uint64_t n = std::min<uint64_t>({in.size(), static_cast<uint64_t>(body_.remaining), budget});
    consume(n);
    body_.remaining -= static_cast<int64_t>(n);
    budget -= n;
    if (budget == 0 && n > 0) return Pump::kLimit;
    if (body_.remaining == 0) {
      body_.endReached = true;
      return Pump::kEnd;
    }
  } else {
    ChunkedDecoder::Step step = body_.decoder.feed(in, budget);
    consume(step.consumed);
    budget -= step.payload;
    if (step.state == ChunkedDecoder::State::kError) {
      body_.failed = true;
      return Pump::kFailed;
    }
    if (budget == 0) return Pump::kLimit;
    if (step.state == ChunkedDecoder::State::kDone) {
      body_.endReached = true;
      return Pump::kEnd;
    }
  }
  if (peerEof_ || readFailed_) {
    body_.failed = true;
    return Pump::kFailed;
  }
  return Pump::kNeedMore;
}

// Pumps the body until it ends, fails or spends the budget; kNeedMore only when the socket has
// nothing more for now.
Connection::Pump Connection::pumpBodyFromSocket(uint64_t& budget) {
  for (;;) {
    Pump p = pumpBody(budget);
    if (p != Pump::kNeedMore) return p;
    if (fill(kReadSize) == -1) return Pump::kNeedMore;
  }
}

// ---- the exchange ----

void Connection::startExchange(std::unique_ptr<ExchangeSlot> slot) {
  active_ = std::move(slot);
  Request& r = active_->request;
  afterPost_ = r.methodIs("POST");
  body_ = Body{};
  body_.kind = r.body;
  body_.remaining = r.body == BodyKind::kLength ? r.contentLength : 0;
  body_.endReached = !r.declaresBody();
  closeAfter_ = lingerAfter_ = endAtOnce_ = false;
  Response& w = active_->response.emplace(r, static_cast<Exchange&>(*this), context_.answerBuffer, r.http2Preface,
                                          std::move(active_->answerFields));

  std::string_view expect = r.header.get("Expect");
  if (base::holdsToken(expect, "100-continue")) {
    body_.watched = r.atLeast11() && r.declaresBody();
  } else if (!expect.empty()) {
    w.header().set("Connection", "close");
    w.setStatus(417);
    w.finish();
    endAtOnce_ = true;
    afterFinish();
    return;
  }

  if (r.targetIs("*") && r.methodIs("OPTIONS")) {
    w.header().set("Content-Length", "0");
    if (r.declaresBody()) {
      discardBudget_ = kOptionsBodyLimit + 1;
      state_ = State::kOptionsBody;
      return;
    }
    answerOptions(false);
    return;
  }
  runHandler();
}

Connection::Step Connection::readOptionsBody() {
  sendContinueIfWatched();
  Pump p = pumpBodyFromSocket(discardBudget_);
  if (p == Pump::kNeedMore) return Step::kWait;
  answerOptions(p == Pump::kLimit);
  return Step::kContinue;
}

void Connection::answerOptions(bool tooLarge) {
  Response& w = response();
  if (tooLarge) {
    w.header().set("Connection", "close");
    w.setCloseMark(true);
  }
  w.finish();
  afterHandler();
}

void Connection::runHandler() {
  Response& w = response();
  try {
    context_.handler->serve(w, active_->request);
  } catch (const std::exception& e) {
    handlerFailed(e.what());
    return;
  } catch (...) {
    handlerFailed("unknown failure");
    return;
  }
  w.finish();
  afterHandler();
}

void Connection::afterHandler() {
  if (response().headerPending()) {
    state_ = State::kHeaderDiscard;
    return;
  }
  afterFinish();
}

void Connection::handlerFailed(std::string_view what) {
  logging::log("http: panic serving " + peerAddress() + ": " + std::string(what) + "\n" +
               logging::callTrace(kMaxTraceBytes));
  // Whatever of the answer reached the output goes out; then the connection ends.
  if (response().headerPending()) out_.clear();
  closeAfter_ = true;
  endAtOnce_ = true;
  releaseExchange();
  state_ = State::kSending;
}

Connection::Step Connection::finishHeaderDiscard() {
  std::optional<DiscardResult> result = discardBodyNow();
  if (!result) return Step::kWait;
  response().completeHeader(*result);
  afterFinish();
  return Step::kContinue;
}

std::optional<DiscardResult> Connection::discardBodyNow() {
  if (body_.endReached) return DiscardResult::kEndReached;
  if (body_.failed) return DiscardResult::kFailed;
  if (!headerDiscardStarted_) {
    headerDiscardStarted_ = true;
    if (body_.kind == BodyKind::kLength && body_.remaining >= kMaxPostHandlerReadBytes) {
      return DiscardResult::kTooLarge;
    }
    discardBudget_ = kMaxPostHandlerReadBytes + 1;
  }
  switch (pumpBodyFromSocket(discardBudget_)) {
    case Pump::kEnd: return DiscardResult::kEndReached;
    case Pump::kLimit: return DiscardResult::kTooLarge;
    case Pump::kFailed: return DiscardResult::kFailed;
    case Pump::kNeedMore: return std::nullopt;
  }
  return DiscardResult::kFailed;
}

void Connection::afterFinish() {
  Response& w = response();
  closeAfter_ = w.closeMark() || !w.sentDeclaredLength();
  lingerAfter_ = w.bodyLimitMark();
  state_ = State::kSending;
}

Connection::Step Connection::sendOutput() {
  switch (out_.drain(socket_.get(), context_.copyScratch)) {
    case OutputQueue::Drain::kDone:
      afterSent();
      return Step::kContinue;
    case OutputQueue::Drain::kBlocked:
      return Step::kWait;
    case OutputQueue::Drain::kFailed:
    case OutputQueue::Drain::kFileEnded:
      closeNow();
      return Step::kContinue;
  }
  return Step::kContinue;
}

void Connection::afterSent() {
  if (!closeAfter_) {
    endExchange();
    return;
  }
  if (!active_) {
    finishClose();
    return;
  }
  const Request& r = active_->request;
  if (body_.endReached || body_.failed) {
    finishClose();
  } else if (body_.kind == BodyKind::kLength && r.closeWish) {
    finishClose();
  } else if (body_.kind == BodyKind::kLength && body_.remaining > kMaxPostHandlerReadBytes) {
    abandonBody();
    finishClose();
  } else {
    discardBudget_ = kMaxPostHandlerReadBytes;
    state_ = State::kEndDiscard;
  }
}

void Connection::abandonBody() {
  // A body under the 100-continue watch may never have been sent, so leaving it is no reason
  // to linger.
  if (!body_.watched) lingerAfter_ = true;
}

Connection::Step Connection::discardAtEnd() {
  Pump p = pumpBodyFromSocket(discardBudget_);
  if (p == Pump::kNeedMore) return Step::kWait;
  if (p == Pump::kLimit) abandonBody();
  finishClose();
  return Step::kContinue;
}

void Connection::finishClose() {
  if (lingerAfter_ && !endAtOnce_) {
    startLinger();
  } else {
    closeNow();
  }
}

// The slot goes back to the loop for the next head, unless the loop keeps enough or this one
// holds the memory of a large head.
void Connection::releaseExchange() {
  if (!active_) return;
  active_->answerFields = active_->response->takeFields();
  active_->response.reset();
  const bool small = active_->headBytes <= kMaxSpareHeadBytes &&
                     active_->request.header.capacity() <= kMaxSpareFields &&
                     active_->answerFields.capacity() <= kMaxSpareFields &&
                     active_->answerFields.bytesHeld() <= kMaxSpareHeadBytes;
  if (small && context_.spareSlots.size() < kMaxSpareSlots) context_.spareSlots.push_back(std::move(active_));
  active_.reset();
}

void Connection::endExchange() {
  releaseExchange();
  headerDiscardStarted_ = false;
  state_ = State::kHead;
}

// ---- output ----

void Connection::refuse(std::string_view publicText, bool linger) {
  std::string answer;
  answer.reserve(128 + publicText.size() * 2);
  answer.append("HTTP/1.1 ").append(publicText).append("\r\n");
  answer.append("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  answer.append(publicText);
  out_.append(answer);
  releaseExchange();
  closeAfter_ = true;
  lingerAfter_ = linger;
  endAtOnce_ = false;
  state_ = State::kSending;
}

void Connection::sendContinueIfWatched() {
  if (!body_.watched || body_.continueSent) return;
  body_.continueSent = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  ssize_t n = ::send(socket_.get(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
  if (n < static_cast<ssize_t>(kContinue.size())) {
    out_.append(kContinue.substr(static_cast<size_t>(std::max<ssize_t>(n, 0))));
    out_.markAnswerStart();
  }
}

void Connection::closeNow() {
  scratchStart_ = scratchEnd_ = 0;
  out_.clear();
  releaseExchange();
  socket_.reset();
  state_ = State::kClosed;
}

void Connection::startLinger() {
  ::shutdown(socket_.get(), SHUT_WR);
  state_ = State::kLinger;
  loop_.startTimer(this, kLinger);
}

std::string_view Connection::date() {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec != context_.dateSecond) {
    context_.dateSecond = now.tv_sec;
    formatHttpDate(base::Instant(std::chrono::seconds(now.tv_sec)), context_.date);
  }
  return std::string_view(context_.date, sizeof context_.date);
}

std::string Connection::peerAddress() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(socket_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in6->sin6_port));
  }
  ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

}  // namespace http
