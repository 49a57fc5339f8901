// An in-memory connection for tests and benchmarks: two ends, each an Asio AsyncReadStream and
// AsyncWriteStream (any completion token), so code written over any stream (TLS, frames, the exit stream
// tasks) runs over it unchanged.
//
//   auto [client, server] = duplex_test::make_duplex(ex);
//   co_await client.async_write_some(buf, use_awaitable);   // server reads it
//   server.close_write();                                    // client reads the rest, then eof
//
// Guarantees:
// - Bytes come out at the other end in order, as they went in. A read completes with what is there (at least
//   one byte), with eof once the other end closed its sending side and everything was read, or with the
//   failure set by fail(); it waits otherwise.
// - A write takes as much as fits under the direction's limit (unlimited by default) and waits while nothing
//   fits; it fails with broken_pipe once the reading end closed or with the failure set by fail().
// - Every operation completes through its handler's executor (never inside the initiating call) and supports
//   per-operation cancellation: a cancelled operation completes with operation_aborted and transfers nothing.
// - One read and one write may be outstanding at each end at a time. Thread-safe otherwise.
// - Each direction records the size of every accepted write and counts flush() calls at the writing end, so
//   tests can see how a writer batched its bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include "base/bytes.hpp"

namespace tovra::duplex_test {

using Executor = boost::asio::any_io_executor;

// One direction: what one end writes and the other reads.
class Pipe {
 public:
  struct Poll {
    bool ready = false;
    boost::system::error_code ec;
    std::size_t n = 0;
  };
  using Wake = std::function<void()>;
  using Deliver = std::function<void(boost::system::error_code, std::size_t)>;

  explicit Pipe(std::size_t limit) : limit_(limit) {}

  // Under the pipe's lock; `done` belongs to the operation. Pending: `wake` is kept and called once things change.
  // A pending read also keeps its buffers: a write that finds nothing queued and fits in them whole copies
  // straight into them and completes the read through `deliver` (one copy instead of two).
  Poll poll_read(std::span<const std::span<uint8_t>> buffers, bool& done, Wake wake, Deliver deliver);
  Poll poll_write(std::span<const std::span<const uint8_t>> buffers, bool& done, Wake wake);
  // Marks a waiting operation cancelled; false when it had completed already.
  bool withdraw(bool& done);

  // The writing end is done: the reader gets the rest, then eof.
  void close_write();
  // The reading end is gone: writes fail with broken_pipe.
  void close_read();
  // Reads (once the bytes queued are gone) and writes fail with ec from now on.
  void fail(boost::system::error_code ec);
  // Writes take at most `limit` bytes of queue; 0 holds every write back.
  void set_limit(std::size_t limit);

  void note_flush();
  std::size_t flushes() const;
  // The size of every write taken, in order.
  std::vector<std::size_t> writes() const;
  std::size_t queued() const;

 private:
  void wake_locked(std::vector<Wake>& out);

  mutable std::mutex mu_;
  Bytes data_;
  std::size_t head_ = 0;
  std::size_t limit_;
  bool write_closed_ = false;
  bool read_closed_ = false;
  boost::system::error_code error_;
  struct PendingRead {
    std::vector<std::span<uint8_t>> buffers;
    std::size_t space = 0;
    bool* done = nullptr;
    Deliver deliver;
  };
  Wake reader_;
  std::optional<PendingRead> pending_read_;
  Wake writer_;
  std::vector<std::size_t> writes_;
  std::size_t flushes_ = 0;
};

namespace detail {

inline constexpr std::size_t kMaxBuffers = 16;

template <bool Read, class Buffers, class Handler>
class PipeOp : public std::enable_shared_from_this<PipeOp<Read, Buffers, Handler>> {
 public:
  using Byte = std::conditional_t<Read, uint8_t, const uint8_t>;
  using HandlerExecutor = boost::asio::associated_executor_t<Handler, Executor>;

  PipeOp(std::shared_ptr<Pipe> pipe, const Buffers& buffers, Handler handler, const Executor& io_ex)
      : pipe_(std::move(pipe)),
        buffers_(buffers),
        handler_(std::move(handler)),
        executor_(boost::asio::get_associated_executor(*handler_, io_ex)),
        work_(boost::asio::prefer(executor_, boost::asio::execution::outstanding_work.tracked)) {}

