// One MASQUE session: TCP to an edge endpoint, TLS with the device certificate and the pinned edge key,
// HTTP/2, and one CONNECT-IP request whose stream then carries IP packets as DATAGRAM capsules.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/ipv4.hpp"
#include "base/time.hpp"
#include "crypto/encoding.hpp"
#include "crypto/tls_connector.hpp"
#include "masque/h2_client.hpp"
#include "masque/outbound_capsules.hpp"
#include "masque/packet_pool.hpp"
#include "masque/ping_keepalive.hpp"
#include "rt/mpsc.hpp"
#include "rt/sync.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "sockbind/sockbind.hpp"

namespace tovra {

// One dial target of the MASQUE edge.
struct MasqueAttempt {
  std::string sni;
  Ipv4 ip;
  uint16_t port = 443;
  std::string connect_ip_host;  // host of the CONNECT-IP request's authority (a setting)

  // "{ip}:{port} (sni={sni})", the name of the attempt in every error message.
  std::string label() const;
  bool operator==(const MasqueAttempt&) const = default;
};

// The MASQUE edge's built-in names (settings): the server names tried when neither the configuration nor the
// credentials name any, and the host of every CONNECT-IP request's authority.
struct EdgeNames {
  std::vector<std::string> snis;
  std::string connect_ip_host;
};

inline constexpr size_t kInboundQueueSlots = 512;
// Room of every packet buffer of a session's pool: the stack's MTU.
inline constexpr size_t kSessionPacketCapacity = 1280;

// A session's background tasks. Shutting down sends true on the stop watch, then aborts every task in
// start order and empties the list; destroying the list shuts it down.
class SessionTasks {
 public:
  SessionTasks(rt::WatchSender<bool> stop_tx, std::vector<rt::JoinHandle<void>> handles)
      : stop_tx_(std::move(stop_tx)), handles_(std::move(handles)) {}
  SessionTasks(SessionTasks&& o) noexcept : stop_tx_(std::move(o.stop_tx_)), handles_(std::exchange(o.handles_, {})) {}
  SessionTasks& operator=(SessionTasks&& o) noexcept;
  ~SessionTasks() { shutdown(); }

  void shutdown();
  // In start order: HTTP/2 driver, datagram writer, capsule reader, stop watcher, then the PING
  // keepalive when it was started.
  const std::vector<rt::JoinHandle<void>>& handles() const { return handles_; }
  size_t size() const { return handles_.size(); }

 private:
  std::optional<rt::WatchSender<bool>> stop_tx_;
  std::vector<rt::JoinHandle<void>> handles_;
};

// An established session. Tasks share only the pieces behind shared handles; the record itself has one
// owner at a time (the caller of connect_masque, then the stack).
struct MasqueSession {
  std::string sni;
  std::shared_ptr<OutboundCapsules> outbound;          // outgoing IP packets, written as capsules
  std::shared_ptr<rt::Notify> netstack_wake;           // wakes the stack's packet pump
  std::shared_ptr<std::atomic<bool>> tx_blocked;       // set by the stack, cleared by the writer
  std::shared_ptr<rt::Notify> probe_request;           // asks for an immediate PING
  std::shared_ptr<std::atomic<uint32_t>> ping_rtt_ms;  // last PING round trip; connect_ms until the first
  rt::WatchSender<bool> stop_tx;                       // sending true stops the whole session
  std::optional<rt::Receiver<Bytes>> inbound_rx;       // received IP packets, until the stack takes them
  Ipv4 endpoint_ip;
  uint32_t connect_ms = 1;
  Ipv4 local_ipv4;
  uint16_t endpoint_port = 443;
  // The strand of the session's tasks and of the HTTP/2 connection's loops; the stack's pump joins it, so
  // that a packet goes from one to the next on the same thread. None: the tasks run on strands of their own.
  std::optional<rt::Executor> strand;
  // The buffers of received packets: the capsule reader takes them, the stack gives them back.
  std::shared_ptr<PacketPool> packets = std::make_shared<PacketPool>(kSessionPacketCapacity);
  // Declared last so that destroying the record shuts the session down before anything else is released.
  SessionTasks tasks;

  // Stops the session and aborts its tasks; a second call does nothing.
  void shutdown() { tasks.shutdown(); }
};

// Whether a TLS server name can be made from the text: an IP address, or a DNS name (labels of letters,
// digits, '-' and '_', 1 to 63 characters, not starting or ending with '-'; 253 characters at most; one
// final dot allowed).
bool valid_server_name(std::string_view name);

// The stage limit: what is left of the budget, or `floor` once the budget is overspent (a remainder of
// exactly zero stays zero).
Duration remaining_or_floor(Duration budget, Duration elapsed, Duration floor);

// "{code} {reason}", with "<unknown status code>" for a code without a standard reason phrase.
std::string status_with_reason(int code);

// Dials, handshakes and asks for CONNECT-IP within the budget; see the stage messages in session.cpp.
boost::asio::awaitable<Result<MasqueSession>> connect_masque(MasqueAttempt attempt, TlsConnectorPtr connector,
                                                             SocketOptions options, Duration budget, Ipv4 local_ipv4);
// The same with the budget counted from `start` (which may lie in the past) and chosen keepalive timings.
boost::asio::awaitable<Result<MasqueSession>> connect_masque_from(TimePoint start, MasqueAttempt attempt,
                                                                  TlsConnectorPtr connector, SocketOptions options,
                                                                  Duration budget, Ipv4 local_ipv4,
                                                                  KeepaliveTimings keepalive = {});

// Drives the HTTP/2 connection, whose loops run on the task's own strand, until it ends (then stops the
// session) or the session stops.
boost::asio::awaitable<void> h2_driver_task(h2::Connection connection, rt::WatchReceiver<bool> stop_rx,
                                            rt::WatchSender<bool> stop_tx);
// Holds the session's request handle until the session stops.
boost::asio::awaitable<void> stop_watcher_task(h2::SendRequest request, rt::WatchReceiver<bool> stop_rx);

}  // namespace tovra
