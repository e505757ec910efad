#include "platform/http/request_head.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/base/chars.h"
#include "platform/http/url.h"

namespace http {

namespace {

constexpr std::string_view kUnsupportedVersion = "unsupported protocol version";
constexpr std::string_view kMissingHost = "missing required Host header";
constexpr std::string_view kTooManyHosts = "too many Host headers";
constexpr std::string_view kMalformedHost = "malformed Host header";
constexpr std::string_view kInvalidName = "invalid header name";
constexpr std::string_view kInvalidValue = "invalid header value";

constexpr bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }
constexpr bool isLineEndByte(char c) { return c == '\r' || c == '\n'; }

// How reading stopped short of a whole head.
enum class Halt {
  kNone,       // no halt: the head (or the part asked for) was read
  kNeedMore,   // more bytes are needed and may still come
  kSilent,     // the input ended before a request line began, or the connection failed
  kMalformed,  // the bytes make the request malformed
};

// ---------------------------------------------------------------------------------------------
// Lines

struct LineRead {
  enum Kind { kLine, kNeedMore, kNoLine } kind;
  std::string_view text;  // kLine: without the line feed and one carriage return before it
  size_t next = 0;        // kLine: offset after the line
};

// Reads the line that starts at `pos`: the bytes up to a line feed, less it and one carriage return
// right before it. At the end of input the bytes before it form the line (a carriage return among
// them stays). kNoLine: the input ended before the line's first byte, or the connection failed.
LineRead readLine(const HeadInput& in, size_t pos) {
  const std::string_view buf = in.buffer;
  const size_t lf = buf.find('\n', pos);
  if (lf != std::string_view::npos) {
    std::string_view text = buf.substr(pos, lf - pos);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return {LineRead::kLine, text, lf + 1};
  }
  if (!in.eof) return {LineRead::kNeedMore, {}, 0};
  if (in.connectionFailed || pos >= buf.size()) return {LineRead::kNoLine, {}, 0};
  return {LineRead::kLine, buf.substr(pos), buf.size()};
}

// ---------------------------------------------------------------------------------------------
// Header block

struct BlockRead {
  Halt halt = Halt::kNone;
  size_t resumeAt = 0;  // kNeedMore: start of the field in progress (or of the block)
  size_t end = 0;       // kNone: offset after the empty line
};

// Where the fields of a head go. "Host" lines are held apart from the others from the start: the
// accepted request carries the first of them as its host and none in its header, and taking a
// field out of the front of a list would move every one after it.
struct FieldSink {
  HeaderFields& fields;
  std::string& firstHost;
  size_t hostCount = 0;

