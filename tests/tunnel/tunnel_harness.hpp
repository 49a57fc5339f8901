// Shared pieces of the exit tunnel tests: a 3-thread runtime like the engine's to run a test body on, and
// the assertions a coroutine can use.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <vector>

#include "rt/rt.hpp"

// ASSERT_* returns; inside a coroutine use this instead.
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)
#define CO_ASSERT_EVENTUALLY(cond)                                      \
  do {                                                                  \
    auto co_pred_ = [&] { return static_cast<bool>(cond); };            \
    bool co_ok_ = co_await ::tovra::tunnel_test::eventually(co_pred_);  \
    if (!co_ok_) {                                                      \
      ADD_FAILURE() << "never became true: " #cond;                     \
      co_return;                                                        \
    }                                                                   \
  } while (0)

namespace tovra::tunnel_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs body(ex) as a task on a 3-thread io_context and waits for it (30 s at most). Afterwards every task
// the body left behind must wind down by itself within 5 s.
inline void run_async(std::function<asio::awaitable<void>(rt::Executor)> body) {
  asio::io_context ioc(3);
  auto work = asio::make_work_guard(ioc);
  rt::Executor ex = ioc.get_executor();
  auto done = asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        rt::JoinResult<void> r = co_await rt::spawn(ex, body(ex)).join();
        if (!r) throw std::runtime_error("test task ended: " + r.error().message);
      },
      asio::use_future);
  std::vector<std::future<void>> pool;
  for (int i = 0; i < 3; ++i) pool.push_back(std::async(std::launch::async, [&] { ioc.run(); }));
  bool finished = done.wait_for(30s) == std::future_status::ready;
  work.reset();
  bool drained = true;
  for (auto& t : pool) drained = drained && t.wait_for(5s) == std::future_status::ready;
  if (!drained) ioc.stop();
  for (auto& t : pool) t.wait();
  ASSERT_TRUE(finished) << "test task hung";
  EXPECT_TRUE(drained) << "tasks were still running after the test";
  done.get();
}

// Polls pred every millisecond until it holds or `limit` passes. Name the predicate before the co_await.
template <class Pred>
asio::awaitable<bool> eventually(Pred pred, rt::Clock::duration limit = 5s) {
  auto deadline = rt::Clock::now() + limit;
  while (!pred()) {
    if (rt::Clock::now() >= deadline) co_return false;
    co_await rt::sleep(1ms);
  }
  co_return true;
}

}  // namespace tovra::tunnel_test
