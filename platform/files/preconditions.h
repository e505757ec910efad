// The conditional requests of the file handler (RFC 7232): the five conditional request fields,
// evaluated in a fixed order into 304, 412, or the range value that the content answer goes on with.
//
// The evaluation is a pure function of its inputs; the two writers complete the answers that end
// an exchange early.
#pragma once

#include <string_view>

#include "platform/base/time.h"
#include "platform/http/handler.h"
#include "platform/http/header_fields.h"
#include "platform/http/http_date.h"

namespace files {

// The outcome of one field's check.
enum class Check {
  kNone,   // the field is absent, empty, unreadable as a date, or does not apply
  kTrue,   // the condition holds
  kFalse,  // the condition fails
};

// Result of scanning one entity tag: the tag, "W/" and quotes included (empty when the text does not
// begin with a well-formed entity tag), and the text after its closing quote (empty when no tag).
struct EntityTagScan {
  std::string_view tag;
  std::string_view rest;
};
// Trims spaces, tabs, CR and LF from both ends of `text`, then reads one entity tag from its start.
// Both views point into `text`.
[[nodiscard]] EntityTagScan scanEntityTag(std::string_view text);

// Strong comparison: byte for byte, and the request's tag `a` is not weak.
[[nodiscard]] bool entityTagStrongMatch(std::string_view a, std::string_view b);
// Weak comparison: equal once a leading "W/" is removed from each.
[[nodiscard]] bool entityTagWeakMatch(std::string_view a, std::string_view b);

// Inputs of the precondition evaluation, all by value or view; they must outlive the call and, for
// `header`, the outcome's rangeValue.
struct Preconditions {
  std::string_view method;           // compared byte for byte: only "GET" and "HEAD" count as such
  const http::HeaderFields& header;  // request fields; only the first value of each is read
  base::Instant modTime;             // full sub-second modification time; the epoch means "none"
  std::string_view etag;             // the answer's entity tag: always empty in this system
  const http::LocalZones& zones;     // local zone abbreviations for HTTP-date reading
};

struct PreconditionOutcome {
  enum class Kind {
    // The answer is a 304: complete it with writeNotModified and stop.
    kNotModified,
    // The answer is a 412: complete it with writePreconditionFailed and stop.
    kPreconditionFailed,
    // No condition ends the exchange: go on with rangeValue in place of the request's "Range".
    kProceed,
  } kind;
  // kProceed: the first "Range" value, or empty when absent or when "If-Range" fails. Points into
  // the request's header fields. Empty for the other kinds.
  std::string_view rangeValue;
};

// The evaluation, in this order:
//   1. "If-Match"; only when it gives none, "If-Unmodified-Since".
//   2. false there: 412, whatever the method.
//   3. "If-None-Match": false gives 304 for "GET" and "HEAD" and 412 otherwise; none runs
//      "If-Modified-Since", whose false gives 304; true skips "If-Modified-Since".
//   4. The first "Range" value goes on, emptied when "If-Range" gives false.
[[nodiscard]] PreconditionOutcome evaluatePreconditions(const Preconditions& in);

// The single checks, in the order the evaluation runs them. `etag` is the answer's entity tag.
[[nodiscard]] Check checkIfMatch(const http::HeaderFields& header, std::string_view etag);
[[nodiscard]] Check checkIfUnmodifiedSince(const http::HeaderFields& header, base::Instant modTime,
                                           const http::LocalZones& zones);
[[nodiscard]] Check checkIfNoneMatch(const http::HeaderFields& header, std::string_view etag);
// Also the directory listing's only check: false leads to writeNotModified.
[[nodiscard]] Check checkIfModifiedSince(std::string_view method, const http::HeaderFields& header,
                                         base::Instant modTime, const http::LocalZones& zones);
[[nodiscard]] Check checkIfRange(std::string_view method, const http::HeaderFields& header, base::Instant modTime,
                                 std::string_view etag, const http::LocalZones& zones);

// Completes a 304 answer: removes "Content-Type" and "Content-Length" (and "Last-Modified" only when
// an "Etag" field is set), keeps every other field, then sets status 304. No body.
void writeNotModified(http::ResponseWriter& w);
// Completes a 412 answer: sets status 412 and writes no body.
void writePreconditionFailed(http::ResponseWriter& w);

}  // namespace files