  void add(std::string_view name, std::string_view value) {
    if (name.size() == 4 && base::equalsIgnoreCase(name, "Host")) {
      if (hostCount++ == 0) firstHost.assign(value);
      return;
    }
    fields.add(name, value);
  }
};

// Reads the header block from `pos`, which is the start of the block or of a field line whose first
// byte is not white space; with `out`, adds each field to it, without, only checks.
//
// A field line is read with all its continuation lines before ":" is looked for, so a field is known
// to be whole only when the first byte of the line after it has arrived. A resumed scan never
// starts inside a field: resumeAt is the start of the field in progress, and the only place where
// that field's first byte may still be unknown is the start of the block, which is also the only
// place where a first byte of white space is malformed. A resumed scan thus reads the field in
// progress again, but nothing before it: a long field line arriving in many pieces costs a memchr
// over that line per call.
BlockRead readHeaderBlock(const HeadInput& in, size_t pos, FieldSink* out) {
  const std::string_view buf = in.buffer;
  const Halt noLine = in.connectionFailed ? Halt::kSilent : Halt::kMalformed;

  // The block's first line may not begin with white space; that line is read whole first.
  if (pos < buf.size() && isSpaceOrTab(buf[pos])) {
    const LineRead line = readLine(in, pos);
    if (line.kind == LineRead::kNeedMore) return {Halt::kNeedMore, pos, 0};
    return {line.kind == LineRead::kLine ? Halt::kMalformed : noLine, 0, 0};
  }

  // Room for a browser's usual fields, so that the list is allocated once, not regrown.
  if (out) out->fields.reserve(12);
  std::string joined;  // a field line with its continuation lines; most fields have none
  while (true) {
    const size_t fieldStart = pos;
    const LineRead first = readLine(in, pos);
    if (first.kind == LineRead::kNeedMore) return {Halt::kNeedMore, fieldStart, 0};
    if (first.kind == LineRead::kNoLine) return {noLine, 0, 0};  // no empty line ends the block
    if (first.text.empty()) return {Halt::kNone, 0, first.next};
    pos = first.next;
    const size_t firstColon = first.text.find(':');
    bool hasColon = firstColon != std::string_view::npos;
    bool continued = false;

    // Continuation lines: each begins with white space, which is skipped with the line's rest
    // trimmed and joined by one space.
    while (true) {
      if (pos >= buf.size()) {
        if (!in.eof) return {Halt::kNeedMore, fieldStart, 0};
        break;
      }
      if (!isSpaceOrTab(buf[pos])) break;
      size_t textStart = pos;
      while (textStart < buf.size() && isSpaceOrTab(buf[textStart])) ++textStart;
      const LineRead more = readLine(in, textStart);
      if (more.kind == LineRead::kNeedMore) return {Halt::kNeedMore, fieldStart, 0};
      if (more.kind == LineRead::kNoLine) {
        pos = textStart;
        break;
      }
      pos = more.next;
      hasColon = hasColon || more.text.find(':') != std::string_view::npos;
      if (out) {
        if (!continued) joined = base::trimOws(first.text);
        continued = true;
        joined += ' ';
        joined += base::trimOws(more.text);
      }
    }

    // name [spaces] ":" [white space] value
    if (!hasColon) return {Halt::kMalformed, 0, 0};
    if (!out) continue;
    const std::string_view field = base::trimOws(continued ? std::string_view(joined) : first.text);
    // A line that is a field on its own has no white space in front, so trimming kept its colon
    // where it was.
    const size_t colon = continued ? field.find(':') : firstColon;
    size_t nameEnd = colon;
    while (nameEnd > 0 && field[nameEnd - 1] == ' ') --nameEnd;
    if (nameEnd == 0) continue;  // an empty name: the line is skipped
    size_t valueStart = colon + 1;
    while (valueStart < field.size() && isSpaceOrTab(field[valueStart])) ++valueStart;
    out->add(field.substr(0, nameEnd), field.substr(valueStart));
  }
}

// ---------------------------------------------------------------------------------------------
// Request line

// Splits at the first space and the next one after it; the version text keeps any further spaces.
bool splitRequestLine(std::string_view line, Request& r) {
  const size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  const size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  r.method = line.substr(0, first);
  r.target = line.substr(first + 1, second - first - 1);
  r.proto = line.substr(second + 1);
  return true;
}

// "HTTP/" major "." minor, each a decimal number from 0 to 1,000,000 with an optional sign.
bool parseHttpVersion(std::string_view text, int& major, int& minor) {
  if (text == "HTTP/1.1") {
    major = 1, minor = 1;
    return true;
  }
  if (text == "HTTP/1.0") {
    major = 1, minor = 0;
    return true;
  }
  constexpr int64_t kBig = 1000000;
  if (!text.starts_with("HTTP/")) return false;
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  const auto maj = base::parseInt64(text.substr(5, dot - 5));
  if (!maj || *maj < 0 || *maj > kBig) return false;
  const auto min = base::parseInt64(text.substr(dot + 1));
  if (!min || *min < 0 || *min > kBig) return false;
  major = static_cast<int>(*maj);
  minor = static_cast<int>(*min);
  return true;
}

bool readRequestLine(std::string_view line, Request& r) {
  if (!splitRequestLine(line, r)) return false;
  if (!base::isToken(r.method)) return false;
  if (!parseHttpVersion(r.proto, r.major, r.minor)) return false;
  return parseRequestTarget(r.target, r.methodIs("CONNECT"), r.url);
}

// ---------------------------------------------------------------------------------------------
// Connection handling

// Whether a value of the field `name` lists `token`. `name` is given in canonical form, the form
// in which the header holds every name that is a token.
bool anyListsToken(const HeaderFields& h, std::string_view name, std::string_view token) {
  return std::any_of(h.entries().begin(), h.entries().end(),
                     [&](const Field& f) { return f.name == name && base::listsToken(f.value, token); });
}

// Every "Connection" line counts. HTTP/1.0 closes unless asked to keep alive.
bool closeWish(const Request& r) {
  if (r.major < 1) return true;
  const bool hasClose = anyListsToken(r.header, "Connection", "close");
  if (r.major == 1 && r.minor == 0) return hasClose || !anyListsToken(r.header, "Connection", "keep-alive");
  return hasClose;
}

// ---------------------------------------------------------------------------------------------
// Body framing

// Lower-cases a transfer coding as Unicode does, as far as the result can still equal "chunked" or
// "identity": ASCII letters, and the two characters whose lower case is an ASCII letter, U+212A
// KELVIN SIGN ("k") and U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE ("i").
std::string lowerCoding(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else if (s.substr(i, 2) == "\xC4\xB0") {
      out.push_back('i');
      i += 1;
    } else {
      out.push_back(base::toLower(s[i]));
    }
  }
  return out;
}

