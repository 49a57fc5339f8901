#include "masque/session.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>

#include "config/settings.hpp"
#include "masque_harness.hpp"

namespace tovra {
namespace {

using namespace masque_test;
using edge::EdgeFaults;
using edge::HeaderList;

const Ipv4 kLocal = EdgeAndClient::kTunnelAddress;

TEST(MasqueAttempt, LabelNamesAddressPortAndServerName) {
  EXPECT_EQ((MasqueAttempt{"a.example", Ipv4(198, 18, 1, 3), 443}.label()), "198.18.1.3:443 (sni=a.example)");
}

TEST(MasqueSession, StatusCarriesStandardReasonPhrase) {
  EXPECT_EQ(status_with_reason(403), "403 Forbidden");
  EXPECT_EQ(status_with_reason(200), "200 OK");
  EXPECT_EQ(status_with_reason(300), "300 Multiple Choices");
  EXPECT_EQ(status_with_reason(299), "299 <unknown status code>");
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}

TEST(MasqueSession, StageLimitIsWhatIsLeftOrTheFloorOnceOverspent) {
  struct Case {
    Duration budget, elapsed, floor, want;
  };
  const Case cases[] = {
      {4000ms, 1000ms, 250ms, 3000ms}, {4000ms, 3900ms, 250ms, 100ms},  // just inside: only what is left, not the floor
      {4000ms, 4000ms, 250ms, 0ms},                                     // exactly spent stays zero
      {4000ms, 4001ms, 250ms, 250ms},  {4000ms, 9000ms, 500ms, 500ms},
  };
  for (const auto& c : cases) EXPECT_EQ(remaining_or_floor(c.budget, c.elapsed, c.floor), c.want);
}

// Pushes a packet as the stack does, waiting for the writer to make room; false once the writer is gone. The
// packet must be one that may be forwarded.
asio::awaitable<bool> push_packet(MasqueSession& s, Bytes packet) {
  for (;;) {
    if (s.outbound->push(packet)) co_return true;
    if (s.outbound->is_closed()) co_return false;
    s.tx_blocked->store(true);
    if (s.outbound->push(packet)) co_return true;  // the writer made room before it could see the flag
    co_await s.netstack_wake->notified();
  }
}

TEST(MasqueSession, CarriesPacketsBothWays) {
  EdgeAndClient t;
  t.edge->faults().junk_capsules = true;  // skippable capsules before every packet from the edge
  run_async([&]() -> asio::awaitable<void> {
    auto connected = co_await t.connect(3s);
    CO_ASSERT(connected.has_value());
    MasqueSession& s = *connected;
    EXPECT_EQ(s.sni, "edge.test");
    EXPECT_EQ(s.endpoint_ip, t.edge->ip());
    EXPECT_EQ(s.endpoint_port, t.edge->port());
    EXPECT_EQ(s.local_ipv4, kLocal);
    EXPECT_GE(s.connect_ms, 1u);
    EXPECT_EQ(s.ping_rtt_ms->load(), s.connect_ms);
    EXPECT_EQ(s.tasks.size(), 5u);
    EXPECT_FALSE(s.stop_tx.borrow());

    auto es = t.edge->wait_session(1s);
    CO_ASSERT(es != nullptr);
    const HeaderList want_request{{":method", "CONNECT"},
                                  {":authority", "cloudflareaccess.com:443"},
                                  {"user-agent", ""},
                                  {"cf-connect-proto", "cf-connect-ip"},
                                  {"pq-enabled", "false"}};
    EXPECT_EQ(es->request(), want_request);
    EXPECT_EQ(es->client_spki_der(), t.device.spki_der);
    EXPECT_FALSE(es->request_ended_stream());
    // ENABLE_PUSH 0, INITIAL_WINDOW_SIZE 4 MiB, MAX_FRAME_SIZE 16384, in this order and nothing else;
    // then the connection window raised to 8 MiB.
    const std::vector<std::pair<int32_t, uint32_t>> want_settings{{0x2, 0}, {0x4, 4194304}, {0x5, 16384}};
    EXPECT_EQ(es->client_settings(), want_settings);
    EXPECT_EQ(es->client_connection_window_increment(), 8388608u - 65535u);

    // Client to edge: forwarded with TTL 63 and a fixed checksum, in order.
    constexpr int kCount = 60;
    for (int i = 0; i < kCount; ++i) CO_ASSERT_AWAIT(push_packet(s, ipv4_packet(600 + i, 64, uint8_t(i))));
    CO_ASSERT_EVENTUALLY(es->packets_received() == kCount);
    for (int i = 0; i < kCount; ++i) {
      auto p = es->next_packet(0ms);
      CO_ASSERT(p.has_value());
      Bytes want = ipv4_packet(600 + i, 64, uint8_t(i));
      EXPECT_EQ((*p)[8], 63);
      EXPECT_TRUE(header_checksum_ok(*p));
      EXPECT_TRUE(std::equal(want.begin() + 12, want.end(), p->begin() + 12)) << i;
    }

    // Edge to client: every packet whole and in order, the junk skipped.
    for (int i = 0; i < kCount; ++i) es->send_packet(ipv4_packet(20 + 25 * i, 9, uint8_t(i)));
    for (int i = 0; i < kCount; ++i) {
      auto p = co_await s.inbound_rx->recv();
      CO_ASSERT(p.has_value());
      EXPECT_EQ(*p, ipv4_packet(20 + 25 * i, 9, uint8_t(i))) << i;
    }
    // Until a PING is answered, the round trip is the connect time.
    EXPECT_EQ(s.ping_rtt_ms->load(), s.connect_ms);
    es.reset();
  });
}

// Far more than one write of the HTTP/2 connection (64 KiB) in full-size packets, both ways: the DATA frames
// take their payload straight from the capsule batches, and the received packets' buffers come from the
// session's pool.
TEST(MasqueSession, ManyFullSizePacketsArriveWholeAndInOrderBothWays) {
  EdgeAndClient t;
  run_async([&]() -> asio::awaitable<void> {
    auto connected = co_await t.connect(3s);
    CO_ASSERT(connected.has_value());
    MasqueSession& s = *connected;
    auto es = t.edge->wait_session(1s);
    CO_ASSERT(es != nullptr);
    constexpr int kCount = 600;  // about 750 KB each way
    auto writer = rt::spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kCount; ++i) {
        auto pushed = push_packet(s, ipv4_packet(1240, 64, uint8_t(i)));
        CO_ASSERT_AWAIT(std::move(pushed));
      }
    });
    for (int i = 0; i < kCount; ++i) {
      auto p = es->next_packet(2s);
      CO_ASSERT(p.has_value());
      const Bytes want = ipv4_packet(1240, 64, uint8_t(i));
      CO_ASSERT(p->size() == want.size());
      EXPECT_EQ((*p)[8], 63);
      EXPECT_TRUE(std::equal(want.begin() + 12, want.end(), p->begin() + 12)) << i;
    }
    co_await writer.join();
    EXPECT_EQ(s.outbound->queued(), 0u);

