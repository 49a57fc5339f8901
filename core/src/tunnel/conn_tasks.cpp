/*
 * Packs queued packets into one buffer for a single write and bounds how long that write may take.
 * The writer brackets each write with begin_batch and end_batch, which only set and clear a start
 * time; the timer's handler reads it later on the same strand, so no lock is needed. fill_batch
 * starts from the packet it is given and asks take_queued for more, never waiting.
 */
#include "tunnel/conn_tasks.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tovra {

namespace detail {

// The pending wait holds a reference to this state, so it outlives the BatchWatchdog until that
// handler has run.
struct BatchWatchdog::State : std::enable_shared_from_this<State> {
  State(const rt::Executor& strand, rt::Clock::duration limit, rt::WatchSender<bool> stop)
      : timer(strand), limit(limit), stream_stop(std::move(stop)) {}

  void sleep_until(rt::Clock::time_point at) {
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      // An expiry that was already queued on the strand when the writer ended still runs, with success:
      // it must not arm the timer again, which would keep this state (and the runtime) alive for ever.
      if (!ec && !self->stopped) self->look();
    });
  }
  void look() {
    if (!batch_start) return sleep_until(rt::Clock::now() + limit);
    const rt::Clock::time_point deadline = *batch_start + limit;
    // With a 12 s limit armed at 0 s and a batch begun at 5 s, the timer fires at 12 s, finds the
    // deadline at 17 s and sleeps until then.
    if (rt::Clock::now() < deadline) return sleep_until(deadline);
    stream_stop.send(true);
  }

  boost::asio::steady_timer timer;
  rt::Clock::duration limit;
  rt::WatchSender<bool> stream_stop;
  std::optional<rt::Clock::time_point> batch_start;
  bool stopped = false;  // the writer has ended
};

BatchWatchdog::BatchWatchdog(const rt::Executor& strand, rt::Clock::duration limit, rt::WatchSender<bool> stream_stop)
    : st_(std::make_shared<State>(strand, limit, std::move(stream_stop))) {
  st_->sleep_until(rt::Clock::now() + limit);
}

BatchWatchdog::~BatchWatchdog() {
  st_->stopped = true;
  st_->timer.cancel();
}

void BatchWatchdog::begin_batch() { st_->batch_start = rt::Clock::now(); }
void BatchWatchdog::end_batch() { st_->batch_start.reset(); }

}  // namespace detail

std::optional<Packet> take_queued(rt::Receiver<Packet>& priority, rt::Receiver<Packet>& bulk) {
  std::expected<Packet, rt::TryRecvError> next = std::unexpected(rt::TryRecvError::empty);
  if (!priority.looks_empty()) next = priority.try_recv();
  if (!next) next = bulk.try_recv();
  if (!next) return std::nullopt;
  return std::move(*next);
}

std::size_t fill_batch(Bytes& batch, Packet first, rt::Receiver<Packet>& priority, rt::Receiver<Packet>& bulk,
                       PacketPool& pool) {
  append_data_frame(batch, first);
  pool.give(std::move(first));
  std::size_t frames = 1;
  // The size is checked before a frame is added, so a batch of 32767 bytes still takes one more
  // whole frame and ends above the limit.
  while (frames < kMaxBatchFrames && batch.size() < kWriterBufferSize) {
    std::optional<Packet> next = take_queued(priority, bulk);
    if (!next) break;
    append_data_frame(batch, *next);
    pool.give(std::move(*next));
    ++frames;
  }
  return frames;
}

}  // namespace tovra
