// Spawned tasks, task sets, blocking jobs and timeouts.
//
//   rt::JoinHandle<int> h = rt::spawn(ex, compute());   // or rt::spawn(ex, [=] { return compute(); })
//   h.abort();                                          // any thread; harmless once finished
//   rt::JoinResult<int> r = co_await h.join();          // value, or JoinError (aborted / failed + what())
//
// Guarantees:
// - Each task runs on a strand of its own over the given executor's io_context, so a task never runs on two
//   threads at once while different tasks run in parallel. (A strand passed in is unwrapped: tasks spawned
//   from inside a task do not share their parent's strand.) spawn_on(strand, task) is the exception: tasks
//   spawned on one strand that way never run at the same time.
// - abort() ends the task at its next suspension point (every co_await of an asynchronous operation or of a
//   nested awaitable) with operation_aborted; a task aborted before it starts never runs its body. An
//   operation that ignores cancellation delays the end until it completes; a task that swallows the abort
//   keeps being cancelled at each later co_await. Aborting a finished task does nothing. Dropping a
//   JoinHandle detaches the task, which keeps running. Destroying the io_context destroys its tasks.
// - Until it ends, a task is listed among the live tasks of its io_context under the place that spawned it
//   (file:line of the spawn, on_op or timeout call), so that Runtime::shutdown can name the tasks that did
//   not end.
// - join() completes when the task has ended, with its value, JoinError::Kind::aborted, or
//   JoinError::Kind::failed carrying the escaped exception's what() text. The result is delivered once.
// - TaskSet::join_next() yields results in the order the tasks finished and nullopt once the set is empty;
//   destroying a TaskSet aborts the tasks still in it.
// - spawn_blocking(f) runs f on a shared pool of threads for blocking work (grown on demand); abort() only
//   stops a job that has not started yet.
// - timeout(d, op) runs op as a child task and returns its result, or TimedOut after d, in which case the
//   child is aborted and has ended before timeout() returns.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rt/join_error.hpp"
#include "rt/select.hpp"
#include "rt/task_internal.hpp"

namespace tovra::rt {

// Aborts a task without owning its result.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}
  void abort() const {
    if (core_) core_->abort();
  }
  bool is_finished() const { return !core_ || core_->finished(); }

 private:
  std::shared_ptr<detail::TaskCore> core_;
};

template <class T>
class JoinBranch;

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(std::shared_ptr<detail::TaskCore> core, std::shared_ptr<detail::JoinState<T>> st)
      : core_(std::move(core)), st_(std::move(st)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  // Ends the task at its next suspension point; any thread; harmless when finished.
  void abort() const {
    if (core_) core_->abort();
  }
  bool is_finished() const { return core_ && core_->finished(); }
  AbortHandle abort_handle() const { return AbortHandle(core_); }
  // The task's outcome once it has ended (delivered once; a second join() reports a failure).
  awaitable<JoinResult<T>> join();
  explicit operator bool() const { return st_ != nullptr; }

 private:
  friend class JoinBranch<T>;
  std::shared_ptr<detail::TaskCore> core_;
  std::shared_ptr<detail::JoinState<T>> st_;
};

// Starts `task` (an awaitable<T>, or a callable returning one, kept alive while the task runs). `where` names the
// task in shutdown reports.
template <class T>
JoinHandle<T> spawn(const Executor& ex, awaitable<T> task,
                    std::source_location where = std::source_location::current()) {
  auto core = std::make_shared<detail::TaskCore>(detail::task_strand(ex), where);
  auto st = std::make_shared<detail::JoinState<T>>();
  detail::launch<T>(core, std::move(task), [st](JoinResult<T> r) { st->complete(std::move(r)); });
  return JoinHandle<T>(std::move(core), std::move(st));
}
template <class F>
requires std::is_invocable_v<F&> JoinHandle<detail::task_value_t<F>> spawn(
    const Executor& ex, F f, std::source_location where = std::source_location::current()) {
  using T = detail::task_value_t<F>;
  auto core = std::make_shared<detail::TaskCore>(detail::task_strand(ex), where);
  auto st = std::make_shared<detail::JoinState<T>>();
  detail::launch<T>(core, std::move(f), [st](JoinResult<T> r) { st->complete(std::move(r)); });
  return JoinHandle<T>(std::move(core), std::move(st));
}

// A new strand over ex's io_context, for tasks that must share one (spawn_on).
inline Executor new_strand(const Executor& ex) { return detail::task_strand(ex); }

