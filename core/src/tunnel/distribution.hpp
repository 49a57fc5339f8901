// How outgoing packets are spread over a session's exit streams: a hash of each packet's flow picks the
// stream, so all packets of one connection travel on one stream and keep their order; small control packets
// go to that stream's priority queue, which its writer drains before the bulk queue.
//
// Guarantees:
// - flow_hash and is_priority_packet are pure, read only a few header bytes (never past the packet's end)
//   and never fail.
// - submit_packets never waits: a packet that finds no room is dropped, as a congested link would drop it.
//   It holds the registry's read lock for the whole batch, so the stream count it hashes over stays valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "tunnel/callbacks.hpp"
#include "tunnel/frames.hpp"
#include "tunnel/registry.hpp"

namespace tovra {

// The stream index (0 .. streams-1) of a packet: 64-bit FNV-1a over the protocol, the addresses and, for TCP
// and UDP over IPv4, the ports, in packet order. Index 0 for one stream or a packet shorter than 20 bytes;
// packets of no known form hash to the offset basis.
std::size_t flow_hash(ByteView packet, std::size_t streams);

// 64-bit FNV-1a of bytes, continuing from `h` (the offset basis for a fresh hash).
inline constexpr uint64_t kFnv64Offset = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnv64Prime = 0x100000001b3ULL;
constexpr uint64_t fnv1a64(ByteView bytes, uint64_t h = kFnv64Offset) {
  for (uint8_t b : bytes) h = (h ^ b) * kFnv64Prime;
  return h;
}

// Whether a packet goes to the priority queue: ICMP and ICMPv6; TCP segments with SYN, FIN or RST or
// without data; UDP to or from port 53, and IPv4 UDP packets under 141 bytes (IPv6: under 161). IPv6
// extension headers are not followed.
bool is_priority_packet(ByteView packet);

// What one submission queued.
struct SubmitTally {
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

// Queues a copy of every packet (in a buffer of the registry's pool) on the stream that flow_hash picks among the
// registry's streams: a priority packet on its priority queue (or, when that is full, its bulk queue), any other
// on its bulk queue. Skips packets that are empty or longer than 65535 bytes; drops what finds its queue full or
// closed. Never waits.
SubmitTally distribute_packets(const ConnRegistry& registry, std::span<const ByteView> packets);

// distribute_packets, then one addition to each of the transmit counters for what was queued.
void submit_packets(const ConnRegistry& registry, std::span<const ByteView> packets, ClientCounters& counters);

}  // namespace tovra
