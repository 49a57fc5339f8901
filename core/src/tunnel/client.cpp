#include "tunnel/client.hpp"

#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "config/settings.hpp"
#include "tunnel/distribution.hpp"

namespace tovra {

namespace {
// The client whose runtime the current thread works for (none on other threads).
thread_local const TovraClient* worker_of = nullptr;
}  // namespace

Result<std::unique_ptr<TovraClient>> TovraClient::create(std::string_view config_json, Callbacks callbacks,
                                                         ProtectFdHook protect_fd, EngineTimings timings,
                                                         ConnectSequence sequence) {
  // The settings are read here, once per client; everything below takes its values from the client.
  const Settings& in_force = settings();
  Result<TovraConfig> config = parse_tovra_config(config_json, in_force.inner_sni);
  if (!config) return fail(std::move(config).error().context("invalid TovraConfig JSON"));
  std::unique_ptr<TovraClient> client(new TovraClient(std::move(*config), EngineSettings::from(in_force), callbacks,
                                                      std::move(protect_fd), std::move(timings), std::move(sequence)));
  try {
    const TovraClient* self = client.get();
    client->runtime_ = std::make_unique<rt::Runtime>(
        rt::RuntimeOptions{.workers = kEngineWorkers, .on_worker_start = [self] { worker_of = self; }});
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("failed to create the engine runtime"));
  }
  return client;
}

TovraClient::TovraClient(TovraConfig config, EngineSettings settings, Callbacks callbacks, ProtectFdHook protect_fd,
                         EngineTimings timings, ConnectSequence sequence)
    : config_(std::move(config)),
      settings_(std::move(settings)),
      callbacks_(callbacks),
      protect_fd_(std::move(protect_fd)),
      timings_(std::move(timings)),
      sequence_(std::move(sequence)),
      epoch_tx_(rt::watch_channel<uint64_t>(0).first) {}

TovraClient::~TovraClient() {
  if (!runtime_) return;
  disconnect();
  if (on_own_worker()) {
    // Stopping the runtime waits for its workers, this one among them: another thread does it.
    std::thread([runtime = std::move(runtime_)]() mutable { runtime.reset(); }).detach();
  }
}

bool TovraClient::on_own_worker() const { return worker_of == this; }

Result<ConnectReport> TovraClient::connect(std::string_view device_label, std::optional<Bytes> stored_device_key) {
  disconnect();  // a connect in flight ends now instead of being waited for
  std::lock_guard connecting(connect_mu_);
  // A connect that ended between that disconnect and this lock may have stored its session: take it down and
  // drain its gate, so that this connect starts from none.
  disconnect();
  uint64_t epoch;
  std::optional<rt::WatchReceiver<uint64_t>> epoch_rx;
  SessionCallbacks callbacks{callbacks_, std::make_shared<CallbackGate>()};
  {
    std::lock_guard lk(session_mu_);
    epoch = epoch_;
    epoch_rx.emplace(epoch_tx_.subscribe());
    gate_ = callbacks.gate;
  }
  counters_->reset();

  ConnectContext context{config_, telemetry_, counters_, callbacks, protect_fd_, timings_, settings_};
  std::optional<Result<ConnectedSession>> outcome;
  try {
    outcome.emplace(runtime_->block_on(connect_or_cancel(
        std::move(*epoch_rx), sequence_(std::move(context), std::string(device_label), std::move(stored_device_key)))));
  } catch (const std::logic_error&) {
    return fail("TovraClient::connect was called on a thread that runs asynchronous tasks");
  } catch (const std::exception& e) {
    mark_idle();
    return fail(Error(e.what()).context("connect task ended"));
  }
  Result<ConnectedSession>& connected = *outcome;
  if (!connected) {
    // A disconnect may have overtaken the sequence just before it wrote the session's figures; the sequence
    // has ended, and its session with it, by now.
    mark_idle();
    return fail(std::move(connected).error());
  }

  std::optional<ActiveSession> stale;
  {
    std::lock_guard lk(session_mu_);
    if (epoch_ == epoch) {
      session_.emplace(std::move(connected->session));
      return std::move(connected->report);
    }
    stale.emplace(std::move(connected->session));
    // The disconnect that overtook this connect has reset these already; the session set them since.
    mark_idle();
  }
  teardown_session(std::move(*stale));
  return fail("connect cancelled");
}

void TovraClient::disconnect() {
  counters_->closing.store(true);
  std::optional<ActiveSession> session;
  std::shared_ptr<CallbackGate> gate;
  {
    std::lock_guard lk(session_mu_);
    ++epoch_;
    epoch_tx_.send(epoch_);
    if (session_) {
      session.emplace(std::move(*session_));
      session_.reset();
    }
    gate = gate_;
  }
  if (session) teardown_session(std::move(*session));
  if (gate) gate->close_and_wait();
  mark_idle();
}

void TovraClient::mark_idle() {
  telemetry_->update([](TovraTelemetry& t) {
    t.connected = false;
    t.live_streams = 0;
  });
}

TovraTelemetry TovraClient::stats() const {
  TovraTelemetry copy = telemetry_->read();
  counters_->fill(copy);
  std::lock_guard lk(session_mu_);
  if (session_) {
    copy.live_streams = session_->registry().size();
    if (const auto& stack = session_->stack(); stack && stack->ping_rtt_ms() != 0) {
      copy.masque_rtt_ms = stack->ping_rtt_ms();
    }
  }
  return copy;
}

void TovraClient::write_packets(std::span<const ByteView> packets) {
  std::shared_ptr<ConnRegistry> registry;
  {
    std::lock_guard lk(session_mu_);
    if (!session_) return;
    registry = session_->registry_ptr();
  }
  submit_packets(*registry, packets, *counters_);
}

}  // namespace tovra
