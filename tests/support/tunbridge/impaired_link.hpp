// A seeded impairment stage for packets: loss, duplication, reordering and delay. Pure logic: the
// caller pushes packets with the current time and takes out those that are due.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "base/bytes.hpp"

namespace tovra::tunbridge {

using LinkClock = std::chrono::steady_clock;

struct Impairment {
  uint64_t seed = 1;
  double loss = 0;                     // probability that a packet is dropped
  double duplicate = 0;                // probability that a packet is sent twice
  double reorder = 0;                  // probability that a packet is held back so that later ones overtake it
  std::chrono::microseconds delay{0};  // added to every packet
  std::chrono::microseconds reorder_delay{1000};  // added on top to a held-back packet

  static Impairment none() { return {}; }
};

struct LinkCounters {
  uint64_t packets = 0;  // pushed in
  uint64_t dropped = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
};

class ImpairedLink {
 public:
  explicit ImpairedLink(const Impairment& config);

  void push(LinkClock::time_point now, Packet packet);
  // When the next packet falls due; none when nothing waits.
  std::optional<LinkClock::time_point> next_due() const;
  // Takes the next packet due by `now` (earliest first; equal times in arrival order).
  std::optional<Packet> pop_due(LinkClock::time_point now);

  const LinkCounters& counters() const { return counters_; }

 private:
  bool chance(double p) { return p > 0 && coin_(rng_) < p; }

  Impairment config_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> coin_{0.0, 1.0};
  std::multimap<LinkClock::time_point, Packet> queue_;
  LinkCounters counters_;
};

}  // namespace tovra::tunbridge
