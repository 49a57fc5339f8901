/*
 * Tests a pool that recycles packet buffers between takes and gives. A returned buffer comes back
 * empty with its storage intact, while buffers of another capacity, or beyond the limit, are not
 * kept. The last test shares one pool between two threads.
 */
#include "masque/packet_pool.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tovra {
namespace {

TEST(PacketPool, AGivenBufferComesBackEmptyForTheNextTake) {
  PacketPool pool(1280);
  Packet first = pool.take();
  EXPECT_TRUE(first.empty());
  EXPECT_GE(first.capacity(), 1280u);
  first.assign(1000, 0xAB);
  // The 1000 bytes fit the reserved capacity, so this is still the address the pool handed out.
  const uint8_t* storage = first.data();
  pool.give(std::move(first));
  EXPECT_EQ(pool.kept(), 1u);

  Packet again = pool.take();
  EXPECT_EQ(again.data(), storage);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(pool.kept(), 0u);
}

TEST(PacketPool, KeepsOnlyBuffersOfItsPacketSizeAndNoMoreThanItsLimit) {
  PacketPool pool(1280);
  Packet small;
  small.reserve(100);
  pool.give(std::move(small));
  pool.give(Packet{});
  Packet grown = pool.take();
  grown.assign(1500, 0xAB);  // a larger packet: the buffer grows past the pool's size
  pool.give(std::move(grown));
  Packet large;
  large.reserve(64 * 1024);
  pool.give(std::move(large));
  EXPECT_EQ(pool.kept(), 0u);

  std::vector<Packet> taken;
  // Everything is taken before anything is given back, so these are distinct buffers, ten more
  // than the pool keeps.
  for (std::size_t i = 0; i < kPacketPoolKept + 10; ++i) taken.push_back(pool.take());
  for (auto& p : taken) pool.give(std::move(p));
  EXPECT_EQ(pool.kept(), kPacketPoolKept);
}

TEST(PacketPool, BuffersGoRoundBetweenThreads) {
  PacketPool pool(1280);
  constexpr int kRounds = 20000;
  auto worker = [&](uint8_t fill) {
    for (int i = 0; i < kRounds; ++i) {
      Packet p = pool.take();
      p.assign(1280, fill);
      for (uint8_t b : p) ASSERT_EQ(b, fill);  // nobody else writes a buffer this thread holds
      pool.give(std::move(p));
    }
  };
  std::thread a(worker, uint8_t{1});
  std::thread b(worker, uint8_t{2});
  a.join();
  b.join();
  EXPECT_GE(pool.kept(), 1u);
  // Each thread holds one buffer at a time, so two are enough for both.
  EXPECT_LE(pool.kept(), 2u);
}

}  // namespace
}  // namespace tovra
