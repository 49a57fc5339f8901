// The runtime: a fixed number of worker threads serving one io_context, and the way in from plain threads.
//
//   rt::Runtime runtime(3);                                // 3 workers
//   Result<Trace> trace = runtime.block_on(fetch_trace());  // from a plain thread
//   rt::JoinHandle<void> server = runtime.spawn(serve());
//   rt::ShutdownReport report = runtime.shutdown(5s);      // lets the tasks end; names those that did not
//
// Guarantees:
// - The workers start in the constructor; each runs on_worker_start (if given, e.g. to enter a network
//   namespace; it must not throw) before anything else, then serves the io_context until shutdown.
// - spawn() is rt::spawn on the runtime's executor; tasks spawned from inside tasks belong to the runtime too.
// - block_on(task) runs the task as a spawned task and blocks the calling thread until it ends: its value, or
//   the exception that escaped it (system_error operation_aborted when it was aborted). block_on(task, limit)
//   gives TimedOut instead when `limit` passes first, and aborts the task without waiting for it. On a
//   worker thread of any runtime block_on throws std::logic_error instead of deadlocking.
// - spawn_blocking(f) runs f on the pool for blocking work; shutdown waits for it like for a task.
// - shutdown(limit) stops taking new work and waits up to `limit` for the runtime to run out of work: tasks
//   end by themselves, nothing is aborted. If tasks, blocking jobs or pending operations remain, it stops the
//   io_context and its report names every task still there (by the place that spawned it). Afterwards
//   nothing runs; destroying the runtime destroys what is left. A second call returns the first report; the
//   destructor shuts down with kDefaultDrainLimit when nobody did (and says on stderr what did not end).
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "rt/task.hpp"

namespace tovra::rt {

struct RuntimeOptions {
  unsigned workers = 3;
  std::function<void()> on_worker_start;
};

struct ShutdownReport {
  bool drained = true;
  // Where each task that had not ended was spawned ("masque/session.cpp:312"), oldest first.
  std::vector<std::string> still_running;

  // "drained", or what was left: "tasks still running: a.cpp:1, b.cpp:2" (or pending operations only).
  std::string summary() const;
};

class Runtime {
 public:
  static constexpr Clock::duration kDefaultDrainLimit = std::chrono::seconds(5);

  explicit Runtime(RuntimeOptions options);
  explicit Runtime(unsigned workers = 3) : Runtime(RuntimeOptions{.workers = workers, .on_worker_start = nullptr}) {}
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return ctx_.get_executor(); }
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

  template <class T>
  JoinHandle<T> spawn(awaitable<T> task, std::source_location where = std::source_location::current()) {
    return rt::spawn(executor(), std::move(task), where);
  }
  template <class F>
  requires std::is_invocable_v<F&> JoinHandle<detail::task_value_t<F>> spawn(
      F f, std::source_location where = std::source_location::current()) {
    return rt::spawn(executor(), std::move(f), where);
  }

  template <class F>
  JoinHandle<std::invoke_result_t<F&>> spawn_blocking(F f,
                                                      std::source_location where = std::source_location::current()) {
    auto [core, st] = detail::start_blocking(std::move(f), blocking_jobs_, where);
    return JoinHandle<std::invoke_result_t<F&>>(std::move(core), std::move(st));
  }

  template <class T>
  T block_on(awaitable<T> task, std::source_location where = std::source_location::current()) {
    Waiting<T> w = start_waiting(std::move(task), where);
    return w.result.get();
  }
  template <class T>
  std::expected<T, TimedOut> block_on(awaitable<T> task, Clock::duration limit,
                                      std::source_location where = std::source_location::current()) {
    Waiting<T> w = start_waiting(std::move(task), where);
    if (w.result.wait_for(limit) != std::future_status::ready) {
      w.task.abort();
      return std::unexpected(TimedOut{});
    }
    if constexpr (std::is_void_v<T>) {
      w.result.get();
      return {};
    } else {
      return w.result.get();
    }
  }

  // Where each live task of the runtime was spawned, oldest first (blocking jobs included).
  std::vector<std::string> live_tasks() const;

  ShutdownReport shutdown(Clock::duration limit = kDefaultDrainLimit);

 private:
  template <class T>
  struct Waiting {
    JoinHandle<void> task;
    std::future<T> result;
  };

  template <class T>
  static awaitable<void> deliver(awaitable<T> task, std::shared_ptr<std::promise<T>> promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        promise->set_value();
      } else {
        T value = co_await std::move(task);
        promise->set_value(std::move(value));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  template <class T>
  Waiting<T> start_waiting(awaitable<T> task, std::source_location where) {
    refuse_on_worker("block_on");
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> result = promise->get_future();
    JoinHandle<void> handle = rt::spawn(executor(), deliver(std::move(task), std::move(promise)), where);
    return Waiting<T>{std::move(handle), std::move(result)};
  }

  static void refuse_on_worker(const char* what);
  void run_worker(const std::function<void()>& on_start);

  boost::asio::io_context ctx_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::shared_ptr<detail::TaskList> tasks_;          // the io_context's live tasks
  std::shared_ptr<detail::TaskList> blocking_jobs_;  // live jobs started by spawn_blocking
  std::vector<std::thread> threads_;

  std::mutex mu_;
  std::condition_variable workers_done_;
  unsigned running_ = 0;  // workers still inside run()

  std::mutex shutdown_mu_;
  std::optional<ShutdownReport> report_;
};

}  // namespace tovra::rt
