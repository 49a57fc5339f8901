// Internal to the scanner: durations as the whole milliseconds that its records report.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace tovra {

// Whole milliseconds of a duration (a negative one counts as 0).
inline uint64_t whole_ms(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Whole milliseconds of a measured time, at least 1 (so that a time that was taken never reads 0), at
// most what 32 bits hold.
inline uint32_t elapsed_ms_at_least_one(std::chrono::nanoseconds d) {
  return static_cast<uint32_t>(std::clamp<uint64_t>(whole_ms(d), 1, std::numeric_limits<uint32_t>::max()));
}

}  // namespace tovra
