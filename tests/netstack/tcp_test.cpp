// The TCP socket against a scripted peer, with time under the test's control.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <numeric>

#include "scripted_peer.hpp"

namespace tovra::netstack::testing {
namespace {

using F = uint8_t;
constexpr F SYN = tcp_flag::syn, ACK = tcp_flag::ack, FIN = tcp_flag::fin, RST = tcp_flag::rst, PSH = tcp_flag::psh;

using Tcp = ScriptedPeer;

TEST_F(Tcp, SynCarriesMssWindowScaleAndSackPermitted) {
  open_socket();
  EXPECT_EQ(sock().state(), TcpState::syn_sent);
  auto out = egress();
  ASSERT_EQ(out.size(), 1u);
  const Sent& syn = out[0];
  EXPECT_EQ(syn.tcp().flags, SYN);
  EXPECT_EQ(syn.tcp().mss, 1240);
  ASSERT_TRUE(syn.tcp().window_scale.has_value());
  // A 16-bit window shifted by 4 reaches 65535 * 16 = 1,048,560 bytes, 16 short of the 1 MiB
  // receive buffer, so 5 is the smallest shift that can express the whole buffer.
  EXPECT_GE(*syn.tcp().window_scale, 5);
  EXPECT_TRUE(syn.tcp().sack_permitted);
  EXPECT_EQ(syn.tcp().window, 65535);  // a SYN's window is never scaled
  EXPECT_EQ(syn.view.src, local);
  EXPECT_EQ(syn.view.dst, remote);
  EXPECT_EQ(syn.tcp().src_port, local_port);
  EXPECT_EQ(syn.tcp().dst_port, remote_port);
}

TEST_F(Tcp, HandshakeEstablishesAndAdvertisesTheScaledBuffer) {
  establish();
  // The ACK of the handshake advertises the 1 MiB buffer through the scale factor.
  ASSERT_EQ(sock().send(pattern(100)), 100u);
  auto out = egress();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(uint64_t(out[0].tcp().window) << our_wscale, 1u << 20);
  // The SYN takes one sequence number on each side, so the first data byte is at our_iss + 1 and
  // the peer's next expected byte is at peer_iss + 1.
  EXPECT_EQ(out[0].seq(), our_iss + 1);
  EXPECT_EQ(out[0].ack(), peer_iss + 1);
  EXPECT_EQ(out[0].payload, pattern(100));
}

TEST_F(Tcp, WithoutPeerOptionsNoScalingAndNoSack) {
  establish({.mss = 536});
  auto out = send_bytes(pattern(3000));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].payload.size(), 536u);  // the peer's MSS
  // Scaling applies only when both SYNs carry the option. The peer sent none here, so the field is
  // read as plain bytes and the 1 MiB buffer has to be cut to what 16 bits hold.
  EXPECT_EQ(out[0].tcp().window, 65535);   // unscaled, capped
}

TEST_F(Tcp, ResetAnsweringTheSynClosesTheSocket) {
  open_socket();
  auto syn = egress();
  ASSERT_EQ(syn.size(), 1u);
  uint32_t iss = syn[0].seq();
  // A reset that does not acknowledge our SYN is ignored; one that does closes.
  peer_send(0, iss + 5, RST | ACK, 0);
  // In SynSent there is no peer sequence number to check a reset against, so its acknowledgment
  // number decides. The SYN occupies iss, which makes iss + 1 the one valid value; iss + 5
  // acknowledges bytes that were not sent.
  EXPECT_EQ(sock().state(), TcpState::syn_sent);
  peer_send(0, iss + 1, RST | ACK, 0);
  EXPECT_EQ(sock().state(), TcpState::closed);
  EXPECT_TRUE(egress().empty());  // no reset answers a reset
}

TEST_F(Tcp, UnansweredSynIsRetransmittedWithBackoff) {
  open_socket();
  std::vector<int64_t> times;
  int64_t start = now_us;
  // Draining egress before moving the clock records the first SYN at time 0. The next retry after
  // 7 s would come 8 s later, at 15 s, so a 12 s limit ends the loop with exactly four entries.
  while (now_us - start <= 12'000'000) {
    for (auto& s : egress()) {
      EXPECT_TRUE(s.has(SYN));
      times.push_back((now_us - start) / 1000);
    }
    auto d = iface.poll_delay(now(), sockets);
    ASSERT_TRUE(d.has_value());
    // The clock jumps straight to the stack's next deadline instead of ticking. A delay of 0 still
    // moves it by 1 microsecond, so the loop makes progress and reaches its end.
    now_us += std::max<int64_t>(d->count(), 1);
  }
  EXPECT_EQ(sock().state(), TcpState::syn_sent);
  // 0, then 1 s, 2 s, 4 s apart (the initial RTO of RFC 6298, doubled each time).
  EXPECT_EQ(times, (std::vector<int64_t>{0, 1000, 3000, 7000}));
}

TEST_F(Tcp, SimultaneousOpenAnswersWithSynAck) {
  open_socket();
  auto syn = egress();
  peer_send(peer_iss, 0, SYN, 65535, {}, {.mss = 1240, .window_scale = 7, .sack_permitted = true});
  EXPECT_EQ(sock().state(), TcpState::syn_received);
  auto out = egress();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp().flags, SYN | ACK);
  // The SYN-ACK repeats the sequence number of the SYN that already left. A fresh one would not
  // match the peer's acknowledgment of syn[0].seq() + 1 below.
  EXPECT_EQ(out[0].seq(), syn[0].seq());
  EXPECT_EQ(out[0].ack(), peer_iss + 1);
  peer_send(peer_iss + 1, syn[0].seq() + 1, ACK, 1000);
  EXPECT_EQ(sock().state(), TcpState::established);
}

TEST_F(Tcp, PeerSynBeforeOursLeftIsAnsweredWithSynAck) {
  // The peer's SYN arrives before our SYN went out: our SYN-ACK is our first segment.
  open_socket();
  peer_send(peer_iss, 0, SYN, 65535, {}, {.mss = 1240, .window_scale = 7, .sack_permitted = true});
  EXPECT_EQ(sock().state(), TcpState::syn_received);
  auto out = egress();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp().flags, SYN | ACK);
  EXPECT_GT(out[0].tcp().window, 0);
  uint32_t iss = out[0].seq();
  peer_send(peer_iss + 1, iss + 1, ACK, 1000);
  EXPECT_EQ(sock().state(), TcpState::established);
  // The bare ACK before this took no sequence number, so the data starts at the same peer_iss + 1.
  peer_send(peer_iss + 1, iss + 1, ACK, 1000, pattern(100));
  EXPECT_EQ(sock().recv_queue(), 100u);
}

