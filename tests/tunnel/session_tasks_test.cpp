/*
 * Drives a tunnel session's background tasks, its teardown and its callback gate with in-memory
 * channels in place of a network. Most tests build the channels and shared counters first, spawn
 * one task on the executor, feed or close a channel, then join the task and look at what it left
 * behind. Host records the callbacks, so a test can compare batches and disconnect reasons after
 * the join. A task ends through its stop signal, through the loss of a sender or because its work
 * is done, and the tests choose which by what they keep alive.
 */
#include "tunnel/session_tasks.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "tunnel/active_session.hpp"
#include "tunnel/callback_gate.hpp"
#include "tunnel/conn_tasks.hpp"
#include "tunnel_harness.hpp"

namespace tovra {
namespace {

using namespace tunnel_test;

// What the host's callbacks received.
struct Host {
  // Guards batches and reasons, which the callbacks fill and the getters copy out under the lock.
  std::mutex mu;
  // One inner vector per on_packets call, which keeps the batch boundaries visible to the tests.
  std::vector<std::vector<Packet>> batches;
  std::vector<std::string> reasons;

  // The packets lie back to back in data, so the pointer moves on by each length: with lens {3, 5}
  // the second packet is bytes 3 to 7. They are copied into vectors owned by the host, and the
  // lock is taken once the copy is complete.
  static void on_packets(void* user, const uint8_t* data, const size_t* lens, size_t count) {
    auto* self = static_cast<Host*>(user);
    std::vector<Packet> batch;
    for (size_t i = 0; i < count; ++i) {
      batch.emplace_back(data, data + lens[i]);
      data += lens[i];
    }
    std::lock_guard lk(self->mu);
    self->batches.push_back(std::move(batch));
  }
  static void on_disconnected(void* user, const char* reason) {
    auto* self = static_cast<Host*>(user);
    std::lock_guard lk(self->mu);
    self->reasons.emplace_back(reason);
  }
  // Passes this as the raw user pointer, so the Host must stay where it is and outlive any task
  // that holds these callbacks.
  SessionCallbacks callbacks() { return SessionCallbacks{Callbacks{this, &on_packets, &on_disconnected}}; }
  std::vector<std::size_t> batch_sizes() {
    std::lock_guard lk(mu);
    std::vector<std::size_t> out;
    for (const auto& b : batches) out.push_back(b.size());
    return out;
  }
  std::vector<std::string> lost() {
    std::lock_guard lk(mu);
    return reasons;
  }
};

// The limit is inclusive: 17999 ms of idleness is not due, 18000 ms is. A last send in the future
// needs care because the times are unsigned: now - (now + 5000) would wrap to a huge number and
// look like a very long idleness.
TEST(Keepalive, DueFromEighteenSecondsOfIdleness) {
  const auto idle = StreamKeepaliveTimings{}.idle;
  const uint64_t now = 1'000'000'000;
  EXPECT_FALSE(keepalive_due(now, now - 17999, idle));
  EXPECT_TRUE(keepalive_due(now, now - 18000, idle));
  EXPECT_FALSE(keepalive_due(now, now + 5000, idle));  // the clock went back
  EXPECT_FALSE(keepalive_due(now, now, idle));
}

TEST(PacketEmitter, BatchesSixtyFourPacketsOrTwoHundredFiftySixKibibytes) {
  struct Case {
    std::size_t count, size;
    std::vector<std::size_t> batches;
  };
  // The first case ends its batch by count: 100 packets of 100 bytes are 10000 bytes, far below
  // the size limit, so 64 go out and 36 remain. The second ends it by size: 32 * 8000 = 256000,
  // and the 33rd packet makes 264000.
  const std::vector<Case> cases = {
      {100, 100, {64, 36}},
      {40, 8000, {33, 7}},  // 32 packets stay below 262144 bytes, the 33rd takes the total past it
  };
  for (const Case& c : cases) {
    run_async([&](rt::Executor ex) -> asio::awaitable<void> {
      Host host;
      auto counters = std::make_shared<ClientCounters>();
      auto stop = rt::watch_channel<bool>(false);
      auto inbound = rt::channel<Packet>(kInboundQueueCapacity);
      // The whole queue is filled before the emitter starts, so the batch boundaries don't depend
      // on timing. Each packet is filled with its own index, which identifies it later.
      for (std::size_t i = 0; i < c.count; ++i) CO_ASSERT(inbound.first.try_send(Packet(c.size, uint8_t(i))));
      // Buffers of the pool's size: each goes back to it once handed over.
      auto pool = std::make_shared<PacketPool>(c.size);
      auto emitter =
          rt::spawn(ex, packet_emitter_task(stop.second, host.callbacks(), std::move(inbound.second), counters, pool));
      inbound.first = rt::channel<Packet>(1).first;  // the last sender gone: the emitter ends once it drained
      auto done = co_await emitter.join();
      EXPECT_TRUE(done.has_value());
      EXPECT_EQ(host.batch_sizes(), c.batches) << c.count << " x " << c.size;
      EXPECT_EQ(counters->rx_packets.load(), c.count);
      EXPECT_EQ(counters->rx_bytes.load(), c.count * c.size);
      // The last packet of the last batch carries the last index, 99 in the first case, so the
      // tail of the queue came out last. Reading batches without the lock is fine here because the
      // emitter has been joined.
      EXPECT_EQ(host.batches.back().back(), Packet(c.size, uint8_t(c.count - 1)));
      EXPECT_EQ(pool->kept(), c.count);
    });
  }
}

// Two ways for a packet to go nowhere: no function to call, or a function behind a closed gate.
// Both must still count the packet as received.
TEST(PacketEmitter, CountsButDropsWithoutAPacketsCallbackAndCallsNothingOnceTheGateIsClosed) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    Host host;
    SessionCallbacks gated = host.callbacks();
    gated.gate->close_and_wait();
    const std::vector<SessionCallbacks> hosts = {SessionCallbacks{Callbacks{&host, nullptr, nullptr}}, gated};
    for (const SessionCallbacks& callbacks : hosts) {
      auto counters = std::make_shared<ClientCounters>();
      auto stop = rt::watch_channel<bool>(false);
      auto inbound = rt::channel<Packet>(8);
      CO_ASSERT(inbound.first.try_send(Packet(10, 1)));
      auto emitter = rt::spawn(ex, packet_emitter_task(stop.second, callbacks, std::move(inbound.second), counters,
                                                       std::make_shared<PacketPool>(kTunnelPacketRoom)));
      CO_ASSERT_EVENTUALLY(counters->rx_packets.load() == 1);
      EXPECT_EQ(counters->rx_bytes.load(), 10u);
      // The inbound sender is still alive, so the queue does not close and the stop signal is what
      // ends the emitter.
      stop.first.send(true);
      (void)co_await emitter.join();
    }
    EXPECT_TRUE(host.batch_sizes().empty());
  });
}

