// A MasqueStack over a MASQUE session without a network: what the stack sends goes nowhere, nothing arrives,
// and its PING figure is the test's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/bytes.hpp"
#include "masque/masque_stack.hpp"
#include "masque/outbound_capsules.hpp"
#include "masque/session.hpp"
#include "rt/rt.hpp"

namespace tovra::tunnel_test {

struct StandInStack {
  std::shared_ptr<MasqueStack> stack;
  // The session's inbound end: dropping it closes the underlay.
  rt::Sender<Bytes> underlay;
};

inline StandInStack stand_in_stack(const rt::Executor& ex, std::shared_ptr<std::atomic<uint32_t>> ping_rtt_ms =
                                                               std::make_shared<std::atomic<uint32_t>>(0)) {
  auto stop = rt::watch_channel<bool>(false);
  auto inbound = rt::channel<Bytes>(kInboundQueueSlots);
  MasqueSession session{
      .sni = "edge.test",
      .outbound = std::make_shared<OutboundCapsules>(),
      .netstack_wake = std::make_shared<rt::Notify>(),
      .tx_blocked = std::make_shared<std::atomic<bool>>(false),
      .probe_request = std::make_shared<rt::Notify>(),
      .ping_rtt_ms = std::move(ping_rtt_ms),
      .stop_tx = stop.first,
      .inbound_rx = std::move(inbound.second),
      .endpoint_ip = Ipv4(198, 18, 1, 2),
      .connect_ms = 30,
      .local_ipv4 = Ipv4(198, 18, 0, 2),
      .tasks = SessionTasks(stop.first, {}),
  };
  return StandInStack{MasqueStack::start(ex, std::move(session)).value(), std::move(inbound.first)};
}

}  // namespace tovra::tunnel_test
