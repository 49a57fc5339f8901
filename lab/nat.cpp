#include "nat.hpp"

#include <algorithm>
#include <cstring>

#include "netstack/checksum.hpp"
#include "netstack/wire.hpp"

namespace tovra::lab {

namespace {

using netstack::ip_proto_icmp;
using netstack::ip_proto_tcp;
using netstack::ip_proto_udp;

constexpr size_t kSourceOffset = 12;
constexpr size_t kDestinationOffset = 16;

uint16_t load16(std::span<const uint8_t> b, size_t at) { return netstack::load_be16(&b[at]); }
uint32_t load32(std::span<const uint8_t> b, size_t at) { return netstack::load_be32(&b[at]); }
void store16(std::span<uint8_t> b, size_t at, uint16_t v) { netstack::store_be16(&b[at], v); }
void store32(std::span<uint8_t> b, size_t at, uint32_t v) { netstack::store_be32(&b[at], v); }

// A checksum after one 32-bit field of the summed data changed from `before` to `after` (RFC 1624).
uint16_t adjusted(uint16_t checksum, uint32_t before, uint32_t after) {
  uint32_t sum = static_cast<uint16_t>(~checksum);
  sum += static_cast<uint16_t>(~(before >> 16)) + static_cast<uint16_t>(~before);
  sum += (after >> 16) + (after & 0xFFFF);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Where the header and the payload of a well-formed IPv4 packet end. `quoted`: the start of a packet
// quoted in an ICMP error, which may be cut anywhere after its header.
struct Ipv4Layout {
  size_t header_len;
  size_t end;
};

std::optional<Ipv4Layout> ipv4_layout(std::span<const uint8_t> p, bool quoted) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  const size_t header_len = size_t{p[0] & 0x0Fu} * 4;
  const size_t total_len = load16(p, 2);
  if (header_len < 20 || header_len > p.size() || total_len < header_len) return std::nullopt;
  const size_t end = quoted ? std::min(total_len, p.size()) : total_len;
  if (end > p.size()) return std::nullopt;
  return Ipv4Layout{.header_len = header_len, .end = end};
}

struct Ipv4View {
  std::span<uint8_t> header;
  std::span<uint8_t> payload;
  uint8_t protocol;
  bool first_fragment;  // only the first fragment carries the transport header
};

std::optional<Ipv4View> view_ipv4(std::span<uint8_t> p, bool quoted) {
  const auto layout = ipv4_layout(p, quoted);
  if (!layout) return std::nullopt;
  return Ipv4View{
      .header = p.first(layout->header_len),
      .payload = p.subspan(layout->header_len, layout->end - layout->header_len),
      .protocol = p[9],
      .first_fragment = (load16(p, 6) & 0x1FFF) == 0,
  };
}

bool is_icmp_error(uint8_t type) {
  // destination unreachable, source quench, redirect, time exceeded, parameter problem
  return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

// Rewrites the address at `field` (kSourceOffset or kDestinationOffset) of a packet and every checksum
// that covers it. Returns false when the packet is not IPv4.
bool rewrite_address(std::span<uint8_t> packet, size_t field, uint32_t address, bool quoted) {
  auto ip = view_ipv4(packet, quoted);
  if (!ip) return false;
  const uint32_t before = load32(ip->header, field);
  if (before == address) return true;
  store32(ip->header, field, address);
  store16(ip->header, 10, adjusted(load16(ip->header, 10), before, address));
  if (!ip->first_fragment) return true;

  auto& l4 = ip->payload;
  switch (ip->protocol) {
    case ip_proto_tcp:
      if (l4.size() >= 18) store16(l4, 16, adjusted(load16(l4, 16), before, address));
      break;
    case ip_proto_udp:
      // Zero means "no checksum"; a computed zero is sent as all ones.
      if (l4.size() >= 8 && load16(l4, 6) != 0) {
        const uint16_t sum = adjusted(load16(l4, 6), before, address);
        store16(l4, 6, sum == 0 ? 0xFFFF : sum);
      }
      break;
    case ip_proto_icmp:
      // The quoted packet went the other way: its opposite address is the one being translated.
      // Quoted errors inside quoted errors are not followed.
      if (!quoted && l4.size() >= 8 + 20 && is_icmp_error(l4[0])) {
        const size_t opposite = field == kSourceOffset ? kDestinationOffset : kSourceOffset;
        auto inner = l4.subspan(8);
        if (view_ipv4(inner, true) && load32(inner, opposite) == before) {
          rewrite_address(inner, opposite, address, true);
          store16(l4, 2, 0);
          const uint16_t sum = netstack::checksum_finish(netstack::checksum_add(l4));  // in memory byte order
          std::memcpy(&l4[2], &sum, sizeof sum);
        }
      }
      break;
    default:
      break;
  }
  return true;
}

std::optional<Ipv4> address_at(std::span<const uint8_t> packet, size_t field) {
  if (!ipv4_layout(packet, false)) return std::nullopt;
  return Ipv4(load32(packet, field));
}

}  // namespace

std::optional<Ipv4Range> parse_session_range(std::string_view cidr) {
  // Host bits set are refused: most likely a typo.
  const std::optional<Ipv4Prefix> prefix = Ipv4Prefix::parse(cidr);
  if (!prefix || prefix->length() < 8 || prefix->length() > 30) return std::nullopt;
  const uint32_t size = uint32_t{1} << (32 - prefix->length());
  return Ipv4Range{.first = prefix->at(1), .count = size - 2};
}

std::optional<Ipv4> ipv4_source(std::span<const uint8_t> packet) { return address_at(packet, kSourceOffset); }
std::optional<Ipv4> ipv4_destination(std::span<const uint8_t> packet) { return address_at(packet, kDestinationOffset); }

bool rewrite_source(std::span<uint8_t> packet, Ipv4 address) {
  return rewrite_address(packet, kSourceOffset, address.value(), false);
}
bool rewrite_destination(std::span<uint8_t> packet, Ipv4 address) {
  return rewrite_address(packet, kDestinationOffset, address.value(), false);
}

AddressPool::AddressPool(Ipv4Range range) : range_(range), used_(range.count, false) {}

std::optional<Ipv4> AddressPool::acquire() {
  for (uint32_t tried = 0; tried < range_.count; ++tried) {
    const uint32_t i = next_;
    next_ = (next_ + 1) % range_.count;
    if (!used_[i]) {
      used_[i] = true;
      ++in_use_;
      return Ipv4(range_.first.value() + i);
    }
  }
  return std::nullopt;
}

void AddressPool::release(Ipv4 address) {
  const uint32_t i = address.value() - range_.first.value();
  if (!range_.contains(address) || !used_[i]) return;
  used_[i] = false;
  --in_use_;
}

std::optional<Ipv4> NatTable::open(SessionId session, Ipv4 client) {
  if (by_session_.contains(session)) return std::nullopt;
  const auto outside = pool_.acquire();
  if (!outside) return std::nullopt;
  by_session_.emplace(session, Entry{.client = client, .outside = *outside});
  by_outside_.emplace(*outside, session);
  return outside;
}

void NatTable::close(SessionId session) {
  auto it = by_session_.find(session);
  if (it == by_session_.end()) return;
  by_outside_.erase(it->second.outside);
  pool_.release(it->second.outside);
  by_session_.erase(it);
}

bool NatTable::outbound(SessionId session, std::span<uint8_t> packet) const {
  auto it = by_session_.find(session);
  if (it == by_session_.end() || ipv4_source(packet) != it->second.client) return false;
  return rewrite_source(packet, it->second.outside);
}

std::optional<NatTable::SessionId> NatTable::inbound(std::span<uint8_t> packet) const {
  const auto destination = ipv4_destination(packet);
  if (!destination) return std::nullopt;
  auto it = by_outside_.find(*destination);
  if (it == by_outside_.end()) return std::nullopt;
  rewrite_destination(packet, by_session_.at(it->second).client);
  return it->second;
}

}  // namespace tovra::lab