TEST_F(Tcp, InitialWindowIsTenSegmentsAndAcksOpenMore) {
  establish();
  Bytes data = pattern(100'000);
  auto out = send_bytes(data);
  // 100,000 bytes would fill 81 segments of 1240, so it is the initial congestion window that
  // stops the output here, not a lack of data.
  ASSERT_EQ(out.size(), 10u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].seq(), our_iss + 1 + 1240 * i);
    EXPECT_EQ(out[i].payload.size(), 1240u);
  }
  // The ACK comes 10 ms after the data, the same round trip as the handshake. Smoothing two equal
  // samples leaves exactly 10,000 microseconds, which lets the srtt check below be an equality.
  advance_ms(10);
  peer_send(peer_nxt, our_iss + 1 + 2480, ACK, 65535);
  // Slow start: two segments acknowledged, four more may leave.
  EXPECT_EQ(egress().size(), 4u);
  // The four segments above follow from the window: two acknowledged segments raise it from 10 to
  // 12 while 8 are still in flight, and 12 - 8 = 4.
  EXPECT_EQ(sock().srtt(), StackDuration(10'000));  // the handshake took 10 ms too
}

TEST_F(Tcp, TimeoutRetransmitsTheFirstSegmentAndBacksOff) {
  establish();
  // Three segments fit in the initial window of ten, so all of them are in flight and no unsent
  // data can mix with the resends recorded below.
  auto first = send_bytes(pattern(3 * 1240));
  ASSERT_EQ(first.size(), 3u);
  std::vector<std::pair<int64_t, uint32_t>> resent;
  int64_t start = now_us;
  while (resent.size() < 4) {
    auto d = iface.poll_delay(now(), sockets);
    // An empty delay would mean no timer is running although data is unacknowledged. Stopping here
    // also keeps the next line from dereferencing an empty optional.
    ASSERT_TRUE(d.has_value());
    now_us += std::max<int64_t>(d->count(), 1);
    for (auto& s : egress()) resent.emplace_back((now_us - start) / 1000, s.seq());
  }
  // First a tail loss probe after two round trips (the handshake measured 10 ms) resends the last
  // segment; then the retransmission timer, 200 ms (its floor) after the probe and doubling, resends
  // the first one, one segment per expiry (the congestion window falls to one segment).
  std::vector<std::pair<int64_t, uint32_t>> expected = {
      {20, our_iss + 1 + 2480}, {220, our_iss + 1}, {620, our_iss + 1}, {1420, our_iss + 1}};
  EXPECT_EQ(resent, expected);
  EXPECT_EQ(sock().stats().tail_loss_probes, 1u);
  // The probe is counted apart from the timer: four resends are one probe plus three expiries.
  EXPECT_EQ(sock().stats().timeouts, 3u);
  // The ACK of the first segment lets the next two go (slow start from one segment).
  peer_send(peer_nxt, our_iss + 1 + 1240, ACK, 65535);
  auto more = egress();
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].seq(), our_iss + 1 + 1240);
  // The probe already resent this segment, but no ACK has covered it, so after the timeouts it is
  // sent again like the others.
  EXPECT_EQ(more[1].seq(), our_iss + 1 + 2480);
}

TEST_F(Tcp, RetransmissionTimerKeepsTheMinimumAfterFastSamples) {
  establish();
  send_bytes(pattern(1240));
  advance_us(300);
  peer_send(peer_nxt, our_iss + 1 + 1240, ACK, 65535);
  // A 300 microsecond sample pulls the computed timeout far below 200 ms, so what remains visible
  // is the floor. Without it, a slightly late ACK would set off a needless resend.
  EXPECT_EQ(sock().rto(), StackDuration(200'000));
}

TEST_F(Tcp, SackedSegmentsAreNotResentInFastRecovery) {
  establish();
  auto out = send_bytes(pattern(10 * 1240));
  ASSERT_EQ(out.size(), 10u);
  uint32_t base = our_iss + 1;
  // Start of segment i, counted from 0. Segment i covers seg(i) up to but not including seg(i +
  // 1), so seg(i + 1) also serves as its acknowledgment number and as the end of a SACK block.
  auto seg = [&](int i) { return base + 1240u * uint32_t(i); };
  advance_ms(5);
  // Segment 1 is lost: the peer acknowledges 0 and SACKs 2, 2-3, 2-4 (three duplicate ACKs).
  peer_send(peer_nxt, seg(1), ACK, 65535);
  egress();  // slow start sends new data; ignore
  // The block end is exclusive: k = 3 reports segment 2 alone, k = 4 segments 2 and 3, k = 5
  // segments 2 to 4. The cumulative ACK stays at segment 1 throughout, which makes each of these a
  // duplicate.
  for (int k = 3; k <= 5; ++k) peer_send(peer_nxt, seg(1), ACK, 65535, {}, {.sacks = {{seg(2), seg(k)}}});
  auto rt = egress();
  ASSERT_FALSE(rt.empty());
  EXPECT_EQ(rt[0].seq(), seg(1));
  EXPECT_EQ(rt[0].payload.size(), 1240u);
  for (std::size_t i = 1; i < rt.size(); ++i) EXPECT_GT(rt[i].seq(), seg(11)) << "resent a SACKed or sent segment";
  EXPECT_EQ(sock().stats().fast_recoveries, 1u);
  // Exactly one resend also covers segments 5 to 9, which are neither acknowledged nor SACKed:
  // they count as still in flight, not as lost.
  EXPECT_EQ(sock().stats().retransmitted_segments, 1u);
}

TEST_F(Tcp, ThreeDuplicateAcksTriggerFastRetransmitWithoutSack) {
  // Leaving sack_permitted out of the peer's options means that the stack has to find the loss by
  // counting duplicate ACKs alone.
  establish({.mss = 1240, .window_scale = 7});
  auto out = send_bytes(pattern(10 * 1240));
  uint32_t base = our_iss + 1;
  peer_send(peer_nxt, base + 1240, ACK, 65535);
  egress();
  // These repeat the acknowledgment number and window of the ACK before them and carry no data,
  // which is what makes them duplicates. The earlier ACK moved the number forward and does not
  // count, so this is the first and the next line the second.
  peer_send(peer_nxt, base + 1240, ACK, 65535);
  peer_send(peer_nxt, base + 1240, ACK, 65535);
  // Two duplicates can come from mere reordering, so the missing segment must not be resent yet.
  // The check looks for that one sequence number and tolerates other output.
  EXPECT_TRUE(std::ranges::none_of(egress(), [&](const Sent& s) { return s.seq() == base + 1240; }));
  peer_send(peer_nxt, base + 1240, ACK, 65535);
  auto rt = egress();
  ASSERT_FALSE(rt.empty());
  EXPECT_EQ(rt[0].seq(), base + 1240);
}

TEST_F(Tcp, OutOfOrderDataIsAcknowledgedAtOnceWithSackBlocksAndDeliveredInOrder) {
  establish();
  Bytes data = pattern(4 * 1000, 3);
  auto piece = [&](int i) { return std::span<const uint8_t>(data).subspan(1000 * i, 1000); };
  // Pieces arrive 0, 2, 3, 1.
  peer_send(peer_nxt, our_iss + 1, ACK, 65535, piece(0));
  EXPECT_TRUE(egress().empty());  // delayed ACK
  // peer_nxt is not moved in this test. It stays at the first byte of piece 0, and each piece is
  // placed by its offset from there; this one leaves a hole from 1000 to 2000.
  peer_send(peer_nxt + 2000, our_iss + 1, ACK, 65535, piece(2));
  auto a1 = egress();
  ASSERT_EQ(a1.size(), 1u);
  // The cumulative acknowledgment stops at the hole. Piece 2 appears only in the SACK block until
  // piece 1 arrives.
  EXPECT_EQ(a1[0].ack(), peer_nxt + 1000);
  ASSERT_EQ(a1[0].tcp().sack_count, 1);
  EXPECT_EQ(a1[0].tcp().sacks[0], (SeqRange{Seq(peer_nxt + 2000), Seq(peer_nxt + 3000)}));
  peer_send(peer_nxt + 3000, our_iss + 1, ACK, 65535, piece(3));
  auto a2 = egress();
  ASSERT_EQ(a2.size(), 1u);
  EXPECT_EQ(a2[0].ack(), peer_nxt + 1000);
  // Piece 3 touches piece 2, so the two are reported as one range from 2000 to 4000 rather than as
  // two blocks.
  EXPECT_EQ(a2[0].tcp().sacks[0], (SeqRange{Seq(peer_nxt + 2000), Seq(peer_nxt + 4000)}));
  // 3000 bytes have arrived, but the receive queue counts only what can be read in order, which is
  // piece 0.
  EXPECT_EQ(sock().recv_queue(), 1000u);
  peer_send(peer_nxt + 1000, our_iss + 1, ACK, 65535, piece(1));
  auto a3 = egress();
  ASSERT_EQ(a3.size(), 1u);  // the hole filled: acknowledged at once, no SACK left
  EXPECT_EQ(a3[0].ack(), peer_nxt + 4000);
  EXPECT_EQ(a3[0].tcp().sack_count, 0);
  Bytes got(sock().recv_queue());
  EXPECT_EQ(sock().recv(got), data.size());
  EXPECT_EQ(got, data);
}

TEST_F(Tcp, AnIdleConnectionGivesItsBufferPagesBackAndCarriesBytesAfterwards) {
  establish();
  // 5000 bytes make four full segments of 1240, or 4960 bytes, and a fifth of 40.
  ASSERT_EQ(send_bytes(pattern(5000)).size(), 5u);
  peer_send(peer_nxt, our_iss + 1 + 5000, ACK, 65535);  // all acknowledged
  peer_send(peer_nxt, our_iss + 1 + 5000, ACK, 65535, pattern(1000, 1));
  peer_nxt += 1000;
  // The acknowledged 5000 bytes still count: an ACK frees queue space but does not give pages
  // back. That takes release_idle_buffers().
  EXPECT_GE(sock().buffer_resident_bytes(), 5000u + 1000u);
  // The result is true while a buffer is still held and false once nothing is, as the three calls
  // here show. A buffer goes only if it is empty and went untouched since the previous call, so
  // releasing takes at least two calls after the last use.
  EXPECT_TRUE(sock().release_idle_buffers());  // both written since the last call
  EXPECT_TRUE(sock().release_idle_buffers());  // the send buffer goes; the unread bytes keep the other
  Bytes got(1000);
  ASSERT_EQ(sock().recv(got), 1000u);
  EXPECT_FALSE(sock().release_idle_buffers());  // read, and nothing arrived since
  EXPECT_EQ(sock().buffer_resident_bytes(), 0u);

  // Bytes held out of order keep the receive buffer however long they wait.
  peer_send(peer_nxt + 1000, our_iss + 1 + 5000, ACK, 65535, pattern(500, 2));
  egress();
  EXPECT_TRUE(sock().release_idle_buffers());
  // The first call would keep the buffer anyway because bytes had just arrived. This second one
  // shows that the 500 bytes beyond the hole are what hold it; dropping them would lose data the
  // stack has already SACKed.
  EXPECT_TRUE(sock().release_idle_buffers());
  peer_send(peer_nxt, our_iss + 1 + 5000, ACK, 65535, pattern(1000, 3));
  Bytes expected = pattern(1000, 3);
  const Bytes late = pattern(500, 2);
  expected.insert(expected.end(), late.begin(), late.end());
  Bytes both(1500);
  // The 1000 bytes fill the hole in front of the 500 that waited through both release calls, so
  // all 1500 become readable together.
  ASSERT_EQ(sock().recv(both), 1500u);
  EXPECT_EQ(both, expected);

  // The send buffer fills again from its start.
  auto out = send_bytes(pattern(300, 4));
  ASSERT_EQ(out.size(), 1u);
  // Releasing the pages resets where bytes lie in the buffer, not the sequence numbers, which go
  // on after the 5000 bytes already acknowledged.
  EXPECT_EQ(out[0].seq(), our_iss + 1 + 5000);
  EXPECT_EQ(out[0].payload, pattern(300, 4));
}

TEST_F(Tcp, SackBlocksListTheMostRecentRangeFirst) {
  establish();
  Bytes b = pattern(100);
  // The three 100-byte ranges leave gaps between them, so they cannot merge, and nothing arrives
  // at peer_nxt itself, so the cumulative acknowledgment cannot absorb them.
  peer_send(peer_nxt + 1000, our_iss + 1, ACK, 65535, b);
  egress();
  peer_send(peer_nxt + 3000, our_iss + 1, ACK, 65535, b);
  egress();
  peer_send(peer_nxt + 5000, our_iss + 1, ACK, 65535, b);
  auto a = egress();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(a[0].tcp().sack_count, 3);
  // The ranges arrived in ascending order, so a list sorted by sequence number would start with
  // 1000 and fail here. Newest first puts the range that caused this ACK in the first block.
  EXPECT_EQ(a[0].tcp().sacks[0].start, Seq(peer_nxt + 5000));
  EXPECT_EQ(a[0].tcp().sacks[1].start, Seq(peer_nxt + 3000));
  EXPECT_EQ(a[0].tcp().sacks[2].start, Seq(peer_nxt + 1000));
}

TEST_F(Tcp, DuplicateDataIsReportedWithDsack) {
  establish();
  Bytes b = pattern(500);
  peer_send(peer_nxt, our_iss + 1, ACK, 65535, b);
  // 50 ms is past the 40 ms ACK delay, so the first copy's acknowledgment leaves in the next
  // egress() and the ACK examined below answers the duplicate alone.
  advance_ms(50);
  egress();
  peer_send(peer_nxt, our_iss + 1, ACK, 65535, b);
  auto a = egress();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].ack(), peer_nxt + 500);
  ASSERT_EQ(a[0].tcp().sack_count, 1);
  // The block lies below the cumulative acknowledgment of peer_nxt + 500. That position is how the
  // sender tells a report of duplicate data from an ordinary SACK block (RFC 2883).
  EXPECT_EQ(a[0].tcp().sacks[0], (SeqRange{Seq(peer_nxt), Seq(peer_nxt + 500)}));
  EXPECT_EQ(sock().recv_queue(), 500u);
}

