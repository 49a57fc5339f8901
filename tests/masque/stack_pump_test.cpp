// The packet pump driven by hand: the test holds the far ends of the session's queues, reads what the
// stack sends and plays the writer's part with tx_blocked.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "masque/masque_stack.hpp"
#include "masque/tcp_stream.hpp"
#include "runtime/test_runtime.hpp"
#include "tunbridge/kernel_peer.hpp"
#include "tunbridge/session_bridge.hpp"

namespace tovra {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using rt::testing::TestRuntime;
using tunbridge::make_test_session;
using tunbridge::TestSession;

constexpr Ipv4 kStackAddress(198, 18, 60, 2);
constexpr Ipv4 kBlackHole(198, 18, 61, 9);  // nobody answers: the test drops what the stack sends
// How long a wait for something that must happen may take on a busy machine (it ends when it happens).
constexpr std::chrono::seconds kPatience{20};

struct TcpInfo {
  uint8_t flags = 0;
  uint16_t dst_port = 0;
};
constexpr uint8_t kSyn = 0x02, kRst = 0x04;

// The TCP header fields of an IPv4 packet the stack sent; none for anything else.
std::optional<TcpInfo> tcp_info(const Packet& p) {
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return std::nullopt;
  std::size_t ihl = (p[0] & 0x0f) * 4u;
  return TcpInfo{.flags = p[ihl + 13], .dst_port = static_cast<uint16_t>(p[ihl + 2] << 8 | p[ihl + 3])};
}

uint16_t checksum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += uint32_t(bytes[i]) << 8 | bytes[i + 1];
  if (bytes.size() % 2) sum += uint32_t(bytes.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An ICMP echo request from `from` to the stack.
Packet echo_request(Ipv4 from, Ipv4 to) {
  Packet p(28, 0);
  p[0] = 0x45;
  p[3] = 28;
  p[8] = 64;
  p[9] = 1;
  auto put = [&](std::size_t at, Ipv4 a) {
    auto o = a.octets();
    std::copy(o.begin(), o.end(), p.begin() + static_cast<std::ptrdiff_t>(at));
  };
  put(12, from);
  put(16, to);
  uint16_t ip_sum = checksum(std::span(p).first(20));
  p[10] = uint8_t(ip_sum >> 8);
  p[11] = uint8_t(ip_sum);
  p[20] = 8;  // echo request
  p[24] = 0x12;
  uint16_t icmp_sum = checksum(std::span(p).subspan(20));
  p[22] = uint8_t(icmp_sum >> 8);
  p[23] = uint8_t(icmp_sum);
  return p;
}

// Whether `n` is notified within `limit`.
net::awaitable<bool> notified_within(rt::Notify& n, std::chrono::milliseconds limit) {
  auto r = co_await rt::select_biased(rt::on_notified(n), rt::on_sleep(limit));
  co_return r.index() == 0;
}

net::awaitable<bool> changed_within(rt::WatchReceiver<bool>& rx, std::chrono::milliseconds limit) {
  auto r = co_await rt::select_biased(rt::on_changed(rx), rt::on_sleep(limit));
  co_return r.index() == 0 && rx.borrow();
}

net::awaitable<void> pause(std::chrono::milliseconds d) { co_await rt::sleep(d); }

std::string error_text(const Result<MasqueTcpStream>& r) { return r ? std::string("connected") : r.error().message(); }

// A stack on a hand-made session, with clocks the test may move.
struct PumpFixture {
  explicit PumpFixture(unsigned threads = 3)
      : rt(threads), ts(make_test_session(rt.executor(), kStackAddress)), sent(ts.packets.outbound) {
    ClockSource clocks{.mono = [this] { return std::chrono::steady_clock::now() + mono_offset.load(); },
                       .wall = [this] { return std::chrono::system_clock::now() + wall_offset.load(); }};
    auto started = MasqueStack::start(rt.executor(), std::move(ts.session), clocks);
    EXPECT_TRUE(started);
    stack = std::move(*started);
  }
  ~PumpFixture() { stack.reset(); }

  std::atomic<std::chrono::steady_clock::duration> mono_offset{};
  std::atomic<std::chrono::system_clock::duration> wall_offset{};
  TestRuntime rt;
  TestSession ts;
  tunbridge::SentPackets sent;  // what the stack sends
  std::shared_ptr<MasqueStack> stack;
};

TEST(MasquePump, StartCopiesTheSessionFigures) {
  PumpFixture f;
  EXPECT_TRUE(f.stack->is_alive());
  EXPECT_EQ(f.stack->sni(), "edge.test");
  EXPECT_EQ(f.stack->endpoint_ip(), Ipv4(198, 18, 0, 100));
  EXPECT_EQ(f.stack->connect_ms(), 7u);
  EXPECT_EQ(f.stack->ping_rtt_ms(), 7u);
}

TEST(MasquePump, RefusesASessionWhoseReceiverIsTaken) {
  TestRuntime rt;
  TestSession ts = make_test_session(rt.executor(), kStackAddress);
  ts.session.inbound_rx.reset();
  auto r = MasqueStack::start(rt.executor(), std::move(ts.session));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "MasqueSession receiver already taken");
  EXPECT_TRUE(ts.stop_rx.borrow()) << "the session is dropped, which stops it";
}

TEST(MasquePump, DroppingTheStackClosesItAndStopsTheSession) {
  PumpFixture f;
  auto closed = f.stack->subscribe_closed();
  EXPECT_FALSE(closed.borrow());
  f.stack.reset();
  EXPECT_TRUE(closed.borrow());
  // The aborted pump drops the session, whose shutdown sets its stop signal.
  EXPECT_TRUE(f.rt.block_on(changed_within(f.ts.stop_rx, 2s)));
}

TEST(MasquePump, RefusedSocketsAreReportedAndNeverTracked) {
  PumpFixture f;
  struct Case {
    Ipv4 ip;
    uint16_t port;
    const char* error;
  };
  const Case cases[] = {
      {Ipv4(0, 0, 0, 0), 80, "userspace TCP connect refused: unspecified remote address"},
      {kBlackHole, 0, "userspace TCP connect refused: zero port"},
  };
  for (const auto& c : cases) {
    auto r = f.rt.block_on(f.stack->connect_tcp(c.ip, c.port, 2s));
    EXPECT_EQ(error_text(r), c.error);
  }
  auto sent = f.rt.block_on(f.sent.next(100ms));
  EXPECT_FALSE(sent) << "a refused socket sends nothing";
}

TEST(MasquePump, CallerGoneBeforeTheSocketExistsNeverBecomesOne) {
  PumpFixture f(1);  // one thread: the pump cannot run between the command and the timeout
  auto r = f.rt.block_on(f.stack->connect_tcp(kBlackHole, 80, 0ms));
  EXPECT_EQ(error_text(r), "MASQUE TCP connect to 198.18.61.9:80 timed out");
  f.ts.packets.netstack_wake->notify_one();
  auto sent = f.rt.block_on(f.sent.next(300ms));
  EXPECT_FALSE(sent) << "no SYN for a command nobody waits for";
}

TEST(MasquePump, PendingSocketIsAbortedOnceItsCallerGivesUp) {
  PumpFixture f;
  auto r = f.rt.block_on(f.stack->connect_tcp(kBlackHole, 443, 150ms));
  EXPECT_EQ(error_text(r), "MASQUE TCP connect to 198.18.61.9:443 timed out");
  auto syn = f.rt.block_on(f.sent.next(1s));
  ASSERT_TRUE(syn);
  ASSERT_TRUE(tcp_info(*syn));
  EXPECT_EQ(tcp_info(*syn)->flags & kSyn, kSyn);
  // The abort resets the half-open connection; later SYN retransmissions may come before it.
  bool reset = false;
  for (int i = 0; i < 4 && !reset; ++i) {
    auto p = f.rt.block_on(f.sent.next(1500ms));
    ASSERT_TRUE(p);
    reset = tcp_info(*p) && (tcp_info(*p)->flags & kRst);
  }
  EXPECT_TRUE(reset);
}

TEST(MasquePump, HandshakeWithoutAnswerFailsAfterTwelveSeconds) {
  PumpFixture f;
  auto connect = rt::spawn(f.rt.executor(), f.stack->connect_tcp(kBlackHole, 443, 60s));
  auto syn = f.rt.block_on(f.sent.next(1s));
  ASSERT_TRUE(syn);
  // Nothing fails before the limit...
  f.mono_offset = 11s;
  f.ts.packets.netstack_wake->notify_one();
  f.rt.block_on(pause(100ms));
  EXPECT_FALSE(connect.is_finished());
  // ...and the pump wakes by itself once it has passed.
  f.mono_offset = 12s;
  auto r = f.rt.block_on(connect.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(error_text(*r), "TCP handshake failed (SynSent)");
}

TEST(MasquePump, ShortOfOutboundSlotsItSetsTxBlockedAndWaitsForTheWriter) {
  PumpFixture f;
  auto& outbound = *f.ts.packets.outbound;
  const Packet filler = echo_request(kStackAddress, kBlackHole);
  for (int i = 0; i < 256 - 32; ++i) ASSERT_TRUE(outbound.push(filler));

  // (The connect's own limit is far away: the caller must still wait when the SYN finally leaves.)
  auto connect = rt::spawn(f.rt.executor(), f.stack->connect_tcp(kBlackHole, 80, 120s));
  auto blocked = [&] { return f.ts.packets.tx_blocked->load(); };
  EXPECT_TRUE(f.rt.block_on(rt::testing::eventually(blocked, kPatience)));
  EXPECT_EQ(f.sent.size(), 256u - 32) << "no SYN while fewer than 33 slots are free";

  // An immediate reply still goes out best effort.
  ASSERT_TRUE(f.ts.packets.inbound_tx.try_send(echo_request(kBlackHole, kStackAddress)));
  auto replied = [&] { return f.sent.size() == 256u - 31; };
  EXPECT_TRUE(f.rt.block_on(rt::testing::eventually(replied, kPatience)));
  EXPECT_EQ(f.sent.size(), 256u - 31) << "nothing but the reply";

  // The writer takes its batches, clears tx_blocked and wakes the pump: the SYN follows.
  for (int i = 0; i < 256 - 32; ++i) ASSERT_TRUE(f.sent.try_next());
  auto reply = f.sent.try_next();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[9], 1) << "the echo reply";
  EXPECT_EQ((*reply)[20], 0) << "an echo reply";
  f.ts.packets.tx_blocked->store(false);
  f.ts.packets.netstack_wake->notify_one();
  auto syn = f.rt.block_on(f.sent.next(kPatience));
  ASSERT_TRUE(syn);
  ASSERT_TRUE(tcp_info(*syn));
  EXPECT_EQ(tcp_info(*syn)->flags & kSyn, kSyn);
  EXPECT_EQ(tcp_info(*syn)->dst_port, 80);
  connect.abort();
}

TEST(MasquePump, WallClockJumpOfFiveSecondsAsksForOnePing) {
  PumpFixture f;
  auto& probe = *f.ts.probe_request;
  f.rt.block_on(pause(50ms));

  // With both clocks real, the monotonic clock also moves between two readings; a little extra
  // keeps each step clearly on its side of the 5 s line.
  f.wall_offset = 4900ms;
  f.ts.packets.netstack_wake->notify_one();
  EXPECT_FALSE(f.rt.block_on(notified_within(probe, 300ms))) << "4.9 s is no jump";

  f.wall_offset = 4900ms + 5001ms;
  f.ts.packets.netstack_wake->notify_one();
  EXPECT_TRUE(f.rt.block_on(notified_within(probe, 1s)));
  f.ts.packets.netstack_wake->notify_one();
  EXPECT_FALSE(f.rt.block_on(notified_within(probe, 300ms))) << "one probe per jump";
}

TEST(MasquePump, ClosedInboundQueueTearsDownAndFailsPendingConnects) {
  PumpFixture f;
  auto closed = f.stack->subscribe_closed();
  auto connect = rt::spawn(f.rt.executor(), f.stack->connect_tcp(kBlackHole, 80, 10s));
  ASSERT_TRUE(f.rt.block_on(f.sent.next(1s)));

  { auto gone = std::move(f.ts.packets.inbound_tx); }  // the capsule reader ends
  auto r = f.rt.block_on(connect.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(error_text(*r), "MASQUE underlay closed");
  EXPECT_FALSE(f.stack->is_alive());
  EXPECT_TRUE(f.rt.block_on(changed_within(closed, 1s)));
  EXPECT_TRUE(f.rt.block_on(changed_within(f.ts.stop_rx, 1s))) << "the session is shut down";

  auto late = f.rt.block_on(f.stack->connect_tcp(kBlackHole, 80, 1s));
  EXPECT_EQ(error_text(late), "MASQUE underlay is closed");
}

// Subscribers come at any time: one that comes after the close still learns of it, at once.
TEST(MasquePump, SubscriberAfterTheCloseSeesItClosed) {
  PumpFixture f;
  { auto gone = std::move(f.ts.packets.inbound_tx); }  // the capsule reader ends
  ASSERT_TRUE(f.rt.block_on(changed_within(f.ts.stop_rx, kPatience))) << "the pump has torn down";
  EXPECT_FALSE(f.stack->is_alive());

  auto late = f.stack->subscribe_closed();
  EXPECT_TRUE(late.borrow());
  EXPECT_TRUE(f.rt.block_on(changed_within(late, kPatience))) << "its wait for the change ends at once";
}

TEST(MasquePump, ClosedOutboundQueueTearsDownWithinOnePass) {
  PumpFixture f;
  f.ts.packets.outbound->close();  // the datagram writer ends
  f.ts.packets.netstack_wake->notify_one();
  EXPECT_TRUE(f.rt.block_on(changed_within(f.ts.stop_rx, 1s)));
  EXPECT_FALSE(f.stack->is_alive());
}

}  // namespace
}  // namespace tovra
