// The stack's pure pieces: byte queues, local ports, the stack clock, the packet device and the
// stream error codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <vector>

#include "masque/capsule.hpp"
#include "masque/masque_stack_internal.hpp"
#include "masque/tcp_stream.hpp"

namespace tovra {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> iota_bytes(std::size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

std::vector<uint8_t> drain_all(ByteQueue& q) {
  std::vector<uint8_t> out(q.size());
  EXPECT_EQ(q.pop(out), out.size());
  return out;
}

TEST(ByteQueue, KeepsOrderAcrossWrapAndGrowth) {
  ByteQueue q(8);
  auto a = iota_bytes(6);
  q.push(a);
  std::vector<uint8_t> head(4);
  EXPECT_EQ(q.pop(head), 4u);
  EXPECT_EQ(head, std::vector<uint8_t>(a.begin(), a.begin() + 4));
  // Now wraps around the end of the storage...
  auto b = iota_bytes(5, 100);
  q.push(b);
  EXPECT_EQ(q.capacity(), 8u);
  auto pieces = q.pieces();
  EXPECT_EQ(pieces[0].size() + pieces[1].size(), 7u);
  EXPECT_FALSE(pieces[1].empty());
  // ...and grows while wrapped.
  auto c = iota_bytes(40, 200);
  q.push(c);
  EXPECT_GE(q.capacity(), 47u);
  std::vector<uint8_t> expected = {a[4], a[5]};
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), c.begin(), c.end());
  EXPECT_EQ(drain_all(q), expected);
  EXPECT_TRUE(q.empty());
}

TEST(ByteQueue, DiscardAndPiecesCoverEveryByteOnce) {
  ByteQueue q(16);
  q.push(iota_bytes(12));
  q.discard(10);
  q.push(iota_bytes(10, 50));
  auto pieces = q.pieces();
  std::vector<uint8_t> seen(pieces[0].begin(), pieces[0].end());
  seen.insert(seen.end(), pieces[1].begin(), pieces[1].end());
  std::vector<uint8_t> expected = {10, 11};
  auto tail = iota_bytes(10, 50);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(seen, expected);
  q.discard(100);
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(q.pieces()[0].empty());
}

TEST(ByteQueue, GrowsToTheStreamLimitAndGivesItsPagesBackOnceIdle) {
  ByteQueue q(kStreamQueueInitial);
  const auto chunk = iota_bytes(65536);
  for (int i = 0; i < 4; ++i) q.push(chunk);  // a busy stream fills it to the limit
  EXPECT_EQ(q.size(), kStreamQueueLimit);
  EXPECT_EQ(q.capacity(), kStreamQueueLimit);
  EXPECT_EQ(q.resident_bytes(), kStreamQueueLimit);
  EXPECT_TRUE(q.release_if_idle());  // not empty
  q.discard(kStreamQueueLimit);
  EXPECT_FALSE(q.release_if_idle());  // emptied, and nothing pushed since the last call: released
  EXPECT_EQ(q.resident_bytes(), 0u);
  EXPECT_EQ(q.capacity(), kStreamQueueLimit);

  q.push(chunk);
  q.discard(chunk.size());
  EXPECT_TRUE(q.release_if_idle());  // empty, but pushed into since the last call
  EXPECT_FALSE(q.release_if_idle());
  EXPECT_EQ(q.resident_bytes(), 0u);
  q.push(chunk);
  EXPECT_EQ(drain_all(q), chunk);
}

TEST(StreamState, StartsWithSmallQueuesAndNoFlags) {
  StreamState st;
  EXPECT_EQ(st.rx.capacity(), 32768u);
  EXPECT_EQ(st.tx.capacity(), 32768u);
  EXPECT_FALSE(st.error);
  EXPECT_FALSE(st.read_waker);
  EXPECT_FALSE(st.write_waker);
  EXPECT_FALSE(st.rx_closed || st.tx_closed || st.released);
}

TEST(LocalPorts, RunToTheTopThenStartAgainAt40000) {
  struct Case {
    uint16_t counter;
    std::vector<uint16_t> ports;
  };
  const Case cases[] = {
      {59999, {59999, 60000, 60001}}, {64499, {64499, 64500, 40000, 40001, 40002}},
      {40000, {40000, 40001}},        {39999, {40000, 40001}},  // a counter below the range starts it over
      {65535, {40000, 40001}},                                  // and one that wrapped past 65535
  };
  for (const auto& c : cases) {
    std::atomic<uint16_t> next(c.counter);
    std::vector<uint16_t> got;
    for (std::size_t i = 0; i < c.ports.size(); ++i) got.push_back(take_local_port(next));
    EXPECT_EQ(got, c.ports) << "counter " << c.counter;
  }
}

