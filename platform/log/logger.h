// The process-wide line logger on standard error.
//
// Every line is "YYYY/MM/DD hh:mm:ss " in local time (TZ is read once, at the first line), then
// the message, then "\n" when the message is empty or does not end in one:
//
//   2009/01/02 03:04:05 Starting server on http://localhost:9000
//
// Thread safety: log() may be called from any thread at any time. The stamp is read before the
// lock is taken; the line is built whole and written with one write(2) under the lock, so lines
// of different threads never interleave (a line that waited for the lock may carry an earlier
// second than the line before it). A failed write is ignored.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace logging {

// The whole line for `message` stamped with `local`: pure, for tests with a fixed clock.
// Newlines inside the message are kept, so a continuation line carries no stamp.
std::string formatLogLine(const std::tm& local, std::string_view message);

// Logs one line to standard error (fd 2).
void log(std::string_view message);

// log() with the output descriptor given: the same stamp, lock and single write. For tests.
void logToFd(int fd, std::string_view message);

// The short form of a span of time, as "%v" prints it in log lines: "0s", "500ns", "250µs",
// "1.5ms", "5ms", "640ms", "1s", "1.5s", "1m30s", "2h0m0s"; negative spans get a leading "-".
// The fraction has no trailing zeros and no point when it is zero.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace logging