// Starts `task` on `strand` itself instead of on a strand of its own, so that it never runs at the same time
// as the other tasks spawned there (the reader and the writer of one TLS stream share its state this way).
// `strand` must be a strand (new_strand); everything else is as for spawn().
template <class T>
JoinHandle<T> spawn_on(const Executor& strand, awaitable<T> task,
                       std::source_location where = std::source_location::current()) {
  auto core = std::make_shared<detail::TaskCore>(strand, where);
  auto st = std::make_shared<detail::JoinState<T>>();
  detail::launch<T>(core, std::move(task), [st](JoinResult<T> r) { st->complete(std::move(r)); });
  return JoinHandle<T>(std::move(core), std::move(st));
}

// Runs f() on the pool for blocking work.
template <class F>
JoinHandle<std::invoke_result_t<F&>> spawn_blocking(F f, std::source_location where = std::source_location::current()) {
  auto [core, st] = detail::start_blocking(std::move(f), nullptr, where);
  return JoinHandle<std::invoke_result_t<F&>>(std::move(core), std::move(st));
}

// A set of tasks whose results are taken in finishing order.
template <class T>
class TaskSet {
 public:
  TaskSet() : s_(std::make_shared<detail::SetState<T>>()) {}
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&& o) noexcept {
    abort_all();
    s_ = std::move(o.s_);
    return *this;
  }
  TaskSet(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  AbortHandle spawn(const Executor& ex, awaitable<T> task,
                    std::source_location where = std::source_location::current()) {
    return start(ex, std::move(task), where);
  }
  template <class F>
  requires std::is_invocable_v<F&> AbortHandle spawn(const Executor& ex, F f,
                                                     std::source_location where = std::source_location::current()) {
    return start(ex, std::move(f), where);
  }

  // The next finished task's outcome, in finishing order; nullopt when the set holds no task.
  awaitable<std::optional<JoinResult<T>>> join_next();
  // A finished task's outcome if one is ready now.
  std::optional<JoinResult<T>> try_join_next() {
    std::lock_guard lk(s_->mu);
    if (s_->done.empty()) return std::nullopt;
    JoinResult<T> r = std::move(s_->done.front());
    s_->done.pop_front();
    return r;
  }
  // Aborts every task still running; their outcomes (mostly aborted) still come out of join_next().
  void abort_all() {
    if (!s_) return;
    std::vector<std::shared_ptr<detail::TaskCore>> cores;
    {
      std::lock_guard lk(s_->mu);
      for (auto& [id, core] : s_->running) cores.push_back(core);
    }
    for (auto& c : cores) c->abort();
  }
  // Tasks in the set: running, or finished and not yet joined.
  std::size_t size() const {
    std::lock_guard lk(s_->mu);
    return s_->running.size() + s_->done.size();
  }
  bool empty() const { return size() == 0; }

 private:
  template <class T2>
  friend class JoinNextBranch;

  template <class Body>
  AbortHandle start(const Executor& ex, Body body, std::source_location where) {
    auto core = std::make_shared<detail::TaskCore>(detail::task_strand(ex), where);
    std::uint64_t id;
    {
      std::lock_guard lk(s_->mu);
      id = s_->next_id++;
      s_->running.emplace(id, core);
    }
    std::weak_ptr<detail::SetState<T>> weak = s_;
    detail::launch<T>(core, std::move(body), [weak, id](JoinResult<T> r) {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lk(s->mu);
      if (s->running.erase(id) == 0) return;
      s->done.push_back(std::move(r));
      s->waiters.wake_all();
    });
    return AbortHandle(std::move(core));
  }

  std::shared_ptr<detail::SetState<T>> s_;
};

// ---- select branches ----

// The outcome of a spawned task (result JoinResult<T>).
template <class T>
class JoinBranch {
 public:
  using result_type = JoinResult<T>;
  explicit JoinBranch(JoinHandle<T>& h) : st_(h.st_) {}
  JoinBranch(JoinBranch&& o) noexcept : st_(std::move(o.st_)) {}
  JoinBranch(const JoinBranch&) = delete;
  ~JoinBranch() { disarm(); }

  std::optional<result_type> try_take() {
    std::lock_guard lk(st_->mu);
    if (!st_->finished) return std::nullopt;
    if (st_->taken) {
      JoinError e{JoinError::Kind::failed, "task result already taken", nullptr};
      return result_type(std::unexpect, std::move(e));
    }
    st_->taken = true;
    return std::move(*st_->result);
  }
  void arm(const Executor&, const std::shared_ptr<detail::Waker>& w) {
    std::lock_guard lk(st_->mu);
    armed_ = true;
    node_.waker = w;
    if (st_->finished)
      w->wake();
    else
      st_->waiters.push_back(node_);
  }
  void disarm() {
    if (!armed_) return;
    std::lock_guard lk(st_->mu);
    st_->waiters.remove(node_);
    armed_ = false;
  }

 private:
  std::shared_ptr<detail::JoinState<T>> st_;
  detail::WaitNode node_;
  bool armed_ = false;
};

