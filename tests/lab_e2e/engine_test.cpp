// The engine end to end in the lab: TovraClient in the "host" namespace races the fake edges, opens its exit
// streams through the userspace stack to the lab's exit server, and carries packets to dest and back.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../lab/packets.hpp"
#include "config/config.hpp"
#include "crypto/keys.hpp"
#include "lab/exit_control.hpp"
#include "lab_fixture.hpp"
#include "tunnel/client.hpp"

namespace tovra::lab_test {
namespace {

using namespace std::chrono_literals;
namespace pk = lab::packets;

// What the engine handed the host through its callbacks.
class Host {
 public:
  Callbacks callbacks() { return Callbacks{this, &Host::on_packets, &Host::on_disconnected}; }

  // Waits until pred(packets, reasons) holds; false after `limit`.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, limit, [&] { return pred(packets_, reasons_); });
  }
  std::vector<std::string> reasons() {
    std::lock_guard lk(mu_);
    return reasons_;
  }

 private:
  static void on_packets(void* user, const uint8_t* data, const size_t* lens, size_t count) {
    auto* self = static_cast<Host*>(user);
    std::lock_guard lk(self->mu_);
    for (size_t i = 0; i < count; ++i) {
      self->packets_.emplace_back(data, data + lens[i]);
      data += lens[i];
    }
    self->changed_.notify_all();
  }
  static void on_disconnected(void* user, const char* reason) {
    auto* self = static_cast<Host*>(user);
    std::lock_guard lk(self->mu_);
    self->reasons_.emplace_back(reason);
    self->changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Packet> packets_;
  std::vector<std::string> reasons_;
};

// Polls pred until it holds; false after `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class LabEngine : public LabTest {
 protected:
  TovraConfig config() const {
    TovraConfig c;
    c.direct_address = lab_->env("LAB_EXIT_IP") + ":" + lab_->env("LAB_EXIT_PINNED_PORT");
    c.psk = lab_->env("LAB_EXIT_DEVICE_KEY");
    c.server_fingerprint = lab_->env("LAB_EXIT_FINGERPRINT");
    c.sni = lab_->settings().inner_sni;
    c.warp = WarpCredentials::bootstrap_seed();
    c.num_connections = 2;
    return c;
  }