// Builds a connection whose last send was at last_tx_ms and moves the receiving ends of its two
// queues into queues, replacing what was there. The caller keeps them to see what was queued;
// priority_room sets how soon the priority queue is full.
ConnPtr conn_with_last_tx(uint32_t slot, uint64_t last_tx_ms, std::size_t priority_room,
                          std::pair<rt::Receiver<Packet>, rt::Receiver<Packet>>& queues) {
  auto priority = rt::channel<Packet>(priority_room);
  auto bulk = rt::channel<Packet>(8);
  queues = {std::move(priority.second), std::move(bulk.second)};
  return std::make_shared<ManagedConn>(ManagedConn{std::move(priority.first), std::move(bulk.first),
                                                   std::make_shared<std::atomic<uint64_t>>(last_tx_ms), slot});
}

TEST(KeepaliveTask, QueuesAnEmptyPacketOnIdleStreamsOnly) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    auto registry = std::make_shared<ConnRegistry>();
    // Placeholder receivers, as for the two pairs below; conn_with_last_tx replaces them with the
    // real ones.
    std::pair<rt::Receiver<Packet>, rt::Receiver<Packet>> idle_q{rt::channel<Packet>(1).second,
                                                                 rt::channel<Packet>(1).second};
    std::pair<rt::Receiver<Packet>, rt::Receiver<Packet>> busy_q{rt::channel<Packet>(1).second,
                                                                 rt::channel<Packet>(1).second};
    std::pair<rt::Receiver<Packet>, rt::Receiver<Packet>> full_q{rt::channel<Packet>(1).second,
                                                                 rt::channel<Packet>(1).second};
    const uint64_t now = now_unix_ms();
    registry->activate(conn_with_last_tx(0, now - 60'000, 8, idle_q));
    // A last send one minute ahead keeps this stream busy however slowly the test runs.
    registry->activate(conn_with_last_tx(1, now + 60'000, 8, busy_q));
    // The queue has room for one packet and the next line takes it, so the keepalive finds it
    // full.
    ConnPtr full = conn_with_last_tx(2, now - 60'000, 1, full_q);
    CO_ASSERT(full->priority_tx.try_send(Packet(3, 7)));
    registry->activate(full);

    auto stop = rt::watch_channel<bool>(false);
    // The tick is shortened for the test, while the idle limit stays at 18 s; the streams 60 s
    // idle are therefore due at the first check.
    const StreamKeepaliveTimings fast{.tick = 20ms, .idle = std::chrono::milliseconds(18000)};
    auto task = rt::spawn(ex, keepalive_task(stop.second, registry, fast));
    auto first = co_await idle_q.first.recv();
    EXPECT_EQ(first, std::optional<Packet>(Packet{}));
    // Three more ticks' worth of time, in which a wrong packet on the busy or full stream would
    // show up.
    co_await rt::sleep(60ms);
    EXPECT_FALSE(busy_q.first.try_recv().has_value());
    EXPECT_FALSE(busy_q.second.try_recv().has_value());
    // A full priority queue is skipped: no fallback to the bulk queue.
    EXPECT_EQ(full_q.first.try_recv().value(), Packet(3, 7));
    EXPECT_FALSE(full_q.second.try_recv().has_value());
    stop.first.send(true);
    auto ended = co_await task.join();
    EXPECT_TRUE(ended.has_value());
  });
}

TEST(UnderlayWatch, ReportsAClosedUnderlayOnceAndNothingAfterADisconnect) {
  struct Case {
    const char* name;
    bool closed_before_start;
    bool closing_already;
    bool stop_first;
    std::vector<std::string> reported;
  };
  const std::string reason(kUnderlayClosedReason);
  const std::vector<Case> cases = {
      {"closes while running", false, false, false, {reason}},
      {"closed before it started", true, false, false, {reason}},
      {"the front end disconnected first", false, true, false, {}},
      {"the session stopped first", false, false, true, {}},
  };
  for (const Case& c : cases) {
    run_async([&](rt::Executor ex) -> asio::awaitable<void> {
      Host host;
      auto counters = std::make_shared<ClientCounters>();
      // A closing flag that is already set stands for a disconnect under way, which must suppress
      // the report.
      counters->closing.store(c.closing_already);
      auto stop = rt::watch_channel<bool>(false);
      auto closed = rt::watch_channel<bool>(c.closed_before_start);
      if (c.stop_first) stop.first.send(true);
      auto task = rt::spawn(ex, underlay_watch_task(stop.second, closed.second, host.callbacks(), counters));
      // Lets the task reach its wait, so that the first case really closes the underlay while the
      // watch is running.
      co_await rt::sleep(5ms);
      closed.first.send(true);
      // The repeated signal must not lead to a second report.
      closed.first.send(true);
      auto ended = co_await task.join();
      EXPECT_TRUE(ended.has_value()) << c.name;
      EXPECT_EQ(host.lost(), c.reported) << c.name;
      // In the first two cases the task itself has to set closing; in the third it was set
      // beforehand. After an early stop the flag is left unchecked.
      EXPECT_TRUE(counters->closing.load() || c.stop_first) << c.name;
    });
  }
}

// The sender is moved into a block-local variable and dies there without having sent true. Losing
// the signal is not the same as a closed underlay: the task ends, but reports nothing and leaves
// closing unset.
TEST(UnderlayWatch, EndsSilentlyWhenTheClosedSignalGoesWhileUp) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    Host host;
    auto counters = std::make_shared<ClientCounters>();
    auto stop = rt::watch_channel<bool>(false);
    auto closed = rt::watch_channel<bool>(false);
    auto task = rt::spawn(ex, underlay_watch_task(stop.second, closed.second, host.callbacks(), counters));
    { auto gone = std::move(closed.first); }
    auto ended = co_await task.join();
    EXPECT_TRUE(ended.has_value());
    EXPECT_TRUE(host.lost().empty());
    EXPECT_FALSE(counters->closing.load());
  });
}

