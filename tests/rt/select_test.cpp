#include <atomic>

#include <gtest/gtest.h>

#include "runtime/test_runtime.hpp"

namespace tovra::rt::testing {
namespace {

// The shape most tasks use: a stop watch, a queue, a notification and a timer, looked at in that order.
awaitable<std::variant<bool, std::optional<int>, std::monostate, std::monostate>> wait_events(WatchReceiver<bool>& stop,
                                                                                              Receiver<int>& rx,
                                                                                              Notify& n,
                                                                                              Clock::duration tick) {
  co_return co_await select_biased(on_changed(stop), on_recv(rx), on_notified(n), on_sleep(tick));
}

TEST(Select, ReportsWhichEventFiredWithItsValue) {
  struct Case {
    const char* name;
    int fire;  // 0 stop, 1 queue item, 2 notify, 3 nothing (timer)
  };
  for (Case c : {Case{"stop", 0}, Case{"item", 1}, Case{"notify", 2}, Case{"timer", 3}}) {
    SCOPED_TRACE(c.name);
    run_async([c](Executor ex) -> awaitable<void> {
      auto [stop_tx, stop_rx] = watch_channel<bool>(false);
      auto [tx, rx] = channel<int>(4);
      Notify n;
      // Fire from another task while this one is parked.
      auto firer = spawn(ex, [&, fire = c.fire]() -> awaitable<void> {
        co_await sleep(2ms);
        if (fire == 0) stop_tx.send(true);
        if (fire == 1) tx.try_send(77);
        if (fire == 2) n.notify_one();
      });
      auto r = co_await wait_events(stop_rx, rx, n, c.fire == 3 ? 5ms : 10s);
      co_await firer.join();
      CO_ASSERT(r.index() == static_cast<std::size_t>(c.fire));
      if (c.fire == 0) {
        EXPECT_TRUE(std::get<0>(r));
      }
      if (c.fire == 1) {
        EXPECT_EQ(std::get<1>(r), std::optional<int>(77));
      }
    });
  }
}

TEST(Select, BiasedTakesEarliestReadyAndLosersKeepTheirEvents) {
  run_async([](Executor) -> awaitable<void> {
    auto [stop_tx, stop_rx] = watch_channel<bool>(false);
    auto [tx, rx] = channel<int>(4);
    Notify n;
    tx.try_send(1);
    n.notify_one();
    stop_tx.send(true);
    auto r = co_await wait_events(stop_rx, rx, n, 0ms);
    EXPECT_EQ(r.index(), 0u);
    r = co_await wait_events(stop_rx, rx, n, 0ms);
    EXPECT_EQ(r.index(), 1u);  // the item was not taken by the losing branch
    r = co_await wait_events(stop_rx, rx, n, 0ms);
    EXPECT_EQ(r.index(), 2u);  // nor the notification permit
    r = co_await wait_events(stop_rx, rx, n, 0ms);
    EXPECT_EQ(r.index(), 3u);
    { auto drop = std::move(stop_tx); }
    r = co_await wait_events(stop_rx, rx, n, 0ms);
    CO_ASSERT(r.index() == 0u);
    EXPECT_FALSE(std::get<0>(r));  // all senders gone
  });
}

TEST(Select, UnbiasedBreaksTiesBothWays) {
  run_async([](Executor) -> awaitable<void> {
    auto [tx1, rx1] = unbounded_channel<int>();
    auto [tx2, rx2] = unbounded_channel<int>();
    int wins[2] = {0, 0};
    for (int i = 0; i < 200; ++i) {
      tx1.send(i);
      tx2.send(i);
      auto r = co_await select(on_recv(rx1), on_recv(rx2));
      ++wins[r.index()];
    }
    EXPECT_GT(wins[0], 20);
    EXPECT_GT(wins[1], 20);
    EXPECT_EQ(rx1.size() + rx2.size(), 200u);  // every loser kept its item
  });
}

TEST(Select, LosersNeverLoseItemsUnderContention) {
  run_async([](Executor ex) -> awaitable<void> {
    constexpr int kProducers = 6, kEach = 600;
    auto [tx1, rx1] = channel<int>(2);
    auto [tx2, rx2] = channel<int>(3);
    auto n = std::make_shared<Notify>();
    std::vector<JoinHandle<void>> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.push_back(spawn(ex, [p, tx1 = tx1, tx2 = tx2, n]() -> awaitable<void> {
        for (int i = 0; i < kEach; ++i) {
          bool ok = (p + i) % 2 ? co_await tx1.send(1) : co_await tx2.send(1);
          if (!ok) throw std::runtime_error("closed");
          if (i % 7 == 0) n->notify_one();
        }
      }));
    }
    { auto drop = std::move(tx1); }
    { auto drop = std::move(tx2); }
    long got = 0;
    int notified = 0;
    bool open1 = true, open2 = true;
    while (open1 || open2) {
      // Closed queues are replaced by branches that never fire, so the same select shape is kept.
      auto r = co_await select(on_recv(rx1), on_recv(rx2), on_notified(*n), on_sleep(20us));
      switch (r.index()) {
        case 0:
          if (auto& v = std::get<0>(r))
            got += *v;
          else
            open1 = false;
          break;
        case 1:
          if (auto& v = std::get<1>(r))
            got += *v;
          else
            open2 = false;
          break;
        case 2:
          ++notified;
          break;
        case 3:  // the sleep: only wakes the loop
          break;
      }
      if (!open1) {
        while (auto v = co_await rx2.recv()) got += *v;
        open2 = false;
      } else if (!open2) {
        while (auto v = co_await rx1.recv()) got += *v;
        open1 = false;
      }
    }
    EXPECT_EQ(got, long{kProducers} * kEach);
    EXPECT_GT(notified, 0);
    for (auto& h : producers) EXPECT_TRUE(co_await h.join());
  });
}

TEST(Select, LosingReserveAndAcquireReturnTheirSlots) {
  run_async([](Executor ex) -> awaitable<void> {
    auto [stop_tx, stop_rx] = watch_channel<bool>(false);
    auto [tx, rx] = channel<int>(1);
    auto sem = std::make_shared<Semaphore>(1);
    std::atomic<bool> racing = true;
    // Stops keep arriving while racers are parked, so slots and permits handed to a parked racer often
    // lose to the stop branch and must be passed on.
    auto stopper = spawn(ex, [&]() -> awaitable<void> {
      while (racing) {
        stop_tx.send(true);
        co_await yield_now();
      }
    });
    std::atomic<int> sent = 0, acquired = 0, stopped = 0;
    TaskSet<void> racers;
    for (int t = 0; t < 6; ++t) {
      racers.spawn(ex, [&, sem, tx = tx, stop = stop_rx]() mutable -> awaitable<void> {
        for (int i = 0; i < 400; ++i) {
          auto r = co_await select_biased(on_changed(stop), on_reserve(tx), on_acquire(*sem));
          if (r.index() == 0) ++stopped;
          if (r.index() == 1) {
            std::get<1>(r)->send(1);
            ++sent;
          }
          if (r.index() == 2) {
            ++acquired;
            co_await yield_now();  // hold the permit while others park on it
          }
        }
      });
    }
    std::atomic<int> received = 0;
    auto reader = spawn(ex, [&]() -> awaitable<void> {
      while (auto v = co_await rx.recv()) {
        received += *v;
        co_await yield_now();
      }
    });
    while (auto r = co_await racers.join_next()) EXPECT_TRUE(*r);
    racing = false;
    co_await stopper.join();
    while (received.load() < sent.load()) co_await sleep(100us);
    EXPECT_EQ(tx.capacity(), 1u);
    EXPECT_EQ(sem->available_permits(), 1u);
    EXPECT_GT(sent.load(), 0);
    EXPECT_GT(acquired.load(), 0);
    EXPECT_GT(stopped.load(), 0);
    { auto drop = std::move(tx); }
    EXPECT_TRUE(co_await reader.join());
    EXPECT_EQ(received.load(), sent.load());
  });
}

TEST(Select, NotificationHandedToALosingBranchIsPassedOn) {
  run_async([](Executor ex) -> awaitable<void> {
    for (int round = 0; round < 50; ++round) {
      auto [stop_tx, stop_rx] = watch_channel<bool>(false);
      auto n = std::make_shared<Notify>();
      auto waiter = spawn(ex, [n, stop = std::move(stop_rx)]() mutable -> awaitable<std::size_t> {
        auto r = co_await select_biased(on_changed(stop), on_notified(*n));
        co_return r.index();
      });
      co_await sleep(100us);
      stop_tx.send(true);
      n->notify_one();
      auto which = (co_await waiter.join()).value();
      // Whichever branch won, exactly one notification is left over when the stop won.
      auto left = co_await select_biased(on_notified(*n), on_sleep(0ms));
      EXPECT_EQ(left.index(), which == 0 ? 0u : 1u);
    }
  });
}

TEST(Select, LosingChildOperationIsAbortedAndAwaited) {
  run_async([](Executor ex) -> awaitable<void> {
    auto live = std::make_shared<std::atomic<int>>(0);
    struct Live {
      std::shared_ptr<std::atomic<int>> n;
      explicit Live(std::shared_ptr<std::atomic<int>> c) : n(std::move(c)) { ++*n; }
      ~Live() {
        std::this_thread::sleep_for(20ms);  // a child that takes its time to end
        --*n;
      }
    };
    auto slow = [](std::shared_ptr<std::atomic<int>> c) -> awaitable<int> {
      Live l(c);
      co_await sleep(10s);
      co_return 1;
    };
    auto r = co_await select_biased(on_op(slow(live)), on_sleep(2ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(live->load(), 0);

    auto r2 = co_await select(on_op([]() -> awaitable<int> { co_return 4; }()), on_sleep(10s));
    CO_ASSERT(r2.index() == 0u);
    EXPECT_EQ(std::get<0>(r2), 4);

    // Aborting a task parked in such a select also ends the child before the task ends.
    auto parent = spawn(ex, [live, slow]() -> awaitable<void> { co_await select(on_op(slow(live)), on_sleep(10s)); });
    CO_ASSERT_EVENTUALLY(live->load() == 1);
    parent.abort();
    EXPECT_TRUE((co_await parent.join()).error().is_aborted());
    EXPECT_EQ(live->load(), 0);

    // The same when the abort comes while the select is already waiting for its losing child to end.
    auto finishing =
        spawn(ex, [live, slow]() -> awaitable<void> { co_await select_biased(on_op(slow(live)), on_sleep(1ms)); });
    co_await sleep(8ms);  // the deadline won; the child takes 20 ms to end
    finishing.abort();
    (void)co_await finishing.join();
    EXPECT_EQ(live->load(), 0);
  });
}

}  // namespace
}  // namespace tovra::rt::testing
