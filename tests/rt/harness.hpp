// Runs a test body as a task on a 3-thread io_context (like the engine's runtime) and waits for it.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "rt/rt.hpp"

// ASSERT_* returns; inside a coroutine returning awaitable<void> use this instead.
#define CO_ASSERT(cond)                          \
  do {                                           \
    if (!(cond)) {                               \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                 \
    }                                            \
  } while (0)

namespace tovra::rt::testing {

using namespace std::chrono_literals;
namespace net = boost::asio;

// Runs body(ex) as a spawned task on `threads` worker threads; fails the test if it does not end within 20 s.
inline void run_mt(std::function<awaitable<void>(Executor)> body, int threads = 3) {
  net::io_context ioc(threads);
  auto work = net::make_work_guard(ioc);
  Executor ex = ioc.get_executor();
  auto fut = net::co_spawn(ex, [&]() -> awaitable<void> {
    JoinResult<void> r = co_await spawn(ex, body(ex)).join();
    if (!r) throw std::runtime_error("test task ended: " + r.error().message);
  }, net::use_future);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  bool done = fut.wait_for(20s) == std::future_status::ready;
  work.reset();
  ioc.stop();
  for (auto& t : pool) t.join();
  ASSERT_TRUE(done) << "test task hung";
  fut.get();
}

}  // namespace tovra::rt::testing
