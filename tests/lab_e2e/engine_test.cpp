// The engine end to end in the lab: TovraClient in the "host" namespace races the fake edges, opens its exit
// streams through the userspace stack to the lab's exit server, and carries packets to dest and back.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../lab/packets.hpp"
#include "config/config.hpp"
#include "crypto/keys.hpp"
#include "lab/engine_driver.hpp"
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
    c.warp = WarpCredentials::bootstrap_seed(lab_->settings());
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
      if (host_.wait_for(
              [&](const auto& packets, const auto&) {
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
  ASSERT_EQ(
      lab::exit_control(lab_->env("LAB_EXIT_CONTROL"), fmt::format("kill {} {}", session["id"].get<uint64_t>(), joined))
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
  const std::string cut =
      fmt::format("ip netns exec {} ss -K dst {} dport = :443 >/dev/null",
                  lab_->host_netns().substr(lab_->host_netns().rfind('/') + 1), report->helsinki_ip);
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

// A connect the exit server does not take says where it went, and an authentication the server cut short that
// the device key may be wrong (the server closes the stream on a key it does not know).
TEST_F(LabEngine, AFailedConnectSaysWhereItWentAndWhatAClosedAuthenticationMeans) {
  const std::string exit_ip = lab_->env("LAB_EXIT_IP");
  TovraConfig wrong_key = config();
  wrong_key.psk = std::string(64, '5');
  TovraConfig wrong_port = config();
  wrong_port.direct_address = exit_ip + ":9";
  struct Case {
    TovraConfig config;
    std::string error;
  } cases[] = {
      {wrong_key,
       "the exit server closed the connection during authentication: the device key may be wrong: unexpected end "
       "of file"},
      {wrong_port, "failed to reach exit VPS through Helsinki WARP: connect to the exit server " + exit_ip + ":9: "},
  };
  for (const Case& c : cases) {
    auto engine = client(c.config);
    ASSERT_TRUE(engine);
    Result<ConnectReport> report = engine->connect("lab-test", std::nullopt);
    ASSERT_FALSE(report) << c.config.direct_address;
    EXPECT_TRUE(report.error().one_line().starts_with(c.error)) << report.error().one_line();
  }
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
  // The exit server writes its devices file after the change, as late as its change interval lets it.
  std::string listed;
  auto lists_the_device = [&] {
    std::ifstream devices(lab_->env("LAB_EXIT_DEVICES"));
    listed.assign(std::istreambuf_iterator<char>(devices), std::istreambuf_iterator<char>());
    return listed.find(*report->registered_psk_hex + " registered-in-test") != std::string::npos;
  };
  EXPECT_TRUE(eventually(lists_the_device)) << listed;
  engine->disconnect();

  // With the key stored, nothing is registered.
  Result<Bytes> stored = psk_from_hex(*report->registered_psk_hex);
  ASSERT_TRUE(stored);
  Result<ConnectReport> again = engine->connect("registered-in-test", *stored);
  ASSERT_TRUE(again) << again.error().one_line();
  EXPECT_EQ(again->registered_psk_hex, std::nullopt);
  engine->disconnect();
}

TEST_F(LabEngine, AKeyRegisteredInOneAttemptServesTheCallsLaterAttempts) {
  TovraConfig c = config();
  c.psk.clear();
  c.registration_psk = lab_->env("LAB_EXIT_REGISTRATION_KEY");
  auto engine = client(c);
  ASSERT_TRUE(engine);
  const uint64_t registrations = exit_status()["registrations"].get<uint64_t>();
  const uint64_t auths = exit_status()["auths"].get<uint64_t>();
  const uint64_t refused = exit_status()["refused"].get<uint64_t>();
  set_exit_faults("auth refuse\n");  // every attempt fails after the key was chosen
  Result<ConnectReport> report = engine->connect("registered-once", std::nullopt);
  ASSERT_FALSE(report);
  EXPECT_EQ(exit_status()["registrations"].get<uint64_t>(), registrations + 1);
  EXPECT_EQ(exit_status()["auths"].get<uint64_t>(), auths);
  EXPECT_EQ(exit_status()["refused"].get<uint64_t>(), refused + 3);  // three attempts, one key
  EXPECT_FALSE(engine->stats().connected);
  EXPECT_TRUE(eventually([&] { return engine->live_tasks().empty(); }));
}

// Runs f on a thread of the lab's "host" namespace and returns its result.
template <class F>
auto in_netns(const std::string& netns_path, F f) {
  std::packaged_task<std::invoke_result_t<F&>()> task([&] {
    const int fd = ::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();  // never in the machine's own namespace
    ::close(fd);
    return f();
  });
  auto result = task.get_future();
  std::thread(std::move(task)).join();
  return result.get();
}

// Output and exit status of a command line run by the shell.
std::pair<int, std::string> shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The engine on a TUN device in "host", with dest routed into it, as a user's machine would run it.
class LabEngineTun : public LabEngine {
 protected:
  std::string ns(const std::string& role) const {
    const std::string host = lab_->host_netns().substr(lab_->host_netns().rfind('/') + 1);
    return host.substr(0, host.size() - 4) + role;
  }
  std::unique_ptr<lab::EngineDriver> driver(EngineTimings timings = {}) {
    auto made =
        in_netns(lab_->host_netns(), [&] { return lab::EngineDriver::open(write_tovra_config(config()), timings); });
    EXPECT_TRUE(made) << made.error().one_line();
    if (!made) return nullptr;
    Result<ConnectReport> report = (*made)->connect("lab-tun", {"198.18.6.0/24"});
    EXPECT_TRUE(report) << report.error().one_line();
    return report ? std::move(*made) : nullptr;
  }
  std::pair<int, std::string> in_host(const std::string& command) const {
    return shell(fmt::format("ip netns exec {} {}", ns("host"), command));
  }
  // A TCP echo peer in dest at 198.18.6.80:7, for as long as the test runs.
  void start_dest_echo() {
    echo_pid_ = ::fork();
    if (echo_pid_ == 0) {
      const std::string peer = std::string(TOVRA_LAB_BIN_DIR) + "/tcp_peer";
      ::execlp("ip", "ip", "netns", "exec", ns("dest").c_str(), peer.c_str(), "198.18.6.80", "--echo", "7", "--sink",
               "0", "--source", "0", nullptr);
      ::_exit(127);
    }
    ASSERT_TRUE(eventually(
        [&] { return shell(fmt::format("ip netns exec {} ss -Htln 'sport = :7'", ns("dest"))).second.size() > 0; }));
  }
  void TearDown() override {
    if (echo_pid_ > 0) {
      ::kill(echo_pid_, SIGTERM);
      ::waitpid(echo_pid_, nullptr, 0);
    }
    LabEngine::TearDown();
  }

  pid_t echo_pid_ = -1;
};

// Sends `total` bytes of the pattern i % 251 to dest's echo peer from "host" and checks every byte that comes back.
// Returns the bytes checked.
uint64_t echo_through(const std::string& host_netns, uint64_t total) {
  return in_netns(host_netns, [&]() -> uint64_t {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7);
    ::inet_pton(AF_INET, "198.18.6.80", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return 0;
    }
    std::thread writer([&] {
      std::vector<uint8_t> chunk(251 * 256);
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i % 251);
      uint64_t sent = 0;
      while (sent < total) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(chunk.size(), total - sent));
        const ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += static_cast<uint64_t>(w);
        if (static_cast<std::size_t>(w) < n) {  // keep the pattern aligned: rotate to where the send stopped
          std::rotate(chunk.begin(), chunk.begin() + (w % chunk.size()), chunk.end());
        }
      }
      ::shutdown(fd, SHUT_WR);
    });
    std::vector<uint8_t> buf(1 << 20);
    uint64_t checked = 0;
    for (;;) {
      const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
      if (r <= 0) break;
      for (ssize_t i = 0; i < r; ++i, ++checked) {
        if (buf[static_cast<std::size_t>(i)] != static_cast<uint8_t>(checked % 251)) {
          ::shutdown(fd, SHUT_RDWR);
          writer.join();
          ::close(fd);
          return checked;
        }
      }
    }
    writer.join();
    ::close(fd);
    return checked;
  });
}

