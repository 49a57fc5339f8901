#include "masque/datagram_pumps.hpp"

#include "base/time.hpp"
#include "masque/capsule.hpp"
#include "rt/select.hpp"

namespace tovra {

namespace {

// Whichever way a pump ends (an abort included), the whole session stops with it.
struct StopOnExit {
  rt::WatchSender<bool>& stop_tx;
  std::function<void()> also;
  ~StopOnExit() {
    stop_tx.send(true);
    if (also) also();
  }
};

}  // namespace

boost::asio::awaitable<void> datagram_writer_task(h2::SendStream body, std::shared_ptr<OutboundCapsules> outbound,
                                                  std::shared_ptr<rt::Notify> netstack_wake,
                                                  std::shared_ptr<std::atomic<bool>> tx_blocked,
                                                  rt::WatchSender<bool> stop_tx, rt::WatchReceiver<bool> stop_rx) {
  StopOnExit on_exit{stop_tx, [&] {
                       outbound->close();
                       netstack_wake->notify_one();
                     }};
  for (;;) {
    auto ready = co_await rt::select_biased(rt::on_changed(stop_rx), rt::on_notified(outbound->ready()));
    if (ready.index() == 0) co_return;
    for (;;) {
      std::optional<h2::SharedBytes> batch = outbound->take();
      if (tx_blocked->exchange(false)) netstack_wake->notify_one();
      if (!batch) break;
      while (batch->size > 0) {
        body.reserve_capacity(batch->size);
        auto grant = co_await rt::select_biased(rt::on_changed(stop_rx), body.on_capacity());
        if (grant.index() == 0) co_return;
        const Result<size_t>& n = std::get<1>(grant);
        if (!n || *n == 0) co_return;
        if (!body.send_data(batch->split_to(*n), false)) co_return;
      }
    }
  }
}

boost::asio::awaitable<void> capsule_reader_task(h2::RecvStream body, rt::Sender<Bytes> inbound_tx,
                                                 std::shared_ptr<std::atomic<uint64_t>> last_receive_ms,
                                                 std::shared_ptr<PacketPool> packets, rt::WatchSender<bool> stop_tx,
                                                 rt::WatchReceiver<bool> stop_rx) {
  StopOnExit on_exit{stop_tx, nullptr};
  CapsuleReassembler capsules;
  for (;;) {
    auto got = co_await rt::select_biased(rt::on_changed(stop_rx), body.on_data());
    if (got.index() == 0) co_return;
    h2::DataResult& data = std::get<1>(got);
    if (!data || !*data) co_return;  // a body error, or its end
    const h2::DataChunk& chunk = **data;
    if (!chunk.empty()) {
      last_receive_ms->store(now_unix_ms(), std::memory_order_relaxed);
      capsules.feed(chunk.bytes());  // read in place; only a capsule cut by the chunk's edges is copied
    }
    for (;;) {
      auto next = capsules.next();
      if (next.kind == CapsuleReassembler::Next::Kind::incomplete) break;
      if (next.kind == CapsuleReassembler::Next::Kind::error) co_return;
      Packet packet = packets->take();
      packet.assign(next.payload.begin(), next.payload.end());
      // A free slot is taken at once; only a full queue makes the reader wait (or see the stop).
      auto room = inbound_tx.try_reserve();
      if (room) {
        room->send(std::move(packet));
      } else {
        auto slot = co_await rt::select_biased(rt::on_changed(stop_rx), rt::on_reserve(inbound_tx));
        if (slot.index() == 0 || !std::get<1>(slot)) co_return;
        std::get<1>(slot)->send(std::move(packet));
      }
      capsules.pop();
    }
    if (!chunk.empty()) (void)body.release_capacity(chunk.size());
    capsules.compact();  // whatever the reassembler still needs of the chunk has been copied: it may go
  }
}

}  // namespace tovra
