#include "tunnel/supervisor.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "duplex/duplex_stream.hpp"
#include "tunnel_harness.hpp"

namespace tovra {
namespace {

using namespace tunnel_test;
using duplex_test::DuplexStream;
using duplex_test::make_duplex;

// How the fake exit server answers one new stream.
enum class Answer { accept, refuse, stall, unreachable };

// The exit server side of FakeOpener: scripted answers, the streams it accepted and when each stream was opened.
struct FakeExit {
  explicit FakeExit(rt::Executor executor) : ex(std::move(executor)) {}

  rt::Executor ex;
  std::mutex mu;
  std::deque<Answer> script;           // the next answers, in order
  Answer otherwise = Answer::accept;   // once the script is used up
  std::vector<DuplexStream> accepted;  // the exit server's ends of joined streams
  std::vector<rt::Clock::time_point> connects;
  std::atomic<bool> alive{true};
  std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> closed = rt::watch_channel<bool>(false);

  void answer(std::initializer_list<Answer> answers) {
    std::lock_guard lk(mu);
    script.insert(script.end(), answers);
  }
  std::size_t connect_count() {
    std::lock_guard lk(mu);
    return connects.size();
  }
  std::vector<rt::Clock::time_point> connect_times() {
    std::lock_guard lk(mu);
    return connects;
  }
  // Resets the newest accepted stream of the exit server, as a killed connection would be.
  void kill_newest() {
    std::lock_guard lk(mu);
    accepted.back().outgoing().fail(boost::asio::error::connection_reset);
    accepted.back().incoming().fail(boost::asio::error::connection_reset);
  }
};

struct FakeOpener {
  using Stream = DuplexStream;
  std::shared_ptr<FakeExit> exit;
  Answer pending = Answer::accept;

  asio::awaitable<Result<std::shared_ptr<DuplexStream>>> connect() {
    std::unique_lock lk(exit->mu);
    exit->connects.push_back(rt::Clock::now());
    if (!exit->script.empty()) {
      pending = exit->script.front();
      exit->script.pop_front();
    } else {
      pending = exit->otherwise;
    }
    if (pending == Answer::unreachable) co_return fail("connection refused");
    auto ends = make_duplex(exit->ex);
    if (pending == Answer::accept) exit->accepted.push_back(std::move(ends.second));
    co_return std::make_shared<DuplexStream>(std::move(ends.first));
  }
  asio::awaitable<Status> join(DuplexStream&) {
    if (pending == Answer::refuse) co_return fail("unexpected join response");
    if (pending == Answer::stall) co_await rt::sleep(std::chrono::hours(1));
    co_return Status{};
  }
  bool alive() const { return exit->alive.load(); }
  rt::WatchReceiver<bool> subscribe_closed() const { return exit->closed.first.subscribe(); }
};

// A test scale: engine seconds become 10 ms, the 100/400/1000 ms attempt waits 1/4/10 ms.
SupervisorTimings short_timings() {
  return SupervisorTimings{
      .join_stagger = 1ms, .attempt_delays = {1ms, 4ms, 10ms}, .join_limit = 50ms, .backoff_unit = 10ms};
}

struct Lost {
  std::mutex mu;
  std::vector<std::string> reasons;
  static void on_disconnected(void* user, const char* reason) {
    auto* self = static_cast<Lost*>(user);
    std::lock_guard lk(self->mu);
    self->reasons.emplace_back(reason);
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return reasons;
  }
};

// A session with slot 0 joined (when asked) and a supervisor over a FakeExit.
struct Supervised {
  Supervised(rt::Executor executor, uint32_t target, bool with_slot0 = true,
             SupervisorTimings timings = short_timings())
      : ex(executor), exit(std::make_shared<FakeExit>(executor)) {
    if (with_slot0) {
      auto ends = make_duplex(ex);
      exit->accepted.push_back(std::move(ends.second));
      conn_tasks->append(detail::attach_stream(ex, 0, std::make_shared<DuplexStream>(std::move(ends.first)), links));
    }
    Supervision<FakeOpener> s{std::make_shared<FakeOpener>(FakeOpener{exit}),
                              links,
                              std::move(closed.second),
                              counters,
                              SessionCallbacks{Callbacks{&lost, nullptr, &Lost::on_disconnected}},
                              target,
                              timings};
    supervision.emplace(std::move(s));
  }
  void start() { task = rt::spawn(ex, supervisor_task(std::move(*supervision))); }
  std::vector<uint32_t> slots() const {
    std::vector<uint32_t> out;
    for (const auto& c : registry->snapshot()) out.push_back(c->slot);
    return out;
  }
  // Teardown: the stop, then every task cancelled.
  void stop_all() {
    stop.first.send(true);
    registry->clear();
    task.abort();
    for (auto& t : conn_tasks->take_all()) t.abort();
  }

