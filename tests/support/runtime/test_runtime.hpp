// The runtime under every asynchronous test: an rt::Runtime whose shutdown is checked, a way to run a test body
// as a task, and the assertions a coroutine can use.
//
//   TEST(Thing, Works) {
//     rt::testing::run_async([&]() -> awaitable<void> {   // or a body taking the executor
//       CO_ASSERT_AWAIT(connect());
//       CO_EXPECT_EVENTUALLY(stack.is_alive());
//     });
//   }
//
//   TestRuntime rt({.netns = "/run/netns/lab-host"});    // a fixture's own runtime, workers in a namespace
//   auto stream = rt.block_on(stack->connect_tcp(peer, port, 5s));
//
// Guarantees:
// - TestRuntime's workers enter `netns` (when given) and mount `hosts_file` over /etc/hosts in a mount namespace
//   of their own (when given) before running anything; a failure aborts the process, so a client never runs
//   in the machine's own namespace and the machine's files are never touched.
// - block_on(task, limit) aborts the process with a message naming the live tasks when the task has not ended
//   within `limit` (the test cannot go on without its value).
// - Destroying a TestRuntime lets every task end by itself: when tasks or operations remain after
//   `drain_limit`, the test fails with the places that spawned them (a task that never ends is a fault, and
//   tearing it down would hide it).
// - run_async(body) runs body as a task on a fresh TestRuntime: the test fails when the body does not end within
//   `limit` (its task is then aborted), when an exception escapes it, or when the runtime does not drain.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "rt/rt.hpp"

// ASSERT_* returns; inside a coroutine use this instead.
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

// Checks the result of a co_await (kept a statement of its own, outside gtest's macros).
#define CO_ASSERT_AWAIT(expr)                      \
  do {                                             \
    auto co_result_ = co_await expr;               \
    if (!co_result_) {                             \
      ADD_FAILURE() << "assertion failed: " #expr; \
      co_return;                                   \
    }                                              \
  } while (0)
#define CO_ASSERT_EVENTUALLY(cond)                                     \
  do {                                                                 \
    auto co_pred_ = [&] { return static_cast<bool>(cond); };           \
    bool co_ok_ = co_await ::tovra::rt::testing::eventually(co_pred_); \
    if (!co_ok_) {                                                     \
      ADD_FAILURE() << "never became true: " #cond;                    \
      co_return;                                                       \
    }                                                                  \
  } while (0)
#define CO_EXPECT_EVENTUALLY(cond)                                     \
  do {                                                                 \
    auto co_pred_ = [&] { return static_cast<bool>(cond); };           \
    bool co_ok_ = co_await ::tovra::rt::testing::eventually(co_pred_); \
    EXPECT_TRUE(co_ok_) << "never became true: " #cond;                \
  } while (0)

namespace tovra::rt::testing {

using namespace std::chrono_literals;

struct TestRuntimeOptions {
  unsigned workers = 3;
  std::string netns;  // "/run/netns/NAME": the namespace the workers run in; empty: this process's own
  // A hosts file that the workers (and the threads they start, such as the resolver's) see at /etc/hosts, in a
  // private mount namespace of their own; empty: the machine's.
  std::string hosts_file;
  Clock::duration drain_limit = 10s;
};

class TestRuntime {
 public:
  explicit TestRuntime(unsigned workers = 3);
  explicit TestRuntime(TestRuntimeOptions options);
  ~TestRuntime();
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  Executor executor() { return runtime_.executor(); }
  Runtime& runtime() { return runtime_; }

  template <class T>
  T block_on(awaitable<T> task, Clock::duration limit = 60s) {
    auto r = runtime_.block_on(std::move(task), limit);
    if (!r) hung(limit);
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

 private:
  [[noreturn]] void hung(Clock::duration limit);

  Clock::duration drain_limit_;
  Runtime runtime_;
};

// Runs body() (or body(executor)) as a task on a fresh TestRuntime of `workers` threads and waits for it.
template <class Body>
void run_async(Body body, unsigned workers = 3, Clock::duration limit = 30s) {
  TestRuntime rt(workers);
  Executor ex = rt.executor();
  auto task = [&] {
    if constexpr (std::is_invocable_v<Body&, Executor>)
      return body(ex);
    else
      return body();
  }();
  std::expected<void, TimedOut> ended;
  try {
    ended = rt.runtime().block_on(std::move(task), limit);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "test task ended: " << e.what();
    return;
  }
  if (!ended)
    ADD_FAILURE() << "test task hung (still running after " << std::chrono::duration<double>(limit).count() << " s)";
}

// Polls pred every millisecond until it holds or `limit` passes. Name the predicate before the co_await.
template <class Pred>
awaitable<bool> eventually(Pred pred, Clock::duration limit = 5s) {
  auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= deadline) co_return false;
    co_await rt::sleep(1ms);
  }
  co_return true;
}

}  // namespace tovra::rt::testing
