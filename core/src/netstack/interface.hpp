// The stack's one IPv4 interface on an IP medium (no link layer).
//
// Typical use, all from one thread:
//   Interface iface(InterfaceConfig{.random_seed = 0x7590EF39, .mtu = 1280}, now);
//   iface.set_address(Ipv4(172, 16, 0, 2));
//   iface.set_default_route(Ipv4(172, 16, 0, 1));
//   ... for each received packet: if (auto reply = iface.ingress(now, packet, sockets)) send *reply;
//   ... while (iface.egress(now, device, sockets)) {}
//   ... sleep until iface.poll_delay(now, sockets) (or an event).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "netstack/device.hpp"
#include "netstack/socket_set.hpp"

namespace tovra::netstack {

struct InterfaceConfig {
  uint64_t random_seed = 0;  // seeds the generator of initial sequence numbers and IP ids
  std::size_t mtu = 1280;    // largest packet the interface builds
};

// Counters of the interface, for tests and benchmarks.
struct InterfaceStats {
  uint64_t rx_packets = 0;
  uint64_t rx_dropped = 0;       // malformed, bad checksum, fragment, not for us, unknown protocol
  uint64_t rx_bad_checksum = 0;  // IPv4 or TCP checksum wrong (also counted in rx_dropped)
  uint64_t tx_packets = 0;
  uint64_t resets_sent = 0;  // answers to segments for no socket
  uint64_t echo_replies = 0;
};

class Interface {
 public:
  Interface(const InterfaceConfig& config, StackInstant now);

  // The interface's single address (prefix length 32 on this point-to-point medium).
  void set_address(Ipv4 address) { address_ = address; }
  void clear_address() { address_.reset(); }
  std::optional<Ipv4> address() const { return address_; }
  // Default route for every destination off the interface; on an IP medium the gateway is only
  // a reachability marker, packets go to the device either way.
  void set_default_route(Ipv4 gateway) { gateway_ = gateway; }
  void clear_default_route() { gateway_.reset(); }

  std::size_t mtu() const { return mtu_; }

  // Processes one received IP packet (not copied); a TCP segment goes to its socket through the
  // set's map of connections. Returns the immediate answer when there is one
  // (an ICMP echo reply, or a reset for a segment that no socket takes); the span stays valid
  // until the next call on this interface. Socket replies (ACKs, data) leave on the next egress.
  std::optional<ByteView> ingress(StackInstant now, ByteView packet, SocketSet& sockets);
  // Lets the sockets with work emit what they have (timers included), asking the device for one
  // token per packet: those the program or a received segment changed since their last turn and
  // those whose timer has come, never the others. Returns whether anything was sent; stops early
  // when the device gives no token.
  bool egress(StackInstant now, Device& device, SocketSet& sockets);
  // Time until the egress should run again: zero when a socket has something to send now,
  // none when no timer is armed. Looks only at the sockets in line and the earliest timer.
  std::optional<StackDuration> poll_delay(StackInstant now, const SocketSet& sockets) const;

  const InterfaceStats& stats() const { return stats_; }

 private:
  friend class TcpSocket;

  uint64_t next_random();
  uint32_t initial_sequence(int64_t now);
  uint16_t next_ip_id() { return ip_id_++; }
  bool has_route(Ipv4 remote) const;
  int64_t last_now() const { return last_now_; }
  // Builds the reset that answers `tcp` (RFC 9293 3.10.7.1) in the reply buffer.
  ByteView reset_reply(Ipv4 src, Ipv4 dst, const TcpHeader& tcp, uint32_t payload_len);

  std::optional<Ipv4> address_;
  std::optional<Ipv4> gateway_;
  std::size_t mtu_;
  uint64_t rng_;
  uint16_t ip_id_;
  int64_t last_now_;
  Bytes reply_;  // the immediate answer
  InterfaceStats stats_;
};

}  // namespace tovra::netstack
