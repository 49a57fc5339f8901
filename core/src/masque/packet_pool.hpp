// Packet buffers handed round between a session's capsule reader and its stack, so that no packet costs a heap
// allocation once the pool holds enough of them.
//
// - take() gives an empty buffer whose capacity holds at least one packet of the pool's size.
// - give() takes a buffer back: it is cleared and kept when its capacity is the pool's packet size and the pool
//   keeps fewer than kPacketPoolKept buffers; otherwise it is freed. A buffer grown for a larger packet is never
//   kept, so the pool holds at most kPacketPoolKept packets' worth of memory.
// - Any thread may take and give; a buffer taken is the taker's alone until it is given back.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "base/bytes.hpp"

namespace tovra {

// Enough for every received packet a session holds at once: the inbound queue (512 slots), the stack's receive
// batch (64) and the one the capsule reader fills.
inline constexpr std::size_t kPacketPoolKept = 640;

class PacketPool {
 public:
  explicit PacketPool(std::size_t packet_capacity) : packet_capacity_(packet_capacity) {}
  PacketPool(const PacketPool&) = delete;
  PacketPool& operator=(const PacketPool&) = delete;

  Packet take();
  void give(Packet packet);

  std::size_t packet_capacity() const { return packet_capacity_; }
  // Buffers kept for reuse right now.
  std::size_t kept() const;

 private:
  const std::size_t packet_capacity_;
  mutable std::mutex mu_;
  std::vector<Packet> free_;
};

}  // namespace tovra