TEST(LocalPorts, TheFirstPortComesFromTheEntropySourceGiven) {
  struct Case {
    std::vector<uint8_t> bytes;  // what the source hands out; empty: the source fails
    uint16_t first;
  };
  const Case cases[] = {
      {{0x00, 0x00}, 40000}, {{0x12, 0x34}, 44660},  // 0x1234 = 4660
      {{0x4e, 0x1f}, 59999},                         // 19999: the top of the range
      {{0x4e, 0x20}, 40000},                         // 20000 wraps to the bottom
      {{0xff, 0xff}, 45535},                         // 65535 % 20000
      {{}, 40000},
  };
  for (const auto& c : cases) {
    std::size_t asked = 0;
    EntropySource source = [&](void* buffer, size_t length) {
      asked = length;
      if (c.bytes.empty()) {
        errno = EIO;
        return -1;
      }
      std::memcpy(buffer, c.bytes.data(), std::min(length, c.bytes.size()));
      return 0;
    };
    EXPECT_EQ(random_first_port(source), c.first) << c.first;
    EXPECT_EQ(asked, 2u);
  }
}

// Clocks that only move when the test moves them.
struct FakeClocks {
  std::chrono::steady_clock::time_point mono{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall{std::chrono::hours(400000)};
  ClockSource source() {
    return ClockSource{.mono = [this] { return mono; }, .wall = [this] { return wall; }};
  }
};

TEST(StackClock, AddsWallClockRunsAheadOfFiveSecondsOrMore) {
  struct Case {
    const char* name;
    std::chrono::microseconds mono_step;
    std::chrono::microseconds wall_step;
    bool jump;
    std::chrono::microseconds clock_step;  // how far the stack's clock moves
  };
  const Case cases[] = {
      {"both advance alike", 2s, 2s, false, 2s}, {"4.9 s ahead", 1s, 5900ms, false, 1s},
      {"exactly 5 s ahead", 1s, 6s, true, 6s},   {"slept 30 s", 0s, 30s, true, 30s},
      {"capped at an hour", 0s, 5h, true, 1h},   {"wall clock went back", 1s, -10s, false, 1s},
  };
  for (const auto& c : cases) {
    FakeClocks clocks;
    StackClock clock(clocks.source());
    auto before = clock.now();
    EXPECT_FALSE(before.jumped) << c.name;
    clocks.mono += c.mono_step;
    clocks.wall += c.wall_step;
    auto after = clock.now();
    EXPECT_EQ(after.jumped, c.jump) << c.name;
    EXPECT_EQ(after.now - before.now, c.clock_step) << c.name;
    // The offset stays: later readings keep counting from there.
    clocks.mono += 1s;
    clocks.wall += 1s;
    auto later = clock.now();
    EXPECT_FALSE(later.jumped) << c.name;
    EXPECT_EQ(later.now - after.now, 1s) << c.name;
  }
}

// A minimal IPv4 header of `len` bytes in all, with TTL 64 and `mark` as its first byte of payload.
void write_ipv4(std::span<uint8_t> out, uint8_t mark) {
  std::fill(out.begin(), out.end(), 0);
  out[0] = 0x45;
  out[2] = static_cast<uint8_t>(out.size() >> 8);
  out[3] = static_cast<uint8_t>(out.size());
  out[8] = 64;
  if (out.size() > 20) out[20] = mark;
}

std::vector<Packet> take_all(OutboundCapsules& out) {
  std::vector<Packet> packets;
  while (auto batch = out.take()) {
    for (ByteView rest = batch->span(); !rest.empty();) {
      auto parsed = parse_capsule(rest);
      const auto* c = std::get_if<Capsule>(&parsed);
      if (!c) break;
      packets.emplace_back(rest.begin() + static_cast<std::ptrdiff_t>(c->header_len),
                           rest.begin() + static_cast<std::ptrdiff_t>(c->total_len()));
      rest = rest.subspan(c->total_len());
    }
  }
  return packets;
}

TEST(MasquePhy, HandsOutTokensOnlyWhileThirtyThreeSlotsAreFree) {
  auto out = std::make_shared<OutboundCapsules>(256);
  auto blocked = std::make_shared<std::atomic<bool>>(false);
  MasquePhy phy(out, blocked, 1280);
  Packet filler(40);
  write_ipv4(filler, 0);
  for (int i = 0; i < 256 - 33; ++i) ASSERT_TRUE(out->push(filler));

  // 33 free: a token, and its packet is written once, in place, at its exact length.
  netstack::TxTokenHandle token(phy.transmit(netstack::StackInstant(0)));
  ASSERT_TRUE(token);
  auto write = [](std::span<uint8_t> room) {
    EXPECT_EQ(room.size(), 60u);
    write_ipv4(room, 0x45);
  };
  token.consume(60, write);
  EXPECT_FALSE(blocked->load());

  // 32 free: no token, tx_blocked set, but an immediate reply still goes out best effort.
  EXPECT_EQ(phy.transmit(netstack::StackInstant(0)), nullptr);
  EXPECT_TRUE(blocked->load());
  EXPECT_EQ(phy.refusals(), 1u);
  netstack::TxTokenHandle reply(phy.best_effort());
  auto write_reply = [](std::span<uint8_t> room) { write_ipv4(room, 0x46); };
  reply.consume(28, write_reply);

  auto sent = take_all(*out);
  ASSERT_EQ(sent.size(), 256u - 31);
  EXPECT_EQ(sent[256 - 33].size(), 60u);
  EXPECT_EQ(sent[256 - 33][20], 0x45);
  EXPECT_EQ(sent[256 - 33][8], 63) << "prepared for forwarding";
  EXPECT_EQ(sent[256 - 32][20], 0x46);
}

TEST(MasquePhy, DropsWhatCannotLeave) {
  auto out = std::make_shared<OutboundCapsules>(256);
  auto blocked = std::make_shared<std::atomic<bool>>(false);
  MasquePhy phy(out, blocked, 1280);

  // A packet longer than the MTU is not built.
  netstack::TxTokenHandle token(phy.transmit(netstack::StackInstant(0)));
  ASSERT_TRUE(token);
  bool written = false;
  auto write = [&](std::span<uint8_t> p) {
    written = true;
    write_ipv4(p, 0);
  };
  token.consume(1281, write);
  EXPECT_FALSE(written);
  EXPECT_EQ(out->queued(), 0u);

  // A best-effort reply to a full queue is lost without blocking anybody.
  Packet filler(40);
  write_ipv4(filler, 0);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(out->push(filler));
  netstack::TxTokenHandle reply(phy.best_effort());
  reply.consume(20, write);
  EXPECT_FALSE(written);
  EXPECT_EQ(out->queued(), 256u);
  EXPECT_FALSE(blocked->load());

  // Once the writer is gone no token is handed out.
  EXPECT_EQ(take_all(*out).size(), 256u);
  out->close();
  EXPECT_EQ(phy.transmit(netstack::StackInstant(0)), nullptr);
  EXPECT_TRUE(blocked->load());
}

// Every failure and operation has its own nonzero code (0 would read as success), which keeps the
// failure's text and gives its kind through the condition, also on the way to an Error.
TEST(StreamErrors, EachFailureAndOperationHasItsOwnFailingCode) {
  using boost::system::errc::errc_t;
  struct Case {
    StreamError error;
    const char* text;
    errc_t read;
    errc_t write;
    IoKind read_kind;
    IoKind write_kind;
  };
  const Case cases[] = {
      {StreamError::underlay_closed, "MASQUE underlay closed", errc_t::connection_reset, errc_t::broken_pipe,
       IoKind::connection_reset, IoKind::broken_pipe},
      {StreamError::refused_or_timed_out, "TCP connection refused or timed out", errc_t::connection_reset,
       errc_t::broken_pipe, IoKind::connection_reset, IoKind::broken_pipe},
      {StreamError::reset, "TCP connection reset by peer", errc_t::connection_reset, errc_t::broken_pipe,
       IoKind::connection_reset, IoKind::broken_pipe},
      {StreamError::timed_out, "TCP connection timed out", errc_t::timed_out, errc_t::timed_out, IoKind::timed_out,
       IoKind::timed_out},
      {StreamError::closed, "stream closed", errc_t::connection_reset, errc_t::broken_pipe, IoKind::connection_reset,
       IoKind::broken_pipe},
  };
  std::vector<boost::system::error_code> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stream_error_text(c.error), c.text);
    for (StreamIo io : {StreamIo::read, StreamIo::write}) {
      const bool write = io == StreamIo::write;
      auto ec = make_stream_error(c.error, io);
      EXPECT_TRUE(ec.failed());
      EXPECT_NE(ec.value(), 0);
      EXPECT_EQ(ec.category(), masque_stream_category());
      EXPECT_EQ(ec.message(), c.text);
      EXPECT_TRUE(ec == (write ? c.write : c.read)) << ec.default_error_condition().message();
      EXPECT_EQ(make_stream_error(c.error, io), ec);
      EXPECT_EQ(std::count(seen.begin(), seen.end(), ec), 0);
      seen.push_back(ec);

      Error e = Error::from_error_code(ec);
      EXPECT_EQ(e.message(), c.text);
      EXPECT_EQ(e.kind(), write ? c.write_kind : c.read_kind);
    }
  }
  EXPECT_EQ(netstack_stopped_error().message(), "MASQUE netstack stopped");
}

}  // namespace
}  // namespace tovra
