#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "runtime/test_runtime.hpp"

namespace tovra::rt::testing {
namespace {

namespace net = boost::asio;

TEST(Task, JoinTellsValueFromAbortAndEscapedException) {
  run_async([](Executor ex) -> awaitable<void> {
    auto ok = spawn(ex, []() -> awaitable<int> { co_return 5; });
    auto boom = spawn(ex, []() -> awaitable<int> {
      co_await sleep(1ms);
      throw std::runtime_error("boom");
    });
    auto n = std::make_shared<Notify>();
    auto stuck = spawn(ex, [n]() -> awaitable<int> {
      co_await n->notified();
      co_return 1;
    });
    co_await sleep(2ms);
    std::thread([&] { stuck.abort(); }).join();  // from a thread outside the runtime

    auto r1 = co_await ok.join();
    EXPECT_EQ(r1.value(), 5);
    EXPECT_TRUE(ok.is_finished());
    ok.abort();  // harmless once finished
    auto r2 = co_await boom.join();
    CO_ASSERT(!r2);
    EXPECT_TRUE(r2.error().is_failed());
    EXPECT_EQ(r2.error().message, "boom");
    auto r3 = co_await stuck.join();
    CO_ASSERT(!r3);
    EXPECT_TRUE(r3.error().is_aborted());
    EXPECT_TRUE(stuck.is_finished());
    n->notify_one();  // the aborted waiter is gone: the notification is stored, not lost
    auto again = co_await select_biased(on_notified(*n), on_sleep(3ms));
    EXPECT_EQ(again.index(), 0u);
  });
}

TEST(Task, AbortBeforeStartNeverRunsTheBody) {
  net::io_context ioc(1);
  bool ran = false;
  auto h = spawn(ioc.get_executor(), [&]() -> awaitable<void> {
    ran = true;
    co_return;
  });
  h.abort();
  ioc.run();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(h.is_finished());
}

TEST(Task, DroppedHandleDetachesAndAbortEndsTimersToo) {
  run_async([](Executor ex) -> awaitable<void> {
    auto [tx, rx] = oneshot<int>();
    {
      auto detached = spawn(ex, [tx = std::move(tx)]() mutable -> awaitable<void> {
        co_await sleep(2ms);
        tx.send(3);
      });
    }
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(3));

    auto sleeper = spawn(ex, []() -> awaitable<void> { co_await sleep(10s); });
    co_await sleep(1ms);
    sleeper.abort();
    EXPECT_TRUE((co_await sleeper.join()).error().is_aborted());
  });
}

TEST(Task, DestroyingTheRuntimeReleasesParkedTasks) {
  auto n = std::make_shared<Notify>();
  auto [tx, rx] = channel<int>(1);
  auto held = std::make_shared<int>(0);
  {
    net::io_context ioc(1);
    spawn(ioc.get_executor(), [n, held]() -> awaitable<void> { co_await n->notified(); });
    spawn(ioc.get_executor(), [held, &rx]() -> awaitable<void> { co_await select(on_recv(rx), on_sleep(10s)); });
    ioc.run_for(5ms);
  }
  EXPECT_EQ(held.use_count(), 1);  // both coroutine frames were destroyed with the runtime
  EXPECT_TRUE(tx.try_send(1));     // and their registrations are gone
  EXPECT_EQ(rx.try_recv().value(), 1);
}

TEST(TaskSet, ResultsComeInFinishingOrder) {
  run_async([](Executor ex) -> awaitable<void> {
    TaskSet<int> set;
    std::vector<std::shared_ptr<Notify>> gates;
    for (int i = 0; i < 4; ++i) {
      auto g = std::make_shared<Notify>();
      gates.push_back(g);
      set.spawn(ex, [g, i]() -> awaitable<int> {
        co_await g->notified();
        co_return i;
      });
    }
    EXPECT_EQ(set.size(), 4u);
    for (int i : {2, 0, 3, 1}) {
      gates[i]->notify_one();
      auto r = co_await set.join_next();
      CO_ASSERT(r && *r);
      EXPECT_EQ(**r, i);
    }
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(co_await set.join_next());
  });
}

TEST(TaskSet, AbortAllAndDestructionAbortTheTasks) {
  run_async([](Executor ex) -> awaitable<void> {
    auto n = std::make_shared<Notify>();
    TaskSet<void> set;
    for (int i = 0; i < 3; ++i) set.spawn(ex, [n]() -> awaitable<void> { co_await n->notified(); });
    set.spawn(ex, []() -> awaitable<void> { co_return; });
    set.abort_all();
    int aborted = 0, total = 0;
    while (auto r = co_await set.join_next()) {
      ++total;
      if (!*r && r->error().is_aborted()) ++aborted;
    }
    EXPECT_EQ(total, 4);
    EXPECT_GE(aborted, 3);

    auto [tx, rx] = watch_channel<int>(0);
    {
      TaskSet<void> doomed;
      doomed.spawn(ex, [tx = tx]() -> awaitable<void> { co_await sleep(10s); });
    }
    { auto drop = std::move(tx); }
    EXPECT_FALSE(co_await rx.changed());  // the aborted task dropped its sender
  });
}

TEST(Blocking, JobsRunOnTheirOwnThreadsAndReportFailures) {
  run_async([](Executor) -> awaitable<void> {
    // Eight jobs that each wait for all the others can only finish if each gets its own thread.
    constexpr int kJobs = 8;
    std::atomic<int> arrived = 0;
    std::vector<JoinHandle<int>> jobs;
    for (int i = 0; i < kJobs; ++i)
      jobs.push_back(spawn_blocking([&arrived, i] {
        ++arrived;
        while (arrived.load() < kJobs) std::this_thread::yield();
        return i;
      }));
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ((co_await jobs[i].join()).value(), i);

    auto bad = spawn_blocking([]() -> int { throw std::logic_error("blocking failed"); });
    auto r = co_await bad.join();
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().message, "blocking failed");
  });
}

// One worker: the child's start, posted when the timeout begins, runs before the deadline's expiry however late
// the worker gets to them (a child aborted before its start never runs its body, and sets nothing). The deadline
// is 100 ms away so that no pause of the worker before the timeout begins finds it passed already.
TEST(Timeout, ResultOrTimedOutWithTheInnerOperationEnded) {
  run_async(
      [](Executor) -> awaitable<void> {
        auto fast = co_await timeout(1s, []() -> awaitable<int> { co_return 9; }());
        EXPECT_EQ(fast.value(), 9);

        auto ended = std::make_shared<std::atomic<bool>>(false);
        struct SetOnExit {
          std::shared_ptr<std::atomic<bool>> flag;
          ~SetOnExit() { *flag = true; }
        };
        auto slow = co_await timeout(100ms, [](auto flag) -> awaitable<void> {
          SetOnExit guard{flag};
          co_await sleep(10s);
        }(ended));
        EXPECT_FALSE(slow.has_value());
        EXPECT_TRUE(ended->load());  // the inner operation was cancelled and has unwound

        bool threw = false;
        try {
          co_await timeout(1s, []() -> awaitable<void> { throw std::runtime_error("inner"); }());
        } catch (const std::runtime_error& e) {
          threw = std::string(e.what()) == "inner";
        }
        EXPECT_TRUE(threw);
      },
      1);
}

}  // namespace
}  // namespace tovra::rt::testing