    for (int i = 0; i < kCount; ++i) es->send_packet(ipv4_packet(1240, 9, uint8_t(i)));
    for (int i = 0; i < kCount; ++i) {
      auto p = co_await s.inbound_rx->recv();
      CO_ASSERT(p.has_value());
      EXPECT_EQ(*p, ipv4_packet(1240, 9, uint8_t(i))) << i;
      EXPECT_GE(p->capacity(), kSessionPacketCapacity);  // a buffer of the pool
    }
    EXPECT_FALSE(s.stop_tx.borrow());
    es.reset();
  });
}

// Which stage fails, and with what, for an edge that misbehaves in one way.
struct StageCase {
  const char* name;
  std::function<void(EdgeFaults&)> fault;
  std::string sni;
  Duration budget;
  std::string message;  // "{}" stands for the label
  std::string cause;    // a text the first cause must contain ("" for no cause)
};

TEST(MasqueSession, EachStageFailsWithItsMessage) {
  const StageCase cases[] = {
      {"blank in name", nullptr, "bad name", 2s, "invalid MASQUE clean SNI", ""},
      {"exclamation mark", nullptr, "bad!name", 2s, "invalid MASQUE clean SNI", ""},
      {"TLS never spoken", [](EdgeFaults& f) { f.silent_tcp = true; }, "edge.test", 300ms, "MASQUE TLS {} timed out",
       ""},
      {"another key", [](EdgeFaults& f) { f.wrong_key = true; }, "edge.test", 2s, "MASQUE TLS {} failed",
       "MASQUE server public key mismatch against config pin"},
      // The budget of a later stage's case leaves the earlier stages time enough on a slow sanitizer build.
      {"no SETTINGS", [](EdgeFaults& f) { f.stall_before_settings = true; }, "edge.test", 2s,
       "MASQUE H2 handshake {} timed out", ""},
      {"closed before SETTINGS",
       [](EdgeFaults& f) {
         f.stall_before_settings = true;
         f.close_stalled_after_ms = 150;
       },
       "edge.test", 2s, "MASQUE H2 handshake {} failed", "connection closed before the server's SETTINGS"},
      // An edge that does not speak HTTP/2 fails at once, long before the budget is spent.
      {"PING before SETTINGS", [](EdgeFaults& f) { f.greeting = edge::Greeting::h2_ping; }, "edge.test", 20s,
       "MASQUE H2 handshake {} failed", "unexpected data while we expected SETTINGS frame"},
      {"HTTP/1.1 answer", [](EdgeFaults& f) { f.greeting = edge::Greeting::http1; }, "edge.test", 20s,
       "MASQUE H2 handshake {} failed", "unexpected data while we expected SETTINGS frame"},
      {"CONNECT unanswered", [](EdgeFaults& f) { f.never_answer = true; }, "edge.test", 2s,
       "MASQUE CONNECT-IP response {} timed out", ""},
      {"closed before the answer",
       [](EdgeFaults& f) {
         f.never_answer = true;
         f.close_stalled_after_ms = 150;
       },
       "edge.test", 3s, "MASQUE CONNECT-IP response {}: connection closed by peer", ""},
      {"403", [](EdgeFaults& f) { f.status = 403; }, "edge.test", 2s,
       "MASQUE CONNECT-IP {} rejected: HTTP 403 Forbidden", ""},
      {"300", [](EdgeFaults& f) { f.status = 300; }, "edge.test", 2s,
       "MASQUE CONNECT-IP {} rejected: HTTP 300 Multiple Choices", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EdgeAndClient t;
    if (c.fault) c.fault(t.edge->faults());
    const MasqueAttempt attempt = t.attempt(c.sni);
    run_async([&]() -> asio::awaitable<void> {
      auto r = co_await t.connect_to(attempt, c.budget);
      CO_ASSERT(!r.has_value());
      std::string want = c.message;
      if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, attempt.label());
      EXPECT_EQ(r.error().message(), want);
      if (c.cause.empty()) {
        EXPECT_TRUE(r.error().causes().empty()) << r.error().one_line();
      } else {
        CO_ASSERT(!r.error().causes().empty());
        EXPECT_NE(r.error().one_line().find(c.cause), std::string::npos) << r.error().one_line();
      }
      // Every stage after the dial had a connection: the server name is checked only then.
      CO_EXPECT_EVENTUALLY(t.edge->connections_accepted() == 1);
      // A failure leaves nothing behind.
      CO_EXPECT_EVENTUALLY(t.edge->connections_open() == 0);
    });
  }
}

