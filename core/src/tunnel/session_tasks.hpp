// The small tasks that run beside a session's exit streams, from the moment the connect sequence built the
// session until teardown sets its stop:
//   packet_emitter_task  hands received packets to the packets callback, up to 64 packets or 256 KiB a call,
//                        then their buffers back to the session's packet pool;
//   keepalive_task       every 20 s queues an empty data frame on each stream that sent nothing for 18 s;
//   underlay_watch_task  reports "Helsinki WARP MASQUE underlay closed." when the MASQUE session ends;
//   trace_probe_task     asks the edge once, through the tunnel, where it is, and puts that in the telemetry.
//
// Guarantees:
// - Each task ends when the session stop changes (or its senders are gone), at its next waiting point when
//   cancelled, and otherwise as its own comment says.
// - A loss is reported only after winning the client's `closing` flag (ClientCounters::begin_loss_report), and
//   never when the session stop is already set: at most one report per session, none after a disconnect.
// - Timings are a record whose defaults are the engine's; tests shorten them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "masque/packet_pool.hpp"
#include "masque/trace.hpp"
#include "rt/rt.hpp"
#include "tunnel/callback_gate.hpp"
#include "tunnel/callbacks.hpp"
#include "tunnel/registry.hpp"

namespace tovra {

// One callback carries at most this many packets; a batch closes once it holds this many bytes.
inline constexpr std::size_t kEmitBatchPackets = 64;
inline constexpr std::size_t kEmitBatchBytes = 262144;
inline constexpr std::size_t kEmitScratchInitial = 65536;

struct StreamKeepaliveTimings {
  // Time between ticks, counted from the end of the previous tick's work.
  rt::Clock::duration tick = std::chrono::seconds(20);
  // A stream idle for at least this long gets a keepalive.
  std::chrono::milliseconds idle = std::chrono::milliseconds(18000);
};

// The limit of the trace probe's one fetch.
inline constexpr std::chrono::seconds kTraceProbeLimit{4};

// Whether a stream whose last write ended at last_tx_ms is due a keepalive at now_ms (a last write later than
// now counts as no idle time).
bool keepalive_due(uint64_t now_ms, uint64_t last_tx_ms, std::chrono::milliseconds idle);

// Ends when the session stops or every inbound sender is gone. Every packet's buffer goes back to `packets`
// (see recycle) once the callback has returned.
boost::asio::awaitable<void> packet_emitter_task(rt::WatchReceiver<bool> stop, SessionCallbacks callbacks,
                                                 rt::Receiver<Packet> inbound, std::shared_ptr<ClientCounters> counters,
                                                 std::shared_ptr<PacketPool> packets);

// Ends only when the session stops. A full or closed priority queue skips that stream until the next tick.
boost::asio::awaitable<void> keepalive_task(rt::WatchReceiver<bool> stop, std::shared_ptr<ConnRegistry> registry,
                                            StreamKeepaliveTimings timings = {});

// `closed` turns true when the underlay closes (a value already true counts at once). Ends after its one
// report, or silently when the session stops, when the closed signal's sender goes while false, or when
// another report came first.
boost::asio::awaitable<void> underlay_watch_task(rt::WatchReceiver<bool> stop, rt::WatchReceiver<bool> closed,
                                                 SessionCallbacks callbacks, std::shared_ptr<ClientCounters> counters);

// The trace fetch through the session (fetch_trace_over_masque with its limit, in the engine).
using TraceFetch = std::function<boost::asio::awaitable<Result<TraceInfo>>()>;

// Runs the fetch once; a non-empty location replaces helsinki_colo. Errors are dropped.
boost::asio::awaitable<void> trace_probe_task(rt::WatchReceiver<bool> stop, TraceFetch fetch,
                                              std::shared_ptr<TelemetryStore> telemetry);

namespace detail {

// Select branch: a boolean watch holds true (its current value is looked at first, then every change), or
// every sender is gone. Result std::monostate.
class HoldsTrueBranch {
 public:
  using result_type = std::monostate;
  explicit HoldsTrueBranch(rt::WatchReceiver<bool>& rx) : rx_(&rx), changed_(rx) {}
  HoldsTrueBranch(HoldsTrueBranch&& o) noexcept : rx_(o.rx_), changed_(std::move(o.changed_)) {}
  HoldsTrueBranch(const HoldsTrueBranch&) = delete;

  std::optional<result_type> try_take() {
    if (rx_->borrow()) return std::monostate{};
    std::optional<bool> change = changed_.try_take();
    if (!change) return std::nullopt;
    if (!*change || rx_->borrow()) return std::monostate{};
    return std::nullopt;
  }
  void arm(const rt::Executor& ex, const std::shared_ptr<rt::detail::Waker>& w) { changed_.arm(ex, w); }
  void disarm() { changed_.disarm(); }

 private:
  rt::WatchReceiver<bool>* rx_;
  rt::ChangedBranch<bool> changed_;
};

inline HoldsTrueBranch on_true(rt::WatchReceiver<bool>& rx) { return HoldsTrueBranch(rx); }

}  // namespace detail

}  // namespace tovra
