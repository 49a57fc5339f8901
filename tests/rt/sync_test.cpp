/*
 * Tests Notify and Semaphore, mainly what happens to a notification or permit when nobody waits,
 * when one task waits and when several do. Tests that depend on who is parked run on a single
 * worker: a waiter raises a counter or flag and then waits without suspending in between, so once
 * another task sees the change, the waiter is parked. Helper tasks share the object through a
 * shared_ptr.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "runtime/test_runtime.hpp"

namespace tovra::rt::testing {
namespace {

// Whether `n` has a notification ready within a short grace period.
awaitable<bool> notified_soon(Notify& n) {
  // The notification is listed first, so it wins if both branches are ready. A true result also
  // consumes it, which lets callers ask twice to count what was stored.
  auto r = co_await select_biased(on_notified(n), on_sleep(3ms));
  co_return r.index() == 0;
}

TEST(Notify, PermitIsStoredOnceWhenNobodyWaits) {
  run_async([](Executor) -> awaitable<void> {
    Notify n;
    // Three calls with no waiter collapse into one stored permit, so the first check succeeds and
    // the second finds nothing.
    n.notify_one();
    n.notify_one();
    n.notify_one();
    EXPECT_TRUE(co_await notified_soon(n));
    EXPECT_FALSE(co_await notified_soon(n));
  });
}

TEST(Notify, NotifyOneWakesOneWaiterAndASecondIsRemembered) {
  run_async(
      [](Executor ex) -> awaitable<void> {
        auto n = std::make_shared<Notify>();
        std::atomic<int> woken = 0;
        TaskSet<void> waiters;
        for (int i = 0; i < 2; ++i)
          waiters.spawn(ex, [n, &woken]() -> awaitable<void> {
            co_await n->notified();
            ++woken;
          });
        co_await sleep(3ms);  // both parked
        n->notify_one();
        co_await waiters.join_next();
        // Gives a wrongly woken second waiter time to show up in the count.
        co_await sleep(2ms);
        EXPECT_EQ(woken.load(), 1);
        n->notify_one();
        co_await waiters.join_next();
        EXPECT_EQ(woken.load(), 2);
        // One notification went to the parked waiter, the next one is kept for a later wait.
        std::atomic<bool> started = false;
        auto single = spawn(ex, [n, &started]() -> awaitable<void> {
          started = true;
          co_await n->notified();
        });
        CO_ASSERT_EVENTUALLY(started.load());  // and so parked: the one worker ran it up to its wait
        // Both calls run without a suspension between them, so on one worker the waiter cannot
        // resume in between: the first call wakes it and the second has to be stored.
        n->notify_one();
        n->notify_one();
        EXPECT_TRUE(co_await single.join());
        EXPECT_TRUE(co_await notified_soon(*n));
      },
      1);
}

TEST(Notify, NotifyWaitersWakesAllAndStoresNothing) {
  run_async(
      [](Executor ex) -> awaitable<void> {
        auto n = std::make_shared<Notify>();
        TaskSet<void> waiters;
        std::atomic<int> started = 0;
        for (int i = 0; i < 3; ++i) {
          waiters.spawn(ex, [n, &started]() -> awaitable<void> {
            ++started;
            co_await n->notified();
          });
        }
        // A waiter still on its way would never wake; with one worker, a waiter that started has parked.
        CO_ASSERT_EVENTUALLY(started.load() == 3);
        n->notify_waiters();
        // Three joins succeed after a single call, so every parked waiter was woken.
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await waiters.join_next());
        EXPECT_FALSE(co_await notified_soon(*n));
      },
      1);
}

TEST(Semaphore, LimitsConcurrencyAndReturnsPermits) {
  run_async([](Executor ex) -> awaitable<void> {
    auto sem = std::make_shared<Semaphore>(3);
    std::atomic<int> inside = 0, peak = 0, done = 0;
    TaskSet<void> tasks;
    for (int i = 0; i < 40; ++i)
      tasks.spawn(ex, [&, sem]() -> awaitable<void> {
        // The permit is held until the coroutine ends, after inside has gone down again, so inside
        // never exceeds the permits handed out.
        SemaphorePermit p = co_await sem->acquire();
        int now = ++inside;
        int seen = peak.load();
        // Raises peak to now unless it is already as high. A failed exchange reloads seen: with
        // now 3 and seen 2, if another task stores 3 first, the loop simply ends.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        co_await sleep(100us);
        --inside;
        ++done;
      });
    while (auto r = co_await tasks.join_next()) EXPECT_TRUE(*r);
    EXPECT_EQ(done.load(), 40);
    EXPECT_LE(peak.load(), 3);
    EXPECT_EQ(sem->available_permits(), 3u);
  });
}

TEST(Semaphore, TryAcquireAndRelease) {
  Semaphore sem(1);
  auto a = sem.try_acquire();
  ASSERT_TRUE(a);
  EXPECT_FALSE(sem.try_acquire());
  // Gives the permit back at once, although the object a lives on.
  a->release();
  EXPECT_EQ(sem.available_permits(), 1u);
  auto b = sem.try_acquire();
  ASSERT_TRUE(b);
  // A forgotten permit is not returned, so the count stays at 0 until add_permits raises it, here
  // to 2 and so above the initial 1.
  b->forget();
  EXPECT_EQ(sem.available_permits(), 0u);
  sem.add_permits(2);
  EXPECT_EQ(sem.available_permits(), 2u);
}

TEST(Semaphore, ReleasedPermitGoesToLongestWaiter) {
  run_async(
      [](Executor ex) -> awaitable<void> {
        auto sem = std::make_shared<Semaphore>(1);
        // Takes the only permit up front so that all the waiters have to queue.
        auto held = sem->try_acquire();
        auto [tx, rx] = unbounded_channel<int>();
        TaskSet<void> waiters;
        std::atomic<int> started = 0;
        for (int i = 0; i < 4; ++i) {
          waiters.spawn(ex, [sem, i, tx = tx, &started]() -> awaitable<void> {
            ++started;
            auto p = co_await sem->acquire();
            tx.send(i);
          });
          // Queued in order: each one waits before the next starts (with one worker, a waiter that started has
          // parked).
          CO_ASSERT_EVENTUALLY(started.load() == i + 1);
        }
        // One release serves all four: each waiter sends its number while holding the permit, then
        // passes it on by ending. The numbers therefore arrive in the order of acquisition, 0 to
        // 3.
        held->release();
        for (int i = 0; i < 4; ++i) EXPECT_EQ(co_await rx.recv(), std::optional<int>(i));
      },
      1);
}

}  // namespace
}  // namespace tovra::rt::testing
