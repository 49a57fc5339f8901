// The engine's time: one monotonic clock, its time points and its durations (nanoseconds), for every timeout,
// budget and elapsed time. The userspace stack keeps time of its own in microseconds (netstack::StackInstant),
// which only the pump converts to; and the wall clock serves timestamps alone.
#pragma once

#include <chrono>
#include <cstdint>

namespace tovra {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads before it.
inline uint64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<uint64_t>(secs.count()) * 1000 + static_cast<uint64_t>(nanos.count()) / 1'000'000;
}

}  // namespace tovra
