// The PING keepalive of a MASQUE session's HTTP/2 connection: a PING when the edge has been silent or the
// last answer is old, or at once on request; a late or failed answer stops the session.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "masque/h2_client.hpp"
#include "rt/sync.hpp"
#include "rt/watch.hpp"

namespace tovra {

struct KeepaliveTimings {
  std::chrono::milliseconds tick{15000};          // a new timer each cycle
  std::chrono::milliseconds quiet_limit{9999};    // more silence than this makes a PING due
  std::chrono::milliseconds max_ping_age{30000};  // an answered PING this old makes a PING due
  std::chrono::milliseconds probe_answer{5000};   // answer limit for a requested probe
  std::chrono::milliseconds tick_answer{8000};    // answer limit for a PING on the tick
};

// Whether a tick sends a PING: more silence than quiet_limit, or the last answer max_ping_age old.
bool ping_due(int64_t silence_ms, std::chrono::milliseconds since_answer, const KeepaliveTimings& t);

// Silence in milliseconds: now minus the last receive, saturating; negative when the clock went back.
int64_t silence_ms(uint64_t now_unix_ms, uint64_t last_receive_ms);

boost::asio::awaitable<void> ping_keepalive_task(h2::PingPong ping, std::shared_ptr<rt::Notify> probe_request,
                                                 std::shared_ptr<std::atomic<uint64_t>> last_receive_ms,
                                                 std::shared_ptr<std::atomic<uint32_t>> ping_rtt_ms,
                                                 rt::WatchSender<bool> stop_tx, rt::WatchReceiver<bool> stop_rx,
                                                 KeepaliveTimings timings = {});

}  // namespace tovra
