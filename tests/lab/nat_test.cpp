/*
 * Tests the lab's address translation from the bottom up: rewriting one address in a packet,
 * parsing a session range, handing out addresses from it, and the table that joins these per
 * session. Packets come from the helpers in packets.hpp, which compute checksums from scratch, so
 * the code under test is compared with an independent result. Refused packets are also compared
 * with a copy taken beforehand, because a refusal must leave the bytes as they were.
 */
#include "lab/nat.hpp"

#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "packets.hpp"

namespace tovra::lab {
namespace {

using namespace packets;

const Ipv4 kClient(172, 16, 0, 2);
// Stands for the address a session gets on the server's side; the rewrite tests pass it in
// directly, without a pool.
const Ipv4 kOutside(198, 18, 16, 1);
const Ipv4 kServer(198, 18, 4, 1);

Bytes payload(size_t n) {
  Bytes b(n);
  // The step 37 is odd, so 256 successive bytes all differ (11, 48, 85, ...) before the pattern
  // repeats. A shifted or overwritten byte therefore shows up in a comparison.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 37 + 11);
  return b;
}

// The source of a client packet becomes the outside address; the destination of an answer becomes the
// client again. Every checksum must stay valid and every other byte untouched.
struct RewriteCase {
  std::string name;
  // A factory rather than a finished packet, so each test builds a fresh one that it may modify.
  std::function<Bytes()> packet;  // from kClient to kServer
};

void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }

class NatRewrite : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(NatRewrite, SourceKeepsChecksumsValid) {
  Bytes p = GetParam().packet();
  // Guards against a broken builder: without it, a bad input packet would look like a fault in the
  // rewrite.
  ASSERT_TRUE(checksums_valid(p)) << "bad fixture";
  const Bytes before = p;
  ASSERT_TRUE(rewrite_source(p, kOutside));
  // Offsets 12 and 16 are the source and destination fields of the IPv4 header.
  EXPECT_EQ(get_ip(p, 12), kOutside);
  EXPECT_EQ(get_ip(p, 16), kServer);
  EXPECT_TRUE(checksums_valid(p));
  ASSERT_TRUE(rewrite_source(p, kClient));
  EXPECT_EQ(p, before);  // the way back restores every byte
}

// Any address can be replaced, so a client packet serves here too; what counts is that the
// destination changes and the source does not.
TEST_P(NatRewrite, DestinationKeepsChecksumsValid) {
  Bytes p = GetParam().packet();
  ASSERT_TRUE(rewrite_destination(p, kOutside));
  EXPECT_EQ(get_ip(p, 12), kClient);
  EXPECT_EQ(get_ip(p, 16), kOutside);
  EXPECT_TRUE(checksums_valid(p));
}

// Each row covers another route through the checksum code. The 1001-byte payload leaves an odd
// last byte that is summed as if followed by zero. Two option words make the header 28 bytes, so
// the TCP checksum is not at the usual place. Fragment 0x2000 is "more fragments" at offset 0;
// ipv4_packet leaves its UDP checksum at 0, which checksums_valid accepts. ICMP has no
// pseudo-header, so its own checksum must not change with the address. For protocol 47 just the IP
// header is checked.
INSTANTIATE_TEST_SUITE_P(
    Packets, NatRewrite,
    ::testing::Values(
        RewriteCase{"TcpSyn", [] { return ipv4_packet(kClient, kServer, kTcp, tcp_segment(40000, 443, 7, 0x02)); }},
        RewriteCase{
            "TcpOddPayload",
            [] { return ipv4_packet(kClient, kServer, kTcp, tcp_segment(40000, 443, 7, 0x18, payload(1001))); }},
        RewriteCase{"TcpWithIpOptions",
                    [] {
                      return ipv4_packet(kClient, kServer, kTcp, tcp_segment(1, 2, 3, 0x10, payload(5)),
                                         {.option_words = 2});
                    }},
        RewriteCase{"Udp", [] { return ipv4_packet(kClient, kServer, kUdp, udp_datagram(5353, 53, payload(33))); }},
        RewriteCase{"UdpFirstFragment",
                    [] {
                      return ipv4_packet(kClient, kServer, kUdp, udp_datagram(5353, 53, payload(64)),
                                         {.fragment = 0x2000});
                    }},
        RewriteCase{"IcmpEcho", [] { return ipv4_packet(kClient, kServer, kIcmp, icmp_echo(77, 1, payload(56))); }},
        RewriteCase{"OtherProtocol", [] { return ipv4_packet(kClient, kServer, 47, payload(24)); }}),
    [](const auto& info) { return info.param.name; });

TEST(NatRewrite, UdpWithoutChecksumStaysWithout) {
  Bytes p = ipv4_packet(kClient, kServer, kUdp, udp_datagram(1, 2, payload(10)), {.udp_checksum = false});
  ASSERT_TRUE(rewrite_source(p, kOutside));
  // In UDP over IPv4 a zero checksum means none was computed. Adjusting it for the new address
  // would produce a non-zero value that receivers would then check and reject.
  EXPECT_EQ(get16(p, 20 + 6), 0);
  EXPECT_TRUE(checksums_valid(p));
}

// Zero is reserved for "no checksum", so a computed zero goes out as 0xFFFF. With these addresses
// and ports the first hit is w = 0x5FB0: everything else sums to 0xA04F after folding, adding w
// gives 0xFFFF, and its complement is 0.
TEST(NatRewrite, UdpChecksumThatFoldsToZeroIsSentAsOnes) {
  // Find a payload word for which the rewritten datagram's checksum computes to zero.
  for (uint32_t w = 0; w <= 0xFFFF; ++w) {
    const Bytes data{static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)};
    Bytes expected = ipv4_packet(kOutside, kServer, kUdp, udp_datagram(1, 2, data));
    // The builder has already turned zero into 0xFFFF, so that value marks the payload being
    // searched for.
    if (get16(expected, 20 + 6) != 0xFFFF) continue;
    Bytes p = ipv4_packet(kClient, kServer, kUdp, udp_datagram(1, 2, data));
    ASSERT_TRUE(rewrite_source(p, kOutside));
    EXPECT_EQ(get16(p, 20 + 6), 0xFFFF);
    EXPECT_EQ(p, expected);
    return;
  }
  // Reached only if the search found nothing, so the test cannot pass without having compared a
  // packet.
  FAIL() << "no payload folds to zero";
}

