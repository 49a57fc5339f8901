/*
 * Turns raw packet bytes into checked header structs and writes headers back into raw buffers. On
 * the way in, parse_ipv4 validates the IP header and yields a payload cut to the total length,
 * which parse_tcp then checks and splits into header fields, options and data. The parsed payloads
 * are views into the caller's packet, so that buffer must outlive them. On the way out, the header
 * and payload must be in place before fill_tcp_checksum runs, because the sum covers the whole
 * segment.
 */
#include "netstack/wire.hpp"

#include <cstring>

#include "netstack/checksum.hpp"

namespace tovra::netstack {

namespace {

Ipv4 load_ipv4(const uint8_t* p) { return Ipv4(load_be32(p)); }

void store_ipv4(uint8_t* p, Ipv4 a) { store_be32(p, a.value()); }

void parse_options(ByteView opts, TcpHeader& h) {
  std::size_t i = 0;
  while (i < opts.size()) {
    uint8_t kind = opts[i];
    if (kind == 0) return;  // end of options
    if (kind == 1) {        // no-op
      ++i;
      continue;
    }
    if (i + 1 >= opts.size()) return;
    uint8_t len = opts[i + 1];
    // A length counts the kind and length bytes themselves, so anything below 2 is malformed; a
    // length of 0 would also leave i where it is and loop forever.
    if (len < 2 || i + len > opts.size()) return;
    const uint8_t* v = opts.data() + i + 2;
    switch (kind) {
      case 2:
        if (len == 4) h.mss = load_be16(v);
        break;
      case 3:
        if (len == 3) h.window_scale = v[0];
        break;
      case 4:
        if (len == 2) h.sack_permitted = true;
        break;
      case 5:
        // Each block is two 32-bit sequence numbers, so a length of 26 gives (26 - 2) / 8 = 3
        // blocks. The cap of 4 keeps writes inside h.sacks, and resetting the count lets a
        // repeated option replace the earlier one.
        if (len >= 10 && (len - 2) % 8 == 0) {
          h.sack_count = 0;
          for (std::size_t b = 0; b < std::size_t(len - 2) / 8 && b < 4; ++b) {
            h.sacks[b] = SeqRange{Seq(load_be32(v + 8 * b)), Seq(load_be32(v + 8 * b + 4))};
            ++h.sack_count;
          }
        }
        break;
      default:
        break;
    }
    i += len;
  }
}

}  // namespace

std::optional<Ipv4Packet> parse_ipv4(ByteView packet, IpError* error) {
  auto bad = [&](IpError e) -> std::optional<Ipv4Packet> {
    if (error) *error = e;
    return std::nullopt;
  };
  if (packet.size() < ipv4_header_len) return bad(IpError::truncated);
  const uint8_t* p = packet.data();
  if ((p[0] >> 4) != 4) return bad(IpError::bad_version);
  std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
  if (ihl < ipv4_header_len || ihl > packet.size()) return bad(IpError::bad_header_length);
  std::size_t total = load_be16(p + 2);
  if (total < ihl || total > packet.size()) return bad(IpError::bad_total_length);
  // Summing a header together with its stored checksum gives 0 when it is intact.
  if (checksum_finish(checksum_add(packet.first(ihl))) != 0) return bad(IpError::bad_checksum);
  uint16_t frag = load_be16(p + 6);
  if ((frag & 0x2000) || (frag & 0x1fff)) return bad(IpError::fragment);  // MF or an offset
  Ipv4Packet out;
  out.src = load_ipv4(p + 12);
  out.dst = load_ipv4(p + 16);
  out.protocol = p[9];
  out.header = packet.first(ihl);
  out.payload = packet.subspan(ihl, total - ihl);
  return out;
}

// bad_checksum is set to true on a mismatch and otherwise left untouched, so the caller must
// initialise it.
std::optional<SegmentView> parse_tcp(const Ipv4Packet& ip, bool* bad_checksum) {
  ByteView seg = ip.payload;
  if (seg.size() < tcp_header_len) return std::nullopt;
  const uint8_t* p = seg.data();
  // The high nibble counts 32-bit words: 0x80 gives 8 * 4 = 32 bytes, of which 12 are options.
  std::size_t off = std::size_t(p[12] >> 4) * 4;
  if (off < tcp_header_len || off > seg.size()) return std::nullopt;
  uint64_t sum = pseudo_header_sum(ip.src, ip.dst, ip_proto_tcp, seg.size());
  if (checksum_finish(checksum_add(seg, sum)) != 0) {
    if (bad_checksum) *bad_checksum = true;
    return std::nullopt;
  }
  SegmentView v;
  v.src = ip.src;
  v.dst = ip.dst;
  v.tcp.src_port = load_be16(p);
  v.tcp.dst_port = load_be16(p + 2);
  v.tcp.seq = Seq(load_be32(p + 4));
  v.tcp.ack = Seq(load_be32(p + 8));
  v.tcp.flags = p[13] & 0x3f;
  v.tcp.window = load_be16(p + 14);
  v.tcp.header_len = off;
  if (off > tcp_header_len) parse_options(seg.subspan(tcp_header_len, off - tcp_header_len), v.tcp);
  v.payload = seg.subspan(off);
  return v;
}

void write_tcp_header(uint8_t* out, uint16_t src_port, uint16_t dst_port, Seq seq, Seq ack, uint8_t flags,
                      uint16_t window, std::size_t header_len) {
  store_be16(out, src_port);
  store_be16(out + 2, dst_port);
  store_be32(out + 4, seq.value());
  store_be32(out + 8, ack.value());
  out[12] = static_cast<uint8_t>((header_len / 4) << 4);
  out[13] = flags;
  store_be16(out + 14, window);
  out[16] = out[17] = 0;  // checksum
  out[18] = out[19] = 0;  // urgent pointer
}

void fill_tcp_checksum(std::span<uint8_t> segment, Ipv4 src, Ipv4 dst) {
  segment[16] = segment[17] = 0;
  uint64_t sum = pseudo_header_sum(src, dst, ip_proto_tcp, segment.size());
  uint16_t c = checksum_finish(checksum_add(segment, sum));
  // Copied raw, without store_be16, so checksum_finish has to return the value already in packet
  // byte order.
  std::memcpy(segment.data() + 16, &c, 2);
}

void write_ipv4_header(uint8_t* out, std::size_t total_len, uint16_t id, uint8_t protocol, Ipv4 src, Ipv4 dst) {
  out[0] = 0x45;
  out[1] = 0;
  store_be16(out + 2, static_cast<uint16_t>(total_len));
  store_be16(out + 4, id);
  store_be16(out + 6, 0x4000);  // don't fragment
  out[8] = 64;
  out[9] = protocol;
  out[10] = out[11] = 0;
  store_ipv4(out + 12, src);
  store_ipv4(out + 16, dst);
  // Runs last, since the sum covers the addresses and needs the checksum field at zero.
  uint16_t c = checksum_finish(checksum_add(ByteView(out, ipv4_header_len)));
  std::memcpy(out + 10, &c, 2);
}

}  // namespace tovra::netstack
