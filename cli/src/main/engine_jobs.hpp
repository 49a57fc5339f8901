// Where the connect loop meets the engine: the two callbacks, the blocking jobs that make, connect and
// disconnect a client, and the small tasks around them (signals, background enrollment, a connect that a
// shutdown overtook).
//
// Guarantees:
// - One CallbackContext per connect attempt, shared by reference counting; the Callbacks table carries a
//   plain pointer to it. Its last holder (the connect loop, or cancel_connect when a shutdown overtook the
//   connect) releases it only after the client that holds the pointer was disconnected or never made, and
//   its connect has returned.
// - A connect that a shutdown overtakes is cancelled through the engine's disconnect, which ends the running
//   connect (engine.hpp); cancel_connect ends once the job has ended and every client it made is
//   disconnected.
// - The context holds the utun device itself, not a bare descriptor, so an inbound packet of a client that
//   is still being reaped never reaches a descriptor number that was closed and reused.
// - tun_packet_sink writes only IPv4 packets of at least 20 bytes, each with the utun header 00 00 00 02,
//   one gathered write per packet; a packet that cannot be written is dropped without a word.
// - disconnect_sink never blocks: the reason (UTF-8, invalid sequences replaced; "connection lost" for
//   none) goes on the attempt's unbounded queue, or nowhere when nobody listens any more.
// - shutdown_on_signal sets the shutdown flag on the first SIGINT, SIGTERM or SIGHUP; later signals do
//   nothing at all (they are caught, so a second Ctrl-C cannot kill the client while it puts the host back)
//   until the task is aborted.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "config/config.hpp"
#include "crypto/encoding.hpp"
#include "main/engine.hpp"
#include "main/state_dir.hpp"
#include "rt/rt.hpp"
#include "sockbind/sockbind.hpp"
#include "tun/tun_device.hpp"

namespace tovra::cli {

inline constexpr std::string_view kConnectionLostReason = "connection lost";

struct CallbackContext {
  rt::UnboundedSender<std::string> disconnect_tx;
  std::shared_ptr<TunDevice> tun;
};

// The table for one attempt: user data `context`, tun_packet_sink and disconnect_sink.
Callbacks callbacks_for(CallbackContext* context);

extern "C" {
void tun_packet_sink(void* user_data, const uint8_t* data, const size_t* lens, size_t count);
void disconnect_sink(void* user_data, const char* reason);
}

// Waits for SIGINT, SIGTERM or SIGHUP (a signal that cannot be listened for is left out), then sends true;
// keeps catching them until aborted.
rt::awaitable<void> shutdown_on_signal(rt::WatchSender<bool> shutdown);

// Registers a device of its own: the bootstrap credentials enrolled through a MASQUE session.
using DeviceEnroller = std::function<rt::awaitable<Result<WarpCredentials>>(SocketOptions sockets)>;

// Enrolls with `enroll` and stores the credentials as warp.json; every error is dropped.
rt::awaitable<void> background_enroll(DeviceEnroller enroll, std::string state_dir, ProcessIdentity who,
                                      std::optional<std::string> bind_interface);

// A connected client with what its connect reported.
struct ConnectedClient {
  std::shared_ptr<EngineClient> client;
  ConnectReport report;
};

// A connect on its way, where a shutdown finds the client to disconnect. Safe to use from two threads.
class PendingConnect {
 public:
  // The job's side, once the client is made: false when cancel() came first (the job then does not connect).
  bool publish(const std::shared_ptr<EngineClient>& client);
  // The shutdown's side: the client the job made, while it lives; publish() refuses from now on.
  std::shared_ptr<EngineClient> cancel();

 private:
  std::mutex mu_;
  bool cancelled_ = false;
  std::weak_ptr<EngineClient> client_;
};

// Makes a client, hands it to `pending` and connects it; the error of either step, unchanged, or "connect
// cancelled" when the cancel came before the connect.
Result<ConnectedClient> connect_job(Engine& engine, const std::string& config_json, Callbacks callbacks,
                                    const std::string& device_id, const std::optional<SecretBytes>& device_key,
                                    PendingConnect& pending);
// Disconnects the client and drops this reference.
void disconnect_job(std::shared_ptr<EngineClient> client);
// Disconnects a client that came up after the shutdown, then releases it.
void late_disconnect_job(std::shared_ptr<EngineClient> client);

// Cancels a connect that a shutdown overtook: disconnects the client the job made (on the pool for blocking
// work), which ends its connect; waits for the job; disconnects a client that came up all the same; releases
// the context only then. Outcomes are dropped.
rt::awaitable<void> cancel_connect(rt::JoinHandle<Result<ConnectedClient>> job, std::shared_ptr<PendingConnect> pending,
                                   std::shared_ptr<CallbackContext> context);

}  // namespace tovra::cli