TEST(NatRewrite, LaterFragmentHasNoTransportHeader) {
  const Bytes data = payload(40);
  // The offset field counts units of 8 bytes: 185 * 8 = 1480. Payload bytes sit where a UDP header
  // would be, and treating them as a checksum would corrupt data.
  Bytes p = ipv4_packet(kClient, kServer, kUdp, data, {.fragment = 185});  // offset 1480
  ASSERT_TRUE(rewrite_source(p, kOutside));
  EXPECT_TRUE(checksums_valid(p));
  EXPECT_EQ(Bytes(p.begin() + 20, p.end()), data);
}

// An ICMP error quotes the packet that caused it; the quote must read as the packet the other side sent.
TEST(NatRewrite, IcmpErrorQuoteIsTranslatedToo) {
  // The client's datagram as the server received it (already NATed), quoted in a port unreachable.
  const Bytes sent = ipv4_packet(kOutside, kServer, kUdp, udp_datagram(40000, 9, payload(30)));
  // The four bytes between the ICMP checksum and the quoted packet.
  Bytes quote{0, 0, 0, 0};
  // Keeps the 20-byte IP header and the 8-byte UDP header. The quoted total length still says 58,
  // so the rewrite has to cope with a quote shorter than it claims.
  quote.insert(quote.end(), sent.begin(), sent.begin() + 28);
  Bytes error = ipv4_packet(kServer, kOutside, kIcmp, icmp_message(3, 3, quote));
  ASSERT_TRUE(checksums_valid(error));

  ASSERT_TRUE(rewrite_destination(error, kClient));
  EXPECT_EQ(get_ip(error, 16), kClient);
  // Skips the outer IP header (20) and the ICMP header (8).
  const auto quoted = std::span<const uint8_t>(error).subspan(28);
  EXPECT_EQ(get_ip(quoted, 12), kClient);  // what the client itself sent
  EXPECT_EQ(get_ip(quoted, 16), kServer);
  EXPECT_TRUE(checksums_valid(error));
  // The quoted UDP checksum was adjusted like the datagram's would have been.
  const Bytes original = ipv4_packet(kClient, kServer, kUdp, udp_datagram(40000, 9, payload(30)));
  // The 30 payload bytes are missing from the quote, so this value cannot be recomputed from it;
  // it has to be derived from the old checksum and the two addresses.
  EXPECT_EQ(get16(quoted, 20 + 6), get16(original, 20 + 6));

  // The other way: the client's error about a packet it received from the server.
  const Bytes received = ipv4_packet(kServer, kClient, kTcp, tcp_segment(443, 40000, 1, 0x10, payload(8)));
  Bytes quote2{0, 0, 0, 0};
  // Quoted whole this time, so checksums_valid can verify the quoted TCP checksum at the end as
  // well.
  quote2.insert(quote2.end(), received.begin(), received.end());
  Bytes error2 = ipv4_packet(kClient, kServer, kIcmp, icmp_message(3, 3, quote2));
  ASSERT_TRUE(rewrite_source(error2, kOutside));
  const auto quoted2 = std::span<const uint8_t>(error2).subspan(28);
  // Directions cross over: rewriting the outer source changes the quoted destination, as the
  // quoted packet travelled the opposite way.
  EXPECT_EQ(get_ip(quoted2, 16), kOutside);
  EXPECT_TRUE(checksums_valid(error2));
  EXPECT_TRUE(checksums_valid(quoted2));
}

