/*
 * Gives a caller a TCP byte stream whose segments are handled elsewhere, by the stack's pump.
 * Reads and writes copy between the caller's buffers and two queues under one mutex, then set
 * user_changed and notify the pump, in that order, so that the woken pump finds the flag set. An
 * operation that cannot proceed leaves its waker in the shared state and is polled again later.
 * Its done flag, guarded by the same mutex, lets it complete once, by a poll or by withdraw.
 */
#include "masque/tcp_stream.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "masque/masque_stack_internal.hpp"

namespace tovra {

namespace net = boost::asio;

// ---- error codes ----

namespace {

// A code is the failure shifted left by one, its low bit set for a write. The failures start at 1, so
// no code is 0 (which means success in every category).
constexpr int kWriteBit = 1;

class StreamErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "masque stream"; }

  std::string message(int ev) const override {
    auto error = error_of(ev);
    return std::string(error ? stream_error_text(*error) : "unknown stream error");
  }

  // Lets callers compare with portable conditions. A timeout maps the same way in both directions;
  // other failures become broken_pipe for a write and connection_reset for a read.
  boost::system::error_condition default_error_condition(int ev) const noexcept override {
    auto error = error_of(ev);
    if (!error) return {ev, *this};
    if (*error == StreamError::timed_out) return boost::system::errc::timed_out;
    return (ev & kWriteBit) ? boost::system::errc::broken_pipe : boost::system::errc::connection_reset;
  }

 private:
  static std::optional<StreamError> error_of(int ev) {
    int e = ev >> 1;
    // Relies on underlay_closed being the first and closed the last failure, so a new one belongs
    // between them. Codes 0 and 1 both shift to 0 and are refused.
    if (e < static_cast<int>(StreamError::underlay_closed) || e > static_cast<int>(StreamError::closed))
      return std::nullopt;
    return static_cast<StreamError>(e);
  }
};

}  // namespace

const boost::system::error_category& masque_stream_category() {
  // Error categories are compared by address, so there must be a single instance.
  static const StreamErrorCategory category;
  return category;
}

boost::system::error_code make_stream_error(StreamError error, StreamIo io) {
  // A failure numbered 2 gives 4 for a read and 5 for a write.
  return {static_cast<int>(error) << 1 | (io == StreamIo::write ? kWriteBit : 0), masque_stream_category()};
}

Error netstack_stopped_error() { return Error("MASQUE netstack stopped"); }

// ---- polling ----

namespace detail {

// Queued bytes are checked before the error and the close, so data that arrived earlier is still
// delivered first.
StreamPoll poll_read(SharedStreamState& shared, rt::Notify& wake, std::span<const std::span<uint8_t>> buffers,
                     bool& done, StreamWaker& waker) {
  std::unique_lock lock(shared.mutex);
  if (done) return StreamPoll::already_done();
  StreamState& st = shared.state;
  StreamPoll r = StreamPoll::ready();
  if (buffers.empty()) {
    // Nothing asked for: complete at once, as Asio's streams do.
  } else if (!st.rx.empty()) {
    for (auto b : buffers) {
      std::size_t n = st.rx.pop(b);
      r.n += n;
      // A short pop means the queue is empty. With 10 bytes queued and buffers of 4, 8 and 4, it
      // takes 4, then 6, and stops with n at 10.
      if (n < b.size()) break;
    }
    done = true;
    // Unlocking first keeps the woken pump from running straight into a held mutex.
    lock.unlock();
    shared.user_changed.store(true, std::memory_order_release);
    wake.notify_one();
    return r;
  } else if (st.error) {
    r.ec = make_stream_error(*st.error, StreamIo::read);
  } else if (st.rx_closed) {
    r.ec = net::error::eof;
  } else if (st.released) {
    r.ec = net::error::operation_aborted;
  } else {
    // Stored under the same lock as the checks above, so no change can slip in between and leave
    // the read asleep. There is one slot, hence one waiting read per stream.
    st.read_waker = std::move(waker);
    return StreamPoll::pending();
  }
  done = true;
  return r;
}

StreamPoll poll_write(SharedStreamState& shared, rt::Notify& wake, std::span<const ByteView> buffers, bool& done,
                      StreamWaker& waker) {
  std::unique_lock lock(shared.mutex);
  if (done) return StreamPoll::already_done();
  StreamState& st = shared.state;
  StreamPoll r = StreamPoll::ready();
  // Unlike a read, a write looks at the error first, and even an empty write reports a failed or
  // closed stream.
  if (st.error) {
    r.ec = make_stream_error(*st.error, StreamIo::write);
  } else if (st.tx_closed) {
    r.ec = make_stream_error(StreamError::closed, StreamIo::write);
  } else if (buffers.empty()) {
    // An empty write takes nothing.
  } else if (st.tx.size() >= kStreamQueueLimit) {
    // The pump is woken although nothing was added, because only draining the full queue lets this
    // write continue.
    st.write_waker = std::move(waker);
    lock.unlock();
    shared.user_changed.store(true, std::memory_order_release);
    wake.notify_one();
    return StreamPoll::pending();
  } else {
    for (auto b : buffers) {
      // The room is worked out again for each buffer. With 100 bytes free, buffers of 60 and 80
      // give 60 and 40, so n is 100 and the caller has to send the rest.
      std::size_t n = std::min(b.size(), kStreamQueueLimit - st.tx.size());
      st.tx.push(b.first(n));
      r.n += n;
      if (n < b.size()) break;
    }
    done = true;
    lock.unlock();
    shared.user_changed.store(true, std::memory_order_release);
    wake.notify_one();
    return r;
  }
  done = true;
  return r;
}

// True means the operation had not completed and now never will through a poll. A waker still
// stored may run later; its poll then gets already_done.
bool withdraw(SharedStreamState& shared, bool& done) {
  std::lock_guard lock(shared.mutex);
  return !std::exchange(done, true);
}

}  // namespace detail

