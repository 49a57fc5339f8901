// How the engine reports back to its front end: a table of C callbacks (received packets, a lost session),
// the telemetry record that stats() returns, and the client's shared traffic counters and `closing` flag.
//
// Guarantees:
// - Callbacks is a C-compatible table passed by value; the engine never dereferences or frees user_data.
//   An absent (null) function is not called. Both may be called from the engine's worker threads, at the
//   same time as each other; every pointer handed to them is valid for the call only.
// - emit_disconnected hands over a NUL-terminated copy of the reason in which every NUL byte became a space.
// - emit_packets_with_scratch lays a batch end to end in the caller's scratch buffer (one call per batch) and
//   afterwards replaces a scratch buffer grown above 512 KiB by an empty one of 64 KiB.
// - The counters and the flag are plain atomics: additions and loads without ordering between them; at most
//   one loss is reported per session (begin_loss_report), and none once the front end disconnected.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace tovra {

extern "C" {
// A batch of received IP packets laid end to end: `lens[i]` bytes each, `count` packets.
using TovraPacketsFn = void (*)(void* user_data, const uint8_t* data, const size_t* lens, size_t count);
// The session was lost; `reason` is NUL-terminated.
using TovraDisconnectedFn = void (*)(void* user_data, const char* reason);
}

// The reasons a session is reported lost.
inline constexpr std::string_view kUnderlayClosedReason = "Helsinki WARP MASQUE underlay closed.";
inline constexpr std::string_view kAllStreamsLostReason = "All Tovra exit streams were lost.";

// A batch scratch buffer whose capacity grew above this is replaced by one of kScratchShrinkTo.
inline constexpr std::size_t kScratchShrinkAbove = 524288;
inline constexpr std::size_t kScratchShrinkTo = 65536;

struct Callbacks {
  void* user_data = nullptr;
  TovraPacketsFn on_packets = nullptr;
  TovraDisconnectedFn on_disconnected = nullptr;

  void emit_disconnected(std::string_view reason) const;
  // Calls on_packets once with the whole batch (nothing for an empty batch or without on_packets).
  // `scratch` and `lens` belong to the caller, who keeps them from batch to batch.
  void emit_packets_with_scratch(std::span<const Packet> packets, Bytes& scratch, std::vector<size_t>& lens) const;
};

// The session's live figures, in the order of their JSON form.
struct TovraTelemetry {
  bool connected = false;
  std::string assigned_ip;
  std::string helsinki_ip;
  std::string helsinki_sni;
  std::string helsinki_colo;
  uint32_t masque_rtt_ms = 0;
  uint32_t exit_rtt_ms = 0;
  uint64_t live_streams = 0;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  uint64_t rx_packets = 0;
  uint64_t tx_packets = 0;

  bool operator==(const TovraTelemetry&) const = default;
};

// The stored telemetry behind a reader-writer lock held only to copy or write fields.
class TelemetryStore {
 public:
  TovraTelemetry read() const {
    std::shared_lock lk(mu_);
    return record_;
  }
  template <class F>
  void update(F&& f) {
    std::unique_lock lk(mu_);
    f(record_);
  }

 private:
  mutable std::shared_mutex mu_;
  TovraTelemetry record_;
};

// The client's traffic counters and its `closing` flag, shared with the session's tasks.
struct ClientCounters {
  std::atomic<uint64_t> rx_bytes{0};
  std::atomic<uint64_t> tx_bytes{0};
  std::atomic<uint64_t> rx_packets{0};
  std::atomic<uint64_t> tx_packets{0};
  // True from a disconnect on, or once a loss has been reported.
  std::atomic<bool> closing{false};

  void add_rx(uint64_t packets, uint64_t bytes) {
    rx_packets.fetch_add(packets, std::memory_order_relaxed);
    rx_bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  void add_tx(uint64_t packets, uint64_t bytes) {
    tx_packets.fetch_add(packets, std::memory_order_relaxed);
    tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  // A new connect: counters at 0, not closing.
  void reset() {
    rx_bytes.store(0, std::memory_order_relaxed);
    tx_bytes.store(0, std::memory_order_relaxed);
    rx_packets.store(0, std::memory_order_relaxed);
    tx_packets.store(0, std::memory_order_relaxed);
    closing.store(false);
  }
  // The four counters into a copy of the telemetry.
  void fill(TovraTelemetry& t) const {
    t.rx_bytes = rx_bytes.load(std::memory_order_relaxed);
    t.tx_bytes = tx_bytes.load(std::memory_order_relaxed);
    t.rx_packets = rx_packets.load(std::memory_order_relaxed);
    t.tx_packets = tx_packets.load(std::memory_order_relaxed);
  }
  // Whether this caller is the one to report a loss: sets `closing` and says whether it was clear.
  bool begin_loss_report() { return !closing.exchange(true); }
};

}  // namespace tovra
