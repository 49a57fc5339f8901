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

void add_packet(Bytes& batch, Bytes& packet, PacketPool& packets) {
  if (prepare_outgoing_ipv4(packet)) append_datagram_capsule(batch, packet);
  packets.give(std::move(packet));
}

}  // namespace

boost::asio::awaitable<void> datagram_writer_task(h2::SendStream body, rt::Receiver<Bytes> outbound_rx,
                                                  std::shared_ptr<rt::Notify> netstack_wake,
                                                  std::shared_ptr<std::atomic<bool>> tx_blocked,
                                                  std::shared_ptr<PacketPool> packets, rt::WatchSender<bool> stop_tx,
                                                  rt::WatchReceiver<bool> stop_rx) {
  StopOnExit on_exit{stop_tx, [&] { netstack_wake->notify_one(); }};
  Bytes batch;
  batch.reserve(kWriterBatchCapacity);
  for (;;) {
    auto first = co_await rt::select_biased(rt::on_changed(stop_rx), rt::on_recv(outbound_rx));
    if (first.index() == 0 || !std::get<1>(first)) co_return;

    batch.clear();
    if (batch.capacity() < kWriterBatchCapacity) batch.reserve(kWriterBatchCapacity);
    add_packet(batch, *std::get<1>(first), *packets);
    while (batch.size() < kWriterBatchBytes) {
      auto more = outbound_rx.try_recv();
      if (!more) break;
      add_packet(batch, *more, *packets);
    }
    if (tx_blocked->exchange(false)) netstack_wake->notify_one();
    if (batch.empty()) continue;

    // The batch's bytes move into the block; the buffer is reserved anew for the next batch.
    h2::SharedBytes block = h2::SharedBytes::from(std::move(batch));
    batch = {};
    while (block.size > 0) {
      body.reserve_capacity(block.size);
      auto grant = co_await rt::select_biased(rt::on_changed(stop_rx), body.on_capacity());
      if (grant.index() == 0) co_return;
      const Result<size_t>& n = std::get<1>(grant);
      if (!n || *n == 0) co_return;
      if (!body.send_data(block.split_to(*n), false)) co_return;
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
    const Bytes& chunk = **data;
    if (!chunk.empty()) {
      last_receive_ms->store(now_unix_ms(), std::memory_order_relaxed);
      capsules.feed(chunk);  // read in place; only a capsule cut by the chunk's edges is copied
    }
    for (;;) {
      auto next = capsules.next();
      if (next.kind == CapsuleReassembler::Next::Kind::incomplete) break;
      if (next.kind == CapsuleReassembler::Next::Kind::error) co_return;
      Packet packet = packets->take();
      packet.assign(next.payload.begin(), next.payload.end());
      auto slot = co_await rt::select_biased(rt::on_changed(stop_rx), rt::on_reserve(inbound_tx));
      if (slot.index() == 0 || !std::get<1>(slot)) co_return;
      std::get<1>(slot)->send(std::move(packet));
      capsules.pop();
    }
    if (!chunk.empty()) (void)body.release_capacity(chunk.size());
    capsules.compact();
  }
}

}  // namespace tovra
