// Builds and checks IPv4 packets for the lab's NAT tests, independently of the code under test.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/ipv4.hpp"

namespace tovra::lab::packets {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kIcmp = 1;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

inline uint16_t get16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
inline void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline Ipv4 get_ip(std::span<const uint8_t> b, size_t at) {
  return Ipv4(uint32_t{get16(b, at)} << 16 | get16(b, at + 2));
}

// One's-complement sum of 16-bit words, folded; a valid checksummed region sums to 0xFFFF.
inline uint16_t fold_sum(std::span<const uint8_t> b, uint32_t sum = 0) {
  for (size_t i = 0; i < b.size(); i += 2) sum += uint32_t{b[i]} << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

inline uint32_t pseudo_header_sum(Ipv4 src, Ipv4 dst, uint8_t proto, size_t len) {
  return (src.value() >> 16) + (src.value() & 0xFFFF) + (dst.value() >> 16) + (dst.value() & 0xFFFF) + proto +
         static_cast<uint32_t>(len);
}

inline Bytes tcp_segment(uint16_t sport, uint16_t dport, uint32_t seq, uint8_t flags, const Bytes& payload = {}) {
  Bytes s(20, 0);
  put16(s, 0, sport);
  put16(s, 2, dport);
  put16(s, 4, static_cast<uint16_t>(seq >> 16));
  put16(s, 6, static_cast<uint16_t>(seq));
  s[12] = 5 << 4;
  s[13] = flags;
  put16(s, 14, 64240);
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

inline Bytes udp_datagram(uint16_t sport, uint16_t dport, const Bytes& payload) {
  Bytes d(8, 0);
  put16(d, 0, sport);
  put16(d, 2, dport);
  put16(d, 4, static_cast<uint16_t>(8 + payload.size()));
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

// An ICMP message with a correct checksum; `rest` follows the type, code and checksum.
inline Bytes icmp_message(uint8_t type, uint8_t code, const Bytes& rest) {
  Bytes m{type, code, 0, 0};
  m.insert(m.end(), rest.begin(), rest.end());
  put16(m, 2, static_cast<uint16_t>(~fold_sum(m)));
  return m;
}

inline Bytes icmp_echo(uint16_t id, uint16_t seq, const Bytes& data) {
  Bytes rest{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(seq >> 8),
             static_cast<uint8_t>(seq)};
  rest.insert(rest.end(), data.begin(), data.end());
  return icmp_message(8, 0, rest);
}

struct Ipv4Options {
  uint16_t fragment = 0;  // flags and offset field
  size_t option_words = 0;
  bool udp_checksum = true;
};

// A whole IPv4 packet with correct header and transport checksums.
inline Bytes ipv4_packet(Ipv4 src, Ipv4 dst, uint8_t proto, Bytes l4, Ipv4Options o = {}) {
  const size_t header_len = 20 + 4 * o.option_words;
  if (o.fragment == 0 && (proto == kTcp || (proto == kUdp && o.udp_checksum))) {
    const size_t at = proto == kTcp ? 16 : 6;
    put16(l4, at, 0);
    uint16_t sum = static_cast<uint16_t>(~fold_sum(l4, pseudo_header_sum(src, dst, proto, l4.size())));
    if (proto == kUdp && sum == 0) sum = 0xFFFF;
    put16(l4, at, sum);
  }
  Bytes p(header_len, 0);
  p[0] = static_cast<uint8_t>(0x40 | header_len / 4);
  put16(p, 2, static_cast<uint16_t>(header_len + l4.size()));
  put16(p, 4, 0x1234);
  put16(p, 6, o.fragment);
  p[8] = 64;
  p[9] = proto;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = src.octets()[i];
    p[16 + i] = dst.octets()[i];
  }
  for (size_t i = 20; i < header_len; ++i) p[i] = 1;  // NOP options
  put16(p, 10, static_cast<uint16_t>(~fold_sum(std::span(p).first(header_len))));
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

// Checks every checksum of a packet: the IP header, TCP/UDP with the pseudo-header (first fragments
// only), ICMP, and the IP header quoted in an ICMP error.
inline bool checksums_valid(std::span<const uint8_t> p) {
  const size_t header_len = size_t{p[0] & 0x0Fu} * 4;
  if (fold_sum(p.first(header_len)) != 0xFFFF) return false;
  if ((get16(p, 6) & 0x1FFF) != 0) return true;
  const auto l4 = p.subspan(header_len, get16(p, 2) - header_len);
  const Ipv4 src = get_ip(p, 12), dst = get_ip(p, 16);
  switch (p[9]) {
    case kTcp:
      return fold_sum(l4, pseudo_header_sum(src, dst, kTcp, l4.size())) == 0xFFFF;
    case kUdp:
      return get16(l4, 6) == 0 || fold_sum(l4, pseudo_header_sum(src, dst, kUdp, l4.size())) == 0xFFFF;
    case kIcmp: {
      if (fold_sum(l4) != 0xFFFF) return false;
      const bool error = l4[0] == 3 || l4[0] == 11;
      if (error) return fold_sum(l4.subspan(8, size_t{l4[8] & 0x0Fu} * 4)) == 0xFFFF;
      return true;
    }
    default:
      return true;
  }
}

}  // namespace tovra::lab::packets
