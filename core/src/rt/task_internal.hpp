// Internals of rt/task.hpp and rt/runtime.hpp: the abort side of a task, the list of live tasks per io_context,
// and the coroutine that runs a task body and hands its outcome over. Include rt/task.hpp instead.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "base/unique_function.hpp"
#include "rt/join_error.hpp"
#include "rt/select.hpp"

namespace tovra::rt {

namespace detail {

class TaskList;

// The abort side of a task: the cancellation signal of its coroutine and the strand it runs on. A task stays in
// the list of live tasks of its io_context (or of the runtime that started a blocking job) until it finishes.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  // A task on `strand`, listed among the live tasks of the strand's io_context.
  TaskCore(Executor strand, std::source_location where);
  // A blocking job, listed in `list` when one is given.
  TaskCore(std::shared_ptr<TaskList> list, std::source_location where);
  ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  void abort();
  bool abort_requested() const { return abort_requested_.load(std::memory_order_acquire); }
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  // Called once by the task's body when it has ended; no abort signal is emitted after that.
  void mark_finished();
  const Executor& strand() const { return strand_; }
  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  // "masque/session.cpp:312": where the task was spawned.
  std::string where() const;

 private:
  friend class TaskList;

  Executor strand_;  // empty for blocking jobs
  boost::asio::cancellation_signal signal_;
  std::atomic<bool> abort_requested_{false};
  std::atomic<bool> finished_{false};
  std::source_location where_;
  std::shared_ptr<TaskList> list_;  // while listed
  TaskCore* live_prev_ = nullptr;   // links in list_, guarded by its mutex
  TaskCore* live_next_ = nullptr;
};

// The live tasks of one io_context (a service of it) or of one runtime's blocking jobs.
class TaskList {
 public:
  void add(TaskCore& task);
  void remove(TaskCore& task);
  std::size_t size() const;
  // Where each live task was spawned, in spawning order.
  std::vector<std::string> describe() const;
  // Waits until no task is left; false when `deadline` passes first.
  bool wait_empty_until(Clock::time_point deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  TaskCore* head_ = nullptr;  // most recent first
  std::size_t size_ = 0;
};

// The live-task list of the io_context under `ex`.
std::shared_ptr<TaskList> task_list_of(const Executor& ex);

// A new strand on the io_context under `ex` (unwrapping a strand given as `ex`).
Executor task_strand(const Executor& ex);

JoinError aborted_error();
JoinError failed_error(std::exception_ptr e);
JoinError classify(std::exception_ptr e, bool abort_requested);

// Runs `job` on the process's pool for blocking work.
void run_blocking(UniqueFunction<void()> job);

template <class T>
struct Unit {
  using type = T;
};
template <>
struct Unit<void> {
  using type = std::monostate;
};

template <class Body>
auto start_body(Body& body) {
  if constexpr (std::is_invocable_v<Body&>)
    return std::invoke(body);
  else
    return std::move(body);
}

template <class T, class Body, class Sink>
awaitable<void> task_main(std::shared_ptr<TaskCore> core, Body body, Sink sink) {
  std::optional<std::expected<T, JoinError>> r;
  if (core->abort_requested()) {
    r.emplace(std::unexpect, aborted_error());
  } else {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await start_body(body);
        r.emplace();
      } else {
        T v = co_await start_body(body);
        r.emplace(std::move(v));
      }
    } catch (...) {
      r.emplace(std::unexpect, classify(std::current_exception(), core->abort_requested()));
    }
  }
  core->mark_finished();
  sink(std::move(*r));
}

// Keeps the task's cancellation signal alive until its coroutine has fully unwound.
struct ReleaseCore {
  std::shared_ptr<TaskCore> core;
  void operator()(std::exception_ptr) {
    Executor ex = core->strand();
    boost::asio::post(ex, [c = std::move(core)] {});
  }
};

template <class T, class Body, class Sink>
void launch(const std::shared_ptr<TaskCore>& core, Body body, Sink sink) {
  boost::asio::co_spawn(core->strand(), task_main<T>(core, std::move(body), std::move(sink)),
                        boost::asio::bind_cancellation_slot(core->slot(), ReleaseCore{core}));
}

template <class T>
struct JoinState {
  std::mutex mu;
  std::optional<std::expected<T, JoinError>> result;
  bool finished = false;
  bool taken = false;
  WaitList waiters;

  void complete(std::expected<T, JoinError> r) {
    std::lock_guard lk(mu);
    result.emplace(std::move(r));
    finished = true;
    waiters.wake_all();
  }
};

template <class T>
struct SetState {
  std::mutex mu;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<TaskCore>> running;
  std::deque<std::expected<T, JoinError>> done;
  WaitList waiters;
};

template <class F>
struct AwaitableValue;
template <class T>
struct AwaitableValue<awaitable<T>> {
  using type = T;
};
template <class F>
using task_value_t = typename AwaitableValue<std::invoke_result_t<F&>>::type;

// Runs f() on the blocking pool as a job listed in `list` (none: unlisted).
template <class F>
std::pair<std::shared_ptr<TaskCore>, std::shared_ptr<JoinState<std::invoke_result_t<F&>>>> start_blocking(
    F f, std::shared_ptr<TaskList> list, std::source_location where) {
  using T = std::invoke_result_t<F&>;
  auto core = std::make_shared<TaskCore>(std::move(list), where);
  auto st = std::make_shared<JoinState<T>>();
  run_blocking([core, st, f = std::move(f)]() mutable {
    std::optional<std::expected<T, JoinError>> r;
    if (core->abort_requested()) {
      r.emplace(std::unexpect, aborted_error());
    } else {
      try {
        if constexpr (std::is_void_v<T>) {
          f();
          r.emplace();
        } else {
          r.emplace(f());
        }
      } catch (...) {
        r.emplace(std::unexpect, failed_error(std::current_exception()));
      }
    }
    core->mark_finished();
    st->complete(std::move(*r));
  });
  return {std::move(core), std::move(st)};
}

}  // namespace detail
}  // namespace tovra::rt
