/*
 * Runs the session's side jobs as coroutines that wait on the session stop together with their own
 * event. Two of them loop: one passes received packets to the host in batches, the other queues
 * keepalives on idle streams. The other two act at most once, reporting a closed underlay or
 * storing the traced location. They share counters, registry, pool and telemetry through shared
 * pointers, so these stay alive as long as a task needs them.
 */
#include "tunnel/session_tasks.hpp"

#include <limits>
#include <vector>

#include "base/time.hpp"

namespace tovra {

bool keepalive_due(uint64_t now_ms, uint64_t last_tx_ms, std::chrono::milliseconds idle) {
  // Keeps the unsigned subtraction below from wrapping when the clock has stepped back.
  if (last_tx_ms >= now_ms) return false;
  return now_ms - last_tx_ms >= static_cast<uint64_t>(idle.count());
}

boost::asio::awaitable<void> packet_emitter_task(rt::WatchReceiver<bool> stop, SessionCallbacks callbacks,
                                                 rt::Receiver<Packet> inbound, std::shared_ptr<ClientCounters> counters,
                                                 std::shared_ptr<PacketPool> packets) {
  std::vector<Packet> batch;
  batch.reserve(kEmitBatchPackets);
  Bytes scratch;
  scratch.reserve(kEmitScratchInitial);
  std::vector<size_t> lens;
  lens.reserve(kEmitBatchPackets);
  for (;;) {
    auto waiting = rt::select_biased(rt::on_changed(stop), rt::on_recv(inbound));
    auto first = co_await std::move(waiting);
    // Packets still queued at a stop are not delivered.
    if (first.index() == 0) break;
    std::optional<Packet>& packet = std::get<1>(first);
    if (!packet) break;  // every sender is gone
    batch.clear();
    std::size_t total = packet->size();
    batch.push_back(std::move(*packet));
    // The total is checked before a packet is taken, so the last one may overshoot: at 262143
    // bytes one more still joins the batch.
    while (batch.size() < kEmitBatchPackets && total < kEmitBatchBytes) {
      auto next = inbound.try_recv();
      if (!next) break;
      total += next->size();
      batch.push_back(std::move(*next));
    }
    counters->add_rx(batch.size(), total);
    callbacks.emit_packets_with_scratch(batch, scratch, lens);
    for (Packet& done : batch) packets->give(std::move(done));
  }
}

boost::asio::awaitable<void> keepalive_task(rt::WatchReceiver<bool> stop, std::shared_ptr<ConnRegistry> registry,
                                            StreamKeepaliveTimings timings) {
  for (;;) {
    auto waiting = rt::select_biased(rt::on_changed(stop), rt::on_sleep(timings.tick));
    auto woke = co_await std::move(waiting);
    if (woke.index() == 0) break;
    const uint64_t now = now_unix_ms();
    for (const ConnPtr& conn : registry->snapshot()) {
      // Idleness is looked at only on ticks: with the defaults, a stream that wrote 17 s before a
      // tick is skipped and gets its keepalive at about 37 s.
      if (keepalive_due(now, conn->last_tx_ms->load(std::memory_order_relaxed), timings.idle)) {
        (void)conn->priority_tx.try_send(Packet{});
      }
    }
  }
}

boost::asio::awaitable<void> underlay_watch_task(rt::WatchReceiver<bool> stop, rt::WatchReceiver<bool> closed,
                                                 SessionCallbacks callbacks, std::shared_ptr<ClientCounters> counters) {
  auto waiting = rt::select(rt::on_changed(stop), detail::on_true(closed));
  auto woke = co_await std::move(waiting);
  if (woke.index() == 0) co_return;
  if (!closed.borrow()) co_return;  // the sender went while the underlay was up
  if (stop.borrow()) co_return;
  // This comes last because it claims the single loss report, which must not be used up when the
  // session is merely stopping.
  if (!counters->begin_loss_report()) co_return;
  callbacks.emit_disconnected(kUnderlayClosedReason);
}

boost::asio::awaitable<void> trace_probe_task(rt::WatchReceiver<bool> stop, TraceFetch fetch,
                                              std::shared_ptr<TelemetryStore> telemetry) {
  // The callable is held in this coroutine's frame, so whatever it captured outlives the fetch.
  auto fetching = rt::on_op(fetch());
  auto waiting = rt::select(rt::on_changed(stop), std::move(fetching));
  auto done = co_await std::move(waiting);
  if (done.index() == 0) co_return;
  const Result<TraceInfo>& trace = std::get<1>(done);
  if (!trace || trace->colo.empty()) co_return;
  telemetry->update([&](TovraTelemetry& t) { t.helsinki_colo = trace->colo; });
}

}  // namespace tovra
