/*
 * Tests the queue that turns outgoing IPv4 packets into capsules and gathers them into batches for
 * a writer. A push puts the packet behind its capsule header, lowers the TTL and renews the
 * checksum, or refuses it; a take hands over the oldest batch whole. The tests build packets with
 * ipv4(), push them, and split what they take back into packets with capsules_of(). They pin down
 * when a batch closes, how slots limit what waits, when the writer is notified and when a batch's
 * buffer is used again.
 */
#include "masque/outbound_capsules.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "masque/capsule.hpp"

namespace tovra {
namespace {

// An IPv4 packet of `size` bytes with the given TTL, its payload filled with `fill`.
Packet ipv4(std::size_t size, uint8_t ttl = 64, uint8_t fill = 0xAB) {
  Packet p(size, fill);
  // The header is zeroed first, so the checksum stays 0 and is wrong for these packets: a correct
  // one after take() must have been computed by push(). `size` must be at least 20.
  std::fill(p.begin(), p.begin() + 20, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[8] = ttl;
  return p;
}

// The capsules of a batch, each as (header length, payload).
std::vector<std::pair<std::size_t, Packet>> capsules_of(ByteView batch) {
  std::vector<std::pair<std::size_t, Packet>> out;
  while (!batch.empty()) {
    auto parsed = parse_capsule(batch);
    const auto* c = std::get_if<Capsule>(&parsed);
    if (!c) {
      ADD_FAILURE() << "not a whole capsule";
      // Without a parsed capsule there is no length to advance by, so going on would loop forever.
      break;
    }
    EXPECT_EQ(c->capsule_type, kDatagramCapsuleType);
    const ByteView payload = batch.subspan(c->header_len, static_cast<std::size_t>(c->payload_len));
    out.emplace_back(c->header_len, Packet(payload.begin(), payload.end()));
    batch = batch.subspan(c->total_len());
  }
  return out;
}

// The sixteen-bit words of a header, its checksum field included, add up to 0xFFFF in ones'
// complement when the checksum is right; the loop folds the carries back in.
bool header_checksum_ok(const Packet& p) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i < 20; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

// Takes the notification as well as reporting it, so a second call without a new one returns
// false.
bool ready_notified(OutboundCapsules& out) { return rt::on_notified(out.ready()).try_take().has_value(); }

TEST(OutboundCapsules, EachPacketIsWrittenInPlaceAfterItsCapsuleHeaderAndPreparedForForwarding) {
  OutboundCapsules out;
  const Packet want = ipv4(1240, 64, 0x5A);
  std::size_t asked = 0;
  auto write = [&](std::span<uint8_t> room) {
    asked = room.size();
    std::copy(want.begin(), want.end(), room.begin());
  };
  ASSERT_TRUE(out.push(want.size(), write));
  EXPECT_EQ(asked, 1240u) << "exactly the packet's length";
  // TTL 2 is the lowest that passes: it leaves as 1, checked further down.
  ASSERT_TRUE(out.push(ipv4(40, 2)));
  EXPECT_FALSE(out.push(ipv4(40, 1))) << "TTL 1 may not be forwarded";
  EXPECT_FALSE(out.push(Packet(40, 0))) << "not IPv4";
  EXPECT_EQ(out.queued(), 2u);

  auto batch = out.take();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->size, 3u + 1240 + 2 + 40) << "the refused packets left nothing behind";
  auto capsules = capsules_of(batch->span());
  ASSERT_EQ(capsules.size(), 2u);
  EXPECT_EQ(capsules[0].first, 3u);  // type, and a 2-byte length
  const Packet& sent = capsules[0].second;
  EXPECT_EQ(sent[8], 63) << "TTL less one";
  EXPECT_TRUE(header_checksum_ok(sent));
  // Compared from byte 20 on, because the TTL and checksum before it are meant to change.
  EXPECT_TRUE(std::equal(want.begin() + 20, want.end(), sent.begin() + 20));
  EXPECT_EQ(capsules[1].second[8], 1);
  EXPECT_FALSE(out.take());
  EXPECT_EQ(out.queued(), 0u);
}

TEST(OutboundCapsules, ABatchClosesAtTheFirstCapsuleThatBringsItToTheBatchSize) {
  OutboundCapsules out;
  // 1243 bytes a capsule: the 12th brings the batch from 13673 to 14916 bytes.
  for (int i = 0; i < 13; ++i) ASSERT_TRUE(out.push(ipv4(1240, 64, static_cast<uint8_t>(i))));
  // Twelve capsules fill the first batch and the 13th opens a second.
  EXPECT_EQ(out.batches(), 2u);
  auto first = out.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 12u * 1243);
  EXPECT_EQ(out.queued(), 1u);
  auto second = out.take();
  ASSERT_TRUE(second);
  auto capsules = capsules_of(second->span());
  ASSERT_EQ(capsules.size(), 1u);
  // Byte 100 lies in the payload and so holds the fill value, which is 12 for the 13th packet.
  EXPECT_EQ(capsules[0].second[100], 12) << "oldest first";
  EXPECT_FALSE(out.take());
  // A capsule larger than a whole batch is refused.
  EXPECT_FALSE(out.push(ipv4(kWriterBatchCapacity - 2)));
}

TEST(OutboundCapsules, SlotsBoundTheWaitingPacketsUntilTheWriterTakesThemOrCloses) {
  OutboundCapsules out(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(out.push(ipv4(100)));
  EXPECT_EQ(out.free_slots(), 0u);
  EXPECT_FALSE(out.push(ipv4(100)));
  ASSERT_TRUE(out.take());
  // The four small packets share one batch, so a single take frees all four slots.
  EXPECT_EQ(out.free_slots(), 4u);

  ASSERT_TRUE(out.push(ipv4(100)));
  out.close();
  EXPECT_TRUE(out.is_closed());
  EXPECT_FALSE(out.push(ipv4(100)));
  EXPECT_TRUE(out.take()) << "what waited before the close can still be taken";
}

TEST(OutboundCapsules, ThePushThatFindsNothingWaitingNotifiesTheWriter) {
  OutboundCapsules out;
  EXPECT_FALSE(ready_notified(out));
  ASSERT_TRUE(out.push(ipv4(100)));
  ASSERT_TRUE(out.push(ipv4(100)));
  EXPECT_TRUE(ready_notified(out));
  EXPECT_FALSE(ready_notified(out)) << "only the first push of a round notifies";
  ASSERT_TRUE(out.take());
  // The take emptied the queue, so this push again finds nothing waiting and starts a new round.
  ASSERT_TRUE(out.push(ipv4(100)));
  EXPECT_TRUE(ready_notified(out));
}

TEST(OutboundCapsules, ABatchBufferComesBackOnlyOnceItsLastPieceIsDropped) {
  OutboundCapsules out;
  ASSERT_TRUE(out.push(ipv4(100)));
  auto first = out.take();
  ASSERT_TRUE(first);
  const uint8_t* first_buffer = first->data;
  h2::SharedBytes piece = first->split_to(10);
  // Dropping the batch is not enough to free its buffer, since `piece` still refers to its first
  // 10 bytes.
  first.reset();

  ASSERT_TRUE(out.push(ipv4(100)));
  auto second = out.take();
  ASSERT_TRUE(second);
  EXPECT_NE(second->data, first_buffer) << "a piece of the first batch is still held";

  piece = {};
  ASSERT_TRUE(out.push(ipv4(100)));
  auto third = out.take();
  ASSERT_TRUE(third);
  // `second` is still held here, so its buffer cannot be the one handed out.
  EXPECT_EQ(third->data, first_buffer);
}

TEST(OutboundCapsules, PacketsGoRoundBetweenThreadsWholeAndInOrder) {
  auto out = std::make_shared<OutboundCapsules>(64);
  constexpr int kCount = 20000;
  std::thread pusher([&] {
    // `i` advances only after a successful push, so a packet refused for lack of room is tried
    // again and none is skipped. Size and fill both follow from `i`, which lets the reader work
    // out the expected packet from its count alone.
    for (int i = 0; i < kCount;) {
      const Packet p = ipv4(60 + static_cast<std::size_t>(i % 1200), 64, static_cast<uint8_t>(i));
      if (out->push(p)) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  });
  int seen = 0;
  std::vector<h2::SharedBytes> held;  // a few batches stay held a while, as HTTP/2 holds them
  while (seen < kCount) {
    auto batch = out->take();
    if (!batch) {
      std::this_thread::yield();
      continue;
    }
    for (auto& [header, p] : capsules_of(batch->span())) {
      ASSERT_EQ(p.size(), 60 + static_cast<std::size_t>(seen % 1200));
      ASSERT_EQ(p.back(), static_cast<uint8_t>(seen));
      ++seen;
    }
    held.push_back(std::move(*batch));
    if (held.size() > 3) held.erase(held.begin());
  }
  // All packets have been seen by now, so the pusher has made its last push and the join does not
  // wait for room.
  pusher.join();
  EXPECT_EQ(out->queued(), 0u);
}

}  // namespace
}  // namespace tovra