TEST(MasqueSession, StatusesFrom200To299AreAccepted) {
  for (int status : {200, 299}) {
    EdgeAndClient t;
    t.edge->faults().status = status;
    run_async([&]() -> asio::awaitable<void> {
      auto r = co_await t.connect(2s);
      EXPECT_TRUE(r.has_value()) << status << ": " << r.error().one_line();
    });
  }
}

TEST(MasqueSession, DialFailureIsReturnedUnchanged) {
  EdgeAndClient t;
  // A port nobody listens on.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = probe.local_endpoint().port();
  probe.close();
  run_async([&]() -> asio::awaitable<void> {
    const MasqueAttempt attempt{"edge.test", Ipv4(127, 0, 0, 1), port};
    auto r = co_await t.connect_to(attempt, 1s);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().message(), fmt::format("tcp dial 127.0.0.1:{} failed", port));
  });
}

TEST(MasqueSession, BadAuthorityHostFailsBeforeTheRequestAndTheConnectionCloses) {
  EdgeAndClient t;
  Settings s = settings();
  s.connect_ip_host = "bad host";
  replace_settings(s);
  run_async([&]() -> asio::awaitable<void> {
    auto r = co_await t.connect(2s);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().message(), "build CONNECT authority URI");
    EXPECT_EQ(r.error().causes(), std::vector<std::string>{"invalid uri character"});
    // No request handle and no stream remain: the connection closes by itself.
    CO_EXPECT_EVENTUALLY(t.edge->connections_open() == 0);
    EXPECT_TRUE(t.edge->requests().empty());
  });
  replace_settings(Settings::defaults());
}

