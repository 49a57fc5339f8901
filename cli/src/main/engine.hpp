// The engine as the command line drives it: a client made from a configuration (JSON text) and a table of C
// callbacks, connected once, fed outbound packets, asked for its figures and disconnected; and the exit-server
// probe behind the ping and probe commands.
//
// Guarantees every Engine gives:
// - make_client and EngineClient::connect block the calling thread (the command line calls them from the
//   pool for blocking work, never from a runtime worker).
// - disconnect() may be called from any thread at any time, repeatedly, also while connect() runs on another
//   thread (which then ends with an error). When it returns, no callback is running and none will start, so
//   the callbacks' user data may be released.
// - write_packets() and stats() may be called from any thread while connected.
// - The callbacks are called from the engine's own threads; every pointer they get is valid for the call only.
// - probe_exit_server runs on the awaiting task's executor and never fails: its failures are rows of the report.
//
// The records are the engine facade's (tunnel/client.hpp): its connect report, callback table and telemetry.
// The real engine, TovraClient, sits behind make_real_engine().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/ipv4.hpp"
#include "config/config.hpp"
#include "rt/rt.hpp"
#include "scanner/exit_probe.hpp"
#include "sockbind/sockbind.hpp"
#include "tunnel/callbacks.hpp"
#include "tunnel/connect.hpp"

namespace tovra::cli {

class EngineClient {
 public:
  virtual ~EngineClient() = default;
  // Brings a session up; blocks. `device_key` is the key stored for this location, if any.
  virtual Result<ConnectReport> connect(const std::string& device_label, std::optional<ByteView> device_key) = 0;
  virtual void disconnect() = 0;
  virtual TovraTelemetry stats() = 0;
  // Outbound IPv4 packets, in order.
  virtual void write_packets(std::span<const ByteView> packets) = 0;
};

// One run of the exit-server probe: the MASQUE race over `candidates` (with no server names of their own),
// then TCP and TLS to the exit server with `inner_sni`, its certificate compared with `expected_fp` if given.
struct ExitProbeRequest {
  std::string inner_sni;
  std::vector<std::string> candidates;
  std::optional<std::string> expected_fp;
  WarpCredentials credentials;
  SocketOptions sockets;
  Ipv4 target_ip;
  uint16_t target_port = 443;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // A new client; blocks. Errors: the configuration's ("invalid TovraConfig JSON" over the reader's).
  virtual Result<std::unique_ptr<EngineClient>> make_client(const std::string& config_json, Callbacks callbacks) = 0;
  // How far the exit server can be reached (scanner/exit_probe.hpp).
  virtual rt::awaitable<ProbeReport> probe_exit_server(ExitProbeRequest request) = 0;
};

// The engine of this build.
std::shared_ptr<Engine> make_real_engine();

// The records as pretty JSON (two spaces of indent, keys in field order, an absent key hex as null), without
// a line feed at the end.
std::string connect_report_json(const ConnectReport& report);
std::string live_stats_json(const TovraTelemetry& stats);

}  // namespace tovra::cli