TEST_F(LabEngineTun, CurlFetchesDestThroughTheEngine) {
  auto engine = driver();
  ASSERT_TRUE(engine);
  auto page = in_host("curl -sS --max-time 10 http://198.18.6.80/");
  EXPECT_EQ(page.first, 0);
  EXPECT_NE(page.second.find("tovra lab dest"), std::string::npos) << page.second;
  auto large = in_host("sh -c 'curl -sS --max-time 30 http://198.18.6.80/large.bin | sha256sum'");
  EXPECT_EQ(large.second.substr(0, 64), lab_->env("LAB_DEST_LARGE_SHA256"));
  EXPECT_EQ(engine->client().stats().live_streams, 2u);
  EXPECT_TRUE(engine->losses().empty());
}

TEST_F(LabEngineTun, OneGibibyteArrivesByteExactBothWays) {
  start_dest_echo();
  auto engine = driver();
  ASSERT_TRUE(engine);
  const uint64_t total = uint64_t{1} << 30;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(echo_through(lab_->host_netns(), total), total);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("1 GiB each way through the engine in %.1f s (%.0f Mbit/s each way)\n", seconds,
              total * 8 / seconds / 1e6);
  EXPECT_TRUE(engine->losses().empty());
}

// The engine on a TUN device in a lab whose edge drops 1% of the packets it bridges and holds back another 1%
// (lab/edges-impaired): the loss and reordering the userspace stack's connections to the exit server meet.
class LabEngineImpairedTun : public LabEngineTun {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TOVRA_LAB_EDGES", TOVRA_LAB_SRC_DIR "/edges-impaired", 1);
    LabEngineTun::SetUpTestSuite();
    ::unsetenv("TOVRA_LAB_EDGES");
  }
  void SetUp() override {
    LabEngineTun::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Settings settings = lab_->settings();
    settings.edge_addresses = {"198.18.1.3"};
    replace_settings(settings);
  }
  // A TCP counter of a lab namespace (/proc/net/snmp as seen from there).
  uint64_t tcp_counter(const std::string& role, const std::string& name) const {
    const auto out = shell(
        fmt::format("ip netns exec {} awk '/^Tcp:/ {{ if (!n) {{ for (i = 1; i <= NF; i++) if ($i == \"{}\") n = i }} "
                    "else print $n }}' /proc/net/snmp",
                    ns(role), name));
    return std::strtoull(out.second.c_str(), nullptr, 10);
  }
};

