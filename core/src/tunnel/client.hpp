// TovraClient: the engine's one entry point for a front end.
//
//   auto client = TovraClient::create(config_json, callbacks, protect_fd);   // or an error
//   Result<ConnectReport> report = (*client)->connect("my-laptop", stored_key);  // blocks this thread
//   (*client)->write_packets(packets);                                         // any thread
//   TovraTelemetry now = (*client)->stats();                                   // any thread
//   (*client)->disconnect();                                                   // any thread, any time
//
// The client owns a runtime of three worker threads on which every engine task and every callback runs.
//
// Guarantees:
// - connect blocks its caller (which must not be a thread that runs asynchronous tasks) while the connect
//   sequence runs on the client's runtime. It first disconnects, so every connect starts from no session. A
//   disconnect that overlaps it ends it with "connect cancelled", leaves no session and leaves the telemetry as
//   the disconnect left it (connected false, live_streams 0). After any failure the client can connect again.
// - disconnect never fails and may be called at any time from any thread, repeatedly, also from inside a
//   callback. When it returns, no callback of the earlier session or connect is running or can start (a
//   callback that itself called disconnect is the one exception: it is running), so the front end may free
//   what its callbacks use.
// - At most one loss is reported per session through on_disconnected, none after the front end's own
//   disconnect. A reported loss leaves the session stored until the front end disconnects.
// - Connects run one at a time, and a connect cancels the one in flight. However connects and disconnects
//   overlap, at most one session is stored and at most one callback gate is open (the stored session's, or
//   the running connect's); every other gate has been closed and drained before a connect or disconnect
//   returns. disconnect, stats and write_packets never wait for a connect.
// - Destroying the client disconnects and stops its runtime. The runtime is never stopped on one of its own
//   threads: a client released inside a callback hands the stopping to a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "rt/rt.hpp"
#include "rt/runtime.hpp"
#include "sockbind/sockbind.hpp"
#include "tunnel/active_session.hpp"
#include "tunnel/callback_gate.hpp"
#include "tunnel/callbacks.hpp"
#include "tunnel/connect.hpp"

namespace tovra {

inline constexpr unsigned kEngineWorkers = 3;

class TovraClient {
 public:
  // The configuration is one TovraConfig JSON value. Fails with the context "invalid TovraConfig JSON", or
  // "failed to create the engine runtime". `sequence` replaces the connect sequence in tests.
  static Result<std::unique_ptr<TovraClient>> create(std::string_view config_json, Callbacks callbacks,
                                                     ProtectFdHook protect_fd = nullptr, EngineTimings timings = {},
                                                     ConnectSequence sequence = connect_session);
  ~TovraClient();
  TovraClient(const TovraClient&) = delete;
  TovraClient& operator=(const TovraClient&) = delete;

  Result<ConnectReport> connect(std::string_view device_label, std::optional<Bytes> stored_device_key);
  void disconnect();
  // A copy of the telemetry with the live counters, stream count and PING round trip.
  TovraTelemetry stats() const;
  // Queues copies of the packets on the session's exit streams; never waits (see distribution.hpp).
  void write_packets(std::span<const ByteView> packets);

  const TovraConfig& config() const { return config_; }
  // Where each task still on the runtime was spawned (for tests and diagnostics).
  std::vector<std::string> live_tasks() const { return runtime_->live_tasks(); }

 private:
  TovraClient(TovraConfig config, EngineSettings settings, Callbacks callbacks, ProtectFdHook protect_fd,
              EngineTimings timings, ConnectSequence sequence);
  bool on_own_worker() const;
  // After a failed or cancelled connect: the figures a disconnect leaves.
  void mark_idle();

  TovraConfig config_;
  EngineSettings settings_;
  Callbacks callbacks_;
  ProtectFdHook protect_fd_;
  EngineTimings timings_;
  ConnectSequence sequence_;
  std::shared_ptr<TelemetryStore> telemetry_ = std::make_shared<TelemetryStore>();
  std::shared_ptr<ClientCounters> counters_ = std::make_shared<ClientCounters>();

  // Held for the whole of a connect, so that connects run one at a time.
  std::mutex connect_mu_;
  // Guards the session, the epoch and the gate. Never held across a wait or a teardown.
  mutable std::mutex session_mu_;
  std::optional<ActiveSession> session_;
  uint64_t epoch_ = 0;
  rt::WatchSender<uint64_t> epoch_tx_;
  // The callback gate of the latest connect. It stays here once closed, so that every disconnect, also one
  // that runs beside another, closes it and waits for its callbacks.
  std::shared_ptr<CallbackGate> gate_;

  // Declared last: destroyed first, after the destructor has disconnected.
  std::unique_ptr<rt::Runtime> runtime_;
};

}  // namespace tovra
