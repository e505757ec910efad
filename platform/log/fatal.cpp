#include "platform/log/fatal.h"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/os/files.h"

namespace logging {

namespace {

constexpr int kMaxFrames = 128;

// "thread main [running]:\n" on the process's first thread, "thread <tid> [running]:\n" elsewhere.
std::string threadHeader() {
  const pid_t tid = ::gettid();
  std::string name = tid == ::getpid() ? std::string("main") : std::to_string(tid);
  return "thread " + name + " [running]:\n";
}

}  // namespace

void fatal(std::string_view message) {
  std::string head;
  head.reserve(message.size() + 40);
  head += "panic: ";
  head += message;
  head += "\n\n";
  head += threadHeader();
  os::writeAll(STDERR_FILENO, head);

  // backtrace_symbols_fd needs no heap, so the trace is written even when the heap is damaged.
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  if (n > 0) ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  ::_exit(2);
}

std::string callTrace(size_t maxBytes) {
  std::string out = threadHeader();
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  if (n > 0) {
    char** symbols = ::backtrace_symbols(frames, n);
    if (symbols != nullptr) {
      for (int i = 0; i < n && out.size() < maxBytes; ++i) {
        out += symbols[i];
        out += '\n';
      }
      std::free(symbols);  // NOLINT: backtrace_symbols allocates with malloc
    }
  }
  if (out.size() > maxBytes) out.resize(maxBytes);
  return out;
}

}  // namespace logging