  void start() {
    auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) {
      slot.template emplace<Cancel>(Cancel{this->weak_from_this()});
    }
    poll();
  }

 private:
  struct Cancel {
    std::weak_ptr<PipeOp> op;
    void operator()(boost::asio::cancellation_type type) {
      if (type == boost::asio::cancellation_type::none) return;
      if (auto p = op.lock())
        if (p->pipe_->withdraw(p->done_)) p->complete(boost::asio::error::operation_aborted, 0);
    }
  };

  void poll() {
    std::array<std::span<Byte>, kMaxBuffers> spans;
    std::size_t count = 0;
    auto end = boost::asio::buffer_sequence_end(buffers_);
    for (auto it = boost::asio::buffer_sequence_begin(buffers_); it != end && count < kMaxBuffers; ++it) {
      auto b = *it;
      if (b.size() > 0) spans[count++] = std::span<Byte>(static_cast<Byte*>(b.data()), b.size());
    }
    Pipe::Wake wake = [self = this->shared_from_this()] {
      boost::asio::post(self->executor_, [self] { self->poll(); });
    };
    std::span<const std::span<Byte>> list(spans.data(), count);
    Pipe::Poll r;
    if constexpr (Read)
      r = pipe_->poll_read(
          list, done_, std::move(wake),
          [self = this->shared_from_this()](boost::system::error_code ec, std::size_t n) { self->complete(ec, n); });
    else
      r = pipe_->poll_write(list, done_, std::move(wake));
    if (r.ready) complete(r.ec, r.n);
  }

  void complete(boost::system::error_code ec, std::size_t n) {
    Handler handler = std::move(*handler_);
    handler_.reset();
    auto work = std::move(*work_);
    work_.reset();
    boost::asio::post(executor_,
                      [h = std::move(handler), ec, n, w = std::move(work)]() mutable { std::move(h)(ec, n); });
  }

  using Work = std::decay_t<decltype(boost::asio::prefer(std::declval<HandlerExecutor>(),
                                                         boost::asio::execution::outstanding_work.tracked))>;
  std::shared_ptr<Pipe> pipe_;
  Buffers buffers_;
  std::optional<Handler> handler_;
  HandlerExecutor executor_;
  std::optional<Work> work_;
  bool done_ = false;  // guarded by the pipe's lock
};

}  // namespace detail

class DuplexStream {
 public:
  using executor_type = Executor;

  DuplexStream(Executor ex, std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
      : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)) {}
  DuplexStream(DuplexStream&&) noexcept = default;
  DuplexStream& operator=(DuplexStream&&) noexcept = default;
  // Closes both directions at this end: the other end reads eof, and its writes fail.
  ~DuplexStream();

  executor_type get_executor() const noexcept { return ex_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [pipe = in_, ex = ex_](auto handler, const MutableBufferSequence& buffers) {
          using Op = detail::PipeOp<true, MutableBufferSequence, std::decay_t<decltype(handler)>>;
          std::make_shared<Op>(pipe, buffers, std::move(handler), ex)->start();
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [pipe = out_, ex = ex_](auto handler, const ConstBufferSequence& buffers) {
          using Op = detail::PipeOp<false, ConstBufferSequence, std::decay_t<decltype(handler)>>;
          std::make_shared<Op>(pipe, buffers, std::move(handler), ex)->start();
        },
        token, buffers);
  }

  // Counted on the outgoing direction.
  void flush() { out_->note_flush(); }
  // The other end reads what was written, then eof.
  void close_write() { out_->close_write(); }

  Pipe& incoming() { return *in_; }
  Pipe& outgoing() { return *out_; }

 private:
  Executor ex_;
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
};

// Two connected ends; each direction holds at most `limit` unread bytes.
std::pair<DuplexStream, DuplexStream> make_duplex(const Executor& ex,
                                                  std::size_t limit = std::numeric_limits<std::size_t>::max());
// One end whose writes come back as its own reads.
DuplexStream make_loopback(const Executor& ex, std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace tovra::duplex_test
