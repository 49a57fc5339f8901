// A MasqueSession made by hand, and a bridge that joins its packet queues to a Linux TUN device in a
// test namespace, so that the kernel's own TCP is the peer of the userspace stack. No HTTP/2: the
// bridge stands where the datagram writer and the capsule reader stand, including their handling of
// tx_blocked and netstack_wake.
//
//   auto ts = make_test_session(rt.executor(), kStackAddress);
//   auto bridge = SessionBridge::create(rt.executor(), "pump", kStackAddress, std::move(ts.packets), {});
//   auto stack = MasqueStack::start(rt.executor(), std::move(ts.session));
//   int listener = tcp_listen((*bridge)->ns(), (*bridge)->peer_address(), 0).release();
//   ... stack->connect_tcp((*bridge)->peer_address(), port, 5s) reaches that listener.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/ipv4.hpp"
#include "masque/outbound_capsules.hpp"
#include "masque/session.hpp"
#include "netns/netns.hpp"
#include "rt/mpsc.hpp"
#include "rt/sync.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "tunbridge/impaired_link.hpp"

namespace tovra::tunbridge {

// The far ends of a session's packet queues and the two shared pieces its writer uses.
struct PacketEnds {
  std::shared_ptr<OutboundCapsules> outbound;  // what the stack sends (the datagram writer's end)
  rt::Sender<Packet> inbound_tx;               // what the stack receives (the capsule reader's end)
  std::shared_ptr<rt::Notify> netstack_wake;
  std::shared_ptr<std::atomic<bool>> tx_blocked;
};

// What the stack sent, packet by packet: the capsule batches taken from a session's outbound capsules (as the
// datagram writer takes them, which frees their slots) and unpacked.
class SentPackets {
 public:
  explicit SentPackets(std::shared_ptr<OutboundCapsules> outbound) : outbound_(std::move(outbound)) {}

  // The next packet sent, without waiting.
  std::optional<Packet> try_next();
  // The next packet sent within `limit`.
  boost::asio::awaitable<std::optional<Packet>> next(std::chrono::milliseconds limit);
  // Packets sent and not taken yet (here, or still waiting in the outbound capsules).
  std::size_t size() const { return unpacked_.size() + outbound_->queued(); }

 private:
  std::shared_ptr<OutboundCapsules> outbound_;
  std::deque<Packet> unpacked_;
};

// The packets of one batch of DATAGRAM capsules.
std::vector<Packet> unpack_capsules(ByteView batch);

struct TestSession {
  MasqueSession session;  // queues of 256 and 512 slots, connect_ms 7, one task that waits for the stop
  PacketEnds packets;
  std::shared_ptr<rt::Notify> probe_request;
  rt::WatchReceiver<bool> stop_rx;  // turns true when the session is shut down
};

// A session with the given tunnel address, edge 198.18.0.100:443 and server name "edge.test".
TestSession make_test_session(const rt::Executor& ex, Ipv4 local_ipv4);

struct SessionBridgeConfig {
  Ipv4 peer_address{198, 18, 60, 1};  // the kernel's address on the TUN device
  Impairment to_peer;                 // stack -> kernel
  Impairment to_stack;                // kernel -> stack
};

struct BridgeCounters {
  std::atomic<uint64_t> to_peer{0};   // packets written to the TUN device
  std::atomic<uint64_t> to_stack{0};  // packets put on the inbound queue
  std::atomic<uint64_t> dropped{0};   // by the impairment, both ways
  std::atomic<uint64_t> reordered{0};
  std::atomic<uint64_t> duplicated{0};
};

class SessionBridge {
 public:
  // Creates namespace "tovra-<tag>-..." with a TUN device (utun%d, MTU 1280) whose far end is
  // stack_address, and starts moving packets on ex.
  static Result<std::unique_ptr<SessionBridge>> create(const rt::Executor& ex, std::string_view tag, Ipv4 stack_address,
                                                       PacketEnds packets, SessionBridgeConfig config = {});
  ~SessionBridge();
  SessionBridge(const SessionBridge&) = delete;
  SessionBridge& operator=(const SessionBridge&) = delete;

  const netns::NetNs& ns() const { return ns_; }
  Ipv4 peer_address() const { return peer_address_; }
  const std::string& device() const { return device_; }
  const BridgeCounters& counters() const { return *counters_; }

  // Stops both directions and drops the queue ends: the stack sees its underlay close.
  void close_underlay();

 private:
  SessionBridge(netns::NetNs ns, Ipv4 peer, std::string device)
      : ns_(std::move(ns)), peer_address_(peer), device_(std::move(device)) {}

  netns::NetNs ns_;
  Ipv4 peer_address_;
  std::string device_;
  std::shared_ptr<BridgeCounters> counters_ = std::make_shared<BridgeCounters>();
  std::vector<rt::JoinHandle<void>> tasks_;
};

}  // namespace tovra::tunbridge
