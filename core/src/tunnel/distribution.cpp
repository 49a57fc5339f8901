/*
 * Reads raw IP header bytes to choose a stream and a queue for each outgoing packet, then queues a
 * pooled copy. submit_packets hands a batch to distribute_packets, which hashes each packet to a
 * connection index, lets is_priority_packet pick the first queue to try and tallies what was
 * accepted. The counters are updated from that tally after the registry read has returned. Each
 * fixed header offset is read only after a length check that covers it, so those checks must stay
 * ahead of the reads.
 */
#include "tunnel/distribution.hpp"

#include <algorithm>
#include <expected>

#include "netstack/wire.hpp"

namespace tovra {

namespace {

using netstack::ip_proto_icmp;
using netstack::ip_proto_tcp;
using netstack::ip_proto_udp;

constexpr uint8_t kIcmpV6 = 58;
constexpr uint16_t kDnsPort = 53;
constexpr std::size_t kIpv6HeaderSize = 40;

uint16_t be16(ByteView p, std::size_t at) { return netstack::load_be16(&p[at]); }

uint8_t ip_version(ByteView p) { return p[0] >> 4; }

}  // namespace

std::size_t flow_hash(ByteView p, std::size_t streams) {
  // Returning early for zero streams also keeps the modulo at the end from dividing by zero.
  if (streams <= 1 || p.size() < 20) return 0;
  uint64_t h = kFnv64Offset;
  if (ip_version(p) == 4) {
    const uint8_t protocol = p[9];
    h = fnv1a64(p.subspan(9, 1), h);
    h = fnv1a64(p.subspan(12, 8), h);
    // The low nibble counts 32-bit words: 0x45 gives 4 * 5 = 20, so the ports are bytes 20 to 23
    // and need 24 bytes.
    const std::size_t header = 4u * (p[0] & 0x0F);
    if ((protocol == ip_proto_tcp || protocol == ip_proto_udp) && p.size() >= header + 4)
      h = fnv1a64(p.subspan(header, 4), h);
  } else if (ip_version(p) == 6 && p.size() >= kIpv6HeaderSize) {
    // No ports are hashed here, so all TCP flows between the same two IPv6 addresses share a
    // stream.
    h = fnv1a64(p.subspan(6, 1), h);
    h = fnv1a64(p.subspan(8, 32), h);
  }
  return static_cast<std::size_t>(h % streams);
}

bool is_priority_packet(ByteView p) {
  const std::size_t len = p.size();
  if (len < 20) return false;
  if (ip_version(p) == 4) {
    const std::size_t header = 4u * (p[0] & 0x0F);
    if (header < 20 || len < header) return false;
    switch (p[9]) {
      case ip_proto_icmp:
        return true;
      case ip_proto_tcp: {
        if (len < header + 20) return false;
        if (p[header + 13] & 0x07) return true;  // FIN, SYN or RST
        const std::size_t data_offset = 4u * (p[header + 12] >> 4);
        // The IP total length leaves out trailing padding, and the minimum bounds an overstated
        // one. With two 20-byte headers, a total of 40 is a bare ACK (40 >= 40), while 41 carries
        // one byte of data.
        const std::size_t total = std::min<std::size_t>(len, be16(p, 2));
        return header + data_offset >= total;  // no data
      }
      case ip_proto_udp:
        if (len < header + 8) return false;
        return be16(p, header) == kDnsPort || be16(p, header + 2) == kDnsPort || len < 141;
      default:
        return false;
    }
  }
  if (ip_version(p) == 6) {
    if (len < kIpv6HeaderSize) return false;
    switch (p[6]) {
      case kIcmpV6:
        return true;
      case ip_proto_tcp:
        if (len < kIpv6HeaderSize + 20) return false;
        if (p[53] & 0x07) return true;
        return kIpv6HeaderSize + 4u * (p[52] >> 4) >= len;
      case ip_proto_udp:
        if (len < kIpv6HeaderSize + 8) return false;
        // Less 48 header bytes, 160 leaves 112 bytes of payload, the same as 140 less 28 for IPv4
        // without options.
        return be16(p, 40) == kDnsPort || be16(p, 42) == kDnsPort || len < 161;
      default:
        return false;
    }
  }
  return false;
}

SubmitTally distribute_packets(const ConnRegistry& registry, std::span<const ByteView> packets) {
  PacketPool& pool = registry.packets();
  return registry.read([&](std::span<const ConnPtr> conns) {
    SubmitTally tally;
    if (conns.empty()) return tally;
    for (ByteView packet : packets) {
      if (packet.empty() || packet.size() > kMaxDataPacket) continue;
      const ManagedConn& conn = *conns[flow_hash(packet, conns.size())];
      // The packet is copied only once a queue shows a free slot, so a packet dropped for a full queue costs no
      // copy. Other threads may fill the slot first: then the send says full, as it would have without the look.
      Packet copy;
      auto send = [&](const rt::Sender<Packet>& queue) -> std::expected<void, rt::TrySendError> {
        if (queue.capacity() == 0) return std::unexpected(rt::TrySendError::full);
        // A copy made for the priority queue is reused for the bulk queue.
        if (copy.empty()) copy = pooled_copy(pool, packet);
        return queue.try_send_or_keep(copy);
      };
      std::expected<void, rt::TrySendError> sent = std::unexpected(rt::TrySendError::full);
      if (is_priority_packet(packet)) sent = send(conn.priority_tx);
      // Starting from "full" sends ordinary packets straight here; a closed priority queue does
      // not fall back to bulk.
      if (!sent && sent.error() == rt::TrySendError::full) sent = send(conn.bulk_tx);
      if (!sent) {
        pool.give(std::move(copy));
        continue;
      }
      ++tally.packets;
      tally.bytes += packet.size();
    }
    return tally;
  });
}

void submit_packets(const ConnRegistry& registry, std::span<const ByteView> packets, ClientCounters& counters) {
  const SubmitTally tally = distribute_packets(registry, packets);
  if (tally.packets > 0) counters.add_tx(tally.packets, tally.bytes);
}

}  // namespace tovra