// The floors apply once the budget is overspent: 250 ms for each handshake, 500 ms for the response. The
// budget is long, so that a stage given the budget instead of its floor stands out from a busy machine's delays.
TEST(MasqueSession, OverspentBudgetLeavesEachStageItsFloor) {
  struct Case {
    const char* name;
    std::function<void(EdgeFaults&)> fault;
    Clock::duration overspent;  // how long before the call the budget started
    Duration budget;
    std::string message;
    Clock::duration at_least, below;
  };
  const Case cases[] = {
      {"TLS", [](EdgeFaults& f) { f.silent_tcp = true; }, 60s, 10s, "MASQUE TLS {} timed out", 240ms, 5s},
      {"HTTP/2", [](EdgeFaults& f) { f.stall_before_settings = true; }, 60s, 10s, "MASQUE H2 handshake {} timed out",
       240ms, 5s},
      {"response", [](EdgeFaults& f) { f.never_answer = true; }, 60s, 10s, "MASQUE CONNECT-IP response {} timed out",
       490ms, 5s},
      // With time left a stage gets exactly that, not the floor.
      {"TLS with time left", [](EdgeFaults& f) { f.silent_tcp = true; }, 0s, 700ms, "MASQUE TLS {} timed out", 650ms,
       5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EdgeAndClient t;
    c.fault(t.edge->faults());
    run_async([&]() -> asio::awaitable<void> {
      const auto called = Clock::now();
      const KeepaliveTimings timings;
      auto r = co_await t.connect_to(t.attempt(), c.budget, timings, called - c.overspent);
      const auto took = Clock::now() - called;
      CO_ASSERT(!r.has_value());
      std::string want = c.message;
      want.replace(want.find("{}"), 2, t.attempt().label());
      EXPECT_EQ(r.error().message(), want);
      EXPECT_GE(took, c.at_least);
      EXPECT_LT(took, c.below);
    });
  }
}

std::vector<rt::AbortHandle> watch_tasks(const MasqueSession& s) {
  std::vector<rt::AbortHandle> out;
  for (const auto& h : s.tasks.handles()) out.push_back(h.abort_handle());
  return out;
}

bool all_finished(const std::vector<rt::AbortHandle>& tasks) {
  return std::ranges::all_of(tasks, [](const rt::AbortHandle& h) { return h.is_finished(); });
}

// Each way the underlay can fail after the session stood stops the whole session: the inbound queue
// closes and every task ends.
TEST(MasqueSession, FailuresAfterEstablishmentStopTheSession) {
  struct Case {
    const char* name;
    std::function<void(EdgeFaults&)> fault;
    std::function<void(EdgeAndClient&, MasqueSession&)> trigger;
  };
  const Case cases[] = {
      // Closed once the session stands, however long the connect took.
      {"edge closes the connection", nullptr,
       [](EdgeAndClient& t, MasqueSession&) {
         auto es = t.edge->wait_session(1s);
         ASSERT_NE(es, nullptr);
         es->close();
       }},
      {"PING unanswered", [](EdgeFaults& f) { f.ignore_pings = true; },
       [](EdgeAndClient&, MasqueSession& s) { s.probe_request->notify_one(); }},
      {"capsule of length 65537", [](EdgeFaults& f) { f.oversized_capsule = true; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EdgeAndClient t;
    if (c.fault) c.fault(t.edge->faults());
    run_async([&]() -> asio::awaitable<void> {
      const KeepaliveTimings quick_probe{.probe_answer = 200ms};
      auto r = co_await t.connect(2s, quick_probe);
      CO_ASSERT(r.has_value());
      MasqueSession& s = *r;
      if (c.trigger) c.trigger(t, s);
      auto end_wait = s.inbound_rx->recv();
      auto end = co_await rt::timeout(3s, std::move(end_wait));
      CO_ASSERT(end.has_value());
      EXPECT_FALSE(end->has_value()) << "the inbound queue must close, not deliver";
      EXPECT_TRUE(s.stop_tx.borrow());
      const auto tasks = watch_tasks(s);
      CO_EXPECT_EVENTUALLY(all_finished(tasks));
      EXPECT_TRUE(s.outbound->is_closed()) << "the writer is gone";
      EXPECT_FALSE(s.outbound->push(ipv4_packet(40)));
    });
  }
}

TEST(MasqueSession, ShutdownEndsItsTasksAndConnection) {
  EdgeAndClient t;
  run_async([&]() -> asio::awaitable<void> {
    auto r = co_await t.connect(2s);
    CO_ASSERT(r.has_value());
    const auto tasks = watch_tasks(*r);
    CO_ASSERT(tasks.size() == 5u);
    EXPECT_TRUE(std::ranges::none_of(tasks, [](const auto& h) { return h.is_finished(); }));
    r->shutdown();
    EXPECT_EQ(r->tasks.size(), 0u);
    r->shutdown();  // harmless
    EXPECT_TRUE(r->stop_tx.borrow());
    CO_EXPECT_EVENTUALLY(all_finished(tasks));
    CO_EXPECT_EVENTUALLY(t.edge->connections_open() == 0);
  });
}

TEST(MasqueSession, DestructionAloneEndsTheTasks) {
  EdgeAndClient t;
  run_async([&]() -> asio::awaitable<void> {
    std::vector<rt::AbortHandle> tasks;
    {
      auto r = co_await t.connect(2s);
      CO_ASSERT(r.has_value());
      tasks = watch_tasks(*r);
      std::optional<MasqueSession> moved(std::move(*r));  // a moved-from record owns nothing
    }
    CO_EXPECT_EVENTUALLY(all_finished(tasks));
    CO_EXPECT_EVENTUALLY(t.edge->connections_open() == 0);
  });
}

// Ending a session, by shutdown or by dropping it, tells the edge so: GOAWAY without an error, then close_notify,
// which an edge tells apart from a crash.
TEST(MasqueSession, EndingItSaysGoawayAndCloseNotify) {
  for (const bool by_shutdown : {true, false}) {
    SCOPED_TRACE(by_shutdown ? "shutdown" : "destruction");
    EdgeAndClient t;
    run_async([&]() -> asio::awaitable<void> {
      {
        auto connecting = t.connect(2s);
        auto r = co_await std::move(connecting);
        CO_ASSERT(r.has_value());
        if (by_shutdown) r->shutdown();
      }
      CO_ASSERT_EVENTUALLY(t.edge->connection_ends().size() == 1u);
      const edge::ConnectionEnd end = t.edge->connection_ends().front();
      EXPECT_TRUE(end.goaway) << end.describe();
      EXPECT_EQ(end.goaway_error, 0u) << end.describe();
      EXPECT_TRUE(end.close_notify) << end.describe();
    });
  }
}

// An edge that stopped reading cannot hold up the end of a session: the goodbye that cannot go out is given up
// after a short while, and the connection's loops end long before the runtime's drain limit.
TEST(MasqueSession, EndsWithoutWaitingForAnEdgeThatStoppedReading) {
  EdgeAndClient t;
  auto client_fd = std::make_shared<std::atomic<int>>(-1);
  SocketOptions small_send_buffer;
  small_send_buffer.protect_fd = std::make_shared<const std::function<bool(int32_t)>>([client_fd](int32_t fd) {
    const int size = 4096;  // fixed: the socket takes a few kilobytes, however fast the bytes come
    *client_fd = fd;
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
  });
  // Whether the client's socket has room for more.
  const auto writable = [client_fd] {
    pollfd p{.fd = *client_fd, .events = POLLOUT, .revents = 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
  };
  rt::testing::TestRuntime runtime(rt::testing::TestRuntimeOptions{.workers = 2, .drain_limit = 5s});
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto connecting = connect_masque_from(Clock::now(), t.attempt(), t.connector, small_send_buffer, 2s,
                                          EdgeAndClient::kTunnelAddress);
    auto r = co_await std::move(connecting);
    CO_ASSERT(r.has_value());
    auto es = t.edge->wait_session(1s);
    CO_ASSERT(es != nullptr);
    t.edge->faults().frozen = true;
    // More packets than the edge's 4 MiB stream window holds: the connection gets all the window allows, far more
    // than the socket buffers take.
    constexpr size_t kPackets = 3300;  // 1283 bytes each on the wire
    const Bytes packet = ipv4_packet(1280);
    size_t pushed = 0;
    for (const auto deadline = Clock::now() + 30s; pushed < kPackets && Clock::now() < deadline;) {
      if (r->outbound->push(packet)) {
        ++pushed;
      } else {
        co_await rt::sleep(1ms);
      }
    }
    CO_ASSERT(pushed == kPackets);
    // The client's socket is full: the connection's write, with megabytes behind it, waits for room there (or,
    // as the kernel may still take a few bytes, the goodbye just fits; the HTTP/2 client's own test covers a
    // transport that takes nothing at all).
    CO_ASSERT_EVENTUALLY(!writable());
    EXPECT_LT(es->body_bytes_received(), 1u << 20) << "the edge read on";
    r->shutdown();
  }());
  const rt::ShutdownReport report = runtime.runtime().shutdown(5s);
  EXPECT_TRUE(report.drained) << report.summary();
  t.edge->faults().frozen = false;
}

// A stack that does not take packets holds the edge to the stream window: the reader waits for queue
// space and releases no credit meanwhile.
TEST(MasqueSession, UndrainedInboundQueueStopsTheEdgeAtTheWindow) {
  EdgeAndClient t;
  run_async([&]() -> asio::awaitable<void> {
    auto r = co_await t.connect(2s);
    CO_ASSERT(r.has_value());
    auto es = t.edge->wait_session(1s);
    CO_ASSERT(es != nullptr);
    constexpr int kCount = 4000;  // 1403 bytes each on the wire: about 5.6 MB, more than the 4 MiB window
    for (int i = 0; i < kCount; ++i) es->send_packet(ipv4_packet(1400, 64, uint8_t(i)));
    constexpr uint64_t kStreamWindow = 4194304;
    CO_ASSERT_EVENTUALLY(es->body_bytes_sent() >= kStreamWindow);
    // The reader fills the queue as the bytes come in, at its own pace.
    CO_ASSERT_EVENTUALLY(r->inbound_rx->size() == kInboundQueueSlots);
    co_await rt::sleep(300ms);
    EXPECT_EQ(es->body_bytes_sent(), kStreamWindow);
    EXPECT_GT(es->body_bytes_queued(), 0u);
    EXPECT_EQ(r->inbound_rx->size(), kInboundQueueSlots);

    for (int i = 0; i < kCount; ++i) {
      auto p_wait = r->inbound_rx->recv();
      auto p = co_await rt::timeout(2s, std::move(p_wait));
      CO_ASSERT(p.has_value() && p->has_value());
      EXPECT_EQ(**p, ipv4_packet(1400, 64, uint8_t(i)));
    }
    EXPECT_EQ(es->body_bytes_queued(), 0u);
    es.reset();
  });
}

// The writer sends only what the edge's window grants, and goes on once credit returns.
TEST(MasqueSession, WriterStaysWithinTheGrantedWindow) {
  edge::EdgeOptions options;
  options.stream_window = 65535;
  EdgeAndClient t(options);
  t.edge->faults().hold_credit = true;
  run_async([&]() -> asio::awaitable<void> {
    auto r = co_await t.connect(2s);
    CO_ASSERT(r.has_value());
    auto es = t.edge->wait_session(1s);
    CO_ASSERT(es != nullptr);
    constexpr int kCount = 200;  // 1003 bytes each on the wire
    for (int i = 0; i < kCount; ++i) CO_ASSERT(r->outbound->push(ipv4_packet(1000, 64, uint8_t(i))));
    CO_ASSERT_EVENTUALLY(es->body_bytes_received() >= 65535 - 1003);
    co_await rt::sleep(300ms);
    EXPECT_LE(es->body_bytes_received(), 65535u);
    EXPECT_LT(es->packets_received(), 66u);

    t.edge->faults().hold_credit = false;
    t.edge->release_held_credit();
    CO_ASSERT_EVENTUALLY(es->packets_received() == kCount);
    EXPECT_FALSE(r->stop_tx.borrow());
    es.reset();
  });
}

// A packet that may not be forwarded is refused where the stack writes it and never leaves; taking a batch
// clears tx_blocked and wakes the stack.
TEST(MasqueSession, RefusedPacketNeverLeavesAndATakenBatchClearsTxBlocked) {
  EdgeAndClient t;
  run_async([&]() -> asio::awaitable<void> {
    auto r = co_await t.connect(2s);
    CO_ASSERT(r.has_value());
    auto es = t.edge->wait_session(1s);
    CO_ASSERT(es != nullptr);
    r->tx_blocked->store(true);
    EXPECT_FALSE(r->outbound->push(ipv4_packet(100, 1))) << "TTL 1";
    EXPECT_EQ(r->outbound->queued(), 0u);
    CO_ASSERT(r->outbound->push(ipv4_packet(100, 2)));
    auto woken = r->netstack_wake->notified();
    CO_ASSERT_AWAIT(rt::timeout(2s, std::move(woken)));
    EXPECT_FALSE(r->tx_blocked->load());
    CO_ASSERT_EVENTUALLY(es->packets_received() >= 1);
    co_await rt::sleep(50ms);
    EXPECT_EQ(es->packets_received(), 1u);
    auto p = es->next_packet(0ms);
    CO_ASSERT(p.has_value());
    EXPECT_EQ((*p)[8], 1) << "only the TTL-2 packet went out";
    EXPECT_EQ(es->body_bytes_received(), 103u);
    es.reset();
  });
}

}  // namespace
}  // namespace tovra
