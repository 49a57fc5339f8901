/*
 * Checks how packet batches and disconnect reasons reach plain C function pointers, and how the
 * client's traffic counters and loss flag behave. The recording callbacks copy what they receive
 * into a Seen, which the tests then compare with the input. That Seen has to outlive the
 * Callbacks, which hold just a pointer to it.
 */
#include "tunnel/callbacks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovra {
namespace {

// What the callbacks were given.
struct Seen {
  std::vector<std::string> reasons;
  std::vector<Bytes> batches;
  std::vector<std::vector<size_t>> lens;
};

Callbacks recording(Seen& seen) {
  Callbacks cb;
  cb.user_data = &seen;
  cb.on_packets = [](void* user, const uint8_t* data, const size_t* lens, size_t count) {
    auto* s = static_cast<Seen*>(user);
    std::vector<size_t> l(lens, lens + count);
    size_t total = 0;
    for (size_t n : l) total += n;
    // The callback gets no total size, so it is summed from lens. The bytes are copied because the
    // scratch buffer behind data may be reused or shrunk after the call.
    s->batches.emplace_back(data, data + total);
    s->lens.push_back(std::move(l));
  };
  cb.on_disconnected = [](void* user, const char* reason) { static_cast<Seen*>(user)->reasons.emplace_back(reason); };
  return cb;
}

TEST(Callbacks, DisconnectReasonWithANulByteKeepsItsWholeText) {
  Seen seen;
  using namespace std::string_view_literals;
  // The sv literal keeps all nine characters. The callback takes a C string, which would end at
  // the NUL, so a space is expected in its place.
  recording(seen).emit_disconnected("lost\0here"sv);
  recording(seen).emit_disconnected(kAllStreamsLostReason);
  EXPECT_EQ(seen.reasons, (std::vector<std::string>{"lost here", "All Tovra exit streams were lost."}));
  Callbacks none;
  none.emit_disconnected("nobody listens");  // no function: nothing happens
}

TEST(Callbacks, PacketsAreLaidEndToEnd) {
  Seen seen;
  // Both buffers start with stale content, which must not show up in the batch or its lengths.
  Bytes scratch{9, 9, 9};
  std::vector<size_t> lens{7};
  std::vector<Packet> batch{{1, 2, 3}, {4}, {5, 6}};
  recording(seen).emit_packets_with_scratch(batch, scratch, lens);
  ASSERT_EQ(seen.batches.size(), 1u);
  EXPECT_EQ(seen.batches[0], (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(seen.lens[0], (std::vector<size_t>{3, 1, 2}));

  // An empty batch, or no function, leaves everything as it is.
  recording(seen).emit_packets_with_scratch({}, scratch, lens);
  Callbacks none;
  Bytes untouched{1};
  none.emit_packets_with_scratch(batch, untouched, lens);
  EXPECT_EQ(seen.batches.size(), 1u);
  EXPECT_EQ(untouched, Bytes{1});
}

TEST(Callbacks, ScratchShrinksOnlyAboveHalfAMebibyte) {
  Seen seen;
  std::vector<size_t> lens;
  std::vector<Packet> big{Packet(300000, 1), Packet(224288, 2)};  // 524288 bytes in all

  Bytes exact;
  exact.reserve(kScratchShrinkAbove);
  recording(seen).emit_packets_with_scratch(big, exact, lens);
  EXPECT_EQ(exact.capacity(), kScratchShrinkAbove);
  EXPECT_EQ(exact.size(), kScratchShrinkAbove);

  // One byte more, 524289 in all, crosses the limit: the callback still sees the full batch, and
  // afterwards the buffer is empty with the smaller capacity. At exactly 524288 above, it was
  // kept.
  Bytes grown;
  big.push_back(Packet(1, 3));
  recording(seen).emit_packets_with_scratch(big, grown, lens);
  EXPECT_EQ(seen.batches.back().size(), kScratchShrinkAbove + 1);
  EXPECT_TRUE(grown.empty());
  EXPECT_EQ(grown.capacity(), kScratchShrinkTo);
  EXPECT_EQ(lens.size(), 3u);
}

TEST(ClientCounters, OneLossReportUntilTheNextConnect) {
  ClientCounters counters;
  counters.add_rx(2, 300);
  counters.add_tx(1, 40);
  EXPECT_TRUE(counters.begin_loss_report());
  EXPECT_FALSE(counters.begin_loss_report());
  TovraTelemetry t;
  counters.fill(t);
  EXPECT_EQ(t.rx_packets, 2u);
  EXPECT_EQ(t.rx_bytes, 300u);
  EXPECT_EQ(t.tx_packets, 1u);
  EXPECT_EQ(t.tx_bytes, 40u);
  // Zeroes the figures and also rearms the loss report, so the next begin_loss_report returns true
  // again.
  counters.reset();
  EXPECT_EQ(counters.rx_bytes.load(), 0u);
  EXPECT_TRUE(counters.begin_loss_report());
}

}  // namespace
}  // namespace tovra
