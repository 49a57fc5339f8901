// IPv4, TCP and ICMP header layouts: parsing with validation, and writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "netstack/assembler.hpp"
#include "netstack/seq.hpp"

namespace tovra::netstack {

inline constexpr uint8_t ip_proto_icmp = 1;
inline constexpr uint8_t ip_proto_tcp = 6;
inline constexpr uint8_t ip_proto_udp = 17;
inline constexpr std::size_t ipv4_header_len = 20;
inline constexpr std::size_t tcp_header_len = 20;

namespace tcp_flag {
inline constexpr uint8_t fin = 0x01;
inline constexpr uint8_t syn = 0x02;
inline constexpr uint8_t rst = 0x04;
inline constexpr uint8_t psh = 0x08;
inline constexpr uint8_t ack = 0x10;
inline constexpr uint8_t urg = 0x20;
}  // namespace tcp_flag

inline uint16_t load_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t load_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline void store_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

struct Ipv4Packet {
  Ipv4 src;
  Ipv4 dst;
  uint8_t protocol = 0;
  ByteView header;   // the IPv4 header, options included
  ByteView payload;  // up to the header's total length
};

enum class IpError : uint8_t { truncated, bad_version, bad_header_length, bad_total_length, bad_checksum, fragment };

// Validates an IPv4 packet: version 4, header length >= 20, total length within the packet, header
// checksum, no fragment. Bytes past the total length are ignored.
std::optional<Ipv4Packet> parse_ipv4(ByteView packet, IpError* error = nullptr);

struct TcpHeader {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  Seq seq;
  Seq ack;
  uint8_t flags = 0;
  uint16_t window = 0;
  std::size_t header_len = tcp_header_len;
  // Options.
  std::optional<uint16_t> mss;
  std::optional<uint8_t> window_scale;
  bool sack_permitted = false;
  uint8_t sack_count = 0;
  SeqRange sacks[4];

  bool has(uint8_t flag) const { return (flags & flag) != 0; }
};

// One received segment, as the sockets see it.
struct SegmentView {
  Ipv4 src;
  Ipv4 dst;
  TcpHeader tcp;
  ByteView payload;

  // Sequence space the segment occupies (payload plus SYN and FIN).
  uint32_t seq_len() const {
    return static_cast<uint32_t>(payload.size()) + (tcp.has(tcp_flag::syn) ? 1 : 0) + (tcp.has(tcp_flag::fin) ? 1 : 0);
  }
};

// Parses and checks a TCP segment (checksum over the pseudo-header included). Malformed options
// end option parsing without failing the segment.
std::optional<SegmentView> parse_tcp(const Ipv4Packet& ip, bool* bad_checksum = nullptr);

// Writes a 20-byte TCP header without options (data offset from header_len) and no checksum.
void write_tcp_header(uint8_t* out, uint16_t src_port, uint16_t dst_port, Seq seq, Seq ack, uint8_t flags,
                      uint16_t window, std::size_t header_len);
// Fills the TCP checksum of a segment (header + payload, contiguous) in place.
void fill_tcp_checksum(std::span<uint8_t> segment, Ipv4 src, Ipv4 dst);
// Writes a 20-byte IPv4 header (DF set, TTL 64) with its checksum.
void write_ipv4_header(uint8_t* out, std::size_t total_len, uint16_t id, uint8_t protocol, Ipv4 src, Ipv4 dst);

}  // namespace tovra::netstack