// "Transfer-Encoding" comes first because "chunked" overrides any "Content-Length". Sets
// `chunked`; false when the request is malformed.
bool readTransferEncoding(Request& r, bool& chunked) {
  const std::string* field = r.header.find("Transfer-Encoding");
  if (!field) return true;
  const std::string first = *field;  // only the first line counts
  r.header.remove("Transfer-Encoding");
  if (!r.atLeast11()) return true;

  int chunkedCount = 0;
  std::string_view rest = first;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string coding = lowerCoding(base::trimUnicodeSpace(rest.substr(0, comma)));
    if (coding == "identity") break;
    if (coding != "chunked") return false;
    ++chunkedCount;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (chunkedCount > 1) return false;
  if (chunkedCount == 1) {
    chunked = true;
    r.header.remove("Content-Length");
  }
  return true;
}

// "Content-Length": repeated lines must agree, a "HEAD" request may carry only "0", and a chunked
// body ignores it. False when the request is malformed.
bool readContentLength(Request& r, bool chunked) {
  auto lengths = r.header.values("Content-Length");
  if (lengths.size() > 1) {
    const std::string first(base::trimUnicodeSpace(lengths.front()));
    for (std::string_view v : lengths) {
      if (base::trimUnicodeSpace(v) != first) return false;
    }
    r.header.set("Content-Length", first);
    lengths = r.header.values("Content-Length");
  }

  if (r.methodIs("HEAD")) {
    return lengths.empty() || (lengths.size() == 1 && lengths.front() == "0");
  }
  if (chunked) {
    r.body = BodyKind::kChunked;
    return true;
  }
  const std::string_view value = lengths.size() == 1 ? base::trimUnicodeSpace(lengths.front()) : std::string_view();
  if (value.empty()) {
    if (!lengths.empty()) r.header.remove("Content-Length");
    return true;
  }
  const auto n = base::parseInt64(value);
  if (!n || *n < 0) return false;
  r.contentLength = *n;
  r.body = *n > 0 ? BodyKind::kLength : BodyKind::kNone;
  return true;
}