TEST_F(Tcp, DelayedAckWaitsFortyMillisecondsOrTwoFullSegments) {
  establish();
  Bytes full = pattern(1240);
  peer_send(peer_nxt, our_iss + 1, ACK, 65535, full);
  EXPECT_TRUE(egress().empty());
  // The clock has not moved since the segment arrived, so the pending ACK timer shows its full
  // 40,000 microseconds.
  auto d = iface.poll_delay(now(), sockets);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, StackDuration(40'000));
  advance_ms(40);
  auto a = egress();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].ack(), peer_nxt + 1240);
  // Two full segments: acknowledged without delay.
  peer_send(peer_nxt + 1240, our_iss + 1, ACK, 65535, full);
  peer_send(peer_nxt + 2480, our_iss + 1, ACK, 65535, full);
  a = egress();
  // One ACK covers both segments: 3 * 1240 = 3720 bytes since the start of the test.
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].ack(), peer_nxt + 3720);
}

TEST_F(Tcp, PeerDataWrappingTheSequenceSpaceArrivesIntact) {
  // The peer's sequence numbers cross 2^32 in the middle of the data.
  open_socket();
  auto syn = egress();
  our_iss = syn[0].seq();
  uint32_t irs = 0xFFFFF000;
  // The handshake is scripted by hand because establish() uses the fixture's peer_iss, and this
  // test needs a peer sequence number close to the wrap.
  peer_send(irs, our_iss + 1, SYN | ACK, 65535, {}, {.mss = 1240, .window_scale = 7, .sack_permitted = true});
  egress();
  Bytes data = pattern(8000, 9);
  // This is 4095 below 2^32. The first 4000 bytes end 95 short of the wrap, so it is the second
  // half, which arrives first, that crosses it.
  uint32_t seq = irs + 1;
  // Out of order across the wrap: second half first.
  peer_send(seq + 4000, our_iss + 1, ACK, 65535, std::span<const uint8_t>(data).subspan(4000));
  peer_send(seq, our_iss + 1, ACK, 65535, std::span<const uint8_t>(data).first(4000));
  auto a = egress();
  ASSERT_FALSE(a.empty());
  // In 32 bits this acknowledgment is 8000 - 4095 = 3905, numerically far below the starting
  // number. Ordering by plain integer comparison would take it for old.
  EXPECT_EQ(a.back().ack(), seq + 8000);
  Bytes got(8000);
  EXPECT_EQ(sock().recv(got), 8000u);
  EXPECT_EQ(got, data);
}

