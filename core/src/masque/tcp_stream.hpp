// TCP connections through the userspace stack: `MasqueStack::connect_tcp` and `MasqueTcpStream`.
//
// A MasqueTcpStream is an Asio AsyncReadStream/AsyncWriteStream (any completion token), so TLS runs on
// it unchanged. It never touches the TCP socket: it exchanges bytes with the stack's pump through the
// shared StreamState and wakes the pump after every change. An operation that must wait leaves a
// waker in the StreamState; the pump takes it under the state's lock and wakes it after unlocking,
// and the operation then looks again on its own handler's executor.
//
//   auto stream = co_await stack->connect_tcp(Ipv4(198, 18, 4, 1), 443, 10s);
//   if (!stream) co_return fail(stream.error());
//   auto read = co_await stream->async_read_some(buf, asio::as_tuple(asio::use_awaitable));
//
// Failures are error codes of masque_stream_category() whose message() is the stream's failure text
// (stream_error_text): a read fails with a code equal to boost::system::errc::connection_reset, a
// write with one equal to errc::broken_pipe, either with errc::timed_out when the peer stayed silent.
// The peer's orderly close is boost::asio::error::eof. Destroying the stream aborts its socket (a
// reset; bytes still queued are not sent).
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/bytes.hpp"
#include "masque/masque_stack.hpp"

namespace tovra {

// The operation that failed; with the failure it decides the code's condition.
enum class StreamIo : uint8_t { read, write };

// The error code of a failed stream operation: one nonzero value for each failure and operation, so
// the set of codes is fixed. message() is stream_error_text(error); the default condition is
// errc::timed_out for StreamError::timed_out, otherwise errc::connection_reset for a read and
// errc::broken_pipe for a write, so Error::from_error_code gives the text and the IoKind.
boost::system::error_code make_stream_error(StreamError error, StreamIo io);
const boost::system::error_category& masque_stream_category();

// "MASQUE netstack stopped": the pump is gone and the command was not sent.
Error netstack_stopped_error();

namespace detail {

inline constexpr std::size_t kMaxStreamBuffers = 16;

template <class Byte>
struct SpanList {
  std::array<std::span<Byte>, kMaxStreamBuffers> items;
  std::size_t count = 0;
  std::span<const std::span<Byte>> view() const { return {items.data(), count}; }
};

struct StreamPoll {
  enum class Outcome { ready, pending, already_done };
  Outcome outcome = Outcome::pending;
  boost::system::error_code ec{};
  std::size_t n = 0;

  static StreamPoll ready() { return {Outcome::ready, {}, 0}; }
  static StreamPoll pending() { return {Outcome::pending, {}, 0}; }
  static StreamPoll already_done() { return {Outcome::already_done, {}, 0}; }
};

// Both run under the stream's lock. `done` belongs to the operation and is guarded by that lock; a
// ready outcome sets it. A pending outcome moves `waker` into the state.
StreamPoll poll_read(SharedStreamState& shared, rt::Notify& wake, std::span<const std::span<uint8_t>> buffers,
                     bool& done, StreamWaker& waker);
StreamPoll poll_write(SharedStreamState& shared, rt::Notify& wake, std::span<const ByteView> buffers, bool& done,
                      StreamWaker& waker);
// Marks a waiting operation done (cancelled); false when it had completed already.
bool withdraw(SharedStreamState& shared, bool& done);

// One async_read_some (Read) or async_write_some, alive until its handler has been called.
template <bool Read, class Buffers, class Handler>
class StreamOp : public std::enable_shared_from_this<StreamOp<Read, Buffers, Handler>> {
 public:
  using HandlerExecutor = boost::asio::associated_executor_t<Handler, rt::Executor>;

  StreamOp(std::shared_ptr<SharedStreamState> state, std::shared_ptr<rt::Notify> wake, const Buffers& buffers,
           Handler handler, const rt::Executor& io_executor)
      : state_(std::move(state)),
        wake_(std::move(wake)),
        buffers_(buffers),
        handler_(std::move(handler)),
        executor_(boost::asio::get_associated_executor(*handler_, io_executor)),
        work_(boost::asio::prefer(executor_, boost::asio::execution::outstanding_work.tracked)) {}

  void start() {
    auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) slot.template emplace<Cancel>(this->weak_from_this());
    poll(false);
  }

 private:
  using Byte = std::conditional_t<Read, uint8_t, const uint8_t>;
  using Work = std::decay_t<decltype(boost::asio::prefer(std::declval<HandlerExecutor>(),
                                                         boost::asio::execution::outstanding_work.tracked))>;

  struct Cancel {
    std::weak_ptr<StreamOp> op;
    void operator()(boost::asio::cancellation_type type) {
      if (type == boost::asio::cancellation_type::none) return;
      if (auto p = op.lock()) p->cancel();
    }
  };

