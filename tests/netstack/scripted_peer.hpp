// A scripted TCP peer for unit tests: the test crafts the peer's segments byte by byte, reads what
// the stack emits through a capturing device, and moves virtual time itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "netstack/interface.hpp"
#include "netstack/wire.hpp"

namespace tovra::netstack::testing {

using Bytes = std::vector<uint8_t>;

// A device that keeps every packet the stack writes; it can be told to refuse tokens.
class CaptureDevice final : public Device {
 public:
  std::size_t mtu() const override { return mtu_value; }
  TxToken* transmit(StackInstant) override {
    if (refuse) return nullptr;
    return &token_;
  }

  std::size_t mtu_value = 1280;
  bool refuse = false;
  std::deque<Bytes> sent;

 private:
  struct Token final : TxToken {
    explicit Token(CaptureDevice& d) : dev(d) {}
    void consume(std::size_t len, PacketWriter write) override {
      Bytes b(len);
      write(b);
      dev.sent.push_back(std::move(b));
    }
    void release() noexcept override {}
    CaptureDevice& dev;
  };
  Token token_{*this};
};

// Options a crafted segment may carry.
struct PeerOptions {
  std::optional<uint16_t> mss = {};
  std::optional<uint8_t> window_scale = {};
  bool sack_permitted = false;
  std::vector<std::pair<uint32_t, uint32_t>> sacks = {};
};

inline Bytes tcp_options_bytes(const PeerOptions& o) {
  Bytes b;
  if (o.mss) b.insert(b.end(), {2, 4, uint8_t(*o.mss >> 8), uint8_t(*o.mss)});
  if (o.window_scale) b.insert(b.end(), {1, 3, 3, *o.window_scale});
  if (o.sack_permitted) b.insert(b.end(), {1, 1, 4, 2});
  if (!o.sacks.empty()) {
    b.insert(b.end(), {1, 1, 5, uint8_t(2 + 8 * o.sacks.size())});
    for (auto [s, e] : o.sacks) {
      uint8_t v[8];
      store_be32(v, s);
      store_be32(v + 4, e);
      b.insert(b.end(), v, v + 8);
    }
  }
  while (b.size() % 4) b.push_back(0);
  return b;
}

// A whole IPv4 packet carrying one TCP segment, checksums right.
inline Bytes make_tcp_packet(Ipv4 src, Ipv4 dst, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack,
                             uint8_t flags, uint16_t window, const PeerOptions& opts = {},
                             std::span<const uint8_t> payload = {}) {
  Bytes o = tcp_options_bytes(opts);
  std::size_t tcp_len = tcp_header_len + o.size();
  Bytes p(ipv4_header_len + tcp_len + payload.size());
  write_tcp_header(p.data() + ipv4_header_len, sport, dport, Seq(seq), Seq(ack), flags, window, tcp_len);
  std::copy(o.begin(), o.end(), p.begin() + ipv4_header_len + tcp_header_len);
  std::copy(payload.begin(), payload.end(), p.begin() + ipv4_header_len + tcp_len);
  fill_tcp_checksum(std::span<uint8_t>(p.data() + ipv4_header_len, tcp_len + payload.size()), src, dst);
  write_ipv4_header(p.data(), p.size(), 1, ip_proto_tcp, src, dst);
  return p;
}

// A parsed segment the stack sent, with its payload copied out.
struct Sent {
  SegmentView view;
  Bytes payload;
  Bytes packet;
  const TcpHeader& tcp() const { return view.tcp; }
  uint32_t seq() const { return view.tcp.seq.value(); }
  uint32_t ack() const { return view.tcp.ack.value(); }
  bool has(uint8_t f) const { return view.tcp.has(f); }
};

inline std::optional<Sent> parse_sent(Bytes packet) {
  Sent s;
  s.packet = std::move(packet);
  auto ip = parse_ipv4(s.packet);
  if (!ip || ip->protocol != ip_proto_tcp) return std::nullopt;
  auto seg = parse_tcp(*ip);
  if (!seg) return std::nullopt;
  s.view = *seg;
  s.payload.assign(seg->payload.begin(), seg->payload.end());
  return s;
}

inline Bytes pattern(std::size_t n, uint32_t salt = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 131 + salt * 7 + (i >> 8)) & 0xff);
  return b;
}

