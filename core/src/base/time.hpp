#pragma once

#include <chrono>
#include <cstdint>

namespace tovra {

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads before it.
inline uint64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<uint64_t>(secs.count()) * 1000 + static_cast<uint64_t>(nanos.count()) / 1'000'000;
}

}  // namespace tovra
