/*
 * Sums data as 64-bit words in memory byte order, then folds the total to 16 bits. Callers chain
 * checksum_add by passing the previous sum on, may start from pseudo_header_sum, and end with
 * checksum_finish.
 */
#include "netstack/checksum.hpp"

#include <cstring>

namespace tovra::netstack {

namespace {

inline uint64_t load64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Adds a 64-bit word to a one's-complement accumulator, folding the carry back in.
inline uint64_t add_carry(uint64_t acc, uint64_t w) {
  uint64_t s = acc + w;
  // s < w exactly when the addition wrapped; the lost 2^64 counts as 1, since 2^64 - 1 is a
  // multiple of 65535.
  return s + (s < w);
}

}  // namespace

uint64_t checksum_add(ByteView data, uint64_t sum) {
  const uint8_t* p = data.data();
  std::size_t n = data.size();
  // Four independent accumulators keep the carry chains short.
  uint64_t a = sum, b = 0, c = 0, d = 0;
  while (n >= 32) {
    a = add_carry(a, load64(p));
    b = add_carry(b, load64(p + 8));
    c = add_carry(c, load64(p + 16));
    d = add_carry(d, load64(p + 24));
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    a = add_carry(a, load64(p));
    p += 8;
    n -= 8;
  }
  if (n) {
    uint8_t tail[8] = {};
    std::memcpy(tail, p, n);
    b = add_carry(b, load64(tail));
  }
  return add_carry(add_carry(a, b), add_carry(c, d));
}

uint64_t pseudo_header_sum(Ipv4 src, Ipv4 dst, uint8_t protocol, std::size_t length) {
  uint8_t ph[12];
  auto s = src.octets();
  auto t = dst.octets();
  std::memcpy(ph, s.data(), 4);
  std::memcpy(ph + 4, t.data(), 4);
  ph[8] = 0;
  ph[9] = protocol;
  ph[10] = static_cast<uint8_t>(length >> 8);
  ph[11] = static_cast<uint8_t>(length);
  return checksum_add(ph);
}

uint16_t checksum_finish(uint64_t sum) {
  // Two folds bring the sum below 2^32, the later ones below 2^16: all ones goes to 0x1fffffffe,
  // 0xffffffff, 0x1fffe, 0xffff.
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace tovra::netstack
