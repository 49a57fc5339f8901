/*
 * Decides each packet's fate on push and keeps the survivors in a multimap sorted by due time,
 * which next_due and pop_due read from the front. One seeded generator makes all the random
 * choices, so the same config and number of pushes repeat the same decisions.
 */
#include "tunbridge/impaired_link.hpp"

#include <utility>

namespace tovra::tunbridge {

ImpairedLink::ImpairedLink(const Impairment& config) : config_(config), rng_(config.seed) {}

void ImpairedLink::push(LinkClock::time_point now, Packet packet) {
  ++counters_.packets;
  if (chance(config_.loss)) {
    ++counters_.dropped;
    return;
  }
  int copies = 1;
  if (chance(config_.duplicate)) {
    ++counters_.duplicated;
    copies = 2;
  }
  for (int i = 0; i < copies; ++i) {
    auto due = now + config_.delay;
    // Each copy draws separately, so one of two duplicates may be held back while the other is
    // not.
    if (chance(config_.reorder)) {
      ++counters_.reordered;
      due += config_.reorder_delay;
    }
    // The last copy may take the packet itself.
    queue_.emplace(due, i + 1 == copies ? std::move(packet) : packet);
  }
}

std::optional<LinkClock::time_point> ImpairedLink::next_due() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.begin()->first;
}

std::optional<Packet> ImpairedLink::pop_due(LinkClock::time_point now) {
  if (queue_.empty() || queue_.begin()->first > now) return std::nullopt;
  auto node = queue_.extract(queue_.begin());
  return std::move(node.mapped());
}

}  // namespace tovra::tunbridge
