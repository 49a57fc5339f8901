#include <gtest/gtest.h>

#include <limits>

#include "masque/ping_keepalive.hpp"
#include "masque_harness.hpp"

namespace tovra {
namespace {

using namespace masque_test;

TEST(PingKeepalive, TickSendsOnlyAfterSilenceOrAnOldAnswer) {
  const KeepaliveTimings t;  // the real constants
  struct Case {
    int64_t silence_ms;
    std::chrono::milliseconds since_answer;
    bool due;
  };
  const Case cases[] = {
      {9999, 29900ms, false},    // neither limit reached
      {10000, 0ms, true},        // silence above 9999 ms
      {0, 30000ms, true},        // answer 30 s old
      {-50000, 29999ms, false},  // clock stepped back: recent, whatever the size
      {-50000, 30000ms, true},   // the age still counts
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ping_due(c.silence_ms, c.since_answer, t), c.due) << c.silence_ms << " " << c.since_answer.count();
  }
}

TEST(PingKeepalive, SilenceSaturatesAndGoesNegativeWhenTheClockWentBack) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(silence_ms(10000, 0), 10000);
  EXPECT_EQ(silence_ms(5, 10), -5);
  EXPECT_EQ(silence_ms(UINT64_MAX, 0), kMax);
  EXPECT_EQ(silence_ms(0, UINT64_MAX), -kMax);
}

// A session whose keepalive runs with the given timings.
struct KeepaliveCase {
  EdgeAndClient t;
  asio::awaitable<Result<MasqueSession>> connect(KeepaliveTimings timings) { return t.connect(2s, timings); }
};

TEST(PingKeepalive, ProbeSendsAPingAtOnceAndRecordsTheRoundTrip) {
  KeepaliveCase k;
  run_async([&]() -> asio::awaitable<void> {
    const KeepaliveTimings timings;
    auto r = co_await k.connect(timings);
    CO_ASSERT(r.has_value());
    r->ping_rtt_ms->store(0);  // a PONG must store at least 1
    r->probe_request->notify_one();
    CO_ASSERT_EVENTUALLY(k.t.edge->pings_received() == 1);
    CO_ASSERT_EVENTUALLY(r->ping_rtt_ms->load() >= 1);
    EXPECT_FALSE(r->stop_tx.borrow());
  });
}

TEST(PingKeepalive, ProbeDuringAPingGoesOutRightAfterTheAnswer) {
  KeepaliveCase k;
  k.t.edge->faults().ping_ack_delay_ms = 1000;  // the check at 150 ms comes long before the answer
  run_async([&]() -> asio::awaitable<void> {
    const KeepaliveTimings timings;
    auto r = co_await k.connect(timings);
    CO_ASSERT(r.has_value());
    r->probe_request->notify_one();
    CO_ASSERT_EVENTUALLY(k.t.edge->pings_received() == 1);
    r->probe_request->notify_one();  // remembered while the first PING is unanswered
    co_await rt::sleep(150ms);
    EXPECT_EQ(k.t.edge->pings_received(), 1u) << "one PING in flight at a time";
    CO_ASSERT_EVENTUALLY(k.t.edge->pings_received() == 2);
    EXPECT_FALSE(r->stop_tx.borrow());
  });
}

TEST(PingKeepalive, QuietTicksSendNothing) {
  KeepaliveCase k;
  run_async([&]() -> asio::awaitable<void> {
    const KeepaliveTimings timings{.tick = 20ms};
    auto r = co_await k.connect(timings);
    CO_ASSERT(r.has_value());
    co_await rt::sleep(300ms);
    EXPECT_EQ(k.t.edge->pings_received(), 0u);
  });
}

TEST(PingKeepalive, SilentEdgeGetsAPingEveryTick) {
  KeepaliveCase k;
  run_async([&]() -> asio::awaitable<void> {
    const KeepaliveTimings timings{.tick = 30ms, .quiet_limit = 0ms};
    auto r = co_await k.connect(timings);
    CO_ASSERT(r.has_value());
    CO_ASSERT_EVENTUALLY(k.t.edge->pings_received() >= 3);
    EXPECT_FALSE(r->stop_tx.borrow());
  });
}

TEST(PingKeepalive, OldAnswerMakesATickPing) {
  KeepaliveCase k;
  run_async([&]() -> asio::awaitable<void> {
    const KeepaliveTimings timings{.tick = 30ms, .max_ping_age = 100ms};
    auto r = co_await k.connect(timings);
    CO_ASSERT(r.has_value());
    CO_ASSERT_EVENTUALLY(k.t.edge->pings_received() >= 2);
  });
}

TEST(PingKeepalive, UnansweredTickPingStopsTheSession) {
  KeepaliveCase k;
  k.t.edge->faults().ignore_pings = true;
  run_async([&]() -> asio::awaitable<void> {
    const KeepaliveTimings timings{.tick = 30ms, .quiet_limit = 0ms, .tick_answer = 150ms};
    auto r = co_await k.connect(timings);
    CO_ASSERT(r.has_value());
    auto end_wait = r->inbound_rx->recv();
    auto end = co_await rt::timeout(3s, std::move(end_wait));
    CO_ASSERT(end.has_value());
    EXPECT_FALSE(end->has_value());
    EXPECT_TRUE(r->stop_tx.borrow());
    // The edge counts a PING on its own thread, whenever it gets to read it: its count is complete once it has
    // read the connection to its end.
    CO_EXPECT_EVENTUALLY(k.t.edge->connections_open() == 0);
    EXPECT_EQ(k.t.edge->pings_received(), 1u);
  });
}

}  // namespace
}  // namespace tovra