  rt::Executor ex;
  std::shared_ptr<FakeExit> exit;
  std::shared_ptr<ConnRegistry> registry = std::make_shared<ConnRegistry>();
  std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> stop = rt::watch_channel<bool>(false);
  std::pair<rt::Sender<Packet>, rt::Receiver<Packet>> inbound = rt::channel<Packet>(kInboundQueueCapacity);
  std::shared_ptr<ConnTaskList> conn_tasks = std::make_shared<ConnTaskList>();
  std::shared_ptr<ClientCounters> counters = std::make_shared<ClientCounters>();
  std::pair<rt::UnboundedSender<uint32_t>, rt::Receiver<uint32_t>> closed = rt::unbounded_channel<uint32_t>();
  SessionLinks links{stop.first, inbound.first, registry, closed.first, conn_tasks};
  Lost lost;
  std::optional<Supervision<FakeOpener>> supervision;
  rt::JoinHandle<void> task;
};

asio::awaitable<bool> ended_within(rt::JoinHandle<void>& task, rt::Clock::duration limit) {
  auto joining = rt::timeout(limit, task.join());
  auto r = co_await std::move(joining);
  co_return r.has_value();
}

TEST(RepairBackoff, GrowsFourEightSixteenThirtyAndThirtyAfterARefusedJoin) {
  RepairBackoff b;
  EXPECT_EQ(b.units(), 4u);
  EXPECT_FALSE(b.skips_wait());
  b.reset();
  EXPECT_TRUE(b.skips_wait());
  std::vector<uint32_t> seen;
  for (int i = 0; i < 6; ++i) {
    b.grow(false);
    seen.push_back(b.units());
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{4, 8, 16, 30, 30, 30}));
  b.reset();
  b.grow(true);
  EXPECT_EQ(b.units(), 30u);
}

TEST(Supervisor, JoinsTheSecondSlotAtTheStart) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    Supervised s(ex, 2);
    s.start();
    // Slot 1 is listed when its tasks start; the start phase keeps their handles once its join task has ended.
    CO_ASSERT_EVENTUALLY(s.slots() == (std::vector<uint32_t>{0, 1}) && s.conn_tasks->size() == 4u);
    EXPECT_EQ(s.exit->connect_count(), 1u);
    s.stop_all();
    EXPECT_TRUE(co_await ended_within(s.task, 5s));
  });
}

TEST(Supervisor, TargetOneRepairsALostStreamAtOnce) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    Supervised s(ex, 1);
    s.start();
    co_await rt::sleep(20ms);
    EXPECT_EQ(s.exit->connect_count(), 0u);  // no start phase
    const auto killed = rt::Clock::now();
    s.exit->kill_newest();
    CO_ASSERT_EVENTUALLY(s.exit->connect_count() == 1 && s.slots() == std::vector<uint32_t>{0});
    EXPECT_GE(s.exit->connect_times()[0] - killed, 1ms);  // after the first attempt's wait
    EXPECT_TRUE(s.lost.get().empty());
    s.stop_all();
    EXPECT_TRUE(co_await ended_within(s.task, 5s));
  });
}

TEST(Supervisor, ReportsAllStreamsLostOnceWhenTheLastRepairFails) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    Supervised s(ex, 1);
    s.exit->otherwise = Answer::unreachable;
    s.start();
    s.exit->kill_newest();
    EXPECT_TRUE(co_await ended_within(s.task, 5s));
    EXPECT_EQ(s.exit->connect_count(), 3u);
    EXPECT_EQ(s.lost.get(), std::vector<std::string>{std::string(kAllStreamsLostReason)});
    EXPECT_TRUE(s.counters->closing.load());
    s.stop_all();
  });
}

TEST(Supervisor, NoReportWhenClosingWasSetFirst) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    Supervised s(ex, 1);
    s.exit->otherwise = Answer::unreachable;
    s.counters->closing.store(true);  // the front end's disconnect is under way
    s.start();
    s.exit->kill_newest();
    // It keeps repairing without a backoff wait until teardown, and never reports.
    CO_ASSERT_EVENTUALLY(s.exit->connect_count() >= 6);
    EXPECT_TRUE(s.lost.get().empty());
    s.stop_all();
    EXPECT_TRUE(co_await ended_within(s.task, 5s));
  });
}

TEST(Supervisor, AFailedStartJoinIsRepairedAfterFourUnits) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    Supervised s(ex, 2);
    s.exit->answer({Answer::unreachable});
    const auto started = rt::Clock::now();
    s.start();
    CO_ASSERT_EVENTUALLY(s.slots() == (std::vector<uint32_t>{0, 1}));
    const auto times = s.exit->connect_times();
    CO_ASSERT(times.size() == 2);
    // 4 units (40 ms) after the start phase, plus the first attempt's 1 ms.
    EXPECT_GE(times[1] - started, 41ms);
    EXPECT_LT(times[1] - started, 1s);
    s.stop_all();
    EXPECT_TRUE(co_await ended_within(s.task, 5s));
  });
}

