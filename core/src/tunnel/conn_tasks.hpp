// The two tasks that run one authenticated exit stream, over any Asio async byte stream (the TLS stream
// through the tunnel; an in-memory stream in tests).
//
//   auto tasks = spawn_connection(ex, slot, stream, inbound_tx, registry, session_stop, closed_slots);
//   // tasks[0]: the writer, tasks[1]: the reader; the session keeps them to abort them at teardown.
//
// - conn_writer_task turns queued packets into data frames: it waits for a first packet, then takes without
//   waiting what is already queued, priority before bulk each time, up to 24 frames or until the batch holds
//   32768 bytes, and writes the batch with one write and one flush, all within 12 seconds. Each packet's
//   buffer goes back to the registry's pool once it is framed.
// - conn_reader_task turns received data frames into packets on the session's inbound queue (a zero-length
//   frame is a keepalive and delivers nothing), each copied once, from the bytes it read into a buffer of the
//   registry's pool; a full inbound queue holds it back, nothing is dropped.
//
// Guarantees:
// - Both tasks run on one strand of their own, which is what makes sharing the stream safe: the writer's
//   writes and the reader's reads are outstanding at the same time on one TLS object, and every step of
//   both, completions included, runs on that strand (Asio's ssl::stream allows one read and one write at
//   once within one strand). Nothing else may use the stream once it is handed over. The strand is not the
//   MASQUE session's: Asio hands a busy strand from worker to worker (each time its queue refills it posts
//   itself anew and wakes an idle worker), so one strand for the pump and the streams' tasks costs more
//   wakes and context switches per packet than strands that run side by side.
// - A stream ends when either task ends: on an I/O error or the end of the stream, a batch not written
//   within 12 s, its queues ending (entry removed or replaced), the inbound queue closing, or a change of the
//   session stop or the stream stop. The task that ends first sets the stream stop, which ends the other at
//   once (an operation in flight is cancelled), and both call mark_closed: the entry goes and the supervisor
//   hears the slot once, unless the session is stopping. A task that is aborted ends without mark_closed.
// - Bad input ends only its own stream: a frame of any length is read in full before it is delivered, and
//   every error ends the reader. Bytes still buffered and packets still queued are dropped; no TLS close is
//   sent; the stream is released when both tasks have ended.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "base/bytes.hpp"
#include "base/time.hpp"
#include "rt/rt.hpp"
#include "tunnel/frame_io.hpp"
#include "tunnel/frames.hpp"
#include "tunnel/registry.hpp"

namespace tovra {

// The writer's batch: at most this many frames, and it closes once it holds this many bytes.
inline constexpr std::size_t kMaxBatchFrames = 24;
inline constexpr std::size_t kWriterBufferSize = 32768;
// A batch not written out within this long ends the stream.
inline constexpr std::chrono::seconds kBatchWriteLimit{12};
// The reader's buffer (it grows for a larger frame).
inline constexpr std::size_t kReaderBufferSize = 32768;
// The session's inbound queue, shared by every stream's reader.
inline constexpr std::size_t kInboundQueueCapacity = 512;

// What both tasks of one stream share: its slot, the stops, and where to report its end.
struct StreamLinks {
  uint32_t slot = 0;
  std::shared_ptr<ConnRegistry> registry;
  rt::WatchReceiver<bool> session_stop;
  rt::WatchSender<bool> stream_stop_tx;
  rt::WatchReceiver<bool> stream_stop;
  rt::UnboundedSender<uint32_t> closed_slots;
  // The writer's limit for one batch.
  rt::Clock::duration write_limit = kBatchWriteLimit;

  bool stopping() const { return session_stop.borrow() || stream_stop.borrow(); }
  // The stream is over: stop the other task, then unregister.
  void end() {
    stream_stop_tx.send(true);
    mark_closed(slot, *registry, session_stop, closed_slots);
  }
};

namespace detail {

// Ends the stream (sets its stream stop) when a batch is not written out within the limit. It keeps one timer
// per writer instead of one per batch: each time the timer fires it looks at the batch in flight and sleeps
// until that batch's deadline, or for a whole limit when none is in flight, so that every batch is looked at
// by its deadline and the timer fires about once per limit. Made, used and destroyed on the writer's strand
// only. Destroying it stops it for good, also when an expiry is already waiting on the strand.
class BatchWatchdog {
 public:
  BatchWatchdog(const rt::Executor& strand, rt::Clock::duration limit, rt::WatchSender<bool> stream_stop);
  BatchWatchdog(const BatchWatchdog&) = delete;
  BatchWatchdog& operator=(const BatchWatchdog&) = delete;
  ~BatchWatchdog();

