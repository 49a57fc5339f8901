#include "netstack/assembler.hpp"

namespace tovra::netstack {

bool Assembler::add(Seq start, Seq end) {
  if (!(start < end)) return true;
  // First range that ends at or after start (it may touch or overlap the new one).
  std::size_t i = 0;
  while (i < count_ && ranges_[i].end < start) ++i;
  // Ranges i..j-1 touch or overlap [start, end).
  std::size_t j = i;
  while (j < count_ && ranges_[j].start <= end) ++j;
  if (i == j) {
    if (count_ == max_ranges) return false;
    for (std::size_t k = count_; k > i; --k) ranges_[k] = ranges_[k - 1];
    ranges_[i] = SeqRange{start, end};
    ++count_;
    return true;
  }
  SeqRange merged{seq_min(start, ranges_[i].start), seq_max(end, ranges_[j - 1].end)};
  ranges_[i] = merged;
  std::size_t removed = j - i - 1;
  if (removed) {
    for (std::size_t k = i + 1; k + removed < count_; ++k) ranges_[k] = ranges_[k + removed];
    count_ -= removed;
  }
  return true;
}

std::optional<Seq> Assembler::take_front(Seq next) {
  if (count_ == 0 || ranges_[0].start > next) return std::nullopt;
  Seq end = ranges_[0].end;
  for (std::size_t k = 1; k < count_; ++k) ranges_[k - 1] = ranges_[k];
  --count_;
  return end;
}

std::optional<SeqRange> Assembler::find(Seq seq) const {
  for (std::size_t k = 0; k < count_; ++k)
    if (ranges_[k].start <= seq && seq < ranges_[k].end) return ranges_[k];
  return std::nullopt;
}

}  // namespace tovra::netstack
