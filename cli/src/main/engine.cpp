/*
 * Adapts the tunnel library's client and exit probe to the Engine and EngineClient interfaces, and
 * turns connect reports and telemetry into JSON text. The engine object keeps no state; each
 * client it makes is the sole owner of one TovraClient and forwards its calls to it. The JSON
 * functions read only the record they are given.
 */
#include "main/engine.hpp"

#include <nlohmann/json.hpp>

#include "config/record.hpp"
#include "config/settings.hpp"
#include "tunnel/client.hpp"

namespace tovra::cli {
namespace {

class RealClient final : public EngineClient {
 public:
  explicit RealClient(std::unique_ptr<TovraClient> client) : client_(std::move(client)) {}
  Result<ConnectReport> connect(const std::string& device_label, std::optional<ByteView> device_key) override {
    std::optional<Bytes> key;
    // The key bytes are copied into a buffer that can be moved into the client. A missing key
    // stays nullopt, which is not the same as an empty key.
    if (device_key) key.emplace(device_key->begin(), device_key->end());
    return client_->connect(device_label, std::move(key));
  }
  void disconnect() override { client_->disconnect(); }
  TovraTelemetry stats() override { return client_->stats(); }
  void write_packets(std::span<const ByteView> packets) override { client_->write_packets(packets); }

 private:
  std::unique_ptr<TovraClient> client_;
};

class RealEngine final : public Engine {
 public:
  Result<std::unique_ptr<EngineClient>> make_client(const std::string& config_json, Callbacks callbacks) override {
    std::unique_ptr<TovraClient> client = TOVRA_TRY(TovraClient::create(config_json, callbacks));
    return std::unique_ptr<EngineClient>(std::make_unique<RealClient>(std::move(client)));
  }
  rt::awaitable<ProbeReport> probe_exit_server(ExitProbeRequest request) override {
    // The request is a by-value parameter, so it lives in the coroutine frame while the probe
    // runs. The members moved out here must not be read afterwards.
    auto probing = tovra::probe_exit_server(std::move(request.inner_sni), std::move(request.candidates), {},
                                            std::move(request.expected_fp), std::move(request.credentials),
                                            std::move(request.sockets), request.target_ip, request.target_port,
                                            EdgeNames{settings().masque_snis, settings().connect_ip_host});
    co_return co_await std::move(probing);
  }
};

}  // namespace

std::shared_ptr<Engine> make_real_engine() { return std::make_shared<RealEngine>(); }

std::string connect_report_json(const ConnectReport& report) {
  // ordered_json writes keys in the order they are first assigned, where plain json would sort
  // them, so reordering the lines below changes the output.
  nlohmann::ordered_json j;
  j["assigned_ip"] = report.assigned_ip;
  j["registered_psk_hex"] = report.registered_psk_hex ? nlohmann::ordered_json(*report.registered_psk_hex) : nullptr;
  j["helsinki_ip"] = report.helsinki_ip;
  j["helsinki_sni"] = report.helsinki_sni;
  j["helsinki_colo"] = report.helsinki_colo;
  j["masque_rtt_ms"] = report.masque_rtt_ms;
  j["exit_rtt_ms"] = report.exit_rtt_ms;
  j["total_connect_ms"] = report.total_connect_ms;
  return dump_json_pretty(j);
}

// Formats a snapshot the caller already holds; the client is not asked again.
std::string live_stats_json(const TovraTelemetry& stats) {
  nlohmann::ordered_json j;
  j["connected"] = stats.connected;
  j["assigned_ip"] = stats.assigned_ip;
  j["helsinki_ip"] = stats.helsinki_ip;
  j["helsinki_sni"] = stats.helsinki_sni;
  j["helsinki_colo"] = stats.helsinki_colo;
  j["masque_rtt_ms"] = stats.masque_rtt_ms;
  j["exit_rtt_ms"] = stats.exit_rtt_ms;
  j["live_streams"] = stats.live_streams;
  j["rx_bytes"] = stats.rx_bytes;
  j["tx_bytes"] = stats.tx_bytes;
  j["rx_packets"] = stats.rx_packets;
  j["tx_packets"] = stats.tx_packets;
  return dump_json_pretty(j);
}

}  // namespace tovra::cli