  void begin_batch();
  void end_batch();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace detail

// Frames `first`, then what is queued now (priority before bulk each time) until the batch has 24 frames or
// holds kWriterBufferSize bytes or both queues are empty; every framed packet's buffer goes back to `pool`.
// Returns the number of frames.
std::size_t fill_batch(Bytes& batch, Packet first, rt::Receiver<Packet>& priority, rt::Receiver<Packet>& bulk,
                       PacketPool& pool);
// A packet queued now, from the priority queue if it has one, else from the bulk queue.
std::optional<Packet> take_queued(rt::Receiver<Packet>& priority, rt::Receiver<Packet>& bulk);

template <class Stream>
boost::asio::awaitable<void> conn_writer_task(std::shared_ptr<Stream> stream, rt::Receiver<Packet> priority,
                                              rt::Receiver<Packet> bulk,
                                              std::shared_ptr<std::atomic<uint64_t>> last_tx_ms, StreamLinks links) {
  Bytes batch;
  batch.reserve(kWriterBufferSize);
  const rt::Executor strand = co_await boost::asio::this_coro::executor;
  detail::BatchWatchdog watchdog(strand, links.write_limit, links.stream_stop_tx);
  while (!links.stopping()) {
    batch.clear();
    // A packet already queued starts the batch at once (the stops were looked at just now); otherwise wait
    // for the first of the stops and the two queues, in that order.
    std::optional<Packet> ready = take_queued(priority, bulk);
    if (!ready) {
      auto waiting = rt::select_biased(rt::on_changed(links.session_stop), rt::on_changed(links.stream_stop),
                                       rt::on_recv(priority), rt::on_recv(bulk));
      auto first = co_await std::move(waiting);
      if (first.index() < 2) break;
      ready = std::move(first.index() == 2 ? std::get<2>(first) : std::get<3>(first));
      if (!ready) break;  // the queue ended
    }
    fill_batch(batch, std::move(*ready), priority, bulk, links.registry->packets());
    ready.reset();

    auto write = rt::on_async(
        [&](auto handler) { boost::asio::async_write(*stream, boost::asio::buffer(batch), std::move(handler)); });
    auto writing =
        rt::select_biased(rt::on_changed(links.session_stop), rt::on_changed(links.stream_stop), std::move(write));
    watchdog.begin_batch();
    auto wrote = co_await std::move(writing);
    watchdog.end_batch();
    if (wrote.index() != 2) break;  // a stop (the watchdog's too)
    const rt::IoResult& io = std::get<2>(wrote);
    if (io.ec || io.bytes != batch.size()) break;
    flush_stream(*stream);
    last_tx_ms->store(now_unix_ms(), std::memory_order_relaxed);
  }
  links.end();
}

namespace detail {
// Waits for room on the full inbound queue while watching the stops, then delivers the packet. False: the
// stream is over (a stop changed or the queue closed) and the packet is dropped.
inline boost::asio::awaitable<bool> deliver_when_room(rt::Sender<Packet>& inbound, Packet packet, StreamLinks& links) {
  auto waiting =
      rt::select_biased(rt::on_changed(links.session_stop), rt::on_changed(links.stream_stop), rt::on_reserve(inbound));
  auto room = co_await std::move(waiting);
  if (room.index() != 2 || !std::get<2>(room)) co_return false;
  std::get<2>(room)->send(std::move(packet));
  co_return true;
}
}  // namespace detail

template <class Stream>
boost::asio::awaitable<void> conn_reader_task(std::shared_ptr<Stream> stream, rt::Sender<Packet> inbound,
                                              StreamLinks links) {
  DataFrameReader frames(kReaderBufferSize);
  PacketPool& pool = links.registry->packets();
  for (;;) {
    // The stops are looked at before each read (and watched while waiting); the frames of one read are
    // delivered together.
    if (links.stopping()) break;
    const std::span<uint8_t> space = frames.free_space();
    auto read = rt::on_async([&](auto handler) {
      stream->async_read_some(boost::asio::buffer(space.data(), space.size()), std::move(handler));
    });
    auto reading =
        rt::select_biased(rt::on_changed(links.session_stop), rt::on_changed(links.stream_stop), std::move(read));
    auto got = co_await std::move(reading);
    if (got.index() != 2 || std::get<2>(got).ec) break;  // a stop, an I/O error or the end of the stream
    frames.commit(std::get<2>(got).bytes);
    bool open = true;
    while (open) {
      std::optional<ByteView> frame = frames.next();
      if (!frame) break;
      if (frame->empty()) continue;  // keepalive
      Packet packet = pooled_copy(pool, *frame);
      auto sent = inbound.try_send_or_keep(packet);
      if (sent) continue;
      if (sent.error() == rt::TrySendError::closed) {
        pool.give(std::move(packet));
        open = false;
      } else {
        auto delivering = detail::deliver_when_room(inbound, std::move(packet), links);
        open = co_await std::move(delivering);
      }
    }
    if (!open) break;
  }
  links.end();
}

// Registers a new stream for `slot` (from here on packets can be queued for it) and starts its writer and
// reader on one new strand of ex. Returns [writer, reader].
template <class Stream>
std::array<rt::JoinHandle<void>, 2> spawn_connection(const rt::Executor& ex, uint32_t slot,
                                                     std::shared_ptr<Stream> stream, rt::Sender<Packet> inbound,
                                                     std::shared_ptr<ConnRegistry> registry,
                                                     rt::WatchReceiver<bool> session_stop,
                                                     rt::UnboundedSender<uint32_t> closed_slots) {
  auto priority = rt::channel<Packet>(kPriorityQueueCapacity);
  auto bulk = rt::channel<Packet>(kBulkQueueCapacity);
  auto last_tx_ms = std::make_shared<std::atomic<uint64_t>>(now_unix_ms());
  registry->activate(
      std::make_shared<ManagedConn>(ManagedConn{std::move(priority.first), std::move(bulk.first), last_tx_ms, slot}));

  auto stop = rt::watch_channel<bool>(false);
  StreamLinks links{slot,        std::move(registry),    std::move(session_stop), std::move(stop.first),
                    stop.second, std::move(closed_slots)};
  const rt::Executor strand = rt::new_strand(ex);
  auto writer = rt::spawn_on(strand, conn_writer_task(stream, std::move(priority.second), std::move(bulk.second),
                                                      std::move(last_tx_ms), links));
  auto reader = rt::spawn_on(strand, conn_reader_task(std::move(stream), std::move(inbound), std::move(links)));
  return {std::move(writer), std::move(reader)};
}

}  // namespace tovra
