// The interface's input checks and its immediate answers (echo replies, resets for no socket).
#include <gtest/gtest.h>

#include "netstack/checksum.hpp"
#include "scripted_peer.hpp"

namespace tovra::netstack::testing {
namespace {

using Iface = ScriptedPeer;

// Builds a complete IPv4 packet around an ICMP echo request. The ICMP checksum is summed while its
// own field is still zero, so it has to be computed after id, sequence and data are in place and
// before it is stored.
Bytes echo_request(Ipv4 src, Ipv4 dst, uint16_t id, uint16_t seq, std::size_t data_len) {
  Bytes p(ipv4_header_len + 8 + data_len);
  uint8_t* icmp = p.data() + ipv4_header_len;
  icmp[0] = 8;
  store_be16(icmp + 4, id);
  store_be16(icmp + 6, seq);
  Bytes data = pattern(data_len);
  std::copy(data.begin(), data.end(), icmp + 8);
  uint16_t c = checksum_finish(checksum_add(std::span<const uint8_t>(icmp, 8 + data_len)));
  // Copied as raw bytes, not through store_be16: checksum_finish returns the value already in the
  // byte order it has in memory.
  std::memcpy(icmp + 2, &c, 2);
  write_ipv4_header(p.data(), p.size(), 7, ip_proto_icmp, src, dst);
  return p;
}

TEST_F(Iface, AnswersEchoRequests) {
  Bytes req = echo_request(remote, local, 0x1234, 9, 56);
  auto reply = deliver(req);
  ASSERT_TRUE(reply.has_value());
  auto ip = parse_ipv4(*reply);
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(ip->src, local);
  EXPECT_EQ(ip->dst, remote);
  EXPECT_EQ(ip->protocol, ip_proto_icmp);
  // 8 bytes of ICMP header plus the 56 data bytes of the request.
  ASSERT_EQ(ip->payload.size(), 64u);
  EXPECT_EQ(ip->payload[0], 0);  // echo reply
  EXPECT_EQ(load_be16(ip->payload.data() + 4), 0x1234);
  EXPECT_EQ(load_be16(ip->payload.data() + 6), 9);
  EXPECT_TRUE(std::equal(ip->payload.begin() + 8, ip->payload.end(), req.begin() + 28));
  // Summing a message together with its stored checksum gives 0 when it is intact, so no separate
  // expected value is needed.
  EXPECT_EQ(checksum_finish(checksum_add(ip->payload)), 0);
  EXPECT_EQ(iface.stats().echo_replies, 1u);
}

TEST_F(Iface, EchoRequestForAnotherAddressIsDropped) {
  EXPECT_FALSE(deliver(echo_request(remote, Ipv4(198, 18, 0, 9), 1, 1, 8)).has_value());
  EXPECT_EQ(iface.stats().rx_dropped, 1u);
}

// One segment sent to a port without a socket, and the reset expected back. With reply_flags at 0
// no answer is expected, and reply_seq and reply_ack are not looked at.
struct NoSocketCase {
  const char* name;
  uint8_t flags;
  std::size_t payload;
  uint8_t reply_flags;
  uint32_t reply_seq;
  uint32_t reply_ack;
};

// ScriptedPeer is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class IfaceNoSocket : public ScriptedPeer, public ::testing::WithParamInterface<NoSocketCase> {};

TEST_P(IfaceNoSocket, SegmentsForNoSocketGetAReset) {
  const NoSocketCase& c = GetParam();
  Bytes data = pattern(c.payload);
  auto reply = deliver(make_tcp_packet(remote, local, 5555, 6666, 1000, 2000, c.flags, 100, {}, data));
  if (c.reply_flags == 0) {
    EXPECT_FALSE(reply.has_value());
    return;
  }
  ASSERT_TRUE(reply.has_value());
  auto s = parse_sent(*reply);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->tcp().flags, c.reply_flags);
  EXPECT_EQ(s->seq(), c.reply_seq);
  EXPECT_EQ(s->ack(), c.reply_ack);
  EXPECT_EQ(s->tcp().src_port, 6666);
  EXPECT_EQ(s->tcp().dst_port, 5555);
  EXPECT_EQ(s->view.src, local);
  EXPECT_EQ(s->view.dst, remote);
}

// Every segment carries sequence number 1000 and acknowledgement field 2000. The syn case expects
// 1000 + 1 = 1001, and data_fin expects 1000 + 10 data bytes + 1 for the FIN = 1011. In the ack
// case the reset has sequence number 2000 and no ACK flag.
INSTANTIATE_TEST_SUITE_P(Cases, IfaceNoSocket,
                         ::testing::Values(
                             // With an ACK: the reset takes its sequence number from it.
                             NoSocketCase{"ack", tcp_flag::ack, 10, tcp_flag::rst, 2000, 0},
                             // Without: it acknowledges what the segment occupied (SYN and FIN count).
                             NoSocketCase{"syn", tcp_flag::syn, 0, tcp_flag::rst | tcp_flag::ack, 0, 1001},
                             NoSocketCase{"data_fin", tcp_flag::fin, 10, tcp_flag::rst | tcp_flag::ack, 0, 1011},
                             // A reset is never answered.
                             NoSocketCase{"rst", tcp_flag::rst, 0, 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// After abort() the test does not remove the socket, yet a segment for its ports must be answered
// with a reset, just as if no socket were there.
TEST_F(Iface, ClosedSocketDoesNotTakeSegments) {
  establish();
  sock().abort();
  egress();
  auto reply = peer_send(peer_nxt, our_iss + 1, tcp_flag::ack, 100, pattern(5));
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(parse_sent(*reply)->has(tcp_flag::rst));
}

TEST_F(Iface, SynSentAnswersAnUnacceptableAckWithAReset) {
  open_socket();
  auto syn = egress();
  uint32_t iss = syn[0].seq();
  // The SYN takes up one sequence number, so only iss + 1 would acknowledge it; iss + 100 covers
  // data that was never sent.
  auto reply = peer_send(peer_iss, iss + 100, tcp_flag::syn | tcp_flag::ack, 100);
  ASSERT_TRUE(reply.has_value());
  auto s = parse_sent(*reply);
  EXPECT_EQ(s->tcp().flags, tcp_flag::rst);
  EXPECT_EQ(s->seq(), iss + 100);
  // The bad acknowledgement must not end the attempt: the socket keeps waiting for a proper
  // SYN-ACK.
  EXPECT_EQ(sock().state(), TcpState::syn_sent);
}

struct CorruptCase {
  const char* name;
  void (*corrupt)(Bytes&);
  // Whether rx_bad_checksum must rise as well; rx_dropped is expected to be 1 in every case.
  bool bad_checksum;
};

class IfaceCorrupt : public ScriptedPeer, public ::testing::WithParamInterface<CorruptCase> {};

// Before corruption the packet is in-order data for an established connection. An empty receive
// queue, an unchanged state and no outgoing segment therefore show that the damage stopped it
// before it reached the socket.
TEST_P(IfaceCorrupt, MalformedPacketsAreDroppedWithoutEffect) {
  establish();
  const CorruptCase& c = GetParam();
  Bytes p = make_tcp_packet(remote, local, remote_port, local_port, peer_nxt, our_iss + 1, tcp_flag::ack, 100, {},
                            pattern(100));
  c.corrupt(p);
  EXPECT_FALSE(deliver(p).has_value());
  EXPECT_EQ(sock().recv_queue(), 0u);
  EXPECT_EQ(sock().state(), TcpState::established);
  EXPECT_TRUE(egress().empty());
  EXPECT_EQ(iface.stats().rx_dropped, 1u);
  EXPECT_EQ(iface.stats().rx_bad_checksum, c.bad_checksum ? 1u : 0u);
}

// Makes the header checksum valid again after a deliberate edit, so that the drop has to come from
// the edited field. The old checksum is cleared first because the sum covers it, and the length
// follows the header length nibble, so 0x44 sums only 16 bytes.
void refresh_ip_checksum(Bytes& p) {
  p[10] = p[11] = 0;
  uint16_t c = checksum_finish(checksum_add(std::span<const uint8_t>(p.data(), (p[0] & 0xf) * 4u)));
  std::memcpy(p.data() + 10, &c, 2);
}

// The two checksum cases leave the checksum stale on purpose: one flips a bit in the last payload
// byte, the other changes the TTL. The truncated case keeps 12 bytes, less than the 20 of a
// minimal IPv4 header.
INSTANTIATE_TEST_SUITE_P(Cases, IfaceCorrupt,
                         ::testing::Values(CorruptCase{"tcp_checksum", [](Bytes& p) { p.back() ^= 0x40; }, true},
                                           CorruptCase{"ip_checksum", [](Bytes& p) { p[8] = 3; }, true},
                                           CorruptCase{"version",
                                                       [](Bytes& p) {
                                                         // Version 6 with the header length still 5 words, so
                                                         // only the version is wrong.
                                                         p[0] = 0x65;
                                                         refresh_ip_checksum(p);
                                                       },
                                                       false},
                                           CorruptCase{"short_header",
                                                       [](Bytes& p) {
                                                         // Version 4 with a header length of 4 words, 16
                                                         // bytes, below the minimum of 20.
                                                         p[0] = 0x44;
                                                         refresh_ip_checksum(p);
                                                       },
                                                       false},
                                           CorruptCase{"length_beyond_packet",
                                                       [](Bytes& p) {
                                                         store_be16(p.data() + 2, uint16_t(p.size() + 1));
                                                         refresh_ip_checksum(p);
                                                       },
                                                       false},
                                           CorruptCase{"more_fragments",
                                                       [](Bytes& p) {
                                                         // The more-fragments flag in the flags and fragment
                                                         // offset field.
                                                         p[6] = 0x20;
                                                         refresh_ip_checksum(p);
                                                       },
                                                       false},
                                           CorruptCase{"fragment_offset",
                                                       [](Bytes& p) {
                                                         // Low byte of the fragment offset, counted in units
                                                         // of 8 bytes: 16 units put this piece at byte 128.
                                                         p[7] = 0x10;
                                                         refresh_ip_checksum(p);
                                                       },
                                                       false},
                                           CorruptCase{"other_address",
                                                       [](Bytes& p) {
                                                         // Last byte of the destination address. The TCP
                                                         // pseudo-header covers that address, so the TCP
                                                         // checksum no longer matches either; expecting no
                                                         // checksum error means the address is checked first.
                                                         p[19] = 77;
                                                         refresh_ip_checksum(p);
                                                       },
                                                       false},
                                           CorruptCase{"truncated", [](Bytes& p) { p.resize(12); }, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Iface, BytesPastTheTotalLengthAreIgnored) {
  establish();
  Bytes p = make_tcp_packet(remote, local, remote_port, local_port, peer_nxt, our_iss + 1, tcp_flag::ack, 100, {},
                            pattern(10));
  // The IP total length still describes the packet without these four bytes, so the socket must
  // receive 10 bytes, not 14.
  p.insert(p.end(), {9, 9, 9, 9});
  deliver(p);
  EXPECT_EQ(sock().recv_queue(), 10u);
}

// With nothing in the set there is no timer to wait for, which is reported as no value and not as
// a zero delay.
TEST_F(Iface, PollDelayIsNoneWithoutSockets) { EXPECT_FALSE(iface.poll_delay(now(), sockets).has_value()); }

TEST(SocketSetTest, ReusesFreeEntries) {
  SocketSet set;
  auto a = set.add(TcpSocket(1024, 1024));
  auto b = set.add(TcpSocket(1024, 1024));
  EXPECT_NE(a, b);
  EXPECT_EQ(set.size(), 2u);
  set.remove(a);
  EXPECT_FALSE(set.contains(a));
  auto c = set.add(TcpSocket(2048, 1024));
  // The freed entry is handed out again under an equal handle, so an old copy of a would now reach
  // the new socket.
  EXPECT_EQ(c, a);
  // The capacity of 2048 tells the new socket from the removed one, which had 1024.
  EXPECT_EQ(set.get(c).recv_capacity(), 2048u);
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace tovra::netstack::testing