TEST_F(Tcp, OurSequenceNumbersWrapWithLossAndSack) {
  // The initial sequence number is a seeded random value plus a 4-microsecond clock: start the
  // clock where it puts our first byte just below 2^32.
  open_socket();
  uint32_t iss0 = egress()[0].seq();
  // The unsigned subtraction gives the forward distance to 0xFFFFF000 modulo 2^32, even when iss0
  // is above it. Each step of the sequence clock takes 4 microseconds, and the product can exceed
  // 32 bits, hence the 64-bit type.
  int64_t start = now_us + 4 * int64_t(uint32_t(0xFFFFF000u - iss0));
  restart_interface(start);
  establish();
  // The computed start time works only if the restarted interface derives its sequence number from
  // the same seed and clock. If that changes, the test stops here instead of passing without
  // reaching the wrap.
  ASSERT_EQ(our_iss, 0xFFFFF000u);
  Bytes data = pattern(20 * 1240, 4);
  auto out = send_bytes(data);
  ASSERT_EQ(out.size(), 10u);
  // Segment 2 (the one crossing 2^32) is lost; 3..9 arrive and are SACKed.
  uint32_t s2 = our_iss + 1 + 2 * 1240;
  advance_ms(10);
  peer_send(peer_nxt, s2, ACK, 65535);
  // Every block starts at s2 + 1240, which is 375 below 2^32, and ends beyond the wrap, the first
  // at 865. A stack that compared the two ends as plain integers would see them reversed.
  for (int k = 4; k <= 10; ++k)
    peer_send(peer_nxt, s2, ACK, 65535, {}, {.sacks = {{s2 + 1240, our_iss + 1 + k * 1240u}}});
  auto rt = egress();
  ASSERT_FALSE(rt.empty());
  EXPECT_EQ(rt[0].seq(), s2);
  EXPECT_EQ(rt[0].payload, Bytes(data.begin() + 2 * 1240, data.begin() + 3 * 1240));
  // The hole fills: everything up to segment 10 is acknowledged across the wrap.
  peer_send(peer_nxt, our_iss + 1 + 10 * 1240, ACK, 65535);
  // 20 segments were queued and 10 are acknowledged. The queue counts bytes until they are
  // acknowledged, so segments that may have left since then are still included.
  EXPECT_EQ(sock().send_queue(), 10u * 1240);
  EXPECT_EQ(sock().state(), TcpState::established);
}

TEST_F(Tcp, LostRetransmissionIsResentBeforeTheTimer) {
  establish();
  send_bytes(pattern(40 * 1240));  // ten segments leave (initial window)
  uint32_t base = our_iss + 1;
  auto seg = [&](uint32_t i) { return base + 1240 * i; };
  advance_ms(10);
  // Segment 0 is lost; 1..3 are SACKed: it is resent.
  for (uint32_t k = 2; k <= 4; ++k) peer_send(peer_nxt, seg(0), ACK, 65535, {}, {.sacks = {{seg(1), seg(k)}}});
  auto first = egress();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].seq(), seg(0));
  // The rest arrives; new segments leave after the resent one.
  advance_ms(1);
  peer_send(peer_nxt, seg(0), ACK, 65535, {}, {.sacks = {{seg(1), seg(10)}}});
  // These segments leave after the resent segment 0, and the rest of the test depends on that
  // order: when the peer reports them as received, anything sent earlier and still missing can be
  // taken as lost.
  auto fresh = egress();
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(fresh[0].seq(), seg(10));
  // One past the last byte sent so far, so the SACK block below covers everything but segment 0.
  uint32_t end = fresh.back().seq() + uint32_t(fresh.back().payload.size());
  // Those arrive a round trip later, the resent segment 0 does not: it was lost again, and is sent
  // a third time at once instead of after the retransmission timer.
  advance_ms(10);
  peer_send(peer_nxt, seg(0), ACK, 65535, {}, {.sacks = {{seg(1), end}}});
  auto second = egress();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second[0].seq(), seg(0));
  // Some 11 ms have passed since the first resend, far less than the 200 ms timer floor, so the
  // third transmission was set off by the ACK and not by an expiry.
  EXPECT_EQ(sock().stats().timeouts, 0u);
  EXPECT_EQ(sock().stats().retransmitted_segments, 2u);
}

TEST_F(Tcp, ZeroWindowIsProbedWithBackoffUntilItOpens) {
  establish();
  peer_send(peer_nxt, our_iss + 1, ACK, 0);  // the peer closes its window
  Bytes data = pattern(5000);
  EXPECT_TRUE(send_bytes(data).empty());
  std::vector<int64_t> probes;
  int64_t start = now_us;
  while (now_us - start < 8'000'000) {
    auto d = iface.poll_delay(now(), sockets);
    ASSERT_TRUE(d.has_value());
    now_us += std::max<int64_t>(d->count(), 1);
    for (auto& s : egress()) {
      // A probe carries one byte of real data, the first that is unsent. The peer keeps
      // acknowledging our_iss + 1, so each probe repeats the same byte.
      EXPECT_EQ(s.payload.size(), 1u);
      EXPECT_EQ(s.seq(), our_iss + 1);
      probes.push_back((now_us - start) / 1000);
      peer_send(peer_nxt, our_iss + 1, ACK, 0);  // still closed
    }
  }
  // Two intervals are needed to compare, and the checks below read probes[2].
  ASSERT_GE(probes.size(), 3u);
  EXPECT_EQ(sock().state(), TcpState::established);         // a zero window is never a failure
  EXPECT_LT(probes[1] - probes[0], probes[2] - probes[1]);  // backoff
  // The window opens: data flows again.
  peer_send(peer_nxt, our_iss + 1, ACK, 100);
  auto out = egress();
  // The peer's window field of 100 is multiplied by the scale factor of its SYN. As plain bytes it
  // could not let the 5000 bytes out at once.
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].seq(), our_iss + 1);
  EXPECT_EQ(std::accumulate(out.begin(), out.end(), std::size_t{0},
                            [](std::size_t n, const Sent& s) { return n + s.payload.size(); }),
            5000u);
}

TEST_F(Tcp, ProbeByteTakenByThePeerCountsAsSent) {
  establish();
  peer_send(peer_nxt, our_iss + 1, ACK, 0);
  Bytes data = pattern(3000);
  send_bytes(data);
  auto d = iface.poll_delay(now(), sockets);
  // Jumps to the moment the first window probe is due, the only timer the blocked data needs.
  now_us += d->count();
  auto probe = egress();
  ASSERT_EQ(probe.size(), 1u);
  // The peer takes the byte and opens the window.
  peer_send(peer_nxt, our_iss + 2, ACK, 100);
  auto out = egress();
  ASSERT_FALSE(out.empty());
  // Acknowledging our_iss + 2 covers the probe byte, so sending resumes with the second byte of
  // the data. If the stack did not count the probe as sent, it would reject this ACK or send
  // data[0] twice.
  EXPECT_EQ(out[0].seq(), our_iss + 2);
  EXPECT_EQ(out[0].payload[0], data[1]);
}

TEST_F(Tcp, ReceiveWindowClosesWhenNotReadAndReopensWithAnUpdate) {
  TcpSocket s(8192, 8192);
  ASSERT_TRUE(s.connect(iface, remote, remote_port, local_port).has_value());
  // The set takes the socket over, and sock() finds it through this handle, so the handle has to
  // be stored before the helpers below are used.
  handle = sockets.add(std::move(s));
  auto syn = egress();
  our_iss = syn[0].seq();
  our_wscale = syn[0].tcp().window_scale.value_or(0);
  EXPECT_EQ(our_wscale, 0u);  // 8 KiB needs no scaling
  peer_send(peer_iss, our_iss + 1, SYN | ACK, 65535, {}, {.mss = 1240, .window_scale = 7, .sack_permitted = true});
  egress();
  // Eight pieces of 1024 bytes fill the 8192-byte buffer to the last byte, which takes the
  // advertised window to exactly 0.
  Bytes data = pattern(8192);
  for (int i = 0; i < 8; ++i)
    peer_send(peer_nxt + 1024 * i, our_iss + 1, ACK, 65535, std::span(data).subspan(1024 * i, 1024));
  auto a = egress();
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.back().ack(), peer_nxt + 8192);
  EXPECT_EQ(a.back().tcp().window, 0);
  // A byte beyond the closed window is not taken.
  peer_send(peer_nxt + 8192, our_iss + 1, ACK, 65535, Bytes{1});
  a = egress();
  // The refused byte still draws an ACK that repeats the old number. A peer probing a closed
  // window depends on such an answer to learn the current window.
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].ack(), peer_nxt + 8192);
  // Reading a little does not announce a silly window; reading enough sends an update at once.
  Bytes got(500);
  sock().recv(got);
  EXPECT_TRUE(egress().empty());
  Bytes rest(8192);
  // The remaining 7692 bytes are read, fewer than the 8192 asked for. The buffer is then empty, so
  // the update announces all of it.
  sock().recv(rest);
  a = egress();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].tcp().window, 8192);
}