// "Trailer" is malformed unless the body is chunked. Keeps the elements of every "Trailer" line,
// trimmed, empty ones left out, in canonical form.
bool readTrailer(Request& r, bool chunked) {
  if (!r.header.has("Trailer")) return true;
  std::vector<std::string> lines;
  for (std::string_view v : r.header.values("Trailer")) lines.emplace_back(v);
  r.header.remove("Trailer");

  constexpr auto trim = [](std::string_view s) {
    while (!s.empty() && (isSpaceOrTab(s.front()) || isLineEndByte(s.front()))) s.remove_prefix(1);
    while (!s.empty() && (isSpaceOrTab(s.back()) || isLineEndByte(s.back()))) s.remove_suffix(1);
    return s;
  };
  for (std::string_view rest : lines) {
    while (true) {
      const size_t comma = rest.find(',');
      const std::string_view element = trim(rest.substr(0, comma));
      if (!element.empty()) {
        std::string name = canonicalHeaderKey(element);
        if (name == "Transfer-Encoding" || name == "Trailer" || name == "Content-Length") return false;
        if (std::find(r.trailers.begin(), r.trailers.end(), name) == r.trailers.end()) {
          r.trailers.push_back(std::move(name));
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return r.trailers.empty() || chunked;
}

bool applyBodyFraming(Request& r) {
  bool chunked = false;
  return readTransferEncoding(r, chunked) && readContentLength(r, chunked) && readTrailer(r, chunked);
}

// "PRI * HTTP/2.0" with no field left after the framing ("Host" lines count as fields): the HTTP/2
// connection preface.
bool isHttp2Preface(const Request& r, size_t hostCount) {
  // Nearly every head has a field: that test alone settles it.
  return r.header.empty() && hostCount == 0 && r.methodIs("PRI") && r.url.path == "*" && r.proto == "HTTP/2.0";
}

// ---------------------------------------------------------------------------------------------
// Refusals that carry a detail text: version, then "Host", then the field names and values.
// Returns the detail, or an empty view.

// `firstHost` is the value of the first of `hostCount` "Host" lines.
std::string_view refusalDetail(const Request& r, size_t hostCount, std::string_view firstHost) {
  const bool http1 = r.major == 1;
  const bool prefaceVersion = r.major == 2 && r.minor == 0 && r.methodIs("PRI") && r.targetIs("*");
  if (!http1 && !prefaceVersion) return kUnsupportedVersion;

  if (r.atLeast11() && hostCount == 0 && !isHttp2Preface(r, hostCount) && !r.methodIs("CONNECT")) return kMissingHost;
  if (hostCount > 1) return kTooManyHosts;
  if (hostCount == 1) {
    for (char c : firstHost) {
      if (!base::isHostByte(static_cast<unsigned char>(c))) return kMalformedHost;
    }
  }

  for (const Field& f : r.header.entries()) {
    if (!f.token) return kInvalidName;
    if (!base::isFieldValue(f.value)) return kInvalidValue;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

class HeadReader {
 public:
  explicit HeadReader(const HeadInput& in) : in_(in), buf_(in.buffer) {}

  // The request is filled in place, never copied: a request is costly to move.
  HeadDecision run(Request& r) const {
    r.clear();
    HeadDecision res;
    // Some clients end a POST body with a stray line end: the carriage returns and line feeds
    // among the next 4 bytes are skipped.
    size_t lineStart = 0;
    if (in_.afterPost) {
      if (buf_.size() < kPostStrayBytes && !in_.eof) {
        needMore(res, 0);
        return res;
      }
      const size_t look = std::min(kPostStrayBytes, buf_.size());
      while (lineStart < look && isLineEndByte(buf_[lineStart])) ++lineStart;
    }
    if (in_.eof || !resumeScan(lineStart, res)) readWhole(lineStart, res, r);
    return res;
  }

 private:
  // Picks up the scan of an earlier call at in_.searchFrom and gives kNeedMore (returning true)
  // when the head is still incomplete and nothing new has been decided; otherwise the whole head is
  // read afresh. searchFrom is either the end of a request line still without its line feed, or
  // the start of a field line of the header block (so the byte before it is a line feed).
  bool resumeScan(size_t lineStart, HeadDecision& res) const {
    const size_t from = in_.searchFrom;
    if (from <= lineStart || from > buf_.size()) return false;
    if (buf_[from - 1] != '\n') {
      if (buf_.find('\n', from) != std::string_view::npos) return false;
      needMore(res, buf_.size());
      return true;
    }
    const BlockRead scan = readHeaderBlock(in_, from, nullptr);
    if (scan.halt != Halt::kNeedMore) return false;
    needMore(res, scan.resumeAt);
    return true;
  }

  // The order is what decides which answer a bad head gets: the request line and the header block
  // must be well-formed, then the wish to close is read, the body framing and the HTTP/2 preface
  // are settled and the host is taken; a malformed head thus wins over the refusals with a detail,
  // which come last. Only an accepted head has its "Connection" read.
  void readWhole(size_t lineStart, HeadDecision& res, Request& r) const {
    // The request line.
    const LineRead line = readLine(in_, lineStart);
    if (line.kind == LineRead::kNeedMore) return needMore(res, buf_.size());
    if (line.kind == LineRead::kNoLine) return fail(res, Halt::kSilent);
    // Method, version and target.
    if (!readRequestLine(line.text, r)) return fail(res, Halt::kMalformed);
    // The header block.
    // The first "Host" value waits in r.host for the checks below.
    FieldSink fields{r.header, r.host};
    const BlockRead block = readHeaderBlock(in_, line.next, &fields);
    if (block.halt == Halt::kNeedMore) return needMore(res, block.resumeAt);
    if (block.halt != Halt::kNone) return fail(res, block.halt);
    res.consumed = block.end;
    // The client's wish to close; the HTTP/2 preface below overrides it.
    r.closeWish = closeWish(r);
    // Body framing.
    if (!applyBodyFraming(r)) return fail(res, Halt::kMalformed);
    // The HTTP/2 preface has no body we could frame, and the connection ends after it.
    if (isHttp2Preface(r, fields.hostCount)) {
      r.http2Preface = true;
      r.body = BodyKind::kUndetermined;
      r.contentLength = 0;
      r.closeWish = true;
    }
    // Refusals that carry a detail text.
    const std::string_view detail = refusalDetail(r, fields.hostCount, r.host);
    // A host in the target wins over the "Host" field.
    if (!r.url.host.empty()) r.host = r.url.host;
    if (!detail.empty()) {
      res.status = HeadStatus::kRefused;
      res.detail = detail;
      return;
    }
    // Only an accepted head gets here.
    const std::string_view connection = r.header.get("Connection");
    r.wantsClose = base::holdsToken(connection, "close");
    r.wantsKeepAlive = r.major == 1 && r.minor == 0 && base::holdsToken(connection, "keep-alive");
    res.status = HeadStatus::kDone;
  }

  static void needMore(HeadDecision& res, size_t searchFrom) {
    res.status = HeadStatus::kNeedMore;
    res.searchFrom = searchFrom;
  }

  // A used-up allowance turns every failure into 431: more bytes might have made the head good.
  void fail(HeadDecision& res, Halt halt) const {
    if (in_.allowanceUsedUp) {
      res.status = HeadStatus::kTooLarge;
    } else if (halt == Halt::kSilent) {
      res.status = HeadStatus::kSilentEnd;
    } else {
      res.status = HeadStatus::kMalformed;
    }
  }

  const HeadInput& in_;
  const std::string_view buf_;
};

}  // namespace

HeadDecision parseRequestHead(const HeadInput& in, Request& request) {
  // A used-up allowance and a failed connection both mean that no further byte will arrive.
  HeadInput input = in;
  input.eof = in.eof || in.allowanceUsedUp || in.connectionFailed;
  return HeadReader(input).run(request);
}

HeadResult parseRequestHead(const HeadInput& in) {
  HeadResult result;
  static_cast<HeadDecision&>(result) = parseRequestHead(in, result.request);
  return result;
}

}  // namespace http
