/*
 * Exercises the watch channel, which holds one latest value and lets each receiver track the
 * version it has seen. The plain tests drive both halves directly, and those that await a change
 * run inside run_async. One side is closed midway by moving it into a short-lived local.
 */
#include <gtest/gtest.h>

#include "runtime/test_runtime.hpp"

namespace tovra::rt::testing {
namespace {

TEST(Watch, SendWithoutReceiversIsNotStored) {
  auto [tx, rx] = watch_channel<int>(1);
  EXPECT_TRUE(tx.send(2));
  { auto drop = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  // With the last receiver gone the send is refused and 3 is discarded, so borrow still gives 2. A
  // receiver subscribed afterwards starts at the current version and reports no change.
  EXPECT_FALSE(tx.send(3));
  EXPECT_EQ(tx.borrow(), 2);
  auto late = tx.subscribe();
  EXPECT_EQ(late.borrow(), 2);
  EXPECT_FALSE(late.has_changed());
}

TEST(Watch, ChangedMarksSeenCoalescesAndEndsWhenSendersGone) {
  run_async([](Executor) -> awaitable<void> {
    auto [tx, rx] = watch_channel<int>(0);
    auto tx2 = tx;  // a clone keeps the channel open
    tx.send(1);
    tx.send(2);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(co_await rx.changed());  // two sends, one change
    EXPECT_EQ(rx.borrow(), 2);
    EXPECT_FALSE(rx.has_changed());
    tx2.send(3);
    { auto drop = std::move(tx); }
    { auto drop = std::move(tx2); }
    EXPECT_TRUE(co_await rx.changed());  // the value sent before the senders left still counts
    EXPECT_EQ(rx.borrow(), 3);
    EXPECT_FALSE(co_await rx.changed());
    EXPECT_TRUE(rx.is_closed());
  });
}

TEST(Watch, SendWakesEveryWaitingReceiver) {
  run_async([](Executor ex) -> awaitable<void> {
    auto [tx, rx] = watch_channel<int>(0);
    TaskSet<int> waiters;
    for (int i = 0; i < 5; ++i) {
      waiters.spawn(ex, [r = rx]() mutable -> awaitable<int> {
        if (!co_await r.changed()) co_return -1;
        co_return r.borrow();
      });
    }
    // Gives the five tasks time to park in changed(), so that the send has to wake waiting
    // receivers and is not merely found pending.
    co_await sleep(5ms);
    EXPECT_TRUE(tx.send(7));
    for (int i = 0; i < 5; ++i) {
      auto r = co_await waiters.join_next();
      CO_ASSERT(r && *r);
      EXPECT_EQ(**r, 7);
    }
  });
}

TEST(Watch, MarkSeenAndMarkChanged) {
  auto [tx, rx] = watch_channel<int>(0);
  tx.send(1);
  auto copy = rx;  // keeps the seen version of its source
  EXPECT_TRUE(copy.has_changed());
  rx.mark_seen();
  EXPECT_FALSE(rx.has_changed());
  rx.mark_changed();
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 1);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(copy.has_changed());
}

}  // namespace
}  // namespace tovra::rt::testing
