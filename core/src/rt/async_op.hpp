// Select branch over one Asio asynchronous operation that the selecting task starts itself.
//
//   auto read = rt::on_async([&](auto handler) { stream.async_read_some(buffer, std::move(handler)); });
//   auto r = co_await rt::select_biased(rt::on_changed(stop), std::move(read));
//   if (r.index() == 1) { rt::IoResult io = std::get<1>(r); ... io.ec, io.bytes ... }
//
// Guarantees:
// - The operation is started once, when the select first waits, with a handler of signature
//   void(error_code, size_t) whose executor is the selecting task's own. So an object that several tasks
//   share through one strand (the read and write sides of one TLS stream) is only ever touched on that
//   strand, which on_op (a child task on a strand of its own) would not ensure.
// - When another branch wins, or the selecting task is aborted, the operation is cancelled (terminal) and
//   has completed before the select returns: buffers it uses may live in the task's frame.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "rt/waker.hpp"

namespace tovra::rt {

struct IoResult {
  boost::system::error_code ec;
  std::size_t bytes = 0;
};

namespace detail {

struct AsyncOpState {
  std::mutex mu;
  bool done = false;
  IoResult result;
  std::shared_ptr<Waker> waker;
  boost::asio::cancellation_signal cancel;

  void complete(IoResult r) {
    std::shared_ptr<Waker> w;
    {
      std::lock_guard lk(mu);
      done = true;
      result = r;
      w = std::move(waker);
    }
    if (w) w->wake();
  }
};

struct AsyncOpComplete {
  std::shared_ptr<AsyncOpState> state;
  void operator()(boost::system::error_code ec, std::size_t n) { state->complete(IoResult{ec, n}); }
};

}  // namespace detail

template <class Initiate>
class AsyncOpBranch {
 public:
  using result_type = IoResult;
  explicit AsyncOpBranch(Initiate initiate)
      : initiate_(std::move(initiate)), st_(std::make_shared<detail::AsyncOpState>()) {}
  AsyncOpBranch(AsyncOpBranch&& o) noexcept
      : initiate_(std::move(o.initiate_)), st_(std::move(o.st_)), started_(o.started_), taken_(o.taken_) {}
  AsyncOpBranch(const AsyncOpBranch&) = delete;

  std::optional<result_type> try_take() {
    std::lock_guard lk(st_->mu);
    if (!st_->done) return std::nullopt;
    taken_ = true;
    return st_->result;
  }
  void arm(const Executor& ex, const std::shared_ptr<detail::Waker>& w) {
    {
      std::lock_guard lk(st_->mu);
      if (st_->done) {
        w->wake();
        return;
      }
      st_->waker = w;
    }
    if (!started_) {
      started_ = true;
      initiate_(boost::asio::bind_cancellation_slot(st_->cancel.slot(),
                                                    boost::asio::bind_executor(ex, detail::AsyncOpComplete{st_})));
    }
  }
  void disarm() {
    std::lock_guard lk(st_->mu);
    st_->waker.reset();
  }
  // Cancels an operation that lost and waits for it to complete (on the selecting task's executor, where
  // the operation's cancellation handler belongs).
  awaitable<void> finish() {
    if (!started_ || taken_) co_return;
    {
      std::lock_guard lk(st_->mu);
      if (st_->done) co_return;
    }
    st_->cancel.emit(boost::asio::cancellation_type::terminal);
    for (;;) {
      auto w = detail::make_waker();
      {
        std::lock_guard lk(st_->mu);
        if (st_->done) break;
        st_->waker = w;
      }
      try {
        co_await detail::suspend(w);
      } catch (const boost::system::system_error&) {
        // The selecting task was aborted meanwhile; the operation must still end first.
      }
    }
  }

 private:
  Initiate initiate_;
  std::shared_ptr<detail::AsyncOpState> st_;
  bool started_ = false;
  bool taken_ = false;
};

// Select branch: the Asio operation that `initiate(handler)` starts (result IoResult).
template <class Initiate>
AsyncOpBranch<Initiate> on_async(Initiate initiate) {
  return AsyncOpBranch<Initiate>(std::move(initiate));
}

}  // namespace tovra::rt
