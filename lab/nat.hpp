// The lab edge's NAT: every client uses the same tunnel address in every session, so an edge gives each
// session an address of its own on the service side and rewrites packets between the two. Pure code:
// checksum-preserving address rewrites, the session address pool and the session table. The TUN side
// is in tun_bridge.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/ipv4.hpp"

namespace tovra::lab {

// A block of consecutive addresses.
struct Ipv4Range {
  Ipv4 first;
  uint32_t count = 0;

  bool contains(Ipv4 a) const { return a.value() - first.value() < count; }
  bool operator==(const Ipv4Range&) const = default;
};
// "a.b.c.d/len": the addresses of the prefix without its lowest and highest, so no session gets an
// address that looks like a network or broadcast address. Prefix lengths 8 to 30.
std::optional<Ipv4Range> parse_session_range(std::string_view cidr);

// The addresses of an IPv4 packet; nullopt when it is not a well-formed IPv4 packet.
std::optional<Ipv4> ipv4_source(std::span<const uint8_t> packet);
std::optional<Ipv4> ipv4_destination(std::span<const uint8_t> packet);

// Replace the source (destination) address of an IPv4 packet in place, adjusting the header checksum
// and the TCP or UDP checksum (their pseudo-header holds the addresses). In an ICMP error the quoted
// packet travelled the other way, so its destination (source) is rewritten to match, with its own
// checksums and the ICMP checksum. Returns false, leaving the packet untouched, when it is not a
// well-formed IPv4 packet.
bool rewrite_source(std::span<uint8_t> packet, Ipv4 address);
bool rewrite_destination(std::span<uint8_t> packet, Ipv4 address);

// Session addresses from one range, handed out in turn so that a released address waits as long as
// possible before another session gets it (late packets for the old session then find no one).
class AddressPool {
 public:
  explicit AddressPool(Ipv4Range range);

  std::optional<Ipv4> acquire();
  void release(Ipv4 address);
  size_t in_use() const { return in_use_; }

 private:
  Ipv4Range range_;
  std::vector<bool> used_;
  uint32_t next_ = 0;
  size_t in_use_ = 0;
};

// The sessions of one edge with their outside addresses.
class NatTable {
 public:
  using SessionId = uint64_t;

  explicit NatTable(Ipv4Range range) : pool_(range) {}

  // Gives a session an outside address for its packets from `client` (the tunnel address the edge
  // assigned it). nullopt when the range is used up or the session is already open.
  std::optional<Ipv4> open(SessionId session, Ipv4 client);
  void close(SessionId session);

  // A packet from a session toward the service: its source must be the session's client address and
  // becomes the session's outside address. False: drop it.
  bool outbound(SessionId session, std::span<uint8_t> packet) const;
  // A packet from the service: the session whose outside address it is sent to, with the destination
  // rewritten to that session's client address. nullopt: drop it.
  std::optional<SessionId> inbound(std::span<uint8_t> packet) const;

 private:
  struct Entry {
    Ipv4 client;
    Ipv4 outside;
  };
  AddressPool pool_;
  std::map<SessionId, Entry> by_session_;
  std::map<Ipv4, SessionId> by_outside_;
};

}  // namespace tovra::lab
