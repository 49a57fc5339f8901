/*
 * Keeps returned buffers on a mutex-guarded stack, last in first out, and allocates outside the
 * lock when it is empty.
 */
#include "masque/packet_pool.hpp"

#include <utility>

namespace tovra {

Packet PacketPool::take() {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      Packet packet = std::move(free_.back());
      free_.pop_back();
      return packet;
    }
  }
  Packet packet;
  packet.reserve(packet_capacity_);
  return packet;
}

void PacketPool::give(Packet packet) {
  // The match is exact, so a buffer is reusable only if reserve gave precisely this capacity.
  if (packet.capacity() != packet_capacity_) return;
  packet.clear();
  std::lock_guard lk(mu_);
  if (free_.size() < kPacketPoolKept) free_.push_back(std::move(packet));
}

std::size_t PacketPool::kept() const {
  std::lock_guard lk(mu_);
  return free_.size();
}

}  // namespace tovra