  // A client whose runtime's threads live in the lab's "host" namespace (they inherit it from the thread
  // that creates them), so its sockets leave through the lab's uplink.
  std::unique_ptr<TovraClient> client(const TovraConfig& config, EngineTimings timings = {}) {
    Result<std::unique_ptr<TovraClient>> made = fail("not made");
    std::thread maker([&] {
      const int fd = ::open(lab_->host_netns().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();  // never run the client in the machine's namespace
      ::close(fd);
      made = TovraClient::create(write_tovra_config(config), host_.callbacks(), nullptr, std::move(timings));
    });
    maker.join();
    EXPECT_TRUE(made) << made.error().one_line();
    return made ? std::move(*made) : nullptr;
  }

  // The exit server's state, as its control socket reports it.
  nlohmann::json exit_status() const {
    auto answer = lab::exit_control(lab_->env("LAB_EXIT_CONTROL"), "status");
    EXPECT_TRUE(answer) << answer.error().one_line();
    return answer ? nlohmann::json::parse(*answer) : nlohmann::json::object();
  }
  // The exit server's session with this address.
  nlohmann::json exit_session(const std::string& address) const {
    const nlohmann::json status = exit_status();
    for (const auto& s : status["sessions"]) {
      if (s["address"] == address) return s;
    }
    return nlohmann::json::object();
  }
  void set_exit_faults(const std::string& faults) const {
    std::ofstream(lab_->env("LAB_EXIT_FAULTS"), std::ios::trunc) << faults;
  }
  void TearDown() override {
    if (lab_) set_exit_faults("");
    LabTest::TearDown();
  }

  // An ICMP echo request from the session's address to dest's web server.
  static Packet echo_request(const std::string& from, uint16_t seq) {
    const Ipv4 src = *Ipv4::parse(from);
    const Ipv4 dst(198, 18, 6, 80);
    return pk::ipv4_packet(src, dst, pk::kIcmp, pk::icmp_echo(0x7431, seq, pk::Bytes(56, 0xA5)));
  }
  static bool is_echo_reply(const Packet& p, uint16_t seq) {
    return p.size() >= 28 && p[9] == pk::kIcmp && p[20] == 0 && pk::get16(p, 26) == seq &&
           pk::get_ip(p, 12) == Ipv4(198, 18, 6, 80);
  }
  // Pings dest through the engine until an answer to `seq` comes back.
  bool ping_dest(TovraClient& engine, const std::string& from, uint16_t seq) {
    const Packet request = echo_request(from, seq);
    for (int i = 0; i < 20; ++i) {
      const ByteView one(request);
      engine.write_packets(std::span(&one, 1));
      if (host_.wait_for([&](const auto& packets, const auto&) {
            return std::ranges::any_of(packets, [&](const Packet& p) { return is_echo_reply(p, seq); });
          },
          500ms)) {
        return true;
      }
    }
    return false;
  }

  // The host namespace's established TCP connections to `address`, as ss lists them.
  std::string established_to(const std::string& address) const {
    const std::string host = lab_->host_netns().substr(lab_->host_netns().rfind('/') + 1);
    const std::string command = fmt::format("ip netns exec {} ss -Htn state established dst {}", host, address);
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    return out;
  }

  Host host_;
};

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(LabEngine, ConnectsCarriesPacketsToDestAndDisconnectsLeavingNothing) {
  const std::size_t threads_before = thread_count();
  auto engine = client(config());
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->stats(), TovraTelemetry{});

  Result<ConnectReport> report = engine->connect("lab-test", std::nullopt);
  ASSERT_TRUE(report) << report.error().one_line();
  EXPECT_TRUE(Ipv4Prefix::parse("198.18.7.0/24")->contains(*Ipv4::parse(report->assigned_ip))) << report->assigned_ip;
  EXPECT_EQ(report->registered_psk_hex, std::nullopt);
  EXPECT_NE(lab_->edge(report->helsinki_ip), nullptr) << report->helsinki_ip;
  EXPECT_TRUE(std::ranges::count(lab_->settings().masque_snis, report->helsinki_sni) == 1) << report->helsinki_sni;
  EXPECT_EQ(report->helsinki_colo, "HEL");
  EXPECT_GE(report->masque_rtt_ms, 1u);
  EXPECT_GE(report->exit_rtt_ms, 1u);
  EXPECT_GE(report->total_connect_ms, report->exit_rtt_ms);

  // The supervisor joins the second stream; the trace probe puts the edge's location in the telemetry.
  EXPECT_TRUE(eventually([&] { return engine->stats().live_streams == 2; }));
  EXPECT_TRUE(eventually([&] { return engine->stats().helsinki_colo == lab_->edge(report->helsinki_ip)->colo; }));
  EXPECT_EQ(exit_session(report->assigned_ip)["streams"].size(), 2u);

  ASSERT_TRUE(ping_dest(*engine, report->assigned_ip, 1));
  const TovraTelemetry live = engine->stats();
  EXPECT_TRUE(live.connected);
  EXPECT_EQ(live.assigned_ip, report->assigned_ip);
  EXPECT_GE(live.tx_packets, 1u);
  EXPECT_GE(live.rx_packets, 1u);
  EXPECT_GE(live.rx_bytes, 84u);