  SpanList<Byte> spans() const {
    SpanList<Byte> list;
    auto end = boost::asio::buffer_sequence_end(buffers_);
    for (auto it = boost::asio::buffer_sequence_begin(buffers_); it != end && list.count < kMaxStreamBuffers; ++it) {
      auto b = *it;
      if (b.size() == 0) continue;
      list.items[list.count++] = std::span<Byte>(static_cast<Byte*>(b.data()), b.size());
    }
    return list;
  }

  // in_handler_context: we run on the handler's executor already, so it may be called directly.
  void poll(bool in_handler_context) {
    auto wake = [self = this->shared_from_this()] { boost::asio::post(self->executor_, [self] { self->poll(true); }); };
    static_assert(StreamWaker::stored_inline<decltype(wake)>);  // a poll allocates no waker
    StreamWaker waker = std::move(wake);
    auto list = spans();
    StreamPoll r;
    if constexpr (Read)
      r = poll_read(*state_, *wake_, list.view(), done_, waker);
    else
      r = poll_write(*state_, *wake_, list.view(), done_, waker);
    if (r.outcome == StreamPoll::Outcome::ready) complete(r.ec, r.n, in_handler_context);
  }

  void cancel() {
    if (withdraw(*state_, done_)) complete(boost::asio::error::operation_aborted, 0, false);
  }

  void complete(boost::system::error_code ec, std::size_t n, bool in_handler_context) {
    Handler handler = std::move(*handler_);
    handler_.reset();
    auto work = std::move(*work_);
    work_.reset();
    if (in_handler_context) {
      std::move(handler)(ec, n);
    } else {
      boost::asio::post(executor_,
                        [h = std::move(handler), ec, n, w = std::move(work)]() mutable { std::move(h)(ec, n); });
    }
  }

  std::shared_ptr<SharedStreamState> state_;
  std::shared_ptr<rt::Notify> wake_;
  Buffers buffers_;
  std::optional<Handler> handler_;
  HandlerExecutor executor_;
  std::optional<Work> work_;
  bool done_ = false;  // guarded by the stream's lock
};

// Starts one operation. Its memory comes from the thread's cache of Asio handler blocks (a recycling
// allocator), so that an operation per read or write costs no heap allocation in steady state.
template <class Op, class... Args>
void start_stream_op(Args&&... args) {
  std::allocate_shared<Op>(boost::asio::recycling_allocator<Op>(), std::forward<Args>(args)...)->start();
}

}  // namespace detail

class MasqueTcpStream {
 public:
  using executor_type = rt::Executor;

  // Made by MasqueStack::connect_tcp once the connection stands; ex runs the completions of operations
  // whose handlers have no executor of their own.
  MasqueTcpStream(std::shared_ptr<SharedStreamState> state, std::shared_ptr<rt::Notify> wake,
                  std::shared_ptr<MasqueStack> stack, executor_type ex);
  MasqueTcpStream(MasqueTcpStream&&) noexcept = default;
  MasqueTcpStream& operator=(MasqueTcpStream&& other) noexcept;
  MasqueTcpStream(const MasqueTcpStream&) = delete;
  MasqueTcpStream& operator=(const MasqueTcpStream&) = delete;
  // Aborts the connection: the pump resets the socket without sending what is still queued.
  ~MasqueTcpStream();

  executor_type get_executor() const noexcept { return executor_; }
  const std::shared_ptr<MasqueStack>& stack() const { return stack_; }

  // Completes with the bytes waiting in the stream (at least one), error::eof once the peer has closed
  // and everything was read, or the stored failure (a connection reset) once nothing is left.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [state = state_, wake = wake_, ex = executor_](auto handler, const MutableBufferSequence& buffers) {
          using Op = detail::StreamOp<true, MutableBufferSequence, std::decay_t<decltype(handler)>>;
          detail::start_stream_op<Op>(state, wake, buffers, std::move(handler), ex);
        },
        token, buffers);
  }

  // Queues as many bytes as fit under the 262144-byte limit of unsent bytes (waits while none fit);
  // fails with the stored failure, or "stream closed", as a broken pipe.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [state = state_, wake = wake_, ex = executor_](auto handler, const ConstBufferSequence& buffers) {
          using Op = detail::StreamOp<false, ConstBufferSequence, std::decay_t<decltype(handler)>>;
          detail::start_stream_op<Op>(state, wake, buffers, std::move(handler), ex);
        },
        token, buffers);
  }

  // Wakes the pump; does not wait for queued bytes to leave.
  void flush();

 private:
  void release();

  std::shared_ptr<SharedStreamState> state_;
  std::shared_ptr<rt::Notify> wake_;
  std::shared_ptr<MasqueStack> stack_;
  executor_type executor_;
};

}  // namespace tovra