// The quoted source is neither end of the translation. The outer address is still rewritten and
// the call succeeds, but the quote keeps its address.
TEST(NatRewrite, IcmpErrorQuotingSomeoneElseIsLeftAlone) {
  const Ipv4 other(198, 18, 16, 9);
  const Bytes sent = ipv4_packet(other, kServer, kUdp, udp_datagram(1, 9, payload(4)));
  Bytes quote{0, 0, 0, 0};
  quote.insert(quote.end(), sent.begin(), sent.end());
  Bytes error = ipv4_packet(kServer, kOutside, kIcmp, icmp_message(3, 3, quote));
  ASSERT_TRUE(rewrite_destination(error, kClient));
  EXPECT_EQ(get_ip(std::span<const uint8_t>(error).subspan(28), 12), other);
  EXPECT_TRUE(checksums_valid(error));
}

// Starts from one valid 36-byte packet and breaks a single property per case.
TEST(NatRewrite, RefusesWhatIsNotIpv4) {
  const Bytes good = ipv4_packet(kClient, kServer, kUdp, udp_datagram(1, 2, payload(8)));
  struct Bad {
    const char* name;
    Bytes bytes;
  };
  Bytes v6 = good;
  v6[0] = 0x60;
  Bytes short_header = good;
  // Version 4 with a header length of 4 words, 16 bytes, below the minimum of 20.
  short_header[0] = 0x44;
  // A 40-byte packet, consistent with its total length, whose IHL claims a 60-byte header.
  Bytes long_header = ipv4_packet(kClient, kServer, kUdp, udp_datagram(1, 2, payload(12)));
  long_header[0] = 0x4F;
  Bytes claims_more = good;
  put16(claims_more, 2, static_cast<uint16_t>(good.size() + 1));
  Bytes total_below_header = good;
  put16(total_below_header, 2, 19);
  const Bad cases[] = {{"empty", {}},
                       {"truncated", Bytes(good.begin(), good.begin() + 19)},
                       {"ipv6", v6},
                       {"ihl below 5", short_header},
                       {"ihl beyond packet", long_header},
                       {"total length beyond packet", claims_more},
                       {"total length below header", total_below_header}};
  for (const auto& c : cases) {
    Bytes p = c.bytes;
    // Both directions work on the same copy, so the comparison below covers them together.
    EXPECT_FALSE(rewrite_source(p, kOutside)) << c.name;
    EXPECT_FALSE(rewrite_destination(p, kOutside)) << c.name;
    EXPECT_EQ(p, c.bytes) << c.name;
    EXPECT_FALSE(ipv4_source(p)) << c.name;
  }
}

