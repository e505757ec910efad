// The fatal report and call traces.
//
// The fatal report, written straight to fd 2 (not through the logger, so without a stamp):
//
//   panic: <message>
//   <empty line>
//   thread main [running]:
//   <one line per frame of the calling thread, as backtrace_symbols_fd writes them>
//
// after which the process ends at once with _exit(2), whatever other threads are doing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace logging {

// The byte limit of the call trace in the handler failure line.
inline constexpr size_t kCallTraceLimit = 65'536;

// Writes the fatal report for `message` and ends the process with exit status 2.
[[noreturn]] void fatal(std::string_view message);

// The calling thread's trace as text: a header line ("thread main [running]:" or
// "thread <tid> [running]:") and one line per frame, each ending in "\n", cut after `maxBytes`
// bytes (possibly inside a line). Frames are named when the binary exports its symbols
// (-rdynamic).
std::string callTrace(size_t maxBytes);

}  // namespace logging
