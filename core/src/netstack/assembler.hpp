// Ranges of out-of-order bytes held beyond the next expected sequence number. The bytes
// themselves sit in the receive ring; this only remembers which parts arrived. Bounded: a segment
// that would need more than max_ranges separate ranges is dropped (the peer sends it again).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "netstack/seq.hpp"

namespace tovra::netstack {

struct SeqRange {
  Seq start;
  Seq end;  // one past the last byte
  friend bool operator==(const SeqRange&, const SeqRange&) = default;
};

class Assembler {
 public:
  static constexpr std::size_t max_ranges = 32;

  // Records [start, end) as held, merging with touching ranges. False (nothing recorded) when it
  // would need a new range and all are in use.
  bool add(Seq start, Seq end);
  // When the first range begins at or before `next`, removes it and returns its end.
  std::optional<Seq> take_front(Seq next);
  // The range that contains seq, if any.
  std::optional<SeqRange> find(Seq seq) const;
  void clear() { count_ = 0; }
  bool empty() const { return count_ == 0; }
  std::span<const SeqRange> ranges() const { return {ranges_.data(), count_}; }

 private:
  std::array<SeqRange, max_ranges> ranges_{};
  std::size_t count_ = 0;
};

}  // namespace tovra::netstack