// ---- MasqueTcpStream ----

MasqueTcpStream::MasqueTcpStream(std::shared_ptr<SharedStreamState> state, std::shared_ptr<rt::Notify> wake,
                                 std::shared_ptr<MasqueStack> stack, executor_type ex)
    : state_(std::move(state)), wake_(std::move(wake)), stack_(std::move(stack)), executor_(std::move(ex)) {}

MasqueTcpStream& MasqueTcpStream::operator=(MasqueTcpStream&& other) noexcept {
  if (this != &other) {
    // Closes the stream held so far before its state is overwritten. The source is left with a
    // null state_, so its destructor does nothing.
    release();
    state_ = std::move(other.state_);
    wake_ = std::move(other.wake_);
    stack_ = std::move(other.stack_);
    executor_ = std::move(other.executor_);
  }
  return *this;
}

MasqueTcpStream::~MasqueTcpStream() { release(); }

void MasqueTcpStream::release() {
  if (!state_) return;
  StreamWaker reader, writer;
  {
    std::lock_guard lock(state_->mutex);
    StreamState& st = state_->state;
    st.tx_closed = true;
    st.released = true;
    // The wakers are taken out under the lock but called after it, since a waker that polls at
    // once would lock the same mutex again.
    reader = std::exchange(st.read_waker, nullptr);
    writer = std::exchange(st.write_waker, nullptr);
  }
  // An operation still waiting ends with operation_aborted.
  if (reader) reader();
  if (writer) writer();
  state_->user_changed.store(true, std::memory_order_release);
  wake_->notify_one();
  state_.reset();
  wake_.reset();
  stack_.reset();
}

void MasqueTcpStream::flush() {
  // Writes are already queued, so this only nudges the pump and waits for nothing. It needs a
  // stream that was not moved from, as state_ is null then.
  state_->user_changed.store(true, std::memory_order_release);
  wake_->notify_one();
}

// ---- MasqueStack::connect_tcp ----

net::awaitable<Result<MasqueTcpStream>> MasqueStack::connect_tcp(Ipv4 ip, uint16_t port,
                                                                 std::chrono::milliseconds timeout) {
  if (!is_alive()) co_return fail("MASQUE underlay is closed");
  // Keeps the stack alive while this coroutine is suspended, and later passes to the stream for
  // the same purpose.
  auto self = shared_from_this();
  uint16_t local_port = take_local_port(next_local_port_);
  auto state = std::make_shared<SharedStreamState>();
  auto [reply_tx, reply_rx] = rt::oneshot<Status>();
  // The command shares the state that the finished stream will use, so both sides work on the same
  // queues from the start.
  ConnectCmd cmd{.state = state, .reply = std::move(reply_tx), .ip = ip, .port = port, .local_port = local_port};
  if (!cmd_tx_->send(std::move(cmd))) co_return fail(netstack_stopped_error());
  wake_->notify_one();

  auto outcome = co_await rt::select_biased(rt::on_recv(reply_rx), rt::on_sleep(timeout));
  if (outcome.index() == 1) {
    // Give up on the reply and let the pump see it now, so the late socket goes at once.
    reply_rx.close();
    wake_->notify_one();
    co_return fail("MASQUE TCP connect to {}:{} timed out", ip.to_string(), port);
  }
  auto& reply = std::get<0>(outcome);
  // Three outcomes are told apart: no reply at all, a reply carrying the connect error, and
  // success.
  if (!reply) co_return fail("MASQUE TCP connect aborted");
  if (!*reply) co_return fail(std::move(reply->error()));
  co_return MasqueTcpStream(std::move(state), wake_, std::move(self), co_await net::this_coro::executor);
}

}  // namespace tovra
