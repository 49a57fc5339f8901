/*
 * Joins the engine's C callbacks and blocking calls to the connect loop's coroutines. Inbound
 * packets go from the engine's threads straight to the utun device, and a lost session queues its
 * reason, both through the CallbackContext. A connect job shares a PendingConnect with the
 * shutdown path, whose mutex settles whether the client is published or the cancel comes first.
 * cancel_connect disconnects, joins the job and only then drops the context, because the callbacks
 * hold a bare pointer to it.
 */
#include "main/engine_jobs.hpp"

#include <signal.h>

#include <array>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "main/state_files.hpp"
#include "tun/tool_text.hpp"

namespace tovra::cli {

Callbacks callbacks_for(CallbackContext* context) {
  return Callbacks{.user_data = context, .on_packets = tun_packet_sink, .on_disconnected = disconnect_sink};
}

extern "C" void tun_packet_sink(void* user_data, const uint8_t* data, const size_t* lens, size_t count) {
  if (user_data == nullptr || data == nullptr || lens == nullptr || count == 0) return;
  auto* context = static_cast<CallbackContext*>(user_data);
  // The packets lie back to back in data: with lens 60 and 1500 they start at 0 and 60. The offset
  // moves on even when a write fails, so the next packet is still found.
  size_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    ByteView packet(data + offset, lens[i]);
    offset += lens[i];
    (void)write_ipv4_packet(*context->tun, packet);  // a full or closed device loses the packet
  }
}

extern "C" void disconnect_sink(void* user_data, const char* reason) {
  if (user_data == nullptr) return;
  auto* context = static_cast<CallbackContext*>(user_data);
  // The text is made before queueing because the reason pointer is valid only during this call.
  std::string text = reason == nullptr ? std::string(kConnectionLostReason) : lossy_utf8(reason);
  (void)context->disconnect_tx.send(std::move(text));
}

rt::awaitable<void> shutdown_on_signal(rt::WatchSender<bool> shutdown) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set signals(executor);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    boost::system::error_code ignored;
    signals.add(signal, ignored);  // a signal we cannot listen for never fires here
  }
  boost::system::error_code ec;
  auto first = signals.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_await std::move(first);
  // An aborted wait means cancellation, not a signal, so the flag stays untouched.
  if (ec == boost::asio::error::operation_aborted) co_return;
  (void)shutdown.send(true);  // any other error of the wait counts as a signal
  // Later signals must not end the process by their default action while the host is being put back, so
  // they are caught and ignored until the caller aborts this task.
  for (;;) {
    auto next = signals.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_await std::move(next);
    if (ec == boost::asio::error::operation_aborted) co_return;
  }
}

rt::awaitable<void> background_enroll(DeviceEnroller enroll, std::string state_dir, ProcessIdentity who,
                                      std::optional<std::string> bind_interface) {
  SocketOptions sockets{.bind_interface = std::move(bind_interface), .protect_fd = nullptr};
  auto enrolling = enroll(std::move(sockets));
  Result<WarpCredentials> credentials = co_await std::move(enrolling);
  if (credentials) (void)save_warp(state_dir, *credentials, who);
}

bool PendingConnect::publish(const std::shared_ptr<EngineClient>& client) {
  // Check and store share one lock with cancel(): either cancel() finds this client, or this call
  // sees the flag and refuses.
  std::lock_guard lk(mu_);
  if (cancelled_) return false;
  client_ = client;
  return true;
}

std::shared_ptr<EngineClient> PendingConnect::cancel() {
  std::lock_guard lk(mu_);
  cancelled_ = true;
  // Null when no client was published yet or the published one is already destroyed, since only a
  // weak reference is kept.
  return client_.lock();
}

Result<ConnectedClient> connect_job(Engine& engine, const std::string& config_json, Callbacks callbacks,
                                    const std::string& device_id, const std::optional<SecretBytes>& device_key,
                                    PendingConnect& pending) {
  std::shared_ptr<EngineClient> client = TOVRA_TRY(engine.make_client(config_json, callbacks));
  // A cancel during make_client finds no client to disconnect; it is noticed here, and the new
  // client is released without ever connecting.
  if (!pending.publish(client)) return fail("connect cancelled");
  std::optional<ByteView> key;
  // The view borrows from device_key, which must therefore outlive the blocking connect below.
  if (device_key) key = device_key->view();
  auto report = client->connect(device_id, key);
  if (!report) return fail(std::move(report.error()));
  return ConnectedClient{.client = std::move(client), .report = std::move(*report)};
}

void disconnect_job(std::shared_ptr<EngineClient> client) {
  client->disconnect();
  client.reset();
}

void late_disconnect_job(std::shared_ptr<EngineClient> client) { disconnect_job(std::move(client)); }

rt::awaitable<void> cancel_connect(rt::JoinHandle<Result<ConnectedClient>> job, std::shared_ptr<PendingConnect> pending,
                                   std::shared_ptr<CallbackContext> context) {
  // With no client to disconnect, the job is simply joined: it either has yet to publish, and will
  // be refused, or has already released its client.
  if (std::shared_ptr<EngineClient> client = pending->cancel()) {
    auto cancelling = rt::spawn_blocking([client = std::move(client)]() mutable { disconnect_job(std::move(client)); });
    auto cancelled = cancelling.join();
    (void)co_await std::move(cancelled);
  }
  auto joining = job.join();
  rt::JoinResult<Result<ConnectedClient>> outcome = co_await std::move(joining);
  // Both layers must hold: the job was joined, and its connect succeeded. The connect may have
  // finished before the disconnect above reached it, so this client can be disconnected twice,
  // which the engine allows.
  if (outcome && *outcome) {
    std::shared_ptr<EngineClient> client = std::move((*outcome)->client);
    auto disconnecting =
        rt::spawn_blocking([client = std::move(client)]() mutable { late_disconnect_job(std::move(client)); });
    auto done = disconnecting.join();
    (void)co_await std::move(done);
  }
  context.reset();
}

}  // namespace tovra::cli
