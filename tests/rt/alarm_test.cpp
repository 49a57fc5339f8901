#include <gtest/gtest.h>

#include "runtime/test_runtime.hpp"

namespace tovra::rt::testing {
namespace {

namespace net = boost::asio;

// A select that ends on a notification, leaving the alarm set for `left` from now. On a runtime of one worker
// the notifying task goes on from its yield only once the select has set the alarm and waits.
awaitable<void> lose_to_a_notification(Alarm& alarm, Clock::duration left) {
  Notify n;
  const Executor ex = co_await net::this_coro::executor;
  auto notifying = spawn(ex, [&n]() -> awaitable<void> {
    co_await yield_now();
    n.notify_one();
  });
  auto r = co_await select_biased(on_notified(n), on_sleep(alarm, left));
  EXPECT_EQ(r.index(), 0u);
  co_await notifying.join();
}

TEST(Alarm, EachSelectEndsAtItsOwnDeadlineWhateverTheAlarmWasSetForBefore) {
  struct Case {
    const char* name;
    Clock::duration left_set;  // zero: nothing set before
    Clock::duration wait;
  };
  for (Case c : {Case{"fresh", Clock::duration::zero(), 3ms}, Case{"set far later: set again earlier", 60s, 3ms},
                 Case{"set earlier: waits on past it", 2ms, 30ms}}) {
    SCOPED_TRACE(c.name);
    run_async(
        [c]() -> awaitable<void> {
          Alarm alarm;
          if (c.left_set != Clock::duration::zero()) co_await lose_to_a_notification(alarm, c.left_set);
          Notify never;
          const Clock::time_point start = Clock::now();
          auto r = co_await select_biased(on_notified(never), on_sleep(alarm, c.wait));
          EXPECT_EQ(r.index(), 1u);
          EXPECT_GE(Clock::now() - start, c.wait);
        },
        1);
  }
}

TEST(Alarm, ADeadlineWithinTheSlackBeforeTheOneSetKeepsIt) {
  run_async(
      []() -> awaitable<void> {
        Alarm alarm(1h);
        const Clock::time_point set_at = Clock::now();
        co_await lose_to_a_notification(alarm, 20ms);
        Notify never;
        auto r = co_await select_biased(on_notified(never), on_sleep(alarm, 1ms));
        EXPECT_EQ(r.index(), 1u);
        EXPECT_GE(Clock::now() - set_at, 20ms);  // the timer was not set again for the earlier deadline
      },
      1);
}

// Handlers the io_context runs for rounds of a loop whose select each time ends on a notification, with a
// deadline 60 s away made by `deadline` (or none). Runs on one thread that nothing else uses, so the count is
// exact; the loop ends after `rounds`, and the io_context must then run out of work.
template <class MakeDeadline>
std::size_t handlers_per_round(MakeDeadline deadline) {
  constexpr int kRounds = 20;
  net::io_context ioc(1);
  Notify n;
  int done = 0;
  spawn(ioc.get_executor(), [&]() -> awaitable<void> {
    Alarm alarm;
    for (int i = 0; i < kRounds; ++i) {
      if constexpr (std::is_same_v<MakeDeadline, std::nullptr_t>) {
        co_await select_biased(on_notified(n));
      } else {
        co_await select_biased(on_notified(n), deadline(alarm));
      }
      ++done;
    }
  });
  ioc.poll();
  std::size_t handlers = 0;
  for (int i = 0; i < kRounds; ++i) {
    n.notify_one();
    const std::size_t ran = ioc.poll();
    if (i > 0) handlers += ran;  // the first round sets the timer that the others find set
  }
  EXPECT_EQ(done, kRounds);
  ioc.run_for(5s);
  EXPECT_TRUE(ioc.stopped());  // the alarm's wait ended with the task
  return handlers / (kRounds - 1);
}

TEST(Alarm, ASelectThatEndsOnAnotherBranchCancelsNothing) {
  const std::size_t bare = handlers_per_round(nullptr);
  const std::size_t sleep = handlers_per_round([](Alarm&) { return on_sleep(60s); });
  const std::size_t alarm = handlers_per_round([](Alarm& a) { return on_sleep(a, 60s); });
  EXPECT_GT(sleep, bare);  // a plain deadline's cancelled wait is one more handler per round
  EXPECT_EQ(alarm, bare);
}

}  // namespace
}  // namespace tovra::rt::testing
