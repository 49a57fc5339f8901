// The connect sequence: from the client's configuration to a running session.
//
// connect_session races the MASQUE edge endpoints, starts the userspace stack on the winning session, settles
// the device key (the stored one, a newly registered one, or the configured psk), opens and authenticates the
// first exit stream, and builds the session: the registry, the queues, the stop signal and the session's tasks.
// When the exit server cannot be reached or authenticated over an endpoint, that endpoint is dropped and the
// race runs again over the others, three attempts at most. connect_or_cancel lets a disconnect cancel it.
//
//   auto connecting = connect_session(context, "my-laptop", stored_key);
//   auto cancellable = connect_or_cancel(epoch_rx, std::move(connecting));
//   Result<ConnectedSession> done = co_await std::move(cancellable);
//
// Guarantees:
// - A failed or cancelled connect leaves nothing running: everything an attempt opened is released, and
//   session tasks exist only once connect_session has built the whole session (it does so without waiting).
// - A device key registered in one attempt is kept for the later attempts of the same call (the exit server
//   knows it from then on) and reported in registered_psk_hex when the call succeeds.
// - The assigned address is used only when it is a dotted IPv4 address after trimming white space; the
//   report and the telemetry carry that trimmed text.
// - The device key and the session token never appear in an error or a log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/ipv4.hpp"
#include "config/config.hpp"
#include "config/settings_values.hpp"
#include "masque/session.hpp"
#include "rt/rt.hpp"
#include "sockbind/sockbind.hpp"
#include "tunnel/active_session.hpp"
#include "tunnel/callback_gate.hpp"
#include "tunnel/callbacks.hpp"
#include "tunnel/exit_stream.hpp"
#include "tunnel/session_tasks.hpp"
#include "tunnel/supervisor.hpp"

namespace tovra {

inline constexpr std::string_view kHelsinkiColo = "HEL";
inline constexpr std::size_t kConnectAttempts = 3;

// The caller's result, in the order of its JSON form.
struct ConnectReport {
  std::string assigned_ip;
  std::optional<std::string> registered_psk_hex;  // the new device key, 64 lower-case hex digits
  std::string helsinki_ip;
  std::string helsinki_sni;
  std::string helsinki_colo;
  uint32_t masque_rtt_ms = 0;
  uint32_t exit_rtt_ms = 0;
  uint32_t total_connect_ms = 0;

  bool operator==(const ConnectReport&) const = default;
};

struct EngineTimings {
  Duration race_stagger = std::chrono::milliseconds(120);
  Duration race_budget = std::chrono::seconds(4);
  StreamKeepaliveTimings keepalive;
  SupervisorTimings supervisor;
};

// The built-in outside values a connect works with, read from the settings by the client.
struct EngineSettings {
  std::vector<std::string> edge_addresses;  // MASQUE edges raced after the configured ones
  EdgeNames edge;                           // server names and CONNECT-IP host of the MASQUE sessions
  TraceSettings trace;                      // the page the session's trace probe fetches
  std::string ca_file;                      // public roots: the trace server, an exit server without a fingerprint

  static EngineSettings from(const Settings& settings);
};

// What connect_session reads from the client.
struct ConnectContext {
  TovraConfig config;
  std::shared_ptr<TelemetryStore> telemetry;
  std::shared_ptr<ClientCounters> counters;
  SessionCallbacks callbacks;
  ProtectFdHook protect_fd;
  EngineTimings timings;
  EngineSettings settings;
};

struct ConnectedSession {
  ActiveSession session;
  ConnectReport report;
};

// "invalid direct_address: {}" with the whole configured text.
Error direct_address_error(const TovraConfig& config);

// The exit server's address and port (443 when none is given).
struct ExitAddress {
  Ipv4 ip;
  uint16_t port = 443;
};
Result<ExitAddress> parse_direct_address(const TovraConfig& config);

// num_connections clamped to 1 ..= 2; 2 when not configured.
uint32_t stream_target(const TovraConfig& config);

// The address the exit server assigned, trimmed, when it is a dotted IPv4 address.
Result<std::string> checked_assigned_ip(std::string_view assigned);

// The engine's ExitOpener: TLS exit streams through the session's MASQUE stack, joined with the session token.
class StackExitOpener {
 public:
  using Stream = ExitStream;
  StackExitOpener(std::shared_ptr<MasqueStack> stack, ExitServer exit, Bytes device_key, Bytes session_token);

  boost::asio::awaitable<Result<std::shared_ptr<ExitStream>>> connect();
  boost::asio::awaitable<Status> join(ExitStream& stream);
  bool alive() const;
  rt::WatchReceiver<bool> subscribe_closed() const;

 private:
  std::shared_ptr<MasqueStack> stack_;
  ExitServer exit_;
  Bytes device_key_;
  Bytes session_token_;
};

boost::asio::awaitable<Result<ConnectedSession>> connect_session(ConnectContext client, std::string device_label,
                                                                 std::optional<Bytes> stored_device_key);

// What a client runs for each connect: connect_session, or a stand-in that builds sessions of its own (tests).
using ConnectSequence = std::function<boost::asio::awaitable<Result<ConnectedSession>>(
    ConnectContext client, std::string device_label, std::optional<Bytes> stored_device_key)>;

// The connect's result, or "connect cancelled" once `epoch` sees a new value (or loses its sender); the connect
// is then abandoned wherever it stands and releases what it had opened.
boost::asio::awaitable<Result<ConnectedSession>> connect_or_cancel(
    rt::WatchReceiver<uint64_t> epoch, boost::asio::awaitable<Result<ConnectedSession>> connecting);

}  // namespace tovra
