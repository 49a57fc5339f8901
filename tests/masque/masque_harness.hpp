// Shared pieces of the MASQUE tests: the test runtime, a device identity, and a fake edge with a connector that
// pins its key.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "config/settings.hpp"
#include "crypto/keys.hpp"
#include "crypto/masque_tls.hpp"
#include "edge/fake_edge.hpp"
#include "masque/session.hpp"
#include "rt/rt.hpp"
#include "runtime/test_runtime.hpp"

namespace tovra::masque_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using rt::testing::run_async;

// A device key as the credentials hold it, with its public key.
struct Device {
  std::string private_key_b64;
  Bytes spki_der;
};

inline Device make_device() {
  auto key = generate_p256_secret();
  EXPECT_TRUE(key);
  return Device{*encode_warp_private_key_b64(*key), *encode_p256_public_spki_der(*key)};
}

// A started edge with a device whose connector pins the edge's key.
struct EdgeAndClient {
  std::unique_ptr<edge::FakeEdge> edge;
  Device device = make_device();
  TlsConnectorPtr connector;

  explicit EdgeAndClient(edge::EdgeOptions options = {}) {
    auto started = edge::FakeEdge::start(std::move(options));
    EXPECT_TRUE(started) << started.error().one_line();
    edge = std::move(*started);
    auto built = build_masque_tls_connector(device.private_key_b64, edge->pin_pem());
    EXPECT_TRUE(built) << built.error().one_line();
    connector = *built;
  }

  // The CONNECT-IP host is the settings' one, which the fake edge expects.
  MasqueAttempt attempt(std::string sni = "edge.test") const {
    return MasqueAttempt{sni, edge->ip(), edge->port(), settings().connect_ip_host};
  }

  // connect_masque to this edge.
  asio::awaitable<Result<MasqueSession>> connect(Duration budget = 2s, KeepaliveTimings timings = {}) const {
    return connect_to(attempt(), budget, timings);
  }
  asio::awaitable<Result<MasqueSession>> connect_to(MasqueAttempt target, Duration budget,
                                                    KeepaliveTimings timings = {},
                                                    Clock::time_point start = Clock::now()) const {
    return connect_masque_from(start, std::move(target), connector, SocketOptions{}, budget, kTunnelAddress, timings);
  }

  static constexpr Ipv4 kTunnelAddress{172, 16, 0, 2};
};

// A minimal IPv4/UDP packet of `size` bytes with a correct header checksum.
inline Bytes ipv4_packet(size_t size, uint8_t ttl = 64, uint8_t fill = 0xAB) {
  Bytes p(size, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[4] = p[5] = p[6] = p[7] = 0;
  p[8] = ttl;
  p[9] = 17;
  p[10] = p[11] = 0;
  const uint8_t addrs[] = {172, 16, 0, 2, 198, 18, 6, 80};
  std::copy(std::begin(addrs), std::end(addrs), p.begin() + 12);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += (uint32_t{p[i]} << 8) | p[i + 1];
  while (sum >> 16) sum = (sum >> 16) + (sum & 0xFFFF);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  return p;
}

inline bool header_checksum_ok(const Bytes& p) {
  uint32_t sum = 0;
  size_t h = size_t{p[0] & 0x0Fu} * 4;
  for (size_t i = 0; i < h; i += 2) sum += (uint32_t{p[i]} << 8) | p[i + 1];
  while (sum >> 16) sum = (sum >> 16) + (sum & 0xFFFF);
  return sum == 0xFFFF;
}

}  // namespace tovra::masque_test
