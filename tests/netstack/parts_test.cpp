// The stack's building blocks: checksum, ring buffer, out-of-order ranges, congestion control.
#include <gtest/gtest.h>

#include <random>

#include "netstack/assembler.hpp"
#include "netstack/checksum.hpp"
#include "netstack/congestion.hpp"
#include "netstack/ring_buffer.hpp"
#include "netstack/seq.hpp"

namespace tovra::netstack {
namespace {

// RFC 1071 done the slow, obvious way: 16-bit big-endian words.
uint16_t reference_checksum(std::span<const uint8_t> d) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i < d.size(); i += 2) {
    uint16_t w = uint16_t(d[i] << 8) | (i + 1 < d.size() ? d[i + 1] : 0);
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

TEST(Checksum, MatchesTheReferenceForEveryLengthAndContent) {
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 300; ++len) {
    for (int round = 0; round < 4; ++round) {
      std::vector<uint8_t> d(len);
      for (auto& b : d) b = round == 3 ? 0xff : uint8_t(rng());
      uint16_t ours = checksum_finish(checksum_add(d));
      uint8_t stored[2];
      std::memcpy(stored, &ours, 2);
      uint16_t ref = reference_checksum(d);
      ASSERT_EQ(stored[0], ref >> 8) << len;
      ASSERT_EQ(stored[1], ref & 0xff) << len;
    }
  }
}

TEST(Checksum, ChunksOfEvenLengthAddUp) {
  std::vector<uint8_t> d(1001);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 37);
  uint64_t whole = checksum_add(d);
  uint64_t parts = checksum_add(std::span(d).subspan(10), checksum_add(std::span(d).first(10)));
  EXPECT_EQ(checksum_finish(whole), checksum_finish(parts));
}

TEST(SeqArithmetic, ComparesAcrossTheWrap) {
  Seq a(0xFFFFFFF0), b(0x10);
  EXPECT_LT(a, b);
  EXPECT_GT(b, a);
  EXPECT_EQ(b - a, 0x20);
  EXPECT_EQ(a + 0x20, b);
  EXPECT_EQ(seq_max(a, b), b);
}