  engine->disconnect();
  const TovraTelemetry after = engine->stats();
  EXPECT_FALSE(after.connected);
  EXPECT_EQ(after.live_streams, 0u);
  EXPECT_EQ(after.assigned_ip, report->assigned_ip);  // texts stay until the next connect
  EXPECT_TRUE(eventually([&] { return engine->live_tasks().empty(); }))
      << fmt::format("{}", fmt::join(engine->live_tasks(), ", "));
  EXPECT_TRUE(eventually([&] { return established_to(report->helsinki_ip).empty(); }))
      << established_to(report->helsinki_ip);
  EXPECT_TRUE(host_.reasons().empty());

  // The same client connects again.
  Result<ConnectReport> again = engine->connect("lab-test", std::nullopt);
  ASSERT_TRUE(again) << again.error().one_line();
  EXPECT_TRUE(ping_dest(*engine, again->assigned_ip, 2));
  engine->disconnect();
  engine->disconnect();
  EXPECT_FALSE(engine->stats().connected);
  engine.reset();
  EXPECT_EQ(thread_count(), threads_before);
}

TEST_F(LabEngine, AKilledExitStreamIsRepairedWithinASecond) {
  auto engine = client(config());
  ASSERT_TRUE(engine);
  Result<ConnectReport> report = engine->connect("lab-test", std::nullopt);
  ASSERT_TRUE(report) << report.error().one_line();
  ASSERT_TRUE(eventually([&] { return engine->stats().live_streams == 2; }));
  const nlohmann::json session = exit_session(report->assigned_ip);
  for (int round = 0; round < 2; ++round) {
    const auto streams = exit_session(report->assigned_ip)["streams"];
    ASSERT_EQ(streams.size(), 2u);
    const uint64_t victim = streams[round % 2];
    auto killed = lab::exit_control(lab_->env("LAB_EXIT_CONTROL"),
                                    fmt::format("kill {} {}", session["id"].get<uint64_t>(), victim));
    ASSERT_EQ(killed.value_or("?"), "ok");
    const auto at = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return engine->stats().live_streams < 2; }, 2s));
    ASSERT_TRUE(eventually([&] { return engine->stats().live_streams == 2; }, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - at, 1s) << "round " << round;
    EXPECT_TRUE(ping_dest(*engine, report->assigned_ip, static_cast<uint16_t>(10 + round)));
  }
  EXPECT_TRUE(host_.reasons().empty());
  engine->disconnect();
}

TEST_F(LabEngine, ARefusedJoinWaitsThirtyUnitsBeforeTheNextRepair) {
  EngineTimings timings;
  timings.supervisor.backoff_unit = 100ms;  // 30 units: 3 s
  auto engine = client(config(), timings);
  ASSERT_TRUE(engine);
  Result<ConnectReport> report = engine->connect("lab-test", std::nullopt);
  ASSERT_TRUE(report) << report.error().one_line();
  ASSERT_TRUE(eventually([&] { return engine->stats().live_streams == 2; }));
  const nlohmann::json session = exit_session(report->assigned_ip);
  set_exit_faults("join refuse\n");
  const uint64_t joined = session["streams"][1];
  ASSERT_EQ(lab::exit_control(lab_->env("LAB_EXIT_CONTROL"),
                              fmt::format("kill {} {}", session["id"].get<uint64_t>(), joined))
                .value_or("?"),
            "ok");
  ASSERT_TRUE(eventually([&] { return engine->stats().live_streams == 1; }, 2s));
  // The first repair's join is refused; the next repair comes 3 s later.
  ASSERT_TRUE(eventually([&] { return exit_status()["refused"].get<uint64_t>() >= 1; }, 3s));
  const auto refused_at = std::chrono::steady_clock::now();
  set_exit_faults("");
  ASSERT_TRUE(eventually([&] { return engine->stats().live_streams == 2; }, 6s));
  const auto waited = std::chrono::steady_clock::now() - refused_at;
  EXPECT_GE(waited, 2800ms);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(host_.reasons().empty());
  engine->disconnect();
}

