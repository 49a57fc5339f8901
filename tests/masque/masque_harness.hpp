// Shared pieces of the MASQUE tests: a 3-thread runtime like the engine's, a device identity, and a
// fake edge with a connector that pins its key.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/keys.hpp"
#include "crypto/masque_tls.hpp"
#include "edge/fake_edge.hpp"
#include "masque/session.hpp"
#include "rt/rt.hpp"

// ASSERT_* returns; inside a coroutine use this instead.
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

// Checks around a co_await. The co_await stays a statement of its own, outside gtest's macros, and its
// arguments are named first: GCC 12 mishandles temporaries (braced ones, lambdas) of a co_await expression.
#define CO_ASSERT_AWAIT(expr)                      \
  do {                                             \
    auto co_result_ = co_await expr;               \
    if (!co_result_) {                             \
      ADD_FAILURE() << "assertion failed: " #expr; \
      co_return;                                   \
    }                                              \
  } while (0)
#define CO_ASSERT_EVENTUALLY(cond)                                     \
  do {                                                                 \
    auto co_pred_ = [&] { return static_cast<bool>(cond); };           \
    bool co_ok_ = co_await ::tovra::masque_test::eventually(co_pred_); \
    if (!co_ok_) {                                                     \
      ADD_FAILURE() << "never became true: " #cond;                    \
      co_return;                                                       \
    }                                                                  \
  } while (0)
#define CO_EXPECT_EVENTUALLY(cond)                                     \
  do {                                                                 \
    auto co_pred_ = [&] { return static_cast<bool>(cond); };           \
    bool co_ok_ = co_await ::tovra::masque_test::eventually(co_pred_); \
    EXPECT_TRUE(co_ok_) << "never became true: " #cond;                \
  } while (0)

namespace tovra::masque_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Runs body() as a task on a 3-thread io_context and waits for it (30 s at most). Afterwards every task
// the body left behind must wind down by itself within 5 s: a runtime that does not drain means a task
// that never ends (and tearing down live tasks would only hide it).
inline void run_async(std::function<asio::awaitable<void>()> body) {
  asio::io_context ioc(3);
  auto work = asio::make_work_guard(ioc);
  rt::Executor ex = ioc.get_executor();
  auto done = asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        rt::JoinResult<void> r = co_await rt::spawn(ex, body()).join();
        if (!r) throw std::runtime_error("test task ended: " + r.error().message);
      },
      asio::use_future);
  std::vector<std::future<void>> pool;
  for (int i = 0; i < 3; ++i) pool.push_back(std::async(std::launch::async, [&] { ioc.run(); }));
  bool finished = done.wait_for(30s) == std::future_status::ready;
  work.reset();
  bool drained = true;
  for (auto& t : pool) drained = drained && t.wait_for(5s) == std::future_status::ready;
  if (!drained) ioc.stop();
  for (auto& t : pool) t.wait();
  ASSERT_TRUE(finished) << "test task hung";
  EXPECT_TRUE(drained) << "tasks were still running after the test";
  done.get();
}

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

  MasqueAttempt attempt(std::string sni = "edge.test") const { return MasqueAttempt{sni, edge->ip(), edge->port()}; }

  // connect_masque to this edge. (Tests build every argument outside the co_await: GCC 12 mishandles
  // braced temporaries and lambdas inside a co_await expression.)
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

// Polls pred every millisecond until it holds or `limit` passes. Name the predicate before the co_await.
template <class Pred>
asio::awaitable<bool> eventually(Pred pred, Clock::duration limit = 5s) {
  auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= deadline) co_return false;
    co_await rt::sleep(1ms);
  }
  co_return true;
}

}  // namespace tovra::masque_test
