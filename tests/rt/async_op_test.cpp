/*
 * Checks that a socket read wrapped by on_async can be one branch of a select: it may win with its
 * error code and byte count, lose and be cancelled, or be ended together with an aborted task.
 * These tests read from one end of a connected local socket pair while a watch channel supplies
 * the competing branch. The last test stands apart and counts overlaps between three tasks spawned
 * on one strand.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "runtime/test_runtime.hpp"

namespace tovra::rt::testing {
namespace {

namespace net = boost::asio;

using Socket = net::local::stream_protocol::socket;

TEST(OnAsync, TheOperationWinsWithItsResult) {
  run_async([](Executor ex) -> awaitable<void> {
    Socket a(ex), b(ex);
    net::local::connect_pair(a, b);
    // Nothing is sent here and the sender stays alive, so the stop branch cannot fire and index 1
    // must come from the read.
    auto stop = watch_channel<bool>(false);
    std::array<uint8_t, 8> buf{};
    auto writer = spawn(ex, [&]() -> awaitable<void> {
      co_await sleep(2ms);
      co_await net::async_write(b, net::buffer("hey", 3), net::use_awaitable);
    });
    auto read = on_async([&](auto handler) { a.async_read_some(net::buffer(buf), std::move(handler)); });
    auto waiting = select_biased(on_changed(stop.second), std::move(read));
    auto r = co_await std::move(waiting);
    // Joined before the checks because CO_ASSERT may leave the body early, and the writer still
    // refers to its locals.
    co_await writer.join();
    CO_ASSERT(r.index() == 1);
    EXPECT_FALSE(std::get<1>(r).ec);
    EXPECT_EQ(std::get<1>(r).bytes, 3u);
    EXPECT_EQ(buf[0], 'h');
  });
}

TEST(OnAsync, ALosingOperationIsCancelledAndHasEndedWhenTheSelectReturns) {
  run_async([](Executor ex) -> awaitable<void> {
    Socket a(ex), b(ex);
    net::local::connect_pair(a, b);
    auto stop = watch_channel<bool>(false);
    auto sender = spawn(ex, [&]() -> awaitable<void> {
      co_await sleep(2ms);
      stop.first.send(true);
    });
    std::array<uint8_t, 8> buf{};
    auto read = on_async([&](auto handler) { a.async_read_some(net::buffer(buf), std::move(handler)); });
    auto waiting = select_biased(on_changed(stop.second), std::move(read));
    auto r = co_await std::move(waiting);
    co_await sender.join();
    CO_ASSERT(r.index() == 0);
    // The cancelled read took nothing: what comes now is read whole by the next read.
    co_await net::async_write(b, net::buffer("abc", 3), net::use_awaitable);
    // async_read completes only when all three bytes are in, so a byte swallowed by the cancelled
    // read would leave this one waiting.
    std::array<uint8_t, 3> next{};
    co_await net::async_read(a, net::buffer(next), net::use_awaitable);
    EXPECT_EQ(next[2], 'c');
  });
}

TEST(OnAsync, AnAbortedTaskWaitsForItsOperationToEnd) {
  run_async([](Executor ex) -> awaitable<void> {
    Socket a(ex), b(ex);
    net::local::connect_pair(a, b);
    std::atomic<bool> parked{false};
    auto reader = spawn(ex, [&]() -> awaitable<void> {
      // The buffer lives in the reader's own frame, so a read still pending after the task ended
      // would write into freed memory.
      std::array<uint8_t, 8> buf{};
      auto read = on_async([&](auto handler) {
        a.async_read_some(net::buffer(buf), std::move(handler));
        // Set only after the read has been started, so the abort finds an operation already
        // pending.
        parked = true;
      });
      auto stop = watch_channel<bool>(false);
      auto waiting = select_biased(on_changed(stop.second), std::move(read));
      co_await std::move(waiting);
      ADD_FAILURE() << "the select returned in an aborted task";
    });
    while (!parked) co_await sleep(1ms);
    reader.abort();
    auto r = co_await reader.join();
    EXPECT_TRUE(!r && r.error().is_aborted());
  });
}

TEST(SpawnOn, TasksOnOneStrandNeverRunAtOnce) {
  run_async([](Executor ex) -> awaitable<void> {
    const Executor strand = new_strand(ex);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    auto body = [&]() -> awaitable<void> {
      for (int i = 0; i < 2000; ++i) {
        // fetch_add returns the count before this entry, so a second body coming in while one is
        // inside sees 1 and records an overlap.
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(5));  // long enough for another worker to come in
        inside.fetch_sub(1);
        // The count is back at 0 before yielding, so tasks may interleave here without being
        // counted as overlapping.
        co_await yield_now();
      }
    };
    auto t1 = spawn_on(strand, body());
    auto t2 = spawn_on(strand, body());
    auto t3 = spawn_on(strand, body());
    co_await t1.join();
    co_await t2.join();
    co_await t3.join();
    EXPECT_EQ(overlaps.load(), 0);
  });
}

}  // namespace
}  // namespace tovra::rt::testing
