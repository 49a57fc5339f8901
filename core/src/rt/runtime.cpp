/*
 * Serves one io_context with worker threads and winds them down. The constructor starts the
 * workers; each marks its thread, so that calls which would block it can be refused, then stays in
 * the io_context until work runs out or it is stopped. Shutdown drops the work guard, waits for
 * the count of running workers to reach zero and then for the blocking jobs, all under one
 * deadline, and keeps its report for later calls.
 */
#include "rt/runtime.hpp"

#include <cstdio>
#include <stdexcept>

namespace tovra::rt {

namespace {

// The runtime whose worker the current thread is (none on other threads).
thread_local const Runtime* current_worker_of = nullptr;

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

std::string ShutdownReport::summary() const {
  if (drained) return "drained";
  if (still_running.empty()) return "operations outside any task still pending";
  return "tasks still running: " + join(still_running);
}

Runtime::Runtime(RuntimeOptions options)
    : ctx_(static_cast<int>(options.workers)),
      work_(ctx_.get_executor()),
      tasks_(detail::task_list_of(ctx_.get_executor())),
      blocking_jobs_(std::make_shared<detail::TaskList>()) {
  if (options.workers == 0) throw std::invalid_argument("rt::Runtime needs at least one worker");
  // Set to the full count before the first thread starts, so a worker that leaves early cannot
  // bring it to zero while others are still to come.
  running_ = options.workers;
  threads_.reserve(options.workers);
  for (unsigned i = 0; i < options.workers; ++i)
    threads_.emplace_back([this, on_start = options.on_worker_start] { run_worker(on_start); });
}

Runtime::~Runtime() {
  {
    // The lock ends with this block because shutdown() takes the same non-recursive mutex.
    std::lock_guard lk(shutdown_mu_);
    if (report_) return;
  }
  ShutdownReport report = shutdown(kDefaultDrainLimit);
  if (!report.drained) std::fprintf(stderr, "rt::Runtime destroyed before it drained: %s\n", report.summary().c_str());
}

void Runtime::run_worker(const std::function<void()>& on_start) {
  current_worker_of = this;
  if (on_start) on_start();
  ctx_.run();
  std::lock_guard lk(mu_);
  if (--running_ == 0) workers_done_.notify_all();
}

void Runtime::refuse_on_worker(const char* what) {
  // Set on workers of any runtime, so one runtime's worker is refused by another too.
  if (current_worker_of != nullptr)
    throw std::logic_error(std::string("rt::Runtime::") + what + " called on a worker thread");
}

std::vector<std::string> Runtime::live_tasks() const {
  std::vector<std::string> out = tasks_->describe();
  for (auto& job : blocking_jobs_->describe()) out.push_back("blocking job at " + job);
  return out;
}

ShutdownReport Runtime::shutdown(Clock::duration limit) {
  std::lock_guard once(shutdown_mu_);
  if (report_) return *report_;
  refuse_on_worker("shutdown");
  const Clock::time_point deadline = Clock::now() + limit;
  work_.reset();
  bool drained;
  {
    std::unique_lock lk(mu_);
    drained = workers_done_.wait_until(lk, deadline, [this] { return running_ == 0; });
  }
  // With the workers gone, what can still end is a blocking job; a task still listed now never will.
  drained = drained && blocking_jobs_->wait_empty_until(deadline) && tasks_->size() == 0;
  ShutdownReport report{.drained = drained, .still_running = {}};
  if (!drained) {
    report.still_running = live_tasks();
    ctx_.stop();
  }
  // stop() does not interrupt a handler already running, so these joins can last past the
  // deadline.
  for (auto& t : threads_) t.join();
  report_ = report;
  return report;
}

}  // namespace tovra::rt
