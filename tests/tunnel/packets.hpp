// Crafted IPv4 and IPv6 packets for the distribution and stream tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"

namespace tovra::tunnel_test {

inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

// An IPv4 header of `ihl` words, protocol `proto`, the given total length field and addresses, then zero bytes
// up to `size`.
inline Packet ipv4(uint8_t proto, std::size_t size, uint8_t ihl = 5, uint32_t src = 0xC6120001,
                   uint32_t dst = 0xC6120702, std::size_t total_length_field = 0) {
  Packet p(size, 0);
  p[0] = static_cast<uint8_t>(0x40 | ihl);
  const std::size_t total = total_length_field ? total_length_field : size;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = proto;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
  }
  return p;
}

inline void put_ports(Packet& p, std::size_t at, uint16_t sport, uint16_t dport) {
  p[at] = static_cast<uint8_t>(sport >> 8);
  p[at + 1] = static_cast<uint8_t>(sport);
  p[at + 2] = static_cast<uint8_t>(dport >> 8);
  p[at + 3] = static_cast<uint8_t>(dport);
}

// IPv4 TCP with a 20-byte header (data offset `doff` words), `flags` and `data` bytes of payload.
inline Packet ipv4_tcp(uint8_t flags, std::size_t data = 0, uint16_t sport = 40000, uint16_t dport = 443,
                       uint8_t doff = 5) {
  Packet p = ipv4(6, 20 + 4u * doff + data);
  put_ports(p, 20, sport, dport);
  p[32] = static_cast<uint8_t>(doff << 4);
  p[33] = flags;
  return p;
}

// IPv4 UDP of `size` bytes in all.
inline Packet ipv4_udp(std::size_t size, uint16_t sport = 40000, uint16_t dport = 443) {
  Packet p = ipv4(17, size);
  put_ports(p, 20, sport, dport);
  return p;
}

// An IPv6 header with next header `next`, then zero bytes up to `size`.
inline Packet ipv6(uint8_t next, std::size_t size) {
  Packet p(size, 0);
  p[0] = 0x60;
  p[6] = next;
  p[7] = 64;
  for (std::size_t i = 8; i < 40 && i < size; ++i) p[i] = static_cast<uint8_t>(i);
  return p;
}

inline Packet ipv6_tcp(uint8_t flags, std::size_t data = 0) {
  Packet p = ipv6(6, 60 + data);
  put_ports(p, 40, 40000, 443);
  p[52] = 5 << 4;
  p[53] = flags;
  return p;
}

inline Packet ipv6_udp(std::size_t size, uint16_t dport = 443) {
  Packet p = ipv6(17, size);
  put_ports(p, 40, 40000, dport);
  return p;
}

}  // namespace tovra::tunnel_test
