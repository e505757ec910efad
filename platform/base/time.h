// Points in time as the file system and the clock report them: nanoseconds since the Unix epoch.
#pragma once

#include <chrono>

namespace base {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// A modification time that carries no information: the Unix epoch itself (the file system has no
// "unset" time, so the epoch stands for both).
constexpr bool isZeroOrEpoch(Instant t) { return t.time_since_epoch().count() == 0; }

}  // namespace base