TEST(TraceProbe, PutsANonEmptyLocationIntoTheTelemetry) {
  struct Case {
    Result<TraceInfo> trace;
    std::string colo;
  };
  const std::vector<Case> cases = {
      {TraceInfo{"ARN", "198.18.16.5", "SE", "on"}, "ARN"},
      {TraceInfo{"", "198.18.16.5", "", "on"}, "HEL"},
      {fail("trace HTTP 503"), "HEL"},
  };
  for (const Case& c : cases) {
    run_async([&](rt::Executor ex) -> asio::awaitable<void> {
      auto telemetry = std::make_shared<TelemetryStore>();
      // A known starting value shows whether the probe wrote: an empty location or a failed fetch
      // must leave HEL in place.
      telemetry->update([](TovraTelemetry& t) { t.helsinki_colo = "HEL"; });
      auto stop = rt::watch_channel<bool>(false);
      TraceFetch fetch = [&]() -> asio::awaitable<Result<TraceInfo>> { co_return c.trace; };
      auto task = rt::spawn(ex, trace_probe_task(stop.second, fetch, telemetry));
      (void)co_await task.join();
      EXPECT_EQ(telemetry->read().helsinki_colo, c.colo);
    });
  }
}

TEST(Teardown, StopsEverythingAndNoEndingStreamReportsASlot) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    auto registry = std::make_shared<ConnRegistry>();
    auto stop = rt::watch_channel<bool>(false);
    auto closed = rt::unbounded_channel<uint32_t>();
    std::pair<rt::Receiver<Packet>, rt::Receiver<Packet>> q{rt::channel<Packet>(1).second,
                                                            rt::channel<Packet>(1).second};
    registry->activate(conn_with_last_tx(0, 0, 8, q));
    // A session task that would run for ever, and a stream task that reports its slot as it ends.
    std::vector<rt::JoinHandle<void>> tasks;
    tasks.push_back(rt::spawn(ex, rt::sleep(std::chrono::hours(1))));
    auto conn_tasks = std::make_shared<ConnTaskList>();
    auto stream_stop = stop.second;
    // Takes everything by parameter and captures nothing, because the parameters are kept in the
    // coroutine's frame while captures would live in the lambda object.
    auto slot_reporter = [](rt::WatchReceiver<bool> stop, std::shared_ptr<ConnRegistry> registry,
                            rt::UnboundedSender<uint32_t> closed) -> asio::awaitable<void> {
      (void)co_await stop.changed();
      // By now the stop is set, and mark_closed has to notice that and not send slot 0 for repair.
      mark_closed(0, *registry, stop, closed);
    };
    conn_tasks->append({rt::spawn(ex, slot_reporter(stream_stop, registry, closed.first)),
                        rt::spawn(ex, rt::sleep(std::chrono::hours(1)))});
    // Taken before the vector is moved into the session, as the handle is needed after teardown to
    // see the task end.
    std::vector<rt::AbortHandle> watched = {tasks[0].abort_handle()};
    // The session gets its own copy of the stop sender; the test's sender is dropped right after,
    // so the stop seen below comes from the session.
    ActiveSession session(std::move(tasks), registry, nullptr, stop.first, conn_tasks);
    { auto released = std::move(stop.first); }

    // The stop value, the registry and the task list are checked without suspending in between, so
    // teardown must have dealt with them by the time it returns. The end of the aborted task may
    // take longer and is polled.
    teardown_session(std::move(session));
    EXPECT_TRUE(stop.second.borrow());
    EXPECT_EQ(registry->size(), 0u);
    EXPECT_EQ(conn_tasks->size(), 0u);
    CO_ASSERT_EVENTUALLY(watched[0].is_finished());
    // Gives a stream task that is still running time to report before the queue is found empty.
    co_await rt::sleep(5ms);
    EXPECT_FALSE(closed.second.try_recv().has_value());
  });
}