// 128 MiB each way, or 1 GiB with TOVRA_LAB_IMPAIRED_BYTES=full (or that many bytes): at 1% loss the whole
// gibibyte takes close to four minutes on a busy machine, too long for every run of the suite.
uint64_t impaired_echo_bytes() {
  const char* size = std::getenv("TOVRA_LAB_IMPAIRED_BYTES");
  if (size == nullptr) return uint64_t{128} << 20;
  if (std::string_view(size) == "full") return uint64_t{1} << 30;
  return std::strtoull(size, nullptr, 10);
}

TEST_F(LabEngineImpairedTun, BytesArriveExactBothWaysThroughLossAndReordering) {
  start_dest_echo();
  auto engine = driver();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->client().stats().helsinki_ip, "198.18.1.3");
  const uint64_t retransmitted_before = tcp_counter("exit", "RetransSegs");
  const uint64_t total = impaired_echo_bytes();
  ASSERT_GT(total, 0u);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(echo_through(lab_->host_netns(), total), total);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "%.0f MiB each way through the engine over 1%% loss and 1%% reordering in %.1f s (%.0f Mbit/s each way)\n",
      total / 1048576.0, seconds, total * 8 / seconds / 1e6);
  // The exit server's side resent what the edge dropped on the way to the client.
  EXPECT_GT(tcp_counter("exit", "RetransSegs"), retransmitted_before);
  EXPECT_TRUE(engine->losses().empty());
}

TEST_F(LabEngineTun, DisconnectUnderLoadReturnsLeavesNothingAndTheNextConnectWorks) {
  const std::size_t threads_before = thread_count();
  auto engine = driver();
  ASSERT_TRUE(engine);
  // iperf3 both ways for longer than the test waits (killed once the disconnect has been checked).
  auto load = std::async(std::launch::async, [&] {
    return in_host("timeout -s KILL 6 iperf3 -c 198.18.6.5 --bidir -t 20 --connect-timeout 3000 >/dev/null 2>&1");
  });
  // Under load: iperf3 has started and its bytes come through (within the 6 s it is given).
  EXPECT_TRUE(eventually([&] { return engine->client().stats().rx_bytes > 1u << 20; }, 5s))
      << engine->client().stats().rx_bytes << " bytes received";
  const auto asked = std::chrono::steady_clock::now();
  engine->client().disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_TRUE(eventually([&] { return engine->client().live_tasks().empty(); }))
      << fmt::format("{}", fmt::join(engine->client().live_tasks(), ", "));
  const std::string edge = engine->client().stats().helsinki_ip;
  EXPECT_TRUE(eventually([&] { return established_to(edge).empty(); })) << established_to(edge);
  load.wait();

  Result<ConnectReport> again = engine->connect("lab-tun", {"198.18.6.0/24"});
  ASSERT_TRUE(again) << again.error().one_line();
  auto page = in_host("curl -sS --max-time 10 http://198.18.6.80/");
  EXPECT_NE(page.second.find("tovra lab dest"), std::string::npos) << page.second;
  engine.reset();
  EXPECT_EQ(thread_count(), threads_before);
}

}  // namespace
}  // namespace tovra::lab_test