TEST_F(Tcp, PeerFinLeavesOurSendSideOpen) {
  establish();
  peer_send(peer_nxt, our_iss + 1, ACK | FIN, 65535, pattern(10));
  EXPECT_EQ(sock().state(), TcpState::close_wait);
  auto a = egress();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].ack(), peer_nxt + 11);  // data and FIN acknowledged at once
  EXPECT_EQ(sock().recv_queue(), 10u);
  // This concerns bytes still to come, not unread ones: after the peer's FIN nothing more can
  // arrive, although the 10 bytes above are still waiting to be read.
  EXPECT_FALSE(sock().may_recv());
  // Still sending in CloseWait.
  auto out = send_bytes(pattern(2000));
  ASSERT_EQ(out.size(), 2u);
  peer_send(peer_nxt + 11, our_iss + 1 + 2000, ACK, 65535);
  sock().close();
  EXPECT_EQ(sock().state(), TcpState::last_ack);
  auto fin = egress();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_TRUE(fin[0].has(FIN));
  EXPECT_EQ(fin[0].seq(), our_iss + 1 + 2000);
  // 2002 is one for the SYN, 2000 for the data and one for the FIN. Only an acknowledgment that
  // includes the FIN ends LastAck.
  peer_send(peer_nxt + 11, our_iss + 2002, ACK, 65535);
  EXPECT_EQ(sock().state(), TcpState::closed);
}

TEST_F(Tcp, OurCloseSendsFinAfterQueuedDataThenTimeWait) {
  establish();
  ASSERT_EQ(sock().send(pattern(1000)), 1000u);
  sock().close();
  EXPECT_EQ(sock().state(), TcpState::fin_wait1);
  EXPECT_EQ(sock().send(pattern(10)), 0u);
  auto out = egress();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].has(FIN));  // the FIN rides on the last data segment
  EXPECT_EQ(out[0].payload.size(), 1000u);
  // 1002 counts the SYN, the 1000 data bytes and the FIN. One less would leave the FIN
  // unacknowledged and the socket in FinWait1.
  peer_send(peer_nxt, our_iss + 1002, ACK, 65535);
  EXPECT_EQ(sock().state(), TcpState::fin_wait2);
  peer_send(peer_nxt, our_iss + 1002, ACK | FIN, 65535);
  EXPECT_EQ(sock().state(), TcpState::time_wait);
  auto a = egress();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].ack(), peer_nxt + 1);
  // A retransmitted FIN is acknowledged again; TIME-WAIT ends after 2 s.
  advance_ms(500);
  peer_send(peer_nxt, our_iss + 1002, ACK | FIN, 65535);
  EXPECT_EQ(egress().size(), 1u);
  // The repeated FIN at 500 ms restarts the 2 s wait. 2499 ms after the first FIN the socket is
  // therefore still in TimeWait, and it closes at 2500 ms.
  advance_ms(1999);
  egress();
  EXPECT_EQ(sock().state(), TcpState::time_wait);
  advance_ms(1);
  // Moving the clock alone changes no state. egress() runs the stack, and that is when the expired
  // timer takes effect.
  egress();
  EXPECT_EQ(sock().state(), TcpState::closed);
}

TEST_F(Tcp, SimultaneousCloseGoesThroughClosing) {
  establish();
  sock().close();
  auto fin = egress();
  ASSERT_EQ(fin.size(), 1u);
  // The peer's FIN crosses ours: it does not acknowledge our FIN yet.
  peer_send(peer_nxt, our_iss + 1, ACK | FIN, 65535);
  EXPECT_EQ(sock().state(), TcpState::closing);
  // The peer's FIN took a sequence number, hence peer_nxt + 1, and our_iss + 2 covers our SYN and
  // our FIN.
  peer_send(peer_nxt + 1, our_iss + 2, ACK, 65535);
  EXPECT_EQ(sock().state(), TcpState::time_wait);
}

TEST_F(Tcp, UnacknowledgedFinIsRetransmitted) {
  establish();
  sock().close();
  auto fin = egress();
  ASSERT_EQ(fin.size(), 1u);
  advance_ms(1000);
  auto again = egress();
  // A whole second passes between two runs of the stack, yet one resend follows, not one for each
  // timeout that would have fitted into it.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].has(FIN));
  EXPECT_EQ(again[0].seq(), fin[0].seq());
}

TEST_F(Tcp, AbortClosesAtOnceAndSendsOneReset) {
  establish();
  send_bytes(pattern(3000));
  sock().abort();
  EXPECT_EQ(sock().state(), TcpState::closed);
  auto out = egress();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp().flags, RST | ACK);
  // The reset carries the next sequence number after the 3000 bytes already sent, the value at
  // which a peer that received them accepts a reset.
  EXPECT_EQ(out[0].seq(), our_iss + 1 + 3000);
  EXPECT_EQ(out[0].ack(), peer_nxt);
  EXPECT_TRUE(egress().empty());
  // With the reset gone, neither a retransmission nor any other timer of the socket may keep
  // waking the stack.
  EXPECT_FALSE(iface.poll_delay(now(), sockets).has_value());
}

// Our SYN crosses the peer's: close() in SynReceived keeps resending the SYN-ACK, and the FIN (after
// the data queued before it) follows only once the peer has acknowledged our SYN.
TEST_F(Tcp, CloseAfterASimultaneousOpenWaitsForOurSynToBeAcknowledged) {
  open_socket();
  auto syn = egress();
  ASSERT_EQ(syn.size(), 1u);
  our_iss = syn[0].seq();
  peer_send(peer_iss, 0, SYN, 65535, {}, {.mss = 1240, .window_scale = 7, .sack_permitted = true});
  ASSERT_EQ(sock().state(), TcpState::syn_received);
  auto syn_ack = egress();
  ASSERT_EQ(syn_ack.size(), 1u);
  EXPECT_EQ(syn_ack[0].tcp().flags, SYN | ACK);

  // Data may be queued before the handshake completes. It stays in the send buffer until the peer
  // acknowledges our SYN.
  ASSERT_EQ(sock().send(pattern(100)), 100u);
  sock().close();
  EXPECT_EQ(sock().state(), TcpState::syn_received);
  EXPECT_EQ(sock().send(pattern(10)), 0u) << "the send side is closed";
  EXPECT_TRUE(egress().empty()) << "no FIN before our SYN is acknowledged";

  // The SYN-ACK is lost: it is sent again when its timer runs out, and still nothing else.
  advance_ms(1000);
  auto again = egress();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].tcp().flags, SYN | ACK);
  EXPECT_EQ(again[0].seq(), our_iss);

  peer_send(peer_iss + 1, our_iss + 1, ACK, 65535);
  // The close requested earlier takes effect as soon as the ACK is processed, before the FIN
  // itself has left.
  EXPECT_EQ(sock().state(), TcpState::fin_wait1);
  auto fin = egress();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].tcp().flags, ACK | PSH | FIN);
  EXPECT_EQ(fin[0].seq(), our_iss + 1);
  EXPECT_EQ(fin[0].ack(), peer_iss + 1);
  EXPECT_EQ(fin[0].payload, pattern(100));

  // 102 counts the SYN, the 100 data bytes and the FIN.
  peer_send(peer_iss + 1, our_iss + 102, ACK, 65535);
  EXPECT_EQ(sock().state(), TcpState::fin_wait2);
  peer_send(peer_iss + 1, our_iss + 102, ACK | FIN, 65535);
  EXPECT_EQ(sock().state(), TcpState::time_wait);
  auto last = egress();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].ack(), peer_iss + 2);
  EXPECT_EQ(sock().error(), TcpError::none);
}