constexpr uint32_t peer_iss = 0x10000000;

// One interface, one socket and a scripted peer at 198.18.0.1:80 talking to us at 198.18.0.2.
class ScriptedPeer : public ::testing::Test {
 protected:
  Ipv4 local{198, 18, 0, 2};
  Ipv4 remote{198, 18, 0, 1};
  uint16_t local_port = 40000;
  uint16_t remote_port = 80;
  int64_t now_us = 5'000'000;

  Interface iface{InterfaceConfig{.random_seed = 0x7590EF39, .mtu = 1280}, StackInstant(5'000'000)};
  SocketSet sockets;
  CaptureDevice dev;
  SocketHandle handle;

  // Peer's view of the connection.
  uint32_t our_iss = 0;  // the stack's initial sequence number
  uint32_t peer_nxt = peer_iss + 1;
  uint32_t our_wscale = 0;

  void SetUp() override {
    iface.set_address(local);
    iface.set_default_route(Ipv4(198, 18, 0, 1));
  }

  // Starts over with a fresh interface (same seed) whose clock begins at start_us.
  void restart_interface(int64_t start_us) {
    now_us = start_us;
    iface = Interface(InterfaceConfig{.random_seed = 0x7590EF39, .mtu = 1280}, StackInstant(start_us));
    iface.set_address(local);
    iface.set_default_route(Ipv4(198, 18, 0, 1));
    sockets = SocketSet();
  }

  StackInstant now() const { return StackInstant(now_us); }
  void advance_ms(int64_t ms) { now_us += ms * 1000; }
  void advance_us(int64_t us) { now_us += us; }
  TcpSocket& sock() { return sockets.get(handle); }

  void open_socket(std::size_t rx = 1 << 20, std::size_t tx = 512 << 10) {
    TcpSocket s(rx, tx);
    ASSERT_TRUE(s.connect(iface, remote, remote_port, local_port).has_value());
    handle = sockets.add(std::move(s));
  }

  // Runs egress until the stack has nothing more; returns what it sent.
  std::vector<Sent> egress() {
    while (iface.egress(now(), dev, sockets)) {
    }
    std::vector<Sent> out;
    while (!dev.sent.empty()) {
      auto s = parse_sent(std::move(dev.sent.front()));
      dev.sent.pop_front();
      EXPECT_TRUE(s.has_value()) << "the stack sent a malformed segment";
      if (s) out.push_back(std::move(*s));
    }
    return out;
  }

  std::optional<Bytes> deliver(const Bytes& packet) {
    auto r = iface.ingress(now(), packet, sockets);
    if (!r) return std::nullopt;
    return Bytes(r->begin(), r->end());
  }

  // A segment from the peer to our socket.
  std::optional<Bytes> peer_send(uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window,
                                 std::span<const uint8_t> payload = {}, const PeerOptions& opts = {}) {
    return deliver(make_tcp_packet(remote, local, remote_port, local_port, seq, ack, flags, window, opts, payload));
  }

  // Connects and completes the handshake; the peer announces window scale 7 and SACK unless told.
  void establish(const PeerOptions& syn_ack_opts = {.mss = 1240, .window_scale = 7, .sack_permitted = true},
                 uint16_t window = 65535) {
    open_socket();
    auto out = egress();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].has(tcp_flag::syn));
    our_iss = out[0].seq();
    our_wscale = out[0].tcp().window_scale.value_or(0);
    advance_ms(10);  // the round trip of the handshake
    peer_send(peer_iss, our_iss + 1, tcp_flag::syn | tcp_flag::ack, window, {}, syn_ack_opts);
    ASSERT_EQ(sock().state(), TcpState::established);
    auto ack = egress();
    ASSERT_EQ(ack.size(), 1u);
    ASSERT_EQ(ack[0].ack(), peer_iss + 1);
    peer_nxt = peer_iss + 1;
  }

  // Queues n bytes on the socket and returns the segments the stack sends at once.
  std::vector<Sent> send_bytes(const Bytes& data) {
    EXPECT_EQ(sock().send(data), data.size());
    return egress();
  }
};

}  // namespace tovra::netstack::testing
