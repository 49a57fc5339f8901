// The live exit streams of one session, by slot, as their senders see them.
//
// A session carries its traffic over one or two authenticated exit streams: slot 0 is the stream the
// connect sequence opened, slot 1 the one the supervisor joined. Each live stream has a ManagedConn in the
// session's ConnRegistry: the sending ends of its priority and bulk queues, which feed the stream's writer
// task, and the time of its last flushed write. Packet submission, statistics, the keepalive task and the
// supervisor find the streams here; spawn_connection registers them and mark_closed removes them
// (conn_tasks.hpp).
//
// Guarantees:
// - The registry is ordered by slot and holds at most one entry per slot. Its reader-writer lock is held only
//   for the short list operations below, never across a wait.
// - The entry holds the only lasting references to a ManagedConn; senders take short-lived copies (under
//   the read lock, or through snapshot()). Once the entry is gone and the copies are released, both queues
//   end for the writer task.
// - mark_closed tells the supervisor a slot to refill at most once per entry, and never once the session
//   stop is set.
// - The registry also holds the packet buffers its session's streams share both ways (packets()): a packet
//   copied in with pooled_copy goes back with PacketPool::give once it has been framed or handed to the front
//   end, so that in steady state no packet costs a heap allocation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "masque/packet_pool.hpp"
#include "rt/mpsc.hpp"
#include "rt/watch.hpp"

namespace tovra {

// Room of every pooled packet buffer: a whole packet of a front end's TUN read slot. Larger packets get a
// buffer of their own, which is freed after use.
inline constexpr std::size_t kTunnelPacketRoom = 2048;

// A copy of `bytes` in a buffer from `pool` (in a buffer of its own when they do not fit one).
Packet pooled_copy(PacketPool& pool, ByteView bytes);

// Queue capacities of one stream.
inline constexpr std::size_t kPriorityQueueCapacity = 128;
inline constexpr std::size_t kBulkQueueCapacity = 256;

// One live exit stream as its senders see it. An empty packet is a keepalive.
struct ManagedConn {
  // Small and control packets, and keepalives; drained by the writer before the bulk queue.
  rt::Sender<Packet> priority_tx;
  // Everything else, and priority packets that found the priority queue full.
  rt::Sender<Packet> bulk_tx;
  // now_unix_ms at the end of the last write batch flushed without error (at creation: the creation time).
  std::shared_ptr<std::atomic<uint64_t>> last_tx_ms;
  uint32_t slot = 0;
};

using ConnPtr = std::shared_ptr<ManagedConn>;

class ConnRegistry {
 public:
  // Every slot 0 .. target-1 that no entry holds, ascending.
  std::vector<uint32_t> missing_slots(uint32_t target) const;
  // A reference to every entry, in slot order.
  std::vector<ConnPtr> snapshot() const;
  // Registers conn in place of any entry for its slot, keeping the slot order.
  void activate(ConnPtr conn);
  // Removes the entry of `slot`; whether there was one.
  bool remove(uint32_t slot);
  // Removes every entry (teardown).
  void clear();
  std::size_t size() const;

  // The packet buffers of the session's streams, both ways.
  PacketPool& packets() const { return *packets_; }
  const std::shared_ptr<PacketPool>& packet_pool() const { return packets_; }

  // Runs f(entries) under the read lock, so that no stream comes or goes meanwhile. f must not wait.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lk(mu_);
    return std::forward<F>(f)(std::span<const ConnPtr>(conns_));
  }

 private:
  mutable std::shared_mutex mu_;
  std::vector<ConnPtr> conns_;
  std::shared_ptr<PacketPool> packets_ = std::make_shared<PacketPool>(kTunnelPacketRoom);
};

// Removes the entry of `slot` and, when there was one and the session is not stopping, sends the slot on
// the closed-slot queue (a closed queue drops it). Called by both tasks of a stream as they end.
void mark_closed(uint32_t slot, ConnRegistry& registry, const rt::WatchReceiver<bool>& session_stop,
                 const rt::UnboundedSender<uint32_t>& closed_slots);

}  // namespace tovra
