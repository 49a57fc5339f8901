/*
 * Pins down how outgoing packets pick a stream, which of them count as priority, and where they
 * end up queued. The hash cases rebuild the expected value by running fnv over slices of the same
 * packet, so a change in the bytes hashed or in their order shows. The queue cases register
 * TestConn entries in a ConnRegistry, hand a batch to submit_packets and drain the receiving ends
 * the test kept. The transmit counters must match what was queued, not what was offered.
 */
#include "tunnel/distribution.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string_view>

#include "packets.hpp"

namespace tovra {
namespace {

using namespace tunnel_test;

constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();  // h % kWhole == h (but for 2^64-1)

uint64_t fnv(std::initializer_list<ByteView> parts) {
  uint64_t h = kFnv64Offset;
  for (ByteView part : parts) h = fnv1a64(part, h);
  return h;
}

TEST(FlowHash, Fnv1a64PublishedVectors) {
  EXPECT_EQ(fnv1a64(as_bytes("")), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64(as_bytes("a")), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64(as_bytes("foobar")), 0x85944171f73967e8ULL);
}

TEST(FlowHash, HashesProtocolAddressesAndPortsInPacketOrder) {
  Packet tcp = ipv4_tcp(kAck, 100, 40000, 443);
  ByteView t = tcp;
  EXPECT_EQ(flow_hash(tcp, kWhole), fnv({t.subspan(9, 1), t.subspan(12, 8), t.subspan(20, 4)}));

  // The same flow whatever else differs (TTL, length, flags, payload).
  Packet other = ipv4_tcp(kSyn, 7, 40000, 443);
  other[8] = 3;
  for (std::size_t n : {2u, 3u, 7u}) EXPECT_EQ(flow_hash(tcp, n), flow_hash(other, n));

  // Addresses are hashed as they stand, not sorted: the reverse direction is another input.
  Packet reverse = ipv4(6, 60, 5, 0xC6120702, 0xC6120001);
  put_ports(reverse, 20, 443, 40000);
  ByteView r = reverse;
  EXPECT_EQ(flow_hash(reverse, kWhole), fnv({r.subspan(9, 1), r.subspan(12, 8), r.subspan(20, 4)}));
  EXPECT_NE(flow_hash(reverse, kWhole), flow_hash(tcp, kWhole));

  // The ports follow the header length, whatever it is.
  Packet options = ipv4(17, 60, 6);
  // Six header words make 24 bytes, so the ports lie at 24 to 27; a fixed offset of 20 would hash
  // the options instead.
  put_ports(options, 24, 5353, 53);
  ByteView o = options;
  EXPECT_EQ(flow_hash(options, kWhole), fnv({o.subspan(9, 1), o.subspan(12, 8), o.subspan(24, 4)}));

  // No ports: another protocol, or a UDP packet too short to hold them.
  Packet icmp = ipv4(1, 84);
  ByteView i = icmp;
  EXPECT_EQ(flow_hash(icmp, kWhole), fnv({i.subspan(9, 1), i.subspan(12, 8)}));
  Packet short_udp = ipv4(17, 23);
  ByteView s = short_udp;
  EXPECT_EQ(flow_hash(short_udp, kWhole), fnv({s.subspan(9, 1), s.subspan(12, 8)}));

  // IPv6: the next header and both addresses.
  Packet v6 = ipv6_udp(100);
  ByteView v = v6;
  // The UDP ports are left out for IPv6, so flows between the same two addresses with the same
  // next header share one hash.
  EXPECT_EQ(flow_hash(v6, kWhole), fnv({v.subspan(6, 1), v.subspan(8, 32)}));
}

TEST(FlowHash, FallsBackToIndexZeroOrTheOffsetBasis) {
  Packet tcp = ipv4_tcp(kAck, 100);
  EXPECT_EQ(flow_hash(tcp, 1), 0u);
  // The offset basis is odd and would give 1 here, so the 0 shows that a packet one byte short of
  // an IPv4 header gets index 0 and no hash.
  EXPECT_EQ(flow_hash(Packet(19, 0x45), 2), 0u);
  // An IPv6 packet of 20 to 39 bytes and any other version: no bytes hashed.
  EXPECT_EQ(flow_hash(ipv6(17, 39), kWhole), kFnv64Offset);
  EXPECT_EQ(flow_hash(ipv6(17, 20), 3), kFnv64Offset % 3);
  Packet v5 = ipv4(6, 40);
  v5[0] = 0x55;
  EXPECT_EQ(flow_hash(v5, kWhole), kFnv64Offset);
}

TEST(PriorityPacket, CraftedPackets) {
  struct Case {
    std::string_view name;
    Packet packet;
    bool priority;
  };
  Packet padded_ack = ipv4_tcp(kAck, 0);
  // Data is counted from the total length, 40 - 20 - 20 = 0, and not from the buffer, which would
  // give 20 and cost this ACK its priority.
  padded_ack.resize(60);      // 20 bytes of link padding behind a total length of 40
  Packet ext = ipv6(0, 100);  // hop-by-hop options, then UDP to port 53
  // Port 53 gives a plain UDP packet priority, but the row below expects false: the ports at 48,
  // behind the 40-byte header and 8 option bytes, are not looked for past an extension header.
  put_ports(ext, 48, 40000, 53);
  Packet v5 = ipv4_udp(60);
  v5[0] = 0x55;
  // UDP may have 140 bytes over IPv4 and 160 over IPv6, in both cases 120 behind the smallest IP
  // header. The too-short rows are one byte under the need: 39 = 20 + 19 for TCP and 27 = 20 + 7
  // for UDP.
  const Case cases[] = {
      {"IPv4 TCP SYN", ipv4_tcp(kSyn), true},
      {"IPv4 TCP SYN with data", ipv4_tcp(kSyn | kAck, 100), true},
      {"IPv4 TCP FIN with data", ipv4_tcp(kFin | kAck, 100), true},
      {"IPv4 TCP RST", ipv4_tcp(kRst), true},
      {"IPv4 TCP bare ACK", ipv4_tcp(kAck), true},
      {"IPv4 TCP bare ACK with options", ipv4_tcp(kAck, 0, 40000, 443, 8), true},
      {"IPv4 TCP one data byte", ipv4_tcp(kAck | kPsh, 1), false},
      {"IPv4 TCP header past the total length", padded_ack, true},
      {"IPv4 TCP shorter than its header", ipv4(6, 39), false},
      {"IPv4 UDP DNS query", ipv4_udp(1200, 40000, 53), true},
      {"IPv4 UDP DNS answer", ipv4_udp(1200, 53, 40000), true},
      {"IPv4 UDP 140 bytes", ipv4_udp(140), true},
      {"IPv4 UDP 141 bytes", ipv4_udp(141), false},
      {"IPv4 UDP shorter than its header", ipv4(17, 27), false},
      {"IPv4 ICMP", ipv4(1, 1400), true},
      {"IPv4 GRE", ipv4(47, 60), false},
      {"IPv4 header length below 5", ipv4(1, 60, 4), false},
      {"IPv4 header longer than the packet", ipv4(1, 40, 15), false},
      {"19 bytes", Packet(19, 0x45), false},
      {"IPv6 ICMPv6", ipv6(58, 1280), true},
      {"IPv6 TCP SYN", ipv6_tcp(kSyn), true},
      {"IPv6 TCP bare ACK", ipv6_tcp(kAck), true},
      {"IPv6 TCP one data byte", ipv6_tcp(kAck, 1), false},
      {"IPv6 TCP shorter than its header", ipv6(6, 59), false},
      {"IPv6 UDP 160 bytes", ipv6_udp(160), true},
      {"IPv6 UDP 161 bytes", ipv6_udp(161), false},
      {"IPv6 UDP 161 bytes to port 53", ipv6_udp(161, 53), true},
      {"IPv6 UDP shorter than its header", ipv6(17, 47), false},
      {"IPv6 extension header", ext, false},
      {"IPv6 shorter than its header", ipv6(58, 39), false},
      {"version 5", v5, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_priority_packet(c.packet), c.priority) << c.name;
}

// A registry entry whose queues the test holds.
struct TestConn {
  rt::Receiver<Packet> priority;
  rt::Receiver<Packet> bulk;
  ConnPtr conn;

  TestConn(uint32_t slot, std::size_t priority_capacity = kPriorityQueueCapacity,
           std::size_t bulk_capacity = kBulkQueueCapacity)
      : TestConn(slot, rt::channel<Packet>(priority_capacity), rt::channel<Packet>(bulk_capacity)) {}

  // Takes what is queued now and does not wait, which is enough because submit_packets has
  // returned by then; it empties the queue, so a second call sees only later packets.
  std::vector<Packet> drain(rt::Receiver<Packet>& rx) {
    std::vector<Packet> out;
    while (auto p = rx.try_recv()) out.push_back(std::move(*p));
    return out;
  }
  std::vector<Packet> priority_packets() { return drain(priority); }
  std::vector<Packet> bulk_packets() { return drain(bulk); }

 private:
  TestConn(uint32_t slot, std::pair<rt::Sender<Packet>, rt::Receiver<Packet>> p,
           std::pair<rt::Sender<Packet>, rt::Receiver<Packet>> b)
      : priority(std::move(p.second)),
        bulk(std::move(b.second)),
        conn(std::make_shared<ManagedConn>(
            ManagedConn{std::move(p.first), std::move(b.first), std::make_shared<std::atomic<uint64_t>>(0), slot})) {}
};

std::vector<ByteView> views(const std::vector<Packet>& packets) { return {packets.begin(), packets.end()}; }

TEST(SubmitPackets, WithoutStreamsNothingIsQueuedOrCounted) {
  ConnRegistry registry;
  ClientCounters counters;
  std::vector<Packet> packets{ipv4_udp(100)};
  submit_packets(registry, views(packets), counters);
  EXPECT_EQ(counters.tx_packets.load(), 0u);
  EXPECT_EQ(counters.tx_bytes.load(), 0u);
}

TEST(SubmitPackets, SkipsEmptyAndOversizedPacketsAndCountsOncePerCall) {
  ConnRegistry registry;
  TestConn one(0);
  registry.activate(one.conn);
  ClientCounters counters;
  counters.add_tx(1, 10);
  // 65535 is the most that the two-byte length of a data frame can state; one byte more is skipped
  // without ending the batch, as the SYN after it still arrives.
  Packet largest = ipv4(17, 65535);
  Packet too_large = ipv4(17, 65536);
  std::vector<Packet> packets{Packet{}, too_large, largest, ipv4_tcp(kSyn)};
  submit_packets(registry, views(packets), counters);
  EXPECT_EQ(counters.tx_packets.load(), 1u + 2u);
  EXPECT_EQ(counters.tx_bytes.load(), 10u + 65535u + 40u);
  EXPECT_EQ(one.bulk_packets(), std::vector<Packet>{largest});
  EXPECT_EQ(one.priority_packets(), std::vector<Packet>{ipv4_tcp(kSyn)});
}

TEST(SubmitPackets, SpreadsFlowsOverTwoStreamsAndKeepsEachFlowTogether) {
  ConnRegistry registry;
  TestConn a(0), b(1);
  // Slot 1 is activated first, yet index 0 must still reach slot 0: the order of streams follows
  // the slot and not the order of activation.
  registry.activate(b.conn);
  registry.activate(a.conn);
  std::vector<Packet> packets;
  // 64 flows of three packets, 192 in all, whose sizes rise by one inside a flow (140, 141, 142
  // bytes), so the order can be read back from the size. With data behind the ACK they are bulk.
  for (uint16_t port = 1000; port < 1064; ++port)
    for (int i = 0; i < 3; ++i) packets.push_back(ipv4_tcp(kAck, 100 + i, port, 443));
  packets.push_back(Packet(19, 0x45));  // too short to hash: stream 0, bulk
  ClientCounters counters;
  submit_packets(registry, views(packets), counters);
  EXPECT_EQ(counters.tx_packets.load(), packets.size());

  auto on_a = a.bulk_packets();
  auto on_b = b.bulk_packets();
  EXPECT_EQ(on_a.size() + on_b.size(), packets.size());
  EXPECT_FALSE(on_a.empty());
  EXPECT_FALSE(on_b.empty());
  EXPECT_EQ(on_a.back(), Packet(19, 0x45));
  for (const Packet& p : on_a) EXPECT_EQ(flow_hash(p, 2), 0u);
  for (const Packet& p : on_b) EXPECT_EQ(flow_hash(p, 2), 1u);
  // Within a stream each flow keeps its order.
  for (std::size_t i = 0; i + 1 < on_b.size(); ++i) {
    // Bytes 20 and 21 are the source port, the one field that tells these flows apart. A flow's
    // packets were submitted back to back, so they are neighbours here too and comparing pairs is
    // enough.
    if (on_b[i][21] == on_b[i + 1][21] && on_b[i][20] == on_b[i + 1][20]) {
      EXPECT_LT(on_b[i].size(), on_b[i + 1].size());
    }
  }
}

TEST(SubmitPackets, PriorityOverflowGoesToBulkThenDrops) {
  ConnRegistry registry;
  TestConn one(0, 2, 1);
  registry.activate(one.conn);
  ClientCounters counters;
  // With room for two priority packets and one bulk packet, SYNs 1 and 2 fill the priority queue,
  // 3 takes the bulk place and 4 finds both full. The last packet is bulk from the start and finds
  // no room. Three packets of 40 bytes give the 120 counted.
  std::vector<Packet> packets{ipv4_tcp(kSyn, 0, 1), ipv4_tcp(kSyn, 0, 2), ipv4_tcp(kSyn, 0, 3), ipv4_tcp(kSyn, 0, 4),
                              ipv4_tcp(kAck, 10, 5)};
  submit_packets(registry, views(packets), counters);
  EXPECT_EQ(counters.tx_packets.load(), 3u);
  EXPECT_EQ(counters.tx_bytes.load(), 120u);
  EXPECT_EQ(one.priority_packets(), (std::vector<Packet>{packets[0], packets[1]}));
  EXPECT_EQ(one.bulk_packets(), std::vector<Packet>{packets[2]});
  // The two dropped packets were never copied: no buffer was taken for them, so none came back to the pool.
  EXPECT_EQ(registry.packets().kept(), 0u);
}

TEST(SubmitPackets, AClosedPriorityQueueDropsWithoutFallingBack) {
  ConnRegistry registry;
  TestConn one(0);
  registry.activate(one.conn);
  // A closed queue is not treated like a full one: the SYN is dropped although bulk has room, and
  // the 1000-byte UDP packet still goes through.
  one.priority.close();
  ClientCounters counters;
  std::vector<Packet> packets{ipv4_tcp(kSyn), ipv4_udp(1000)};
  submit_packets(registry, views(packets), counters);
  EXPECT_EQ(counters.tx_packets.load(), 1u);
  EXPECT_EQ(one.bulk_packets(), std::vector<Packet>{packets[1]});
}

}  // namespace
}  // namespace tovra
