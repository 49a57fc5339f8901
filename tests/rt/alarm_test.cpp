#include <gtest/gtest.h>

#include "runtime/test_runtime.hpp"

namespace tovra::rt::testing {
namespace {

namespace net = boost::asio;

// A select that waits on a notification beside the alarm set for `left` from now. On a runtime of one worker
// the notifying task goes on from its yield only once the select has set the alarm and waits, so the select
// ends on the notification unless the thread stalled for `left` before it waited; what follows holds either way.
awaitable<void> lose_to_a_notification(Alarm& alarm, Clock::duration left) {
  Notify n;
  const Executor ex = co_await net::this_coro::executor;
  auto notifying = spawn(ex, [&n]() -> awaitable<void> {
    co_await yield_now();
    n.notify_one();
  });
  auto waiting = select_biased(on_notified(n), on_sleep(alarm, left));
  co_await std::move(waiting);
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
          auto waiting = select_biased(on_notified(never), on_sleep(alarm, c.wait));
          auto r = co_await std::move(waiting);
          EXPECT_EQ(r.index(), 1u);
          EXPECT_GE(Clock::now() - start, c.wait);
        },
        1);
  }
}

// Handlers the io_context runs per round of a loop whose select ends each time on a notification, beside the
// branch deadline(alarm, round) (with no deadline for nullptr), on an alarm of the given slack. One thread that
// nothing else uses runs it, so the count is exact; after the last round the io_context must run out of work.
template <class MakeDeadline>
std::size_t handlers_per_round(MakeDeadline deadline, Clock::duration slack = Clock::duration::zero()) {
  constexpr int kRounds = 20;
  net::io_context ioc(1);
  Notify n;
  int done = 0;
  spawn(ioc.get_executor(), [&]() -> awaitable<void> {
    Alarm alarm(slack);
    for (int i = 0; i < kRounds; ++i) {
      if constexpr (std::is_same_v<MakeDeadline, std::nullptr_t>) {
        auto waiting = select_biased(on_notified(n));
        co_await std::move(waiting);
      } else {
        auto branch = deadline(alarm, i);
        auto waiting = select_biased(on_notified(n), std::move(branch));
        co_await std::move(waiting);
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
  const std::size_t sleep = handlers_per_round([](Alarm&, int) { return on_sleep(60s); });
  const std::size_t alarm = handlers_per_round([](Alarm& a, int) { return on_sleep(a, 60s); });
  EXPECT_GT(sleep, bare);  // a plain deadline's cancelled wait is one more handler per round
  EXPECT_EQ(alarm, bare);
}

TEST(Alarm, ADeadlineWithinTheSlackBeforeTheOneSetKeepsIt) {
  const Clock::time_point far = Clock::now() + 60s;
  auto earlier_each_round = [far](Alarm& a, int round) { return on_deadline(a, far - round * 1ms); };
  const std::size_t bare = handlers_per_round(nullptr);
  EXPECT_EQ(handlers_per_round(earlier_each_round, 1s), bare);
  EXPECT_GT(handlers_per_round(earlier_each_round), bare);  // without slack it is set again every round
}

}  // namespace
}  // namespace tovra::rt::testing
