// A session's outbound IP packets, written by the stack straight into batches of DATAGRAM capsules that the
// datagram writer hands to HTTP/2 as they are: between the stack and TLS a packet's bytes are written once.
//
// - push(len, write) appends one capsule to the open batch: its header goes in front, `write` fills the
//   packet's `len` bytes in place, and the packet is then prepared for forwarding (prepare_outgoing_ipv4:
//   TTL less one, header checksum rewritten). A packet that may not be forwarded is taken out again and the
//   push fails. A batch closes at the first capsule that brings it to kWriterBatchBytes.
// - At most `slots` packets wait at a time; a push beyond them, after close(), or of a capsule larger than a
//   batch fails and keeps nothing.
// - take() hands out the oldest batch (the open one when no other waits, closing it); taking a batch frees its
//   packets' slots. ready() is notified by the push that finds nothing waiting, so a writer that took
//   everything waits on it.
// - A taken batch stays valid while any piece of it is held; its buffer then comes back for a later batch,
//   so that batches cost no heap allocation once enough buffers exist (kBatchBuffersKept are kept).
// - Thread-safe: one pushing task and one taking task, on any threads.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/bytes.hpp"
#include "masque/h2_client.hpp"
#include "netstack/device.hpp"
#include "rt/sync.hpp"

namespace tovra {

inline constexpr std::size_t kOutboundQueueSlots = 256;
// A batch closes at the first capsule that brings it to this many bytes; none holds more than the capacity.
inline constexpr std::size_t kWriterBatchBytes = 14800;
inline constexpr std::size_t kWriterBatchCapacity = 16384;
// Batch buffers kept for reuse: more than the slots' worth of full batches, plus those HTTP/2 still holds.
inline constexpr std::size_t kBatchBuffersKept = 32;

class OutboundCapsules {
 public:
  explicit OutboundCapsules(std::size_t slots = kOutboundQueueSlots);
  OutboundCapsules(const OutboundCapsules&) = delete;
  OutboundCapsules& operator=(const OutboundCapsules&) = delete;
  ~OutboundCapsules();

  // The stack's side.
  bool push(std::size_t len, netstack::PacketWriter write);
  bool push(ByteView packet);
  std::size_t free_slots() const { return slots_ - queued_.load(std::memory_order_acquire); }
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }

  // The writer's side.
  std::optional<h2::SharedBytes> take();
  rt::Notify& ready() { return ready_; }
  // Refuses every later push (the writer is gone); what waits can still be taken.
  void close();

  // Packets waiting, and batches waiting (the open one included).
  std::size_t queued() const { return queued_.load(std::memory_order_acquire); }
  std::size_t batches() const;

 private:
  struct Batch;
  struct Buffers;

  void close_open();  // mu_ held

  const std::size_t slots_;
  std::shared_ptr<Buffers> buffers_;
  mutable std::mutex mu_;
  std::deque<std::unique_ptr<Batch>> waiting_;  // closed batches, oldest first
  std::unique_ptr<Batch> open_;
  std::atomic<std::size_t> queued_{0};  // written under mu_
  std::atomic<bool> closed_{false};     // written under mu_
  rt::Notify ready_;
};

}  // namespace tovra