// The next outcome of a TaskSet (result std::optional<JoinResult<T>>, nullopt when the set is empty).
template <class T>
class JoinNextBranch {
 public:
  using result_type = std::optional<JoinResult<T>>;
  explicit JoinNextBranch(TaskSet<T>& set) : s_(set.s_.get()) {}
  JoinNextBranch(JoinNextBranch&& o) noexcept : s_(o.s_) {}
  JoinNextBranch(const JoinNextBranch&) = delete;
  ~JoinNextBranch() { disarm(); }

  std::optional<result_type> try_take() {
    std::lock_guard lk(s_->mu);
    if (!s_->done.empty()) {
      result_type r(std::move(s_->done.front()));
      s_->done.pop_front();
      return r;
    }
    if (s_->running.empty()) return result_type();
    return std::nullopt;
  }
  void arm(const Executor&, const std::shared_ptr<detail::Waker>& w) {
    std::lock_guard lk(s_->mu);
    armed_ = true;
    node_.waker = w;
    if (!s_->done.empty() || s_->running.empty())
      w->wake();
    else
      s_->waiters.push_back(node_);
  }
  void disarm() {
    if (!armed_) return;
    std::lock_guard lk(s_->mu);
    s_->waiters.remove(node_);
    armed_ = false;
  }

 private:
  detail::SetState<T>* s_;
  detail::WaitNode node_;
  bool armed_ = false;
};

// An arbitrary awaitable run as a child task (result T, std::monostate for void). An exception escaping the
// child is rethrown by the select. When another branch wins, the child is aborted and awaited.
template <class T>
class OpBranch {
 public:
  using result_type = typename detail::Unit<T>::type;
  OpBranch(awaitable<T> op, std::source_location where) : op_(std::move(op)), where_(where) {}
  OpBranch(OpBranch&& o) noexcept : op_(std::move(o.op_)), where_(o.where_) {}
  OpBranch(const OpBranch&) = delete;

  std::optional<result_type> try_take() {
    if (!join_) return std::nullopt;
    auto r = join_->try_take();
    if (!r) return std::nullopt;
    taken_ = true;
    if (!*r) {
      if (r->error().exception) std::rethrow_exception(r->error().exception);
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    if constexpr (std::is_void_v<T>)
      return std::monostate{};
    else
      return std::move(**r);
  }
  void arm(const Executor& ex, const std::shared_ptr<detail::Waker>& w) {
    if (!join_) {
      handle_ = rt::spawn(ex, std::move(op_), where_);
      join_.emplace(handle_);
    }
    join_->arm(ex, w);
  }
  void disarm() {
    if (join_) join_->disarm();
  }
  awaitable<void> finish() {
    if (!join_ || taken_) co_return;
    handle_.abort();
    // An abort of this task cuts the wait short; the child must still have ended when the select returns.
    while (!handle_.is_finished()) {
      try {
        (void)co_await handle_.join();
      } catch (const boost::system::system_error&) {
      }
    }
  }

 private:
  awaitable<T> op_;
  std::source_location where_;
  JoinHandle<T> handle_;
  std::optional<JoinBranch<T>> join_;
  bool taken_ = false;
};

template <class T>
JoinBranch<T> on_join(JoinHandle<T>& h) {
  return JoinBranch<T>(h);
}
template <class T>
JoinNextBranch<T> on_join_next(TaskSet<T>& set) {
  return JoinNextBranch<T>(set);
}
// Select branch: run `op` as a child task.
template <class T>
OpBranch<T> on_op(awaitable<T> op, std::source_location where = std::source_location::current()) {
  return OpBranch<T>(std::move(op), where);
}

template <class T>
awaitable<JoinResult<T>> JoinHandle<T>::join() {
  return detail::wait_for(JoinBranch<T>(*this));
}
template <class T>
awaitable<std::optional<JoinResult<T>>> TaskSet<T>::join_next() {
  return detail::wait_for(JoinNextBranch<T>(*this));
}

struct TimedOut {};

// op's result, or TimedOut when the steady clock reaches `at` first (op is then aborted and has ended).
template <class T>
awaitable<std::expected<T, TimedOut>> timeout_at(Clock::time_point at, awaitable<T> op,
                                                 std::source_location where = std::source_location::current()) {
  auto child = on_op(std::move(op), where);
  auto deadline = on_deadline(at);
  auto r = co_await select_biased(std::move(child), std::move(deadline));
  if (r.index() == 1) co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>)
    co_return std::expected<void, TimedOut>();
  else
    co_return std::move(std::get<0>(r));
}

// op's result, or TimedOut when d passes first (op is then aborted and has ended).
template <class T>
awaitable<std::expected<T, TimedOut>> timeout(Clock::duration d, awaitable<T> op,
                                              std::source_location where = std::source_location::current()) {
  return timeout_at(Clock::now() + d, std::move(op), where);
}

}  // namespace tovra::rt