enum class Op { close, abort };

// One row of the table below. The name becomes part of the test's name, so it has to be unique and
// made of letters, digits and underscores.
struct FromStateCase {
  const char* name;
  TcpState from;
  bool syn_sent = true;  // SynSent only: whether the SYN has left
  Op op;
  TcpState after;
  uint8_t flags;  // of the one segment that follows; 0 when nothing does
};

// Every state a client socket can be in, and what close() and abort() do there (RFC 9293 3.10.4, 3.10.5).
class TcpFromState : public ScriptedPeer, public ::testing::WithParamInterface<FromStateCase> {
 protected:
  // Drives a new socket into the given state, with the later states built on the earlier ones by
  // recursion. Pending output is drained on the way so that the test sees only what close() or
  // abort() causes. The exception is SynSent with syn_sent false, where the SYN deliberately stays
  // unsent.
  void reach(TcpState state, bool syn_sent) {
    switch (state) {
      case TcpState::closed:
        handle = sockets.add(TcpSocket(1 << 20, 512 << 10));
        return;
      case TcpState::syn_sent:
        open_socket();
        if (syn_sent) egress();
        return;
      case TcpState::syn_received: {
        open_socket();
        // at(0) throws if no SYN was sent, so a broken setup shows as a failure rather than as a
        // read past the end.
        our_iss = egress().at(0).seq();
        peer_send(peer_iss, 0, SYN, 65535);
        egress();
        return;
      }
      case TcpState::established:
        establish();
        return;
      case TcpState::fin_wait1:
        establish();
        sock().close();
        egress();
        return;
      case TcpState::fin_wait2:
        reach(TcpState::fin_wait1, true);
        // our_iss + 2 acknowledges our SYN and our FIN, the latter being what moves FinWait1 to
        // FinWait2.
        peer_send(peer_nxt, our_iss + 2, ACK, 65535);
        return;
      case TcpState::closing:
        reach(TcpState::fin_wait1, true);
        // This acknowledges our SYN but not our FIN, so the two FINs cross and the socket enters
        // Closing instead of TimeWait.
        peer_send(peer_nxt, our_iss + 1, ACK | FIN, 65535);
        egress();
        return;
      case TcpState::time_wait:
        reach(TcpState::fin_wait2, true);
        peer_send(peer_nxt, our_iss + 2, ACK | FIN, 65535);
        egress();
        return;
      case TcpState::close_wait:
        establish();
        peer_send(peer_nxt, our_iss + 1, ACK | FIN, 65535);
        egress();
        return;
      case TcpState::last_ack:
        reach(TcpState::close_wait, true);
        sock().close();
        egress();
        return;
      // Kept as a case of its own, since the switch has no default: it leads to the failure below,
      // as the sockets here are clients and do not listen.
      case TcpState::listen:
        break;
    }
    FAIL() << "no way to reach " << tcp_state_name(state);
  }
};

TEST_P(TcpFromState, CloseAndAbortFollowTheRfc) {
  const FromStateCase& c = GetParam();
  reach(c.from, c.syn_sent);
  // FAIL() in reach() returns from that helper alone, not from the test. This assertion stops the
  // case when the setup did not arrive in the wanted state.
  ASSERT_EQ(sock().state(), c.from);
  if (c.op == Op::close)
    sock().close();
  else
    sock().abort();
  EXPECT_EQ(sock().state(), c.after);
  auto out = egress();
  if (c.flags == 0) {
    // The message is evaluated only when the expectation fails, that is when there is a segment,
    // so at(0) does not throw on an empty list.
    EXPECT_TRUE(out.empty()) << "sent flags " << int(out.at(0).tcp().flags);
  } else {
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tcp().flags, c.flags);
  }
  EXPECT_EQ(sock().error(), TcpError::none) << "our own close or abort is no failure";
}

