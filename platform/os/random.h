// The system's cryptographically secure random source (getrandom(2)); safe from any thread.
#pragma once

#include <span>

namespace os {

// Fills `out` entirely with random bytes; false when the source failed (then `out` may be partly
// filled and must not be used).
[[nodiscard]] bool randomBytes(std::span<unsigned char> out);

}  // namespace os