TEST(Teardown, AnActiveSessionDroppedWithoutTeardownTearsItselfDown) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    auto stop = rt::watch_channel<bool>(false);
    std::vector<rt::JoinHandle<void>> tasks;
    tasks.push_back(rt::spawn(ex, rt::sleep(std::chrono::hours(1))));
    rt::AbortHandle task = tasks[0].abort_handle();
    {
      ActiveSession moved_from(std::move(tasks), std::make_shared<ConnRegistry>(), nullptr, stop.first,
                               std::make_shared<ConnTaskList>());
      // The move must hand over the duty to tear down without triggering it, which the check on
      // the next line confirms. At the end of the block owner is destroyed first, then the emptied
      // moved_from.
      ActiveSession owner(std::move(moved_from));
      EXPECT_FALSE(stop.second.borrow());
    }
    EXPECT_TRUE(stop.second.borrow());
    CO_ASSERT_EVENTUALLY(task.is_finished());
  });
}

TEST(CallbackGate, CloseWaitsForRunningCallsAndLetsNoneStartAfterwards) {
  CallbackGate gate;
  // inside tells the test that the callback has been entered, and release holds it there until the
  // test lets go.
  std::atomic<bool> inside{false}, release{false};
  std::thread caller([&] {
    gate.run([&] {
      inside = true;
      while (!release) std::this_thread::yield();
    });
  });
  while (!inside) std::this_thread::yield();
  std::atomic<bool> closed{false};
  // Closing needs a thread of its own because close_and_wait blocks until the running call
  // returns.
  std::thread closer([&] {
    gate.close_and_wait();
    closed = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(closed.load());  // the call is still running
  release = true;
  closer.join();
  caller.join();
  EXPECT_TRUE(closed.load());
  // On a closed gate run returns false and does not invoke the function.
  EXPECT_FALSE(gate.run([] { ADD_FAILURE() << "called through a closed gate"; }));
}

// Waiting for all running calls would deadlock here, since the caller is itself one of them;
// close_and_wait must return inside its own callback. run still yields true because the call had
// begun before the gate closed.
TEST(CallbackGate, ACallbackMayCloseItsOwnGate) {
  CallbackGate gate;
  bool ran = gate.run([&] { gate.close_and_wait(); });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(gate.closed());
}

}  // namespace
}  // namespace tovra
