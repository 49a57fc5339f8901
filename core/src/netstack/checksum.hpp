// The Internet checksum (RFC 1071), summed eight bytes at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"

namespace tovra::netstack {

// Adds bytes to a running one's-complement sum kept in memory byte order. Every chunk but the
// last must have an even length.
uint64_t checksum_add(ByteView data, uint64_t sum = 0);
// The sum of the TCP/UDP pseudo-header.
uint64_t pseudo_header_sum(Ipv4 src, Ipv4 dst, uint8_t protocol, std::size_t length);
// Folds and complements the sum: the 16-bit checksum in memory byte order (store it with memcpy).
// A buffer whose stored checksum is right folds to 0.
uint16_t checksum_finish(uint64_t sum);

}  // namespace tovra::netstack
