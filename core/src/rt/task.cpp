#include "rt/task.hpp"

#include <condition_variable>
#include <deque>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovra::rt {

namespace net = boost::asio;

namespace detail {

void TaskCore::abort() {
  if (abort_requested_.exchange(true, std::memory_order_acq_rel)) return;
  if (!strand_) return;  // a blocking job: only a job that has not started is stopped
  // The signal and the task's cancellation handlers are touched only on the task's strand.
  net::post(strand_, [self = shared_from_this()] {
    if (!self->finished()) self->signal_.emit(net::cancellation_type::terminal);
  });
}

Executor task_strand(const Executor& ex) {
  if (auto* s = ex.target<net::strand<net::io_context::executor_type>>())
    return net::make_strand(s->get_inner_executor());
  if (auto* s = ex.target<net::strand<Executor>>()) return net::make_strand(s->get_inner_executor());
  return net::make_strand(ex);
}

JoinError aborted_error() { return JoinError{JoinError::Kind::aborted, "task was aborted", nullptr}; }

JoinError failed_error(std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
  }
  return JoinError{JoinError::Kind::failed, std::move(what), std::move(e)};
}

JoinError classify(std::exception_ptr e, bool abort_requested) {
  if (abort_requested) {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& x) {
      if (x.code() == net::error::operation_aborted) return aborted_error();
    } catch (...) {
    }
  }
  return failed_error(std::move(e));
}

namespace {

// Threads for blocking jobs: a job starts at once on an idle thread or on a new one; threads that stay idle
// for a while exit. The pool is never destroyed (jobs may still block at process exit).
class BlockingPool {
 public:
  void run(std::move_only_function<void()> job) {
    std::unique_lock lk(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ > jobs_.size() - 1) {
      cv_.notify_one();
      return;
    }
    std::thread([this] { work(); }).detach();
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      while (jobs_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !jobs_.empty(); });
        --idle_;
        if (!woke) return;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      job = nullptr;
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t idle_ = 0;
};

}  // namespace

void run_blocking(std::move_only_function<void()> job) {
  static BlockingPool* pool = new BlockingPool;
  pool->run(std::move(job));
}

}  // namespace detail

awaitable<void> sleep(Clock::duration d) { co_await sleep_until(Clock::now() + d); }

awaitable<void> sleep_until(Clock::time_point at) {
  net::steady_timer t(co_await net::this_coro::executor, at);
  co_await t.async_wait(net::use_awaitable);
}

awaitable<void> yield_now() {
  co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
}

}  // namespace tovra::rt
