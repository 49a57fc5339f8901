#include "netstack/interface.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

#include "netstack/checksum.hpp"
#include "netstack/wire.hpp"

namespace tovra::netstack {

namespace {

// Segments one socket may send per egress call before the next socket's turn.
constexpr int burst_per_socket = 16;

// The sockets keep 0 for "timer not armed": the caller's clock (which may start at 0) is shifted by
// a constant so that no real instant is 0.
constexpr int64_t time_base = int64_t{1} << 32;
int64_t internal(StackInstant now) { return now.count() + time_base; }

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

Interface::Interface(const InterfaceConfig& config, StackInstant now)
    : mtu_(config.mtu), rng_(config.random_seed), last_now_(internal(now)) {
  ip_id_ = static_cast<uint16_t>(next_random());
  reply_.resize(mtu_);
}

uint64_t Interface::next_random() { return splitmix64(rng_); }

uint32_t Interface::initial_sequence(int64_t now) {
  // A random offset plus a clock ticking every 4 microseconds (RFC 9293 3.4.1).
  return static_cast<uint32_t>(next_random()) + static_cast<uint32_t>(now / 4);
}

bool Interface::has_route(Ipv4 remote) const { return gateway_.has_value() || (address_ && remote == *address_); }

std::optional<ByteView> Interface::ingress(StackInstant now_i, ByteView packet, SocketSet& sockets) {
  int64_t now = internal(now_i);
  last_now_ = now;
  ++stats_.rx_packets;
  IpError ip_error{};
  auto ip = parse_ipv4(packet, &ip_error);
  if (!ip) {
    ++stats_.rx_dropped;
    if (ip_error == IpError::bad_checksum) ++stats_.rx_bad_checksum;
    return std::nullopt;
  }
  if (!address_ || ip->dst != *address_) {
    ++stats_.rx_dropped;
    return std::nullopt;
  }

  if (ip->protocol == ip_proto_tcp) {
    bool bad_checksum = false;
    auto seg = parse_tcp(*ip, &bad_checksum);
    if (!seg) {
      ++stats_.rx_dropped;
      if (bad_checksum) ++stats_.rx_bad_checksum;
      return std::nullopt;
    }
    if (auto entry = sockets.find(seg->src, seg->tcp.src_port, seg->dst, seg->tcp.dst_port)) {
      sockets.ready_->push(*entry);  // an answer or more data may be due now
      TcpSocket& socket = *sockets.entries_[*entry];
      socket.stack_changed_ = true;
      if (socket.process(now, *seg) == TcpSocket::Verdict::reset_reply)
        return reset_reply(seg->dst, seg->src, seg->tcp, static_cast<uint32_t>(seg->payload.size()));
      return std::nullopt;
    }
    if (seg->tcp.has(tcp_flag::rst)) return std::nullopt;  // never answer a reset
    ++stats_.resets_sent;
    return reset_reply(seg->dst, seg->src, seg->tcp, static_cast<uint32_t>(seg->payload.size()));
  }

  if (ip->protocol == ip_proto_icmp) {
    ByteView icmp = ip->payload;
    if (icmp.size() < 8 || checksum_finish(checksum_add(icmp)) != 0) {
      ++stats_.rx_dropped;
      return std::nullopt;
    }
    if (icmp[0] != 8 || icmp[1] != 0) return std::nullopt;  // only echo requests get an answer
    std::size_t total = ipv4_header_len + icmp.size();
    if (total > mtu_) return std::nullopt;
    uint8_t* out = reply_.data();
    std::memcpy(out + ipv4_header_len, icmp.data(), icmp.size());
    uint8_t* reply = out + ipv4_header_len;
    reply[0] = 0;  // echo reply
    reply[2] = reply[3] = 0;
    uint16_t c = checksum_finish(checksum_add(ByteView(reply, icmp.size())));
    std::memcpy(reply + 2, &c, 2);
    write_ipv4_header(out, total, next_ip_id(), ip_proto_icmp, *address_, ip->src);
    ++stats_.echo_replies;
    return ByteView(out, total);
  }

  ++stats_.rx_dropped;
  return std::nullopt;
}

ByteView Interface::reset_reply(Ipv4 src, Ipv4 dst, const TcpHeader& tcp, uint32_t payload_len) {
  // RFC 9293 3.10.7.1: take the sequence number from the ACK field when there is one, otherwise
  // acknowledge everything the segment occupied.
  Seq seq(0);
  Seq ack(0);
  uint8_t flags = tcp_flag::rst;
  if (tcp.has(tcp_flag::ack)) {
    seq = tcp.ack;
  } else {
    uint32_t len = payload_len + (tcp.has(tcp_flag::syn) ? 1 : 0) + (tcp.has(tcp_flag::fin) ? 1 : 0);
    ack = tcp.seq + len;
    flags |= tcp_flag::ack;
  }
  uint8_t* out = reply_.data();
  write_tcp_header(out + ipv4_header_len, tcp.dst_port, tcp.src_port, seq, ack, flags, 0, tcp_header_len);
  fill_tcp_checksum(std::span<uint8_t>(out + ipv4_header_len, tcp_header_len), src, dst);
  write_ipv4_header(out, ipv4_header_len + tcp_header_len, next_ip_id(), ip_proto_tcp, src, dst);
  return ByteView(out, ipv4_header_len + tcp_header_len);
}

bool Interface::egress(StackInstant now_i, Device& device, SocketSet& sockets) {
  int64_t now = internal(now_i);
  last_now_ = now;
  ReadyList& ready = *sockets.ready_;
  ready.take_due(now);
  bool emitted = false;
  // One turn for each socket in line now. A socket that used its whole burst goes to the back of the
  // line; one with nothing more to send waits for its timer or its next event.
  for (std::size_t turns = ready.size(); turns > 0; --turns) {
    const std::size_t entry = ready.front();
    TcpSocket& socket = *sockets.entries_[entry];
    socket.stack_changed_ = true;
    auto r = TcpSocket::DispatchResult::idle;
    for (int b = 0; b < burst_per_socket; ++b) {
      r = socket.dispatch(now, *this, device);
      if (r != TcpSocket::DispatchResult::sent) break;
      emitted = true;
    }
    if (r == TcpSocket::DispatchResult::blocked) return emitted;  // first in line again next time
    ready.pop_front();
    if (r == TcpSocket::DispatchResult::sent) {
      ready.push(entry);
    } else {
      ready.arm(entry, socket.poll_at(now));
    }
  }
  return emitted;
}

std::optional<StackDuration> Interface::poll_delay(StackInstant now_i, const SocketSet& sockets) const {
  int64_t now = internal(now_i);
  const ReadyList& ready = *sockets.ready_;
  int64_t at = ready.next_timer();
  for (std::size_t entry : ready.queued()) at = std::min(at, sockets.entries_[entry]->poll_at(now));
  if (at == ReadyList::never) return std::nullopt;
  return StackDuration(std::max<int64_t>(at - now, 0));
}

}  // namespace tovra::netstack
