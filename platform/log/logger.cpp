#include "platform/log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <atomic>
#include <mutex>

#include "platform/os/files.h"

namespace logging {

namespace {

// Appends `value` in decimal, zero-padded to at least `width` digits.
void appendPadded(std::string& out, long long value, int width) {
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

// The lock that keeps lines whole. It is normally held for one short write(2), so a waiter spins
// briefly first: under a request flood, sleeping and waking cost more than the write itself. But
// the write blocks for as long as standard error does not drain (a full pipe nobody reads, a
// stalled log shipper), so a waiter that spun in vain sleeps on the lock word (a futex) instead
// of burning a core. The word is 0 when free, 1 when held, 2 when held and someone may sleep:
// only an unlock that finds 2 makes the system call that wakes a sleeper.
class LineLock {
 public:
  void lock() {
    for (int spins = 0; spins < kSpins; ++spins) {
      int expected = kFree;
      if (state_.load(std::memory_order_relaxed) == kFree &&
          state_.compare_exchange_weak(expected, kHeld, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    // Taken this way the lock stays marked 2, as other sleepers may still be waiting.
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
    }
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr int kFree = 0, kHeld = 1, kContended = 2;
  static constexpr int kSpins = 1000;
  std::atomic<int> state_{kFree};
};

LineLock& logMutex() {
  static LineLock m;
  return m;
}

// Fraction: the last `prec` decimal digits of v as ".ddd" without trailing zeros
// (nothing when they are all zero), prepended to `out`; returns v / 10^prec.
uint64_t prependFraction(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

void prependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

// The stamp that begins every line: "2026/12/14 19:00:00 ".
void appendStamp(std::string& line, const std::tm& local) {
  appendPadded(line, static_cast<long long>(local.tm_year) + 1900, 4);
  line.push_back('/');
  appendPadded(line, local.tm_mon + 1, 2);
  line.push_back('/');
  appendPadded(line, local.tm_mday, 2);
  line.push_back(' ');
  appendPadded(line, local.tm_hour, 2);
  line.push_back(':');
  appendPadded(line, local.tm_min, 2);
  line.push_back(':');
  appendPadded(line, local.tm_sec, 2);
  line.push_back(' ');
}

void appendMessage(std::string& line, std::string_view message) {
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
}

// The stamp of the current second in the local time zone. localtime_r takes a process-wide lock
// and every line of one second has the same stamp, so each thread works a second out only once.
std::string_view currentStamp() {
  // glibc's localtime_r reads TZ only once; tzset here makes that read happen at the first line
  // rather than depend on which libc call came first.
  static std::once_flag tzOnce;
  std::call_once(tzOnce, [] { ::tzset(); });
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cachedStamp;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm local{};
    ::localtime_r(&now, &local);
    cachedStamp.clear();
    appendStamp(cachedStamp, local);
    cachedSecond = now;
  }
  return cachedStamp;
}

}  // namespace

std::string formatLogLine(const std::tm& local, std::string_view message) {
  std::string line;
  line.reserve(20 + message.size() + 1);
  appendStamp(line, local);
  appendMessage(line, message);
  return line;
}

void logToFd(int fd, std::string_view message) {
  // Each thread builds its lines in a buffer of its own, kept between lines: a request's line
  // costs no allocation. One that a long report grew is let go afterwards.
  constexpr size_t kKeptCapacity = 1024;
  thread_local std::string line;
  line.assign(currentStamp());
  appendMessage(line, message);
  {
    std::lock_guard<LineLock> lock(logMutex());
    // One write(2) in practice; a short write (a signal, a full disk) is continued under the
    // lock, so the line stays whole.
    os::writeAll(fd, line);
  }
  if (line.capacity() > kKeptCapacity) std::string().swap(line);
}

void log(std::string_view message) { logToFd(STDERR_FILENO, message); }

std::string formatDuration(std::chrono::nanoseconds d) {
  const int64_t count = d.count();
  if (count == 0) return "0s";
  const bool negative = count < 0;
  // Unsigned negation also handles the most negative value.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);

  std::string out;
  constexpr uint64_t kMicro = 1'000, kMilli = 1'000'000, kSecond = 1'000'000'000;
  if (u < kSecond) {
    // Below a second the largest fitting unit is used: ns, µs or ms, with a fraction.
    int prec = 0;
    if (u < kMicro) {
      out = "ns";
    } else if (u < kMilli) {
      prec = 3;
      out = "\xC2\xB5" "s";  // U+00B5 MICRO SIGN in UTF-8
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFraction(out, u, prec);
    prependInt(out, u);
  } else {
    // Hours, minutes and seconds: "1h2m3.5s"; days are not used (their length varies).
    out = "s";
    u = prependFraction(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(out.begin(), 'm');
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(out.begin(), 'h');
        prependInt(out, u);
      }
    }
  }
  if (negative) out.insert(out.begin(), '-');
  return out;
}

}  // namespace logging