TEST_F(LabEngine, AClosedUnderlayIsReportedOnce) {
  auto engine = client(config());
  ASSERT_TRUE(engine);
  Result<ConnectReport> report = engine->connect("lab-test", std::nullopt);
  ASSERT_TRUE(report) << report.error().one_line();
  ASSERT_TRUE(eventually([&] { return engine->stats().live_streams == 2; }));
  // The edge connection is cut under the client (as the edge closing it would).
  const std::string cut = fmt::format("ip netns exec {} ss -K dst {} dport = :443 >/dev/null",
                                      lab_->host_netns().substr(lab_->host_netns().rfind('/') + 1),
                                      report->helsinki_ip);
  ASSERT_EQ(std::system(cut.c_str()), 0) << cut;
  EXPECT_TRUE(host_.wait_for([](const auto&, const auto& reasons) { return !reasons.empty(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(host_.reasons(), std::vector<std::string>{"Helsinki WARP MASQUE underlay closed."});
  EXPECT_TRUE(engine->stats().connected);  // the session stays until the front end disconnects
  engine->disconnect();
  EXPECT_EQ(host_.reasons().size(), 1u);
  EXPECT_TRUE(eventually([&] { return engine->live_tasks().empty(); }));
}

TEST_F(LabEngine, ADisconnectFromAnotherThreadDuringTheRaceCancelsTheConnect) {
  // Every candidate edge swallows the client's packets, so the race waits.
  Settings settings = lab_->settings();
  settings.edge_addresses = {"198.18.1.201"};
  replace_settings(settings);
  const std::string net = lab_->host_netns().substr(lab_->host_netns().rfind('/') + 1);
  const std::string netns = net.substr(0, net.size() - 4) + "net";
  ASSERT_EQ(std::system(fmt::format("ip netns exec {} ip route replace blackhole 198.18.1.201/32", netns).c_str()), 0);

  auto engine = client(config());
  ASSERT_TRUE(engine);
  std::thread disconnecter([&] {
    std::this_thread::sleep_for(300ms);
    engine->disconnect();
  });
  const auto started = std::chrono::steady_clock::now();
  Result<ConnectReport> report = engine->connect("lab-test", std::nullopt);
  disconnecter.join();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().one_line(), "connect cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(engine->stats().connected);
  EXPECT_TRUE(eventually([&] { return engine->live_tasks().empty(); }))
      << fmt::format("{}", fmt::join(engine->live_tasks(), ", "));
  (void)std::system(fmt::format("ip netns exec {} ip route del 198.18.1.201/32", netns).c_str());
}

TEST_F(LabEngine, ARegistrationKeyRegistersTheDeviceAndReportsItsKey) {
  TovraConfig c = config();
  c.psk.clear();
  c.registration_psk = lab_->env("LAB_EXIT_REGISTRATION_KEY");
  auto engine = client(c);
  ASSERT_TRUE(engine);
  Result<ConnectReport> report = engine->connect("registered-in-test", std::nullopt);
  ASSERT_TRUE(report) << report.error().one_line();
  ASSERT_TRUE(report->registered_psk_hex.has_value());
  EXPECT_EQ(report->registered_psk_hex->size(), 64u);
  EXPECT_EQ(report->registered_psk_hex->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(ping_dest(*engine, report->assigned_ip, 3));
  std::ifstream devices(lab_->env("LAB_EXIT_DEVICES"));
  const std::string listed((std::istreambuf_iterator<char>(devices)), std::istreambuf_iterator<char>());
  EXPECT_NE(listed.find(*report->registered_psk_hex + " registered-in-test"), std::string::npos) << listed;
  engine->disconnect();

  // With the key stored, nothing is registered.
  Result<Bytes> stored = psk_from_hex(*report->registered_psk_hex);
  ASSERT_TRUE(stored);
  Result<ConnectReport> again = engine->connect("registered-in-test", *stored);
  ASSERT_TRUE(again) << again.error().one_line();
  EXPECT_EQ(again->registered_psk_hex, std::nullopt);
  engine->disconnect();
}

}  // namespace
}  // namespace tovra::lab_test