TEST(RingBufferTest, WrapsAndHandsOutContiguousSpans) {
  RingBuffer r(10);
  std::vector<uint8_t> in = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(r.push(in), 8u);
  std::vector<uint8_t> out(6);
  EXPECT_EQ(r.pop(out), 6u);
  EXPECT_EQ(r.push(in), 8u);  // wraps
  EXPECT_EQ(r.size(), 10u);
  EXPECT_EQ(r.push(in), 0u);             // full
  EXPECT_EQ(r.front_span().size(), 4u);  // up to the end of storage
  std::vector<uint8_t> all(10);
  r.copy_out(0, all);
  EXPECT_EQ(all, (std::vector<uint8_t>{7, 8, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(RingBufferTest, BytesWrittenBeyondTheEndBecomeReadableOnCommit) {
  RingBuffer r(8);
  std::vector<uint8_t> a = {1, 2, 3}, b = {4, 5, 6};
  std::vector<uint8_t> skip(5);
  r.push(skip);
  r.pop(skip);  // head in the middle, so the writes wrap
  r.write_beyond(3, b);
  r.push(a);
  EXPECT_EQ(r.size(), 3u);
  r.commit(3);
  std::vector<uint8_t> out(6);
  r.pop(out);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST(RingBufferTest, GivesItsPagesBackOnlyAfterStayingEmptyFromOneCallToTheNext) {
  RingBuffer r(1 << 20);
  EXPECT_EQ(r.resident_bytes(), 0u);  // nothing touched yet
  EXPECT_FALSE(r.release_if_idle());
  std::vector<uint8_t> chunk(100000, 0x33);
  std::vector<uint8_t> out(chunk.size());
  r.push(chunk);
  EXPECT_GE(r.resident_bytes(), chunk.size());
  EXPECT_TRUE(r.release_if_idle());  // holds bytes
  r.pop(out);
  EXPECT_FALSE(r.release_if_idle());  // emptied, and nothing written since the last call: released
  EXPECT_EQ(r.resident_bytes(), 0u);

  r.push(chunk);
  r.pop(out);
  EXPECT_TRUE(r.release_if_idle());  // empty, but written since the last call
  EXPECT_GE(r.resident_bytes(), chunk.size());
  EXPECT_FALSE(r.release_if_idle());
  EXPECT_EQ(r.resident_bytes(), 0u);
  EXPECT_EQ(out, chunk);

  // Bytes written past the end count as a write; afterwards the ring works from its front again.
  std::vector<uint8_t> a = {1, 2, 3}, b = {4, 5, 6};
  r.write_beyond(3, b);
  EXPECT_TRUE(r.release_if_idle());
  r.push(a);
  r.commit(3);
  std::vector<uint8_t> six(6);
  EXPECT_EQ(r.pop(six), 6u);
  EXPECT_EQ(six, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST(AssemblerTest, MergesTouchingAndOverlappingRanges) {
  Assembler a;
  Seq base(0xFFFFFF00);  // across the wrap
  EXPECT_TRUE(a.add(base + 100, base + 200));
  EXPECT_TRUE(a.add(base + 300, base + 400));
  EXPECT_TRUE(a.add(base + 200, base + 250));  // touches the first
  ASSERT_EQ(a.ranges().size(), 2u);
  EXPECT_EQ(a.ranges()[0], (SeqRange{base + 100, base + 250}));
  EXPECT_TRUE(a.add(base + 240, base + 310));  // bridges both
  ASSERT_EQ(a.ranges().size(), 1u);
  EXPECT_EQ(a.ranges()[0], (SeqRange{base + 100, base + 400}));
  EXPECT_FALSE(a.take_front(base + 99).has_value());
  EXPECT_EQ(a.take_front(base + 100), base + 400);
  EXPECT_TRUE(a.empty());
}

TEST(AssemblerTest, IsBounded) {
  Assembler a;
  for (std::size_t i = 0; i < Assembler::max_ranges; ++i)
    EXPECT_TRUE(a.add(Seq(uint32_t(i * 10)), Seq(uint32_t(i * 10 + 5))));
  EXPECT_FALSE(a.add(Seq(1000), Seq(1005)));  // a new range: refused
  EXPECT_TRUE(a.add(Seq(5), Seq(10)));        // merging needs no new range
  EXPECT_EQ(a.ranges().size(), Assembler::max_ranges - 1);
}

TEST(Cubic, SlowStartThenMultiplicativeDecreaseThenGrowthTowardTheOldMaximum) {
  CongestionControl cc;
  cc.init(1000);
  EXPECT_EQ(cc.cwnd(), 10'000u);
  cc.on_ack(0, 10'000, 10'000, true);
  EXPECT_EQ(cc.cwnd(), 20'000u);
  cc.on_ack(0, 5'000, 10'000, false);  // application-limited: no growth
  EXPECT_EQ(cc.cwnd(), 20'000u);
  cc.on_congestion(0);
  EXPECT_EQ(cc.cwnd(), 14'000u);  // beta 0.7
  EXPECT_EQ(cc.ssthresh(), 14'000u);
  int64_t t = 0;
  uint32_t prev = cc.cwnd();
  for (int i = 0; i < 2000; ++i) {
    t += 10'000;
    cc.on_ack(t, 1000, 10'000, true);
    ASSERT_GE(cc.cwnd(), prev);
    prev = cc.cwnd();
  }
  EXPECT_GT(cc.cwnd(), 20'000u);  // past the old maximum after enough time
  cc.on_timeout(t);
  EXPECT_EQ(cc.cwnd(), 1000u);
}

}  // namespace
}  // namespace tovra::netstack