TEST(SessionRange, Parses) {
  struct Case {
    const char* text;
    std::optional<Ipv4Range> want;
  } cases[] = {
      {"198.18.16.0/26", Ipv4Range{Ipv4(198, 18, 16, 1), 62}},
      {"198.18.16.64/26", Ipv4Range{Ipv4(198, 18, 16, 65), 62}},
      {"198.18.16.0/20", Ipv4Range{Ipv4(198, 18, 16, 1), 4094}},
      {"198.18.16.4/30", Ipv4Range{Ipv4(198, 18, 16, 5), 2}},
      {"198.18.16.1/26", std::nullopt},  // host bits set
      {"198.18.16.0/31", std::nullopt},
      {"198.0.0.0/7", std::nullopt},
      {"198.18.16.0", std::nullopt},
      {"198.18.16.0/", std::nullopt},
      {"198.18.16.0/26x", std::nullopt},
      {"198.18.16/26", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_session_range(c.text), c.want) << c.text;
}

TEST(AddressPool, HandsOutEachAddressOnceAndRotates) {
  AddressPool pool(Ipv4Range{Ipv4(198, 18, 16, 1), 3});
  EXPECT_EQ(pool.acquire(), Ipv4(198, 18, 16, 1));
  EXPECT_EQ(pool.acquire(), Ipv4(198, 18, 16, 2));
  pool.release(Ipv4(198, 18, 16, 1));
  // The released address rests while another is free.
  EXPECT_EQ(pool.acquire(), Ipv4(198, 18, 16, 3));
  EXPECT_EQ(pool.acquire(), Ipv4(198, 18, 16, 1));
  // An exhausted pool reports nothing rather than reusing an address that is held.
  EXPECT_EQ(pool.acquire(), std::nullopt);
  EXPECT_EQ(pool.in_use(), 3u);
  pool.release(Ipv4(198, 18, 16, 2));
  pool.release(Ipv4(198, 18, 16, 2));  // twice, or outside the range: no effect
  pool.release(Ipv4(198, 18, 17, 2));
  EXPECT_EQ(pool.in_use(), 2u);
  EXPECT_EQ(pool.acquire(), Ipv4(198, 18, 16, 2));
}

// Both sessions use the same inside address, so the outside address alone tells their answers
// apart.
TEST(NatTable, TranslatesBothWaysPerSession) {
  NatTable nat(Ipv4Range{Ipv4(198, 18, 16, 1), 62});
  const auto a = nat.open(1, kClient);
  const auto b = nat.open(2, kClient);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(nat.open(1, kClient), std::nullopt);  // already open

  Bytes from_b = ipv4_packet(kClient, kServer, kTcp, tcp_segment(1, 2, 3, 0x02));
  ASSERT_TRUE(nat.outbound(2, from_b));
  EXPECT_EQ(get_ip(from_b, 12), *b);

  Bytes to_a = ipv4_packet(kServer, *a, kTcp, tcp_segment(2, 1, 9, 0x12));
  // The result is the session id that the caller should deliver to.
  EXPECT_EQ(nat.inbound(to_a), 1u);
  EXPECT_EQ(get_ip(to_a, 16), kClient);
  EXPECT_TRUE(checksums_valid(to_a));

  nat.close(1);
  Bytes late = ipv4_packet(kServer, *a, kTcp, tcp_segment(2, 1, 9, 0x10));
  const Bytes untouched = late;
  // Once closed, the address maps to no session, and the packet must come back unmodified.
  EXPECT_EQ(nat.inbound(late), std::nullopt);
  EXPECT_EQ(late, untouched);
}

TEST(NatTable, DropsWhatNoSessionOwns) {
  NatTable nat(Ipv4Range{Ipv4(198, 18, 16, 1), 1});
  ASSERT_TRUE(nat.open(1, kClient));
  EXPECT_EQ(nat.open(2, kClient), std::nullopt);  // range used up

  Bytes spoofed = ipv4_packet(Ipv4(172, 16, 0, 3), kServer, kUdp, udp_datagram(1, 2, payload(4)));
  const Bytes spoofed_before = spoofed;
  // A session may send just from the address it was opened with.
  EXPECT_FALSE(nat.outbound(1, spoofed));
  EXPECT_EQ(spoofed, spoofed_before);
  Bytes unknown_session = ipv4_packet(kClient, kServer, kUdp, udp_datagram(1, 2, payload(4)));
  EXPECT_FALSE(nat.outbound(7, unknown_session));
  // One past the end of the single-address range.
  Bytes stray = ipv4_packet(kServer, Ipv4(198, 18, 16, 2), kUdp, udp_datagram(2, 1, payload(4)));
  EXPECT_EQ(nat.inbound(stray), std::nullopt);
  Bytes v6(40, 0);
  v6[0] = 0x60;
  EXPECT_EQ(nat.inbound(v6), std::nullopt);
}

}  // namespace
}  // namespace tovra::lab
