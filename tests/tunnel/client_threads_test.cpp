// The facade driven from several threads at once, over sessions that a stand-in connect sequence builds
// without a network: the callback promise of disconnect, overlapping connects, the figures after a cancelled
// connect, a client released inside its own callback, and the live PING figure in stats().
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/config.hpp"
#include "config/settings.hpp"
#include "stand_in_stack.hpp"
#include "tunnel/client.hpp"
#include "tunnel_harness.hpp"

namespace tovra {
namespace {

using namespace tunnel_test;

// Waits on a plain thread until pred holds; false after `limit`.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A flag that threads wait for.
class Latch {
 public:
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }
  bool is_open() const {
    std::lock_guard lk(mu_);
    return open_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What the stand-in sequence does for one connect, and what it saw.
struct Script {
  // Called on the engine thread that runs the sequence, before the session is built (it may block there,
  // where the real sequence would be past its last wait).
  std::function<void(int connect)> before_building = [](int) {};
  // Whether the session's one task reports a loss at once.
  bool report_loss = false;
  // The gate and the live PING figure of every connect, in order.
  std::mutex mu;
  std::vector<std::shared_ptr<CallbackGate>> gates;
  std::shared_ptr<std::atomic<uint32_t>> ping_rtt_ms = std::make_shared<std::atomic<uint32_t>>(0);
  // The inbound ends of the stand-in MASQUE sessions, held so that their underlay stays open.
  std::vector<rt::Sender<Bytes>> underlays;

  std::shared_ptr<CallbackGate> gate(std::size_t connect) {
    std::lock_guard lk(mu);
    return gates.at(connect);
  }
  std::shared_ptr<CallbackGate> last_gate() {
    std::lock_guard lk(mu);
    return gates.back();
  }
  std::size_t open_gates() {
    std::lock_guard lk(mu);
    std::size_t n = 0;
    for (const auto& g : gates) n += g->closed() ? 0 : 1;
    return n;
  }
};

asio::awaitable<void> report_loss_task(SessionCallbacks callbacks) {
  // A task starts inline in the task that spawns it: the report comes after the sequence has returned.
  const rt::Executor ex = co_await asio::this_coro::executor;
  auto later = asio::post(ex, asio::use_awaitable);
  co_await std::move(later);
  callbacks.emit_disconnected(kUnderlayClosedReason);
}

// A stack whose PING figure the script holds, its underlay kept open by the script.
std::shared_ptr<MasqueStack> standing_stack(const rt::Executor& ex, Script& script) {
  StandInStack made = stand_in_stack(ex, script.ping_rtt_ms);
  std::lock_guard lk(script.mu);
  script.underlays.push_back(std::move(made.underlay));
  return std::move(made.stack);
}

// Builds the session a real connect would, minus the network: one registered stream, a stack whose PING
// figure the script holds, and a task that may report a loss through this connect's callbacks.
asio::awaitable<Result<ConnectedSession>> stand_in_sequence(std::shared_ptr<Script> script, std::shared_ptr<int> count,
                                                            ConnectContext client) {
  const int connect = (*count)++;  // connects run one at a time
  {
    std::lock_guard lk(script->mu);
    script->gates.push_back(client.callbacks.gate);
  }
  script->before_building(connect);
  const rt::Executor ex = co_await asio::this_coro::executor;
  auto registry = std::make_shared<ConnRegistry>();
  auto priority = rt::channel<Packet>(kPriorityQueueCapacity);
  auto bulk = rt::channel<Packet>(kBulkQueueCapacity);
  registry->activate(std::make_shared<ManagedConn>(
      ManagedConn{std::move(priority.first), std::move(bulk.first), std::make_shared<std::atomic<uint64_t>>(0), 0}));
  auto stop = rt::watch_channel<bool>(false);
  client.telemetry->update([](TovraTelemetry& t) {
    t.connected = true;
    t.assigned_ip = "198.18.7.2";
    t.masque_rtt_ms = 30;
    t.live_streams = 1;
  });
  std::vector<rt::JoinHandle<void>> tasks;
  if (script->report_loss) tasks.push_back(rt::spawn(ex, report_loss_task(client.callbacks)));
  ConnectedSession connected{ActiveSession(std::move(tasks), std::move(registry), standing_stack(ex, *script),
                                           std::move(stop.first), std::make_shared<ConnTaskList>()),
                             ConnectReport{.assigned_ip = "198.18.7.2", .masque_rtt_ms = 30}};
  co_return std::move(connected);
}

std::string config_json() {
  TovraConfig config;
  config.direct_address = "198.18.5.1:8443";
  config.sni = default_inner_sni();
  config.warp = WarpCredentials::bootstrap_seed(settings());
  return write_tovra_config(config);
}

std::unique_ptr<TovraClient> stand_in_client(Callbacks callbacks, std::shared_ptr<Script> script) {
  auto count = std::make_shared<int>(0);
  ConnectSequence sequence = [script, count](ConnectContext client, std::string, std::optional<Bytes>) {
    return stand_in_sequence(script, count, std::move(client));
  };
  auto made = TovraClient::create(config_json(), callbacks, nullptr, {}, std::move(sequence));
  EXPECT_TRUE(made) << made.error().one_line();
  return made ? std::move(*made) : nullptr;
}

// A front end whose on_disconnected holds the engine thread until the test lets it go.
struct HeldFrontEnd {
  std::atomic<int> inside{0};
  std::atomic<int> calls{0};
  Latch release;

  Callbacks callbacks() { return Callbacks{this, nullptr, &HeldFrontEnd::on_disconnected}; }
  static void on_disconnected(void* user, const char*) {
    auto* self = static_cast<HeldFrontEnd*>(user);
    ++self->inside;
    ++self->calls;
    self->release.wait();
    --self->inside;
  }
};

// Every disconnect returns only once no callback runs: also the second of two that run at once, which finds
// the session already taken. The callback is held while both run; a disconnect that returns meanwhile has
// broken the promise (a front end would free its callback data under the running callback).
TEST(TovraClientThreads, EveryOneOfTwoConcurrentDisconnectsWaitsForARunningCallback) {
  HeldFrontEnd front;
  auto script = std::make_shared<Script>();
  script->report_loss = true;
  auto client = stand_in_client(front.callbacks(), script);
  ASSERT_TRUE(client);
  Result<ConnectReport> report = client->connect("test", std::nullopt);
  ASSERT_TRUE(report) << report.error().one_line();
  ASSERT_TRUE(wait_until([&] { return front.inside == 1; }));

  std::atomic<int> started{0};
  std::atomic<int> returned{0};
  std::atomic<int> returned_under_callback{0};
  auto disconnecting = [&] {
    ++started;
    client->disconnect();
    if (front.inside != 0) ++returned_under_callback;
    ++returned;
  };
  std::thread first(disconnecting);
  std::thread second(disconnecting);
  ASSERT_TRUE(wait_until([&] { return started == 2; }));
  // Both are under way; neither may return while the callback is held (this waits for one that does, and
  // lets go of the callback after a while when none does).
  wait_until([&] { return returned != 0; }, 300ms);
  front.release.open();
  first.join();
  second.join();
  EXPECT_EQ(returned_under_callback, 0);
  EXPECT_EQ(front.calls, 1);
  EXPECT_EQ(client->stats().connected, false);
}

// Two callbacks of one session that both disconnect from inside, while a third thread disconnects: the
// callbacks do not wait for each other, and the third returns once both have.
TEST(TovraClientThreads, CallbacksThatDisconnectAtOnceDoNotWaitForEachOther) {
  struct FrontEnd {
    TovraClient* client = nullptr;
    std::atomic<int> entered{0};
    std::atomic<int> inside{0};
    std::atomic<int> done{0};
    static void enter(void* user) {
      auto* self = static_cast<FrontEnd*>(user);
      ++self->inside;
      ++self->entered;
      wait_until([&] { return self->entered == 2; });  // both callbacks run at once
      self->client->disconnect();
      --self->inside;
      ++self->done;
    }
    static void on_packets(void* user, const uint8_t*, const size_t*, size_t) { enter(user); }
    static void on_disconnected(void* user, const char*) { enter(user); }
  } front;
  auto script = std::make_shared<Script>();
  auto client = stand_in_client(Callbacks{&front, &FrontEnd::on_packets, &FrontEnd::on_disconnected}, script);
  ASSERT_TRUE(client);
  front.client = client.get();
  Result<ConnectReport> report = client->connect("test", std::nullopt);
  ASSERT_TRUE(report) << report.error().one_line();
  std::shared_ptr<CallbackGate> gate = script->last_gate();
  const Callbacks callbacks{&front, &FrontEnd::on_packets, &FrontEnd::on_disconnected};
  std::thread packets([&] {
    SessionCallbacks session{callbacks, gate};
    Bytes scratch;
    std::vector<size_t> lens;
    const std::vector<Packet> batch{Packet{0x45}};
    session.emit_packets_with_scratch(batch, scratch, lens);
  });
  std::thread lost([&] { SessionCallbacks{callbacks, gate}.emit_disconnected(kUnderlayClosedReason); });
  ASSERT_TRUE(wait_until([&] { return front.entered == 2; }));
  client->disconnect();
  EXPECT_EQ(front.inside, 0);
  packets.join();
  lost.join();
  EXPECT_EQ(front.done, 2);
}

// Overlapping connects leave one session and one open gate. Two connects wait behind a third whose sequence
// is held past its last wait; both have run their disconnect before it ends, so both then find the same
// epoch. Each must still take down what the one before it stored and close its gate.
TEST(TovraClientThreads, OverlappingConnectsLeaveOneSessionAndOneOpenGate) {
  auto script = std::make_shared<Script>();
  Latch held;
  Latch go;
  script->before_building = [&](int connect) {
    if (connect != 0) return;
    held.open();
    go.wait();
  };
  auto client = stand_in_client(Callbacks{}, script);
  ASSERT_TRUE(client);
  std::thread first_connect([&] { (void)client->connect("test", std::nullopt); });
  held.wait();
  std::atomic<int> succeeded{0};
  auto connecting = [&] {
    if (client->connect("test", std::nullopt)) ++succeeded;
  };
  std::thread a(connecting);
  std::thread b(connecting);
  // The held connect's gate closes with the first of their disconnects; the second runs just after.
  ASSERT_TRUE(wait_until([&] { return script->gate(0)->closed(); }));
  std::this_thread::sleep_for(50ms);
  go.open();
  first_connect.join();
  a.join();
  b.join();
  EXPECT_GE(succeeded, 1);
  EXPECT_EQ(script->open_gates(), 1u);
  EXPECT_FALSE(script->last_gate()->closed());
  const TovraTelemetry live = client->stats();
  EXPECT_TRUE(live.connected);
  EXPECT_EQ(live.live_streams, 1u);
  client->disconnect();
  EXPECT_EQ(script->open_gates(), 0u);
}

// A disconnect that lands just before the sequence writes the session's figures cancels the connect, and the
// figures stay as the disconnect left them.
TEST(TovraClientThreads, ACancelledConnectLeavesTheFiguresOfAnIdleClient) {
  auto script = std::make_shared<Script>();
  Latch reached;
  Latch go;
  script->before_building = [&](int) {
    reached.open();
    go.wait();
  };
  auto client = stand_in_client(Callbacks{}, script);
  ASSERT_TRUE(client);
  std::optional<Result<ConnectReport>> report;
  std::thread connecting([&] { report.emplace(client->connect("test", std::nullopt)); });
  reached.wait();
  client->disconnect();
  go.open();
  connecting.join();
  ASSERT_TRUE(report.has_value());
  ASSERT_FALSE(*report);
  EXPECT_EQ(report->error().one_line(), "connect cancelled");
  const TovraTelemetry idle = client->stats();
  EXPECT_FALSE(idle.connected);
  EXPECT_EQ(idle.live_streams, 0u);
  EXPECT_EQ(script->open_gates(), 0u);
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A front end that releases the client inside its own callback, on one of the client's threads: the release
// returns, and the runtime stops and drains on a thread of its own.
TEST(TovraClientThreads, AClientReleasedInsideItsOwnCallbackStopsItsRuntime) {
  struct FrontEnd {
    std::unique_ptr<TovraClient> client;
    Latch connected;  // the front end never releases a client whose connect has not returned
    std::atomic<bool> released{false};
    static void on_disconnected(void* user, const char*) {
      auto* self = static_cast<FrontEnd*>(user);
      self->connected.wait();
      self->client.reset();
      self->released = true;
    }
  } front;
  // A first thread makes ThreadSanitizer's runtime start one of its own, which stays: it must be counted.
  std::thread([] {}).join();
  const std::size_t threads_before = thread_count();
  auto script = std::make_shared<Script>();
  script->report_loss = true;
  front.client = stand_in_client(Callbacks{&front, nullptr, &FrontEnd::on_disconnected}, script);
  ASSERT_TRUE(front.client);
  ::testing::internal::CaptureStderr();
  Result<ConnectReport> report = front.client->connect("test", std::nullopt);
  ASSERT_TRUE(report) << report.error().one_line();
  front.connected.open();
  EXPECT_TRUE(wait_until([&] { return front.released.load(); }));
  // Every thread of the client has ended, the one that stopped its runtime too, and nothing was left to say
  // that the runtime did not drain.
  EXPECT_TRUE(wait_until([&] { return thread_count() == threads_before; }));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "");
}

// stats() shows the MASQUE session's live PING round trip in place of the connect's figure once there is one;
// the stored figure is not changed.
TEST(TovraClientThreads, StatsShowsTheLivePingRoundTripInPlaceOfTheConnectsFigure) {
  auto script = std::make_shared<Script>();
  auto client = stand_in_client(Callbacks{}, script);
  ASSERT_TRUE(client);
  Result<ConnectReport> report = client->connect("test", std::nullopt);
  ASSERT_TRUE(report) << report.error().one_line();
  EXPECT_EQ(client->stats().masque_rtt_ms, 30u);  // no PING answered yet
  script->ping_rtt_ms->store(12);
  EXPECT_EQ(client->stats().masque_rtt_ms, 12u);
  script->ping_rtt_ms->store(45);
  EXPECT_EQ(client->stats().masque_rtt_ms, 45u);
  client->disconnect();
  EXPECT_EQ(client->stats().masque_rtt_ms, 30u);  // without a session, the stored figure
}

}  // namespace
}  // namespace tovra