TEST(Supervisor, RepeatedFailuresWaitFourEightSixteenThirtyUnits) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    // Units long enough that a wait twice too long stands out from any delay of a busy machine.
    SupervisorTimings timings = short_timings();
    timings.backoff_unit = 100ms;
    Supervised s(ex, 2, true, timings);
    s.exit->otherwise = Answer::unreachable;
    s.start();
    // The start join, then repairs of three attempts each.
    const std::array<int, 4> units = {4, 8, 16, 30};
    auto all_made = [&] { return s.exit->connect_count() >= 1 + 3 * units.size(); };
    auto waiting = eventually(all_made, 30s);
    const bool made = co_await std::move(waiting);
    CO_ASSERT(made);
    const auto times = s.exit->connect_times();
    std::vector<rt::Clock::duration> gaps;  // from the last attempt of one repair to the first of the next
    for (std::size_t r = 0; r < units.size(); ++r) gaps.push_back(times[1 + 3 * r] - times[3 * r]);
    for (std::size_t i = 0; i < units.size(); ++i) {
      EXPECT_GE(gaps[i], units[i] * timings.backoff_unit + 1ms) << "gap " << i;
      EXPECT_LT(gaps[i], 2 * units[i] * timings.backoff_unit) << "gap " << i;  // not the wait after it
    }
    EXPECT_EQ(s.slots(), std::vector<uint32_t>{0});
    EXPECT_TRUE(s.lost.get().empty());
    s.stop_all();
    EXPECT_TRUE(co_await ended_within(s.task, 5s));
  });
}

TEST(Supervisor, ARefusedJoinWaitsThirtyUnitsWhileAStreamRemains) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    Supervised s(ex, 2);
    s.start();
    CO_ASSERT_EVENTUALLY(s.slots() == (std::vector<uint32_t>{0, 1}));
    s.exit->answer({Answer::refuse});
    s.exit->kill_newest();  // slot 1
    CO_ASSERT_EVENTUALLY(s.exit->connect_count() == 3 && s.slots() == (std::vector<uint32_t>{0, 1}));
    const auto times = s.exit->connect_times();
    EXPECT_EQ(times.size(), 3u);  // the refusal ended the repair at once
    EXPECT_GE(times[2] - times[1], 300ms);
    EXPECT_TRUE(s.lost.get().empty());
    s.stop_all();
    EXPECT_TRUE(co_await ended_within(s.task, 5s));
  });
}

TEST(Supervisor, AJoinWithoutAnswerIsFollowedByTheNextAttempt) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    Supervised s(ex, 1);
    s.exit->answer({Answer::stall, Answer::stall, Answer::stall});
    s.start();
    s.exit->kill_newest();
    // Three joins that time out end the repair; with no stream left that is the report.
    EXPECT_TRUE(co_await ended_within(s.task, 5s));
    const auto times = s.exit->connect_times();
    CO_ASSERT(times.size() == 3);
    EXPECT_GE(times[1] - times[0], 50ms + 4ms);
    EXPECT_GE(times[2] - times[1], 50ms + 10ms);
    EXPECT_EQ(s.lost.get(), std::vector<std::string>{std::string(kAllStreamsLostReason)});
    s.stop_all();
  });
}

TEST(Supervisor, WithNoStreamLeftPendingSlotsAreDroppedAndTheRepairStartsAtOnce) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    // No stream at all and a slot number already waiting: the first missing slot is repaired without a wait.
    // A backoff wait would last hours, so the repair happening at all shows that there was none.
    SupervisorTimings timings = short_timings();
    timings.backoff_unit = 1h;
    Supervised s(ex, 2, /*with_slot0=*/false, timings);
    s.exit->answer({Answer::unreachable, Answer::accept});  // the start join of slot 1, then slot 0's repair
    {
      // Slot 1 never joins, so the state looked for stays (a joined slot 1 would follow slot 0 at once).
      std::lock_guard lk(s.exit->mu);
      s.exit->otherwise = Answer::unreachable;
    }
    s.links.closed_tx.send(1);
    s.start();
    CO_ASSERT_EVENTUALLY(s.slots() == std::vector<uint32_t>{0});
    EXPECT_GE(s.exit->connect_count(), 2u);  // the start join, then slot 0's repair
    s.stop_all();
    EXPECT_TRUE(co_await ended_within(s.task, 5s));
  });
}

TEST(Supervisor, TheStopDuringARepairEndsItWithoutAReport) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    SupervisorTimings slow = short_timings();
    slow.attempt_delays = {1h, 1h, 1h};
    Supervised s(ex, 1, true, slow);
    s.start();
    s.exit->kill_newest();
    CO_ASSERT_EVENTUALLY(s.registry->size() == 0);
    co_await rt::sleep(10ms);
    s.stop.first.send(true);
    EXPECT_TRUE(co_await ended_within(s.task, 5s));
    EXPECT_EQ(s.exit->connect_count(), 0u);
    EXPECT_TRUE(s.lost.get().empty());
    s.stop_all();
  });
}

TEST(Supervisor, EndsWhenTheUnderlayCloses) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    Supervised s(ex, 1);
    s.start();
    co_await rt::sleep(5ms);
    s.exit->alive.store(false);
    s.exit->closed.first.send(true);
    EXPECT_TRUE(co_await ended_within(s.task, 5s));
    EXPECT_TRUE(s.lost.get().empty());
    s.stop_all();
  });
}

}  // namespace
}  // namespace tovra
