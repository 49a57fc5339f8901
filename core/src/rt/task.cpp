#include "rt/task.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <string_view>
#include <thread>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovra::rt {

namespace net = boost::asio;

namespace detail {

namespace {

// The live tasks of one io_context.
class LiveTasks : public net::execution_context::service {
 public:
  using key_type = LiveTasks;
  static inline net::execution_context::id id;

  explicit LiveTasks(net::execution_context& ctx) : service(ctx) {}
  const std::shared_ptr<TaskList>& list() const { return list_; }

 private:
  void shutdown() override {}

  std::shared_ptr<TaskList> list_ = std::make_shared<TaskList>();
};

// "dir/file.cpp:line" of a full source path.
std::string short_place(const std::source_location& where) {
  std::string_view file = where.file_name();
  std::size_t cut = file.rfind('/');
  if (cut != std::string_view::npos && cut > 0) {
    std::size_t dir = file.rfind('/', cut - 1);
    file.remove_prefix(dir == std::string_view::npos ? 0 : dir + 1);
  }
  return std::string(file) + ":" + std::to_string(where.line());
}

}  // namespace

TaskCore::TaskCore(Executor strand, std::source_location where)
    : strand_(std::move(strand)), where_(where), list_(task_list_of(strand_)) {
  list_->add(*this);
}

TaskCore::TaskCore(std::shared_ptr<TaskList> list, std::source_location where) : where_(where), list_(std::move(list)) {
  if (list_) list_->add(*this);
}

TaskCore::~TaskCore() {
  if (list_) list_->remove(*this);
}

void TaskCore::mark_finished() {
  finished_.store(true, std::memory_order_release);
  // Only the task's body calls this, while it holds the core: no other thread touches list_ meanwhile.
  if (auto list = std::exchange(list_, nullptr)) list->remove(*this);
}

std::string TaskCore::where() const { return short_place(where_); }

void TaskList::add(TaskCore& task) {
  std::lock_guard lk(mu_);
  task.live_prev_ = nullptr;
  task.live_next_ = head_;
  if (head_) head_->live_prev_ = &task;
  head_ = &task;
  ++size_;
}

void TaskList::remove(TaskCore& task) {
  std::lock_guard lk(mu_);
  (task.live_prev_ ? task.live_prev_->live_next_ : head_) = task.live_next_;
  if (task.live_next_) task.live_next_->live_prev_ = task.live_prev_;
  task.live_prev_ = task.live_next_ = nullptr;
  if (--size_ == 0) cv_.notify_all();
}

std::size_t TaskList::size() const {
  std::lock_guard lk(mu_);
  return size_;
}

std::vector<std::string> TaskList::describe() const {
  std::vector<std::string> out;
  std::lock_guard lk(mu_);
  for (const TaskCore* t = head_; t; t = t->live_next_) out.push_back(t->where());
  std::reverse(out.begin(), out.end());
  return out;
}

bool TaskList::wait_empty_until(Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, deadline, [this] { return size_ == 0; });
}

std::shared_ptr<TaskList> task_list_of(const Executor& ex) {
  return net::use_service<LiveTasks>(net::query(ex, net::execution::context)).list();
}

void TaskCore::abort() {
  if (abort_requested_.exchange(true, std::memory_order_acq_rel)) return;
  if (!strand_) return;  // a blocking job: only a job that has not started is stopped
  // The signal and the task's cancellation handlers are touched only on the task's strand.
  net::post(strand_, [self = shared_from_this()] {
    if (!self->finished()) self->signal_.emit(net::cancellation_type::terminal);
  });
}

Executor task_strand(const Executor& ex) {
  // Over an io_context the strand holds its plain executor (TaskStrand), which the wake path posts to without
  // going through the type-erased Executor.
  if (const auto* s = ex.target<TaskStrand>()) return net::make_strand(s->get_inner_executor());
  if (const auto* s = ex.target<net::strand<Executor>>()) return task_strand(s->get_inner_executor());
  if (const auto* io = ex.target<net::io_context::executor_type>()) return net::make_strand(*io);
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
  void run(UniqueFunction<void()> job) {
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
  std::deque<UniqueFunction<void()>> jobs_;
  std::size_t idle_ = 0;
};

}  // namespace

void run_blocking(UniqueFunction<void()> job) {
  static BlockingPool* pool = new BlockingPool;
  pool->run(std::move(job));
}

}  // namespace detail

awaitable<void> sleep(Clock::duration d) {
  const Clock::time_point at = Clock::now() + d;
  co_await sleep_until(at);
}

awaitable<void> sleep_until(Clock::time_point at) {
  net::steady_timer t(co_await net::this_coro::executor, at);
  co_await t.async_wait(net::use_awaitable);
}

awaitable<void> yield_now() { co_await net::post(co_await net::this_coro::executor, net::use_awaitable); }

}  // namespace tovra::rt