// Closing a socket whose FIN is already out changes nothing. An abort sends a plain RST in
// SynSent, where there is no peer sequence number to acknowledge, and RST with ACK from
// SynReceived to CloseWait. In Closing, LastAck and TimeWait both sides have finished sending, so
// no reset follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, TcpFromState,
    ::testing::Values(
        FromStateCase{"close_closed", TcpState::closed, true, Op::close, TcpState::closed, 0},
        FromStateCase{"close_syn_sent_before_the_syn", TcpState::syn_sent, false, Op::close, TcpState::closed, 0},
        FromStateCase{"close_syn_sent", TcpState::syn_sent, true, Op::close, TcpState::closed, 0},
        FromStateCase{"close_syn_received", TcpState::syn_received, true, Op::close, TcpState::syn_received, 0},
        FromStateCase{"close_established", TcpState::established, true, Op::close, TcpState::fin_wait1, ACK | FIN},
        FromStateCase{"close_fin_wait1", TcpState::fin_wait1, true, Op::close, TcpState::fin_wait1, 0},
        FromStateCase{"close_fin_wait2", TcpState::fin_wait2, true, Op::close, TcpState::fin_wait2, 0},
        FromStateCase{"close_close_wait", TcpState::close_wait, true, Op::close, TcpState::last_ack, ACK | FIN},
        FromStateCase{"close_closing", TcpState::closing, true, Op::close, TcpState::closing, 0},
        FromStateCase{"close_last_ack", TcpState::last_ack, true, Op::close, TcpState::last_ack, 0},
        FromStateCase{"close_time_wait", TcpState::time_wait, true, Op::close, TcpState::time_wait, 0},
        FromStateCase{"abort_closed", TcpState::closed, true, Op::abort, TcpState::closed, 0},
        FromStateCase{"abort_syn_sent_before_the_syn", TcpState::syn_sent, false, Op::abort, TcpState::closed, 0},
        FromStateCase{"abort_syn_sent", TcpState::syn_sent, true, Op::abort, TcpState::closed, RST},
        FromStateCase{"abort_syn_received", TcpState::syn_received, true, Op::abort, TcpState::closed, RST | ACK},
        FromStateCase{"abort_established", TcpState::established, true, Op::abort, TcpState::closed, RST | ACK},
        FromStateCase{"abort_fin_wait1", TcpState::fin_wait1, true, Op::abort, TcpState::closed, RST | ACK},
        FromStateCase{"abort_fin_wait2", TcpState::fin_wait2, true, Op::abort, TcpState::closed, RST | ACK},
        FromStateCase{"abort_close_wait", TcpState::close_wait, true, Op::abort, TcpState::closed, RST | ACK},
        FromStateCase{"abort_closing", TcpState::closing, true, Op::abort, TcpState::closed, 0},
        FromStateCase{"abort_last_ack", TcpState::last_ack, true, Op::abort, TcpState::closed, 0},
        FromStateCase{"abort_time_wait", TcpState::time_wait, true, Op::abort, TcpState::closed, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The ways a connection can end, each one a script in play() and a row in the table of expected
// errors.
enum class Ending {
  peer_reset,
  refused,
  silent_peer,
  unanswered_data,
  unanswered_syn,
  orderly_close,
  reset_after_the_peers_fin,
  silent_after_the_peers_fin,
  our_abort,
};

struct EndCase {
  const char* name;
  Ending ending;
  TcpError error;
};

class TcpEnd : public ScriptedPeer, public ::testing::WithParamInterface<EndCase> {
 protected:
  // Runs the stack's timers until the socket closes or `limit_ms` of virtual time pass.
  void run_timers(int64_t limit_ms) {
    int64_t end = now_us + limit_ms * 1000;
    while (sock().state() != TcpState::closed && now_us < end) {
      auto d = iface.poll_delay(now(), sockets);
      // Without a pending timer, waiting longer cannot change anything. The caller's check of the
      // state then reports a socket that did not close.
      if (!d) return;
      now_us += std::max<int64_t>(d->count(), 1);
      // The segments are dropped unanswered, which is what makes the peer silent.
      egress();
    }
  }

  // Acts out one ending from a new socket. Each script has to leave the socket closed, which the
  // test checks before it looks at the error.
  void play(Ending ending) {
    switch (ending) {
      case Ending::peer_reset:
        establish();
        // The reset has to sit exactly at the next expected sequence number; elsewhere in the
        // window it would be answered with an ACK and the connection would survive.
        peer_send(peer_nxt, 0, RST, 0);
        return;
      case Ending::refused:
        open_socket();
        peer_send(0, egress().at(0).seq() + 1, RST | ACK, 0);
        return;
      case Ending::silent_peer:
        establish();
        // The inactivity timeout alone starts no timer on an idle connection. The keep-alive probe
        // at 10 s is what gives it something unanswered to end at 20 s.
        sock().set_keep_alive(StackDuration(10'000'000));
        sock().set_timeout(StackDuration(20'000'000));
        run_timers(30'000);
        return;
      case Ending::unanswered_data:
        establish();
        send_bytes(pattern(1000));
        // No timeout is set here, so the stack has to give up by itself, within an hour of virtual
        // time.
        run_timers(3'600'000);
        return;
      case Ending::unanswered_syn:
        open_socket();
        run_timers(600'000);
        return;
      case Ending::orderly_close:
        establish();
        peer_send(peer_nxt, our_iss + 1, ACK | FIN, 65535);
        sock().close();
        egress();
        peer_send(peer_nxt + 1, our_iss + 2, ACK, 65535);
        return;
      case Ending::reset_after_the_peers_fin:
        establish();
        peer_send(peer_nxt, our_iss + 1, ACK | FIN, 65535);
        // The FIN took the sequence number peer_nxt, so the exact position for a reset is now one
        // further.
        peer_send(peer_nxt + 1, 0, RST, 0);
        return;
      case Ending::silent_after_the_peers_fin:
        establish();
        // The timeout would be a failure on its own. Here it strikes after the peer's FIN, and the
        // table expects no error.
        sock().set_timeout(StackDuration(5'000'000));
        peer_send(peer_nxt, our_iss + 1, ACK | FIN, 65535);
        send_bytes(pattern(1000));
        run_timers(30'000);
        return;
      case Ending::our_abort:
        establish();
        sock().abort();
        return;
    }
  }
};

// A reset or a silent peer that cuts the connection before the peer's FIN is a failure the socket
// reports; an orderly close, a reset or silence after the peer's FIN and our own abort are not.
TEST_P(TcpEnd, ErrorTellsWhyTheConnectionWasCut) {
  const EndCase& c = GetParam();
  play(c.ending);
  EXPECT_EQ(sock().state(), TcpState::closed);
  EXPECT_EQ(sock().error(), c.error);
  // A new connection starts without one.
  restart_interface(now_us);
  TcpSocket again(1 << 16, 1 << 16);
  ASSERT_TRUE(again.connect(iface, remote, remote_port, local_port).has_value());
  EXPECT_EQ(again.error(), TcpError::none);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpEnd,
    ::testing::Values(EndCase{"peer_reset", Ending::peer_reset, TcpError::reset},
                      EndCase{"refused", Ending::refused, TcpError::reset},
                      EndCase{"silent_peer", Ending::silent_peer, TcpError::timed_out},
                      EndCase{"unanswered_data", Ending::unanswered_data, TcpError::timed_out},
                      EndCase{"unanswered_syn", Ending::unanswered_syn, TcpError::timed_out},
                      EndCase{"orderly_close", Ending::orderly_close, TcpError::none},
                      EndCase{"reset_after_the_peers_fin", Ending::reset_after_the_peers_fin, TcpError::none},
                      EndCase{"silent_after_the_peers_fin", Ending::silent_after_the_peers_fin, TcpError::none},
                      EndCase{"our_abort", Ending::our_abort, TcpError::none}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tcp, AbortWaitsForADeviceToken) {
  establish();
  sock().abort();
  dev.refuse = true;
  EXPECT_TRUE(egress().empty());
  // A delay of 0 says that work is ready now and waits only for the device. Without it, a caller
  // that sleeps for the reported delay would leave the reset unsent.
  EXPECT_EQ(iface.poll_delay(now(), sockets), StackDuration(0));
  dev.refuse = false;
  // The socket has been Closed since abort(), yet it still owes this segment, so the Closed state
  // alone does not mean that its output is finished.
  EXPECT_EQ(egress().size(), 1u);
}

TEST_F(Tcp, DataWaitsForADeviceToken) {
  establish();
  dev.refuse = true;
  EXPECT_TRUE(send_bytes(pattern(2000)).empty());
  dev.refuse = false;
  auto out = egress();
  ASSERT_EQ(out.size(), 2u);
  // The refused attempt must not have advanced the send position, or the first 1240 bytes would be
  // missing until a retransmission.
  EXPECT_EQ(out[0].seq(), our_iss + 1);
}

struct RstCase {
  const char* name;
  int64_t seq_offset;  // from the next expected sequence number
  TcpState after;
  bool challenge_ack;
};

class TcpRst : public ScriptedPeer, public ::testing::WithParamInterface<RstCase> {};

TEST_P(TcpRst, ResetsAreAcceptedOnlyAtTheExactSequence) {
  establish();
  const RstCase& c = GetParam();
  // The cast turns -10 into 2^32 - 10, and the 32-bit addition wraps, so the segment lands 10
  // below peer_nxt.
  peer_send(peer_nxt + uint32_t(c.seq_offset), 0, RST, 0);
  EXPECT_EQ(sock().state(), c.after);
  auto out = egress();
  EXPECT_EQ(out.size(), c.challenge_ack ? 1u : 0u);
  if (c.challenge_ack && !out.empty()) {
    // The challenge names the exact number the stack expects, so a peer that really wants to reset
    // can repeat its RST there and be accepted (RFC 5961).
    EXPECT_EQ(out[0].ack(), peer_nxt);
  }
}

// The offsets are measured against the 1 MiB receive window: 5000 lies inside it, while 5,000,000
// is beyond its end at 1,048,576.
INSTANTIATE_TEST_SUITE_P(Cases, TcpRst,
                         ::testing::Values(RstCase{"exact", 0, TcpState::closed, false},
                                           RstCase{"in_window", 5000, TcpState::established, true},
                                           RstCase{"below_window", -10, TcpState::established, false},
                                           RstCase{"beyond_window", 5'000'000, TcpState::established, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tcp, SynOnAnEstablishedConnectionGetsAChallengeAck) {
  establish();
  // A SYN must not reset a live connection, whatever its sequence number. A peer that really
  // restarted knows nothing of the connection and answers the ACK with a reset, which then ends
  // it.
  peer_send(peer_iss + 777, 0, SYN, 65535);
  EXPECT_EQ(sock().state(), TcpState::established);
  auto out = egress();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp().flags, ACK);
  EXPECT_EQ(out[0].ack(), peer_nxt);
}

TEST_F(Tcp, KeepAliveProbesAnIdlePeerAndTheTimeoutAborts) {
  establish();
  sock().set_keep_alive(StackDuration(10'000'000));
  sock().set_timeout(StackDuration(20'000'000));
  int64_t start = now_us;
  std::vector<int64_t> probes;
  bool reset = false;
  while (now_us - start < 25'000'000 && sock().state() != TcpState::closed) {
    auto d = iface.poll_delay(now(), sockets);
    ASSERT_TRUE(d.has_value());
    now_us += std::max<int64_t>(d->count(), 1);
    for (auto& s : egress()) {
      if (s.has(RST)) {
        // The reset sent by the timeout also comes out of egress(). It is noted and kept out of
        // the probe list and its checks.
        reset = true;
        continue;
      }
      // This number is already acknowledged, so the peer sees an old segment and has to answer
      // with an ACK, although the probe carries no data.
      EXPECT_EQ(s.seq(), our_iss);  // snd.una - 1
      EXPECT_TRUE(s.payload.empty());
      probes.push_back((now_us - start) / 1'000'000);
    }
  }
  // A second probe would be due at 20 s, the moment the timeout expires, and the abort takes its
  // place.
  EXPECT_EQ(probes, (std::vector<int64_t>{10}));
  EXPECT_EQ(sock().state(), TcpState::closed);
  EXPECT_TRUE(reset);
  EXPECT_EQ((now_us - start) / 1'000'000, 20);
}

TEST_F(Tcp, AnsweredKeepAlivesKeepTheConnection) {
  establish();
  sock().set_keep_alive(StackDuration(10'000'000));
  sock().set_timeout(StackDuration(20'000'000));
  int64_t start = now_us;
  int probes = 0;
  while (now_us - start < 60'000'000) {
    auto d = iface.poll_delay(now(), sockets);
    ASSERT_TRUE(d.has_value());
    now_us += std::max<int64_t>(d->count(), 1);
    for (auto& s : egress()) {
      ASSERT_FALSE(s.has(RST));
      ++probes;
      // The answer restarts both the idle time and the timeout, so the 20 s limit is not reached
      // although the test runs for 60 s.
      peer_send(peer_nxt, our_iss + 1, ACK, 65535);  // the peer answers the probe
    }
  }
  EXPECT_EQ(sock().state(), TcpState::established);
  // Probes leave at 10, 20, 30, 40, 50 and 60 s. The last one counts because the loop checks the
  // time before it jumps from 50 to 60.
  EXPECT_EQ(probes, 6);
}

TEST_F(Tcp, InactivityTimeoutAbortsWhenDataStaysUnacknowledged) {
  establish();
  sock().set_timeout(StackDuration(5'000'000));
  int64_t start = now_us;
  send_bytes(pattern(1000));
  bool saw_reset = false;
  while (sock().state() != TcpState::closed && now_us - start < 10'000'000) {
    auto d = iface.poll_delay(now(), sockets);
    ASSERT_TRUE(d.has_value());
    now_us += std::max<int64_t>(d->count(), 1);
    for (auto& s : egress()) saw_reset |= s.has(RST);
  }
  EXPECT_EQ(sock().state(), TcpState::closed);
  // The equality can be exact because the clock moves from deadline to deadline: the
  // retransmissions on the way are stops of their own, and the last jump lands on the timeout.
  EXPECT_EQ(now_us - start, 5'000'000);
  EXPECT_TRUE(saw_reset);
}

TEST_F(Tcp, IdleConnectionWithoutKeepAliveNeverTimesOut) {
  establish();
  sock().set_timeout(StackDuration(5'000'000));
  // With nothing unacknowledged and no keep-alive, the timeout has nothing to measure and must not
  // schedule a wake-up.
  EXPECT_FALSE(iface.poll_delay(now(), sockets).has_value());
  advance_ms(60'000);
  egress();
  EXPECT_EQ(sock().state(), TcpState::established);
}

// One refused connect(). The address and route flags say whether the interface gets a source
// address and a default route before the attempt.
struct ConnectCase {
  const char* name;
  Ipv4 remote;
  uint16_t remote_port;
  uint16_t local_port;
  bool address;
  bool route;
  ConnectError error;
  const char* text;
};

class TcpConnect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(TcpConnect, RefusesWithANamedReason) {
  const ConnectCase& c = GetParam();
  Interface iface(InterfaceConfig{.random_seed = 1}, StackInstant(0));
  if (c.address) iface.set_address(Ipv4(198, 18, 0, 2));
  if (c.route) iface.set_default_route(Ipv4(198, 18, 0, 1));
  TcpSocket s(4096, 4096);
  auto r = s.connect(iface, c.remote, c.remote_port, c.local_port);
  // This has to stop the test, since a successful result holds no error to read in the next lines.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), c.error);
  EXPECT_EQ(connect_error_name(r.error()), c.text);
  // A refused attempt must leave the socket as it was, not halfway into SynSent.
  EXPECT_EQ(s.state(), TcpState::closed);
}

// Each row has exactly one thing wrong, so the expected reason does not depend on the order in
// which connect() makes its checks.
INSTANTIATE_TEST_SUITE_P(Cases, TcpConnect,
                         ::testing::Values(ConnectCase{"zero_address", Ipv4(), 80, 40000, true, true,
                                                       ConnectError::unspecified_address, "unspecified remote address"},
                                           ConnectCase{"zero_remote_port", Ipv4(198, 18, 0, 1), 0, 40000, true, true,
                                                       ConnectError::zero_port, "zero port"},
                                           ConnectCase{"zero_local_port", Ipv4(198, 18, 0, 1), 80, 0, true, true,
                                                       ConnectError::zero_port, "zero port"},
                                           ConnectCase{"no_address", Ipv4(198, 18, 0, 1), 80, 40000, false, true,
                                                       ConnectError::no_source_address, "no source address"},
                                           ConnectCase{"no_route", Ipv4(198, 18, 0, 1), 80, 40000, true, false,
                                                       ConnectError::no_route, "no route"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes of this process's memory that are resident now.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  // The first two fields of statm are the total and the resident size, both in pages, hence the
  // multiplication by the page size. If the file cannot be read, the result is 0.
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Opening a socket costs no time per byte of its buffers: the pages stay untouched (the kernel hands
// them out zeroed on first use) until bytes arrive or are queued.
TEST_F(Tcp, SocketBuffersTakeNoMemoryUntilBytesUseThem) {
  constexpr std::size_t kSockets = 40, kRx = 1 << 20, kTx = 512 << 10;
  std::size_t before = resident_bytes();
  std::vector<SocketHandle> handles;
  for (std::size_t i = 0; i < kSockets; ++i) {
    TcpSocket s(kRx, kTx);
    // Each socket gets a local port of its own, because they all connect to the same remote
    // address and port.
    ASSERT_TRUE(s.connect(iface, remote, remote_port, static_cast<uint16_t>(local_port + i)).has_value());
    handles.push_back(sockets.add(std::move(s)));
  }
  // The SYNs are sent before memory is measured, so the figure covers a complete open and not just
  // the constructor.
  EXPECT_EQ(egress().size(), kSockets) << "one SYN each";
  std::size_t grown = resident_bytes() - std::min(before, resident_bytes());
  // The buffers add up to 40 * 1.5 MiB = 60 MiB, and the limit is a sixteenth of that, 3.75 MiB.
  // This leaves room for the sockets themselves and the SYNs but not for buffers that were written
  // to.
  EXPECT_LT(grown, kSockets * (kRx + kTx) / 16) << "resident growth " << grown << " bytes";
}

TEST(TcpStateName, EveryStateHasItsName) {
  std::vector<std::pair<TcpState, std::string_view>> names = {
      {TcpState::closed, "Closed"},           {TcpState::listen, "Listen"},
      {TcpState::syn_sent, "SynSent"},        {TcpState::syn_received, "SynReceived"},
      {TcpState::established, "Established"}, {TcpState::fin_wait1, "FinWait1"},
      {TcpState::fin_wait2, "FinWait2"},      {TcpState::close_wait, "CloseWait"},
      {TcpState::closing, "Closing"},         {TcpState::last_ack, "LastAck"},
      {TcpState::time_wait, "TimeWait"},
  };
  // The loop walks the table and not the enum, so a new state needs a row added by hand to be
  // checked.
  for (auto [s, n] : names) EXPECT_EQ(tcp_state_name(s), n);
}

}  // namespace
}  // namespace tovra::netstack::testing
