/*
 * Tests the Runtime from an ordinary thread outside its workers: spawning, blocking on a result
 * with or without a time limit, and shutting down. Shutdown waits up to its limit for tasks and
 * blocking jobs, then returns a report that either says drained or names where each unfinished one
 * was spawned. Tests that need something to stay unfinished park tasks on a Notify that is never
 * signalled. Results that workers write are shared through atomics or a mutex.
 */
#include "rt/runtime.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "rt/sync.hpp"

namespace tovra::rt {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// How a report names a task spawned at `where` of this file.
std::string place(const std::source_location& where) { return "rt/runtime_test.cpp:" + std::to_string(where.line()); }

// Takes the pointer by value so that the coroutine frame itself keeps the Notify alive for as long
// as it waits.
awaitable<void> wait_forever(std::shared_ptr<Notify> never) { co_await never->notified(); }

TEST(Runtime, TasksRunOnExactlyTheWorkersWhichStartedFirst) {
  std::mutex mu;
  std::set<std::thread::id> started;
  // The workers may run this hook at the same time, so the set is guarded by the mutex.
  RuntimeOptions options{.workers = 3, .on_worker_start = [&] {
                           std::lock_guard lk(mu);
                           started.insert(std::this_thread::get_id());
                         }};
  Runtime runtime(options);
  EXPECT_EQ(runtime.workers(), 3u);

  // Three tasks that each wait for all three can only finish when each has a worker of its own.
  std::atomic<int> arrived = 0;
  auto meet = [&]() -> awaitable<std::thread::id> {
    // The wait that follows yields the thread, not the coroutine, so a task keeps its worker until
    // all three have arrived. On two workers the third task would never get to run.
    ++arrived;
    while (arrived.load() < 3) std::this_thread::yield();
    co_return std::this_thread::get_id();
  };
  std::vector<JoinHandle<std::thread::id>> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(runtime.spawn(meet));
  std::set<std::thread::id> ran_on;
  for (auto& t : tasks) {
    auto joined = t.join();
    ran_on.insert(runtime.block_on(std::move(joined)).value());
  }
  EXPECT_EQ(ran_on.size(), 3u);
  std::lock_guard lk(mu);
  EXPECT_EQ(started, ran_on);
  // The thread that built the runtime and calls block_on is not one of the workers.
  EXPECT_FALSE(started.contains(std::this_thread::get_id()));
}

TEST(Runtime, BlockOnGivesTheValueOrRethrowsWhatEscaped) {
  Runtime runtime(2);
  EXPECT_EQ(runtime.block_on([]() -> awaitable<int> { co_return 7; }()), 7);
  runtime.block_on([]() -> awaitable<void> { co_await sleep(1ms); }());
  // The exception is thrown inside the coroutine and must surface in the calling thread.
  EXPECT_THROW(runtime.block_on([]() -> awaitable<int> { throw std::runtime_error("inside"); }()), std::runtime_error);
  // With a limit, block_on returns a result that may hold no value, so it is unwrapped here.
  auto in_time = runtime.block_on([]() -> awaitable<int> { co_return 8; }(), 5s);
  EXPECT_EQ(in_time.value(), 8);
}

TEST(Runtime, BlockOnWithALimitAbortsATaskThatTakesLonger) {
  Runtime runtime(1);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The flag is a parameter and not a capture, so it lives in the coroutine frame and does not
  // depend on the lambda object.
  auto slow = [](std::shared_ptr<std::atomic<bool>> ended) -> awaitable<void> {
    struct SetOnExit {
      std::shared_ptr<std::atomic<bool>> flag;
      // Runs when the frame is unwound, so the flag tells that the aborted task really ended long
      // before its hour was up.
      ~SetOnExit() { *flag = true; }
    } guard{std::move(ended)};
    co_await sleep(1h);
  };
  auto r = runtime.block_on(slow(ended), 20ms);
  EXPECT_FALSE(r.has_value());
  // The flag is read only after shutdown reports drained, because block_on returning at its limit
  // does not by itself show that the task has ended.
  ShutdownReport report = runtime.shutdown(5s);
  EXPECT_TRUE(report.drained) << report.summary();
  EXPECT_TRUE(ended->load());
}

TEST(Runtime, BlockOnAndShutdownAreRefusedOnAWorker) {
  Runtime runtime(1);
  // This body runs on the only worker. Blocking there would hold the very thread the inner
  // coroutine needs, so both calls must throw instead; the messages are collected and returned as
  // the task's value.
  std::string refused = runtime.block_on([&runtime]() -> awaitable<std::string> {
    std::string what;
    try {
      runtime.block_on([]() -> awaitable<void> { co_return; }());
    } catch (const std::logic_error& e) {
      what = e.what();
    }
    try {
      runtime.shutdown();
    } catch (const std::logic_error& e) {
      what += "; " + std::string(e.what());
    }
    co_return what;
  }());
  EXPECT_EQ(refused,
            "rt::Runtime::block_on called on a worker thread; rt::Runtime::shutdown called on a worker thread");
}

TEST(Runtime, ShutdownWaitsForTasksAndBlockingJobsThatEndByThemselves) {
  Runtime runtime(2);
  std::atomic<bool> task_done = false, job_done = false;
  auto task = runtime.spawn([&]() -> awaitable<void> {
    co_await sleep(30ms);
    task_done = true;
  });
  // The job lasts 60 ms against the task's 30 ms, so a shutdown that waited for tasks alone would
  // return before job_done is set.
  auto job = runtime.spawn_blocking([&] {
    std::this_thread::sleep_for(60ms);
    job_done = true;
  });
  ShutdownReport report = runtime.shutdown(10s);
  EXPECT_TRUE(report.drained);
  EXPECT_THAT(report.still_running, IsEmpty());
  EXPECT_EQ(report.summary(), "drained");
  EXPECT_TRUE(task_done);
  EXPECT_TRUE(job_done);
}

TEST(Runtime, ShutdownNamesWhereEachTaskThatDidNotEndWasSpawned) {
  auto release_job = std::make_shared<std::atomic<bool>>(false);  // the job may outlive the test
  Runtime runtime(2);
  auto never = std::make_shared<Notify>();
  // The two locations are taken on separate lines so that the outer and inner task can be told
  // apart in the report.
  const auto outer_at = std::source_location::current();
  const auto inner_at = std::source_location::current();
  auto outer = runtime.spawn(
      [never, inner_at]() -> awaitable<void> {
        const Executor ex = co_await boost::asio::this_coro::executor;
        auto inner = spawn(ex, wait_forever(never), inner_at);
        co_await never->notified();
      },
      outer_at);
  const auto job_at = std::source_location::current();
  auto job = runtime.spawn_blocking(
      [release_job] {
        while (!*release_job) std::this_thread::sleep_for(1ms);
      },
      job_at);
  // The inner task is spawned only once the outer one runs, so this polls, for at least 5 s before
  // giving up, until both tasks and the job are listed.
  for (int i = 0; i < 5000 && runtime.live_tasks().size() < 3; ++i) std::this_thread::sleep_for(1ms);

  // Nothing can finish within the 50 ms: the Notify is never signalled and the job is released
  // only after the report is made.
  ShutdownReport report = runtime.shutdown(50ms);
  *release_job = true;
  EXPECT_FALSE(report.drained);
  // ElementsAre also fixes the order: the outer task, the inner task, then the blocking job.
  EXPECT_THAT(report.still_running, ElementsAre(place(outer_at), place(inner_at), "blocking job at " + place(job_at)));
  EXPECT_EQ(report.summary(),
            "tasks still running: " + place(outer_at) + ", " + place(inner_at) + ", blocking job at " + place(job_at));
  // The job has been released by now, yet the list must stay as first reported.
  EXPECT_EQ(runtime.shutdown(1s).still_running, report.still_running) << "a second call gives the first report";
}

TEST(ShutdownReport, SaysWhatWasLeft) {
  EXPECT_EQ((ShutdownReport{}).summary(), "drained");
  // Not drained but with no task to name, so the summary needs a text of its own in place of an
  // empty list.
  EXPECT_EQ((ShutdownReport{.drained = false, .still_running = {}}).summary(),
            "operations outside any task still pending");
  EXPECT_EQ((ShutdownReport{.drained = false, .still_running = {"a/b.cpp:1", "c/d.cpp:2"}}).summary(),
            "tasks still running: a/b.cpp:1, c/d.cpp:2");
}

}  // namespace
}  // namespace tovra::rt
