// The connect loop over a scripted engine, a fake utun device and scripted host tools: the status and event
// lines, the host changes of the first success and the teardown, backoff, drops, late connects, and the
// callbacks and jobs that tie the engine to the loop.
#include "main/connect_loop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_fake/fake_runner.hpp"
#include "cli_fake/fake_tun.hpp"
#include "cli_fake/host_root.hpp"
#include "config/config.hpp"
#include "config/settings.hpp"
#include "main/engine_jobs.hpp"
#include "main/state_files.hpp"
#include "runtime/test_runtime.hpp"

namespace tovra::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeRunner;
using testing::FakeTun;
using ::testing::HasSubstr;
using testing::HostRoot;
using ::testing::IsEmpty;

// An IPv4 packet of `size` bytes (at least 20) whose last byte is `tag`.
Bytes ipv4_packet(size_t size, uint8_t tag) {
  // Besides the tag only 0x45 is set: version 4 and a header of five 32-bit words, 20 bytes.
  // Length and checksum fields stay 0, so these packets serve checks of version and size alone.
  // Some tests pass 19 to get a packet one byte short of a header.
  Bytes p(size, 0);
  p[0] = 0x45;
  p[size - 1] = tag;
  return p;
}

ConnectReport report_for(std::string address) {
  return ConnectReport{.assigned_ip = std::move(address),
                       .registered_psk_hex = std::nullopt,
                       .helsinki_ip = "162.159.198.3",
                       .helsinki_sni = "edge.example",
                       .helsinki_colo = "HEL",
                       .masque_rtt_ms = 30,
                       .exit_rtt_ms = 42,
                       .total_connect_ms = 120};
}

// An engine whose connects follow a script; it records what the loop gave it.
class FakeEngine final : public Engine {
 public:
  using Step = std::function<Result<ConnectReport>()>;

  // One make_client call. Config, callbacks and time are filled in there; the key follows in
  // FakeClient::connect and stays empty when the loop passes none or has not called connect yet.
  struct Attempt {
    nlohmann::json config;
    Callbacks callbacks;
    std::optional<Bytes> key;
    std::chrono::steady_clock::time_point at;
  };

  // Steps answer connects in the order they were queued, and the last one stays to answer the
  // later ones too. One scripted success therefore also covers a reconnect.
  void script(Step step) {
    std::lock_guard lk(mu_);
    steps_.push_back(std::move(step));
  }
  // The address is captured by value because the step runs later, when this call's argument is
  // gone.
  void succeed(std::string address) {
    script([address] { return Result<ConnectReport>(report_for(address)); });
  }
  // The message goes in as an argument to "{}" and not as the format itself, so braces in it stay
  // plain text.
  void fail_with(std::string message) {
    script([message] { return Result<ConnectReport>(fail("{}", message)); });
  }

  // Returns a copy made under the lock, since the loop may append another attempt while the test
  // reads.
  std::vector<Attempt> attempts() const {
    std::lock_guard lk(mu_);
    return attempts_;
  }
  // Needs at least one attempt, as back() on an empty vector is undefined. The tests call it after
  // they have seen the connected lines.
  Callbacks last_callbacks() const {
    std::lock_guard lk(mu_);
    return attempts_.back().callbacks;
  }
  std::vector<Bytes> written() const {
    std::lock_guard lk(mu_);
    return written_;
  }
  // Counts the disconnect calls of all clients this engine made, including a call that only
  // cancels a running connect. The counter is atomic, so reading it takes no lock.
  int disconnects() const { return disconnects_.load(); }
  // Waits until the clients were disconnected n times in all; false when that took longer than `limit`.
  bool wait_for_disconnects(int n, std::chrono::milliseconds limit) {
    // disconnect() counts and notifies under this same mutex, so no disconnect can slip in between
    // the check of the predicate and the start of the wait.
    std::unique_lock lk(mu_);
    return disconnected_.wait_for(lk, limit, [&] { return disconnects_.load() >= n; });
  }

  // Defined below FakeClient, because it constructs one and that class is not complete yet at this
  // point.
  Result<std::unique_ptr<EngineClient>> make_client(const std::string& config_json, Callbacks callbacks) override;
  rt::awaitable<ProbeReport> probe_exit_server(ExitProbeRequest) override { co_return ProbeReport{}; }  // unused

 private:
  friend class FakeClient;
  // Guards steps_, attempts_ and written_, which the loop's side and the test thread both use. It
  // is mutable so that the const accessors can lock it.
  mutable std::mutex mu_;
  std::deque<Step> steps_;
  std::vector<Attempt> attempts_;
  std::vector<Bytes> written_;
  std::atomic<int> disconnects_{0};
  std::condition_variable disconnected_;
};

class FakeClient final : public EngineClient {
 public:
  explicit FakeClient(FakeEngine& engine) : engine_(engine) {}
  // The script alone decides the outcome. The config argument is ignored, as make_client has
  // already recorded it for the test.
  Result<ConnectReport> connect(const std::string&, std::optional<ByteView> key) override {
    FakeEngine::Step step;
    {
      // The lock covers only the choice of the step. A step may block for a long time or call
      // wait_for_disconnects, which takes the same mutex, so running it in here would deadlock.
      std::lock_guard lk(engine_.mu_);
      // Goes on the newest attempt, which is this client's as long as no other client was made
      // since. The bytes are copied because a view does not keep them alive.
      if (key) engine_.attempts_.back().key = Bytes(key->begin(), key->end());
      // Reached only when the test scripted nothing, since the last step is never removed.
      if (engine_.steps_.empty()) return fail("no more connects scripted");
      // A copy, because the step may stay queued. With steps A and B the first connect takes A and
      // drops it; the second takes B, and so does each one after it.
      step = engine_.steps_.front();
      if (engine_.steps_.size() > 1) engine_.steps_.pop_front();
    }
    return step();
  }
  void disconnect() override {
    std::lock_guard lk(engine_.mu_);
    ++engine_.disconnects_;
    engine_.disconnected_.notify_all();
  }
  TovraTelemetry stats() override { return {}; }
  // Copies each packet into storage of its own, so the test can compare the bytes long after the
  // caller's views have ended.
  void write_packets(std::span<const ByteView> packets) override {
    std::lock_guard lk(engine_.mu_);
    for (ByteView p : packets) engine_.written_.emplace_back(p.begin(), p.end());
  }

 private:
  // A plain reference: the engine has to outlive its clients, which holds here because the fixture
  // keeps a shared_ptr to it.
  FakeEngine& engine_;
};

Result<std::unique_ptr<EngineClient>> FakeEngine::make_client(const std::string& config_json, Callbacks callbacks) {
  std::lock_guard lk(mu_);
  // The attempt is recorded before connect runs, so attempts().size() == n says that attempt n has
  // begun, not that it succeeded. The parse throws on text that is not JSON, and then nothing is
  // recorded.
  attempts_.push_back({nlohmann::json::parse(config_json), callbacks, std::nullopt, std::chrono::steady_clock::now()});
  return std::unique_ptr<EngineClient>(std::make_unique<FakeClient>(*this));
}

constexpr std::string_view kNetstat =
    "Routing tables\n\nInternet:\n"
    "Destination        Gateway            Flags        Netif Expire\n"
    "default            198.18.0.1         UGScg          en0\n";

// Runs the real run_connect_until over fake tools, a fake tun device, a scripted engine and a
// directory of its own. A test first changes the default answers where it needs to and scripts the
// engine, then calls start(), waits for text in the stderr file, and ends with stop() or finish().
// The loop works on the runtime's side while the test thread watches, so whatever both touch needs
// a lock, an atomic or a copy.
class ConnectLoop : public ::testing::Test {
 protected:
  ConnectLoop() {
    runner->answer("netstat -rn -f inet", FakeRunner::ok(std::string(kNetstat)));
    runner->answer("networksetup -listnetworkserviceorder",
                   FakeRunner::ok("(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n"));
    // "IPv6: Off" is the state the loop has to remember for Wi-Fi; it reappears as "ipv6":"Off" in
    // the restore file when the teardown fails.
    runner->answer("networksetup -getinfo Wi-Fi",
                   FakeRunner::ok("DHCP Configuration\nIP address: 198.18.0.2\nIPv6: Off\n"));
    write_location(R"({"code":"pl","name":"POLAND","flag":"PL","direct_address":"198.18.5.1:8443",)"
                   R"("psk":"d5e675ab00000000000000000000000000000000000000000000000074178c48",)"
                   R"("dns":["198.18.6.53"],"ru_bypass":false,"helsinki_endpoints":["188.114.96.1"]})");
  }

  void write_location(const std::string& json) { HostRoot::write(location_file(), json); }
  std::string location_file() const { return (root.path() / "location.json").string(); }
  // The fixture does not create this directory. The test of location mistakes relies on that to
  // show that a rejected file leaves the disk alone.
  std::string state_dir() const { return (root.path() / "state").string(); }
  // Reads the whole file anew on each call. The loop writes through a buffered FILE*, so text
  // shows up here once it has been flushed.
  std::string lines() const { return HostRoot::read(err_file).value_or(""); }

  // open_tun moves the device out of the fixture, so a test can open it once; a second open would
  // hand out a null pointer. There is no enroller by default, and the enrollment test puts its own
  // in.
  ConnectHost host() {
    return ConnectHost{
        .executor = runtime.executor(),
        .tools = runner,
        .files = root.files(),
        .who = ProcessIdentity{.euid = ::geteuid(),  // the owner of the state directory the test makes
                               .env = [](std::string_view) { return std::nullopt; },
                               .home_of = [](std::string_view) { return std::nullopt; }},
        .engine = engine,
        .open_tun = [this]() -> Result<std::shared_ptr<TunDevice>> { return std::move(tun.device); },
        .enroll = nullptr,
        .edge_prefix = *Ipv4Prefix::parse("162.159.198.0/24"),
        .bypass_timings = {},
        .bypass_upstream_port = 53,
        .backoff_unit = kUnit,
        .err = err,
    };
  }

  // Starts the loop; stop() sets the shutdown flag and returns its outcome.
  void start() {
    // Moves the receiving end of the flag into the loop, so start() works once per test. The
    // sending end stays in flag.first for stop().
    loop = runtime.runtime().spawn(
        run_connect_until({location_file(), state_dir(), std::nullopt}, host(), std::move(flag.second)));
  }
  // A test that must look at the loop between the signal and its end sends the flag itself and
  // calls finish() later.
  Status stop() {
    flag.first.send(true);
    return finish();
  }
  // A join that gives no result becomes an error of its own; otherwise the Status the loop
  // returned is passed on, so a failed teardown reaches the test.
  Status finish() {
    auto joined = runtime.block_on(loop.join(), 30s);
    return joined ? *joined : Status(fail("loop task failed"));
  }
  // Waits until the lines hold `text`.
  bool wait_for_line(std::string_view text) {
    // Text that is already there matches at once. After a reconnect, a line both sessions print is
    // found from the first one, so such tests compare positions, counts or the end of the text
    // instead.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (lines().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // The same polling for a free condition. The predicate runs on the test thread, again and again,
  // so it should only read; past the deadline the result is false and the test does not hang.
  template <class Pred>
  bool wait_until(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  static constexpr auto kUnit = 20ms;

  // The order of these members matters. err_file is built from root, and err from err_file.
  // Destruction runs backwards, so the runtime goes before the engine, the runner and the
  // directory that its tasks use.
  HostRoot root;
  std::filesystem::path err_file = root.path() / "stderr";
  std::FILE* err = std::fopen(err_file.c_str(), "w");
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  FakeTun tun = FakeTun::create("utun7");
  rt::testing::TestRuntime runtime;
  std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> flag = rt::watch_channel<bool>(false);
  rt::JoinHandle<Status> loop;

  // This body runs before the members are destroyed, so the stream closes while the runtime still
  // exists. A test therefore has to end its loop with stop() or finish() before it returns.
  ~ConnectLoop() override { std::fclose(err); }
};

TEST_F(ConnectLoop, ConnectsCarriesPacketsBothWaysAndPutsTheHostBack) {
  engine->succeed("198.18.7.2");
  start();
  // This hint is the last of the connected lines. The fault cases show that trouble with the
  // tunnel address or routes is printed ahead of it, so that setup is over once the hint is there.
  ASSERT_TRUE(wait_for_line(":: Press Ctrl-C to disconnect.\n"));

  // Outbound: what the host sends into utun7 reaches the engine, in one batch, IPv6 and runts passed over.
  Bytes v6(40, 0);
  // Version nibble 6 in a packet of 40 bytes, a full IPv6 header: it has to be passed over for its
  // version, not for its length.
  v6[0] = 0x60;
  ASSERT_TRUE(tun.host_send(kUtunIpv4Header, ipv4_packet(20, 1)));
  ASSERT_TRUE(tun.host_send(kUtunIpv4Header, v6));
  ASSERT_TRUE(tun.host_send(kUtunIpv4Header, ipv4_packet(19, 2)));
  ASSERT_TRUE(tun.host_send(kUtunIpv4Header, ipv4_packet(1500, 3)));
  // Both unwanted frames were sent between the two good ones. If one got through, it would take
  // the place of the 1500-byte packet in written()[1], so the comparison below catches it.
  ASSERT_TRUE(wait_until([&] { return engine->written().size() == 2; }));
  EXPECT_EQ(engine->written()[0], ipv4_packet(20, 1));
  EXPECT_EQ(engine->written()[1], ipv4_packet(1500, 3));

  // Inbound: the engine's packets callback writes to utun7 with the utun header.
  Callbacks cb = engine->last_callbacks();
  Bytes in = ipv4_packet(60, 9);
  const size_t lens[] = {in.size()};
  // The callback takes packets back to back in one buffer, an array with one length per packet,
  // and the number of packets, here 1.
  cb.on_packets(cb.user_data, in.data(), lens, 1);
  Bytes frame = tun.host_receive().value();
  // A utun frame starts with a 4-byte address family; the engine's packet has to follow it
  // unchanged.
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), Bytes(kUtunIpv4Header.begin(), kUtunIpv4Header.end()));
  EXPECT_EQ(Bytes(frame.begin() + 4, frame.end()), in);

  ASSERT_TRUE(stop());
  EXPECT_EQ(lines(),
            ":: Connecting to PL POLAND...\n"
            "TOVRA_EVENT phase=connecting\n"
            "  OK  Connected  PL POLAND  (198.18.7.2 \u00b7 42 ms \u00b7 utun7)\n"
            "TOVRA_EVENT phase=connected ip=198.18.7.2 iface=utun7 rtt=42 helsinki=162.159.198.3 colo=HEL\n"
            ":: Press Ctrl-C to disconnect.\n"
            "TOVRA_EVENT phase=disconnected\n"
            ":: Disconnected. Routes and DNS restored.\n");
  EXPECT_EQ(engine->disconnects(), 1);
  EXPECT_THAT(
      runner->calls_of("route"),
      ElementsAre("route -n delete -net 162.159.198.0/24", "route -n add -net 162.159.198.0/24 198.18.0.1",
                  "route -n delete -net 188.114.96.1/32", "route -n add -net 188.114.96.1/32 198.18.0.1",
                  "route -n delete -net 0.0.0.0/1", "route -n delete -net 128.0.0.0/1",
                  "route -n add -net 0.0.0.0/1 -interface utun7", "route -n add -net 128.0.0.0/1 -interface utun7",
                  "route -n delete -net 0.0.0.0/1 -interface utun7",
                  "route -n delete -net 128.0.0.0/1 -interface utun7", "route -n delete -net 162.159.198.0/24",
                  "route -n delete -net 188.114.96.1/32"));
  // The second address is the tunnel's peer, one above the assigned one. The location names no
  // tun_mtu, so 1400 is the default.
  EXPECT_THAT(runner->calls_of("ifconfig"),
              ElementsAre("ifconfig utun7 198.18.7.2 198.18.7.3 up", "ifconfig utun7 mtu 1400"));
  // "Empty" is networksetup's word for no manual servers, which gives the service back the ones
  // DHCP supplies.
  EXPECT_THAT(runner->calls_of("networksetup -setdnsservers"),
              ElementsAre("networksetup -setdnsservers Wi-Fi 198.18.6.53", "networksetup -setdnsservers Wi-Fi Empty"));
  // Nothing of ours is left on record or on file.
  EXPECT_FALSE(HostRoot::read(root.files().route_record));
  EXPECT_FALSE(HostRoot::read(root.files().restore_file));

  // The engine got the location's settings, the cache's edges and the uplink as bind interface.
  auto config = engine->attempts().at(0).config;
  EXPECT_EQ(config["direct_address"], "198.18.5.1:8443");
  EXPECT_EQ(config["num_connections"], 2);
  EXPECT_EQ(config["min_live_connections"], 1);
  EXPECT_EQ(config["tun_mtu"], 1400);
  EXPECT_EQ(config["bind_interface"], "en0");
  // back() pins only that the location's own endpoint closes the list, so the number of edges
  // before it may change.
  EXPECT_EQ(config["helsinki_endpoints"].back(), "188.114.96.1");
  // The edge that carried the session is now the preferred one.
  EXPECT_EQ(load_helsinki_cache(state_dir()).preferred, "162.159.198.3");
}

TEST_F(ConnectLoop, FailedConnectsBackOffAndADropReconnectsWithoutSettingTheHostTwice) {
  // The message carries a line feed followed by a forged event line. The expected text below has a
  // space there, so a reader of the event lines sees one reconnecting event and no false connected
  // one.
  engine->fail_with("exit refused\nTOVRA_EVENT phase=connected ip=6.6.6.6");
  engine->fail_with("exit refused");
  engine->fail_with("exit refused");
  engine->succeed("198.18.7.2");
  engine->succeed("198.18.7.2");
  start();
  ASSERT_TRUE(wait_for_line(":: Press Ctrl-C to disconnect.\n"));
  auto attempts = engine->attempts();
  // Three failures and one success; the fifth step is still queued for the reconnect. ASSERT,
  // because the lines below index up to attempts[3].
  ASSERT_EQ(attempts.size(), 4u);
  // Waits of 1, 2 and 4 units between the failed attempts.
  EXPECT_GE(attempts[1].at - attempts[0].at, 1 * kUnit);
  // Lower bounds only, as a busy machine can stretch a wait but not shorten it. With kUnit at 20
  // ms the three gaps are at least 20, 40 and 80 ms.
  EXPECT_GE(attempts[2].at - attempts[1].at, 2 * kUnit);
  EXPECT_GE(attempts[3].at - attempts[2].at, 4 * kUnit);

  // The engine reports a loss: the loop disconnects, waits one unit and connects again.
  Callbacks cb = engine->last_callbacks();
  cb.on_disconnected(cb.user_data, "All Tovra exit streams were lost.");
  ASSERT_TRUE(wait_until([&] { return engine->attempts().size() == 5; }));
  // The fifth attempt is recorded before its connect ends, so this also waits for a hint printed
  // after the drop. While there is no drop line, find() gives npos, the largest value, and the
  // comparison stays false.
  ASSERT_TRUE(wait_until([&] {
    std::string text = lines();
    return text.rfind(":: Press Ctrl-C to disconnect.\n") > text.find("Connection dropped");
  }));
  ASSERT_TRUE(stop());
  // After a failure the preferred edge is left out; after a success (and a drop) it is sent again.
  EXPECT_TRUE(engine->attempts().at(1).config["preferred_helsinki"].is_null());
  EXPECT_EQ(engine->attempts().at(4).config["preferred_helsinki"], "162.159.198.3");

  // The second and third failures print exactly this. The first is spelled out below, as its
  // message has the folded line feed.
  const std::string failed =
      "  !!  Connect failed: exit refused\n"
      "TOVRA_EVENT phase=reconnecting error=exit refused\n";
  const std::string connected =
      "  OK  Connected  PL POLAND  (198.18.7.2 \u00b7 42 ms \u00b7 utun7)\n"
      "TOVRA_EVENT phase=connected ip=198.18.7.2 iface=utun7 rtt=42 helsinki=162.159.198.3 colo=HEL\n"
      ":: Press Ctrl-C to disconnect.\n";
  EXPECT_EQ(lines(),
            ":: Connecting to PL POLAND...\n"
            "TOVRA_EVENT phase=connecting\n"
            "  !!  Connect failed: exit refused TOVRA_EVENT phase=connected ip=6.6.6.6\n"
            "TOVRA_EVENT phase=reconnecting error=exit refused TOVRA_EVENT phase=connected ip=6.6.6.6\n" +
                failed + failed + connected +
                "  !!  Connection dropped (All Tovra exit streams were lost.). Reconnecting...\n"
                "TOVRA_EVENT phase=reconnecting error=All Tovra exit streams were lost.\n" +
                connected +
                "TOVRA_EVENT phase=disconnected\n"
                ":: Disconnected. Routes and DNS restored.\n");
  // One for the session that dropped and one for the stop. The three connects that failed add
  // none, since no client came up.
  EXPECT_EQ(engine->disconnects(), 2);
  // The same address again: no second ifconfig; routes and DNS were set once.
  EXPECT_EQ(runner->calls_of("ifconfig").size(), 2u);
  EXPECT_EQ(runner->calls_of("route -n add -net 0.0.0.0/1").size(), 1u);
  EXPECT_EQ(runner->calls_of("networksetup -setdnsservers Wi-Fi 198.18.6.53").size(), 1u);
}

// A scutil --dns whose primary resolver shows what networksetup last set on Wi-Fi, else the network's own
// (DHCP) name server, as macOS does.
// The handler lives in the runner it reads, so it holds the runner by plain pointer: a shared one would keep
// both alive forever.
FakeRunner::Handler scutil_showing_dns(FakeRunner* runner) {
  return [runner](std::span<const std::string>) -> Result<CommandOutput> {
    std::string server = "198.18.2.53";
    for (const std::string& call : runner->calls_of("networksetup -setdnsservers Wi-Fi ")) {
      server = call.substr(call.rfind(' ') + 1);
    }
    if (server == "Empty") server = "198.18.2.53";
    return FakeRunner::ok("DNS configuration\n\nresolver #1\n  nameserver[0] : " + server +
                          "\n  flags    : Request A records\n");
  };
}

TEST_F(ConnectLoop, AnUplinkChangeRestartsTheBypassWithTheNetworksOwnNameServer) {
  write_location(R"({"code":"pl","name":"POLAND","flag":"PL","direct_address":"198.18.5.1:8443",)"
                 R"("psk":"d5e675ab00000000000000000000000000000000000000000000000074178c48",)"
                 R"("dns":["198.18.6.53"],"ru_bypass":true})");
  runner->answer_program("scutil", scutil_showing_dns(runner.get()));
  engine->succeed("198.18.7.2");
  start();
  ASSERT_TRUE(wait_for_line(":: Press Ctrl-C to disconnect.\n"));

  // The host moves to another network; then the session is lost.
  runner->replace_answer("netstat -rn -f inet",
                         FakeRunner::ok("Routing tables\n\nInternet:\n"
                                        "Destination        Gateway            Flags        Netif Expire\n"
                                        "default            198.18.9.1         UGScg          en1\n"));
  // Cleared before the drop is reported, so the calls checked below are those of the reconnect and
  // the teardown, and none of the reconnect's can be lost.
  runner->clear_calls();
  Callbacks cb = engine->last_callbacks();
  cb.on_disconnected(cb.user_data, "Helsinki WARP MASQUE underlay closed.");
  ASSERT_TRUE(wait_until([&] { return engine->attempts().size() == 2; }));
  ASSERT_TRUE(stop());

  EXPECT_EQ(engine->attempts().at(1).config["bind_interface"], "en1");
  // The override is lifted while the new bypass reads the name servers, and put back after.
  std::vector<std::string> dns_steps;
  // Keeps the DNS commands in the order they ran; the route and netstat calls in between do not
  // matter here.
  for (const std::string& call : runner->calls()) {
    if (call.starts_with("networksetup -setdnsservers") || call.starts_with("scutil")) dns_steps.push_back(call);
  }
  EXPECT_THAT(dns_steps,
              ElementsAre("networksetup -setdnsservers Wi-Fi Empty", "scutil --dns",
                          "networksetup -setdnsservers Wi-Fi 198.18.6.53", "networksetup -setdnsservers Wi-Fi Empty"));
  // The edge prefix now goes through the new network's gateway, read from the replaced netstat
  // answer.
  EXPECT_THAT(runner->calls(), ::testing::Contains("route -n add -net 162.159.198.0/24 198.18.9.1"));
  EXPECT_THAT(lines(), ::testing::Not(HasSubstr("  !!  Failed")));
}

// The uplink's link goes down and comes back while connected: the kernel takes the routes through it away, the
// session drops, and the uplink then reads as before. The reconnect routes the edges through it again.
TEST_F(ConnectLoop, TheEdgeRoutesComeBackAfterTheUplinksLinkWentDownAndUp) {
  // The route handler runs on the loop's side while the test thread reads and clears the set.
  std::mutex mu;
  std::set<std::string> gateway_routes;  // "cidr via gateway", as the route tool left them
  runner->answer_program("route", [&](std::span<const std::string> args) -> Result<CommandOutput> {
    std::lock_guard lk(mu);
    // "-n add -net CIDR GATEWAY" has five arguments. The tunnel's half routes end in "-interface
    // utun7" and have six, so they stay out of this set.
    if (args.size() == 5 && args[1] == "add" && args[2] == "-net") gateway_routes.insert(args[3] + " via " + args[4]);
    if (args.size() == 4 && args[1] == "delete" && args[2] == "-net") {
      std::erase_if(gateway_routes, [&](const std::string& r) { return r.starts_with(args[3] + " via "); });
    }
    return FakeRunner::ok();
  });
  auto routes = [&] {
    std::lock_guard lk(mu);
    return gateway_routes;
  };
  const std::set<std::string> edge_routes{"162.159.198.0/24 via 198.18.0.1", "188.114.96.1/32 via 198.18.0.1"};
  engine->succeed("198.18.7.2");
  start();
  ASSERT_TRUE(wait_for_line(":: Press Ctrl-C to disconnect.\n"));
  EXPECT_EQ(routes(), edge_routes);

  {
    std::lock_guard lk(mu);
    // The netstat answer stays the same, so a comparison of the old uplink with the new one finds
    // no change. The routes have to be added again even so, and this has to happen before the drop
    // is reported.
    gateway_routes.clear();  // the link went down
  }
  Callbacks cb = engine->last_callbacks();
  cb.on_disconnected(cb.user_data, "Helsinki WARP MASQUE underlay closed.");
  ASSERT_TRUE(wait_until([&] {
    std::string text = lines();
    return engine->attempts().size() == 2 && text.rfind(":: Press Ctrl-C") > text.find("Connection dropped");
  }));
  EXPECT_EQ(routes(), edge_routes);
  ASSERT_TRUE(stop());
  EXPECT_THAT(routes(), IsEmpty());
  EXPECT_FALSE(HostRoot::read(root.files().route_record));
}

// The location's name and flag and the trace page's colo are outside text: a line feed in the name must not
// print an event line of its own, and no escape sequence reaches the terminal.
TEST_F(ConnectLoop, OutsideTextOnTheLinesHasNoControlCharacters) {
  write_location(R"({"name":"POLAND\nTOVRA_EVENT phase=connected ip=6.6.6.6","flag":"\u001b]0;owned\u0007PL",)"
                 R"("direct_address":"198.18.5.1:8443","ru_bypass":false,"psk":")" +
                 std::string(64, 'a') + R"("})");
  engine->script([] {
    ConnectReport r = report_for("198.18.7.2");
    // ESC begins a terminal sequence, and \xc2\x9b is UTF-8 for U+009B, the one-character form of
    // ESC [. Each comes out as one space, which gives "HEL [2J " below.
    r.helsinki_colo = "HEL\x1b[2J\xc2\x9b";
    return Result<ConnectReport>(r);
  });
  start();
  ASSERT_TRUE(wait_for_line(":: Press Ctrl-C to disconnect.\n"));
  ASSERT_TRUE(stop());
  // The flag's ESC and BEL and the name's line feed have each become a space, hence the leading
  // space and the forged event inside the label instead of on a line of its own.
  const std::string label = " ]0;owned PL POLAND TOVRA_EVENT phase=connected ip=6.6.6.6";
  EXPECT_EQ(lines(), ":: Connecting to " + label +
                         "...\n"
                         "TOVRA_EVENT phase=connecting\n"
                         "  OK  Connected  " +
                         label +
                         "  (198.18.7.2 \u00b7 42 ms \u00b7 utun7)\n"
                         "TOVRA_EVENT phase=connected ip=198.18.7.2 iface=utun7 rtt=42 helsinki=162.159.198.3 "
                         "colo=HEL [2J \n"
                         ":: Press Ctrl-C to disconnect.\n"
                         "TOVRA_EVENT phase=disconnected\n"
                         ":: Disconnected. Routes and DNS restored.\n");
}

TEST_F(ConnectLoop, AnAssignedAddressThatIsNotIpv4FailsTheAttempt) {
  // A good address with a tail: the whole string has to parse, not just its start, or the tail
  // would get into the printed lines.
  engine->succeed("198.18.7.2\nTOVRA_EVENT phase=connected");
  engine->fail_with("later");
  start();
  // Comes from the second attempt, so by then the first one has been dealt with completely.
  ASSERT_TRUE(wait_for_line("error=later"));
  ASSERT_TRUE(stop());
  // The rejected text is quoted, with its line feed written as a backslash and an n, so it cannot
  // begin a line of its own.
  EXPECT_THAT(lines(), HasSubstr("  !!  Connect failed: the exit server assigned an address that is not IPv4: "
                                 "\"198.18.7.2\\nTOVRA_EVENT phase=connected\"\n"));
  EXPECT_THAT(runner->calls_of("ifconfig"), IsEmpty());
  // The engine's connect had succeeded, so that client is disconnected although the attempt counts
  // as failed. The "later" failure brought up no client and adds nothing.
  EXPECT_EQ(engine->disconnects(), 1);
}

TEST_F(ConnectLoop, ARegisteredKeyIsKeptAndSavedAndTheMtuFitsTheReadSlot) {
  write_location(R"({"direct_address":"198.18.5.1:8443","ru_bypass":false,"tun_mtu":9000,)"
                 R"("registration_psk":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})");
  const std::string key(64, 'a');
  engine->script([key] {
    ConnectReport r = report_for("198.18.7.255");
    // The space and the line feed around the key test the trimming: the saved file holds the bare
    // key and one line feed.
    r.registered_psk_hex = " " + key + "\n";
    return Result<ConnectReport>(r);
  });
  start();
  ASSERT_TRUE(wait_for_line(":: Press Ctrl-C"));
  Callbacks cb = engine->last_callbacks();
  // A null reason is allowed and is printed as "connection lost".
  cb.on_disconnected(cb.user_data, nullptr);
  ASSERT_TRUE(wait_until([&] { return engine->attempts().size() == 2; }));
  ASSERT_TRUE(stop());
  EXPECT_THAT(lines(), HasSubstr("  !!  Connection dropped (connection lost). Reconnecting...\n"));
  // The file name joins the code and the address, with underscores for the dots and the colon.
  // This location gives no code, and "pl" is used in its place.
  EXPECT_EQ(HostRoot::read(root.path() / "state/psk_pl_198_18_5_1_8443.hex"), key + "\n");
  // The next attempt brings the new key along instead of registering again.
  EXPECT_EQ(engine->attempts().at(1).key, Bytes(32, 0xaa));
  // The location asks for 9000 and gets 2048. The engine and ifconfig have to be given the same
  // number, or one side would send packets the other cannot take.
  EXPECT_EQ(engine->attempts().at(0).config["tun_mtu"], 2048);
  EXPECT_THAT(runner->calls_of("ifconfig"),
              ElementsAre("ifconfig utun7 198.18.7.255 198.18.7.0 up", "ifconfig utun7 mtu 2048"));
}

TEST_F(ConnectLoop, PreparationErrorsChangeNothingOnTheHost) {
  struct Case {
    std::string location;
    std::string error;
  } cases[] = {
      {R"({"direct_address":"exit.example:443"})",
       "direct_address must use an IPv4 address: invalid IPv4 address syntax"},
      {R"({"direct_address":""})", "invalid direct_address in config"},
      {R"({"name":"x"})", "parse JSON config " + location_file() + ": "},
  };
  for (const auto& c : cases) {
    write_location(c.location);
    // Each run takes its receiver for good, so each case needs a channel of its own. The fixture's
    // one is left for the missing file at the end, after which start() could no longer be used
    // here.
    auto shutdown = rt::watch_channel<bool>(false);
    auto status = runtime.block_on(
        run_connect_until({location_file(), state_dir(), std::nullopt}, host(), std::move(shutdown.second)));
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().one_line(), HasSubstr(c.error));
    // A run that fails in preparation must not even ask the host anything, so read-only calls such
    // as netstat count as well.
    EXPECT_THAT(runner->calls(), IsEmpty()) << c.location;
  }
  auto missing = runtime.block_on(
      run_connect_until({location_file() + ".none", state_dir(), std::nullopt}, host(), std::move(flag.second)));
  EXPECT_THAT(missing.error().one_line(), HasSubstr("read config " + location_file() + ".none: No such file"));
}

// What the location file alone decides fails the run at once, before the host or the state directory is
// touched, instead of failing every attempt the same way.
TEST_F(ConnectLoop, LocationMistakesNoRetryCanMendFailAtOnce) {
  const std::string key(64, 'a');
  // `fields` is spliced in after direct_address, and `error` is the one cause expected under
  // "invalid location file". "abcd" is too short, while 63 times 'a' plus 'g' has the right length
  // and one wrong digit; a missing key and a malformed one get different texts.
  struct Case {
    std::string fields;
    std::string error;
  } cases[] = {
      {R"("psk":"abcd")", "`psk` must be 64 hex digits (the device key)"},
      {R"("psk":")" + std::string(63, 'a') + "g\"", "`psk` must be 64 hex digits (the device key)"},
      {R"("psk":"")",
       "`psk` is missing: give the device key the exit server knows (64 hex digits), or `registration_psk` to "
       "register this device"},
      {R"("psk":")" + key + R"(","registration_psk":"xyz")",
       "`registration_psk` must be 64 hex digits (the key that registers a device)"},
      {R"("psk":")" + key + R"(","server_fingerprint":"AB:CD")",
       "`server_fingerprint` must be 64 hex digits (the SHA-256 of the exit server's certificate; colons and spaces "
       "may separate them)"},
      {R"("psk":")" + key + R"(","dns":["198.18.6.53","not-an-ip"])", "`dns` entry 2 is not an IPv4 address"},
      {R"("psk":")" + key + R"(","dns":["2001:db8::53"])", "`dns` entry 1 is not an IPv4 address"},
  };
  for (const auto& c : cases) {
    write_location(R"({"direct_address":"198.18.5.1:8443",)" + c.fields + "}");
    auto shutdown = rt::watch_channel<bool>(false);
    // The limit of 10 s is for a run that retries such a mistake, which would otherwise go on
    // without end.
    auto status = runtime.block_on(
        run_connect_until({location_file(), state_dir(), std::nullopt}, host(), std::move(shutdown.second)), 10s);
    ASSERT_FALSE(status) << c.fields;
    EXPECT_EQ(status.error().message(), "invalid location file " + location_file()) << c.fields;
    EXPECT_THAT(status.error().causes(), ElementsAre(c.error)) << c.fields;
    EXPECT_THAT(runner->calls(), IsEmpty()) << c.fields;
    // Looked at after each case, as the cases share one directory and a later one could not tell
    // who made it.
    EXPECT_FALSE(std::filesystem::exists(state_dir())) << c.fields;
  }
  EXPECT_THAT(engine->attempts(), IsEmpty());
}

// A location without psk is served by the key an earlier registration saved for it.
TEST_F(ConnectLoop, AStoredDeviceKeyServesALocationWithoutPsk) {
  // A fingerprint of nothing but separators does not stop the run, unlike "AB:CD" in the test
  // above, which has digits but too few.
  write_location(R"({"direct_address":"198.18.5.1:8443","ru_bypass":false,"server_fingerprint":" ::  "})");
  // Written before start(), under the name a registration would have used. The line feed at the
  // end is not part of the key.
  HostRoot::write(root.path() / "state/psk_pl_198_18_5_1_8443.hex", std::string(64, 'b') + "\n");
  engine->succeed("198.18.7.2");
  start();
  ASSERT_TRUE(wait_for_line(":: Press Ctrl-C to disconnect.\n"));
  ASSERT_TRUE(stop());
  EXPECT_EQ(engine->attempts().at(0).key, Bytes(32, 0xbb));
}

// A restore that fails at teardown is said, line by line, and the run fails: what is left stays on file for
// `cleanup`.
TEST_F(ConnectLoop, ATeardownThatCannotPutTheHostBackSaysWhatIsLeftAndFails) {
  // Two separate failures: the route has to be tried and reported although DNS failed before it.
  runner->answer("networksetup -setdnsservers Wi-Fi Empty",
                 FakeRunner::exit(4, "** Error: The parameters were not valid.\n"));
  // The loop runs this same command at startup too, before it adds the route. Its failure there
  // does not stop the session from connecting; only at teardown does it count.
  runner->answer("route -n delete -net 188.114.96.1/32",
                 FakeRunner::exit(1, "route: writing to routing socket: Operation not permitted\n"));
  engine->succeed("198.18.7.2");
  start();
  ASSERT_TRUE(wait_for_line(":: Press Ctrl-C to disconnect.\n"));
  Status status = stop();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().one_line(),
            "disconnected, but routes and DNS were not all restored: `sudo tovra-client cleanup` retries");
  EXPECT_THAT(lines(), ::testing::EndsWith(
                           ":: Press Ctrl-C to disconnect.\n"
                           "TOVRA_EVENT phase=disconnected\n"
                           "  !!  Not restored: restore system DNS: could not restore the network settings of Wi-Fi: "
                           "networksetup -setdnsservers Wi-Fi Empty failed: ** Error: The parameters were not valid.\n"
                           "  !!  Not restored: remove host routes: could not delete the host routes to "
                           "188.114.96.1/32: route -n delete -net 188.114.96.1/32 failed: route: writing to routing "
                           "socket: Operation not permitted\n"));
  EXPECT_EQ(HostRoot::read(root.files().restore_file), R"([{"service":"Wi-Fi","dns":[],"ipv6":"Off"}])");
  EXPECT_EQ(HostRoot::read(root.files().route_record), R"([{"flag":"-net","target":"188.114.96.1/32"}])");
}

// Ctrl-C while a connect runs: the loop cancels it through the engine's disconnect (which ends a running connect)
// and waits for it before the teardown, so that when the loop is done nothing of the attempt runs any more and
// the engine can no longer call into its context.
TEST_F(ConnectLoop, AShutdownDuringAConnectCancelsItThroughTheEngineBeforeTheTeardown) {
  auto connecting = std::make_shared<std::atomic<bool>>(false);
  // The script lives in the engine: it holds the engine by plain pointer, as the fixture outlives the loop.
  engine->script([connecting, engine = engine.get()] {
    *connecting = true;
    // Returns as soon as the loop cancels. Without a cancel the connect succeeds after 20 s, less
    // than the 30 s finish() allows, so the test ends with a wrong result and not with a stuck
    // join.
    const bool cancelled = engine->wait_for_disconnects(1, 20s);
    *connecting = false;
    return cancelled ? Result<ConnectReport>(fail("connect cancelled"))
                     : Result<ConnectReport>(report_for("198.18.7.2"));
  });
  start();
  ASSERT_TRUE(wait_until([&] { return connecting->load(); }));
  ASSERT_TRUE(stop());
  EXPECT_FALSE(connecting->load()) << "the loop ended while the engine was still connecting";
  EXPECT_EQ(engine->disconnects(), 1);
  // A cancelled connect prints no "Connect failed" line and no reconnecting event: the shutdown
  // takes precedence over the error it caused.
  EXPECT_EQ(lines(),
            ":: Connecting to PL POLAND...\n"
            "TOVRA_EVENT phase=connecting\n"
            "TOVRA_EVENT phase=disconnected\n"
            ":: Disconnected. Routes and DNS restored.\n");
}

// A connect that comes up all the same (the cancel came too late for it) is disconnected before the teardown,
// and only then is its context released.
TEST_F(ConnectLoop, AShutdownDuringAConnectDisconnectsTheLateClientBeforeReleasingItsContext) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Captures locals by reference, so the test has to see the loop finish before it returns. The
  // step pays no heed to the disconnect, unlike the one above, and so plays a connect that can no
  // longer be stopped.
  engine->script([&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return Result<ConnectReport>(report_for("198.18.7.2"));
  });
  start();
  ASSERT_TRUE(wait_until([&] { return engine->attempts().size() == 1; }));
  // Sends the flag without joining, because the checks below look at the loop while the connect
  // still holds it up.
  flag.first.send(true);
  ASSERT_TRUE(wait_until([&] { return engine->disconnects() == 1; }));
  // The cancel was sent, yet the loop has to stay until the connect returns: ending now would
  // release a context the engine may still call into.
  EXPECT_FALSE(loop.is_finished());
  EXPECT_THAT(lines(), ::testing::Not(HasSubstr("phase=disconnected")));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(finish());
  // The first was the cancel, the second closes the client that came up late.
  EXPECT_EQ(engine->disconnects(), 2);
  EXPECT_THAT(lines(),
              ::testing::EndsWith("TOVRA_EVENT phase=disconnected\n:: Disconnected. Routes and DNS restored.\n"));
  // The late success must not set up the tunnel, as the shutdown was already under way.
  EXPECT_THAT(runner->calls_of("ifconfig"), IsEmpty());
}

// A utun device whose first read fails with an I/O error; otherwise the device it wraps.
class FirstReadFails final : public TunDevice {
 public:
  // The base gets an empty descriptor, as the wrapped device keeps the real one and fd() passes it
  // on. The name is read for the base before device_ takes over the pointer, because bases are
  // initialized first.
  explicit FirstReadFails(std::unique_ptr<TunDevice> device)
      : TunDevice(device->name(), UniqueFd()), device_(std::move(device)) {}
  int fd() const override { return device_->fd(); }
  Result<size_t> read_frame(std::span<uint8_t, 4> header, std::span<uint8_t> packet) override {
    // exchange() returns the old value: false on the first call, which fails, and true on each
    // later one, which goes to the device. The failing call reads nothing, so the frame stays
    // there for the next read.
    if (!failed_.exchange(true)) return fail(Error::from_errno(EIO));
    return device_->read_frame(header, packet);
  }
  Result<size_t> write_frame(std::span<const uint8_t, 4> header, ByteView packet) override {
    return device_->write_frame(header, packet);
  }

 private:
  std::unique_ptr<TunDevice> device_;
  std::atomic<bool> failed_{false};
};

// What goes wrong around a success, and the line that says so; the loop carries on in each case.
enum class Fault { tun_address, first_half_route, bypass, key_file, connect_worker, tun_read };
struct FaultCase {
  std::string name;
  Fault fault;
  // "STATE" in front of a slash stands for the state directory, whose path is known only at run
  // time; the test puts it in.
  std::string lines;  // between the start lines and the end lines
  // The test waits for this many sessions before it stops the loop. It is 2 for the fault that
  // costs a session and 1 for the others.
  size_t connects;    // the connected lines in them
};

const std::string kConnectedLines =
    "  OK  Connected  PL POLAND  (198.18.7.2 \u00b7 42 ms \u00b7 utun7)\n"
    "TOVRA_EVENT phase=connected ip=198.18.7.2 iface=utun7 rtt=42 helsinki=162.159.198.3 colo=HEL\n"
    ":: Press Ctrl-C to disconnect.\n";

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ConnectLoopFaults : public ConnectLoop, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ConnectLoopFaults, AFailureIsSaidOnItsLineAndTheLoopCarriesOn) {
  const FaultCase& c = GetParam();
  // An unfinished object that ends in a comma: the bypass and key_file cases add their key fields
  // and the closing brace. The other cases keep the fixture's location.
  const std::string location =
      R"({"code":"pl","name":"POLAND","flag":"PL","direct_address":"198.18.5.1:8443","dns":["198.18.6.53"],)"
      R"("helsinki_endpoints":["188.114.96.1"],)";
  const std::string psk = R"("psk":"d5e675ab00000000000000000000000000000000000000000000000074178c48")";
  switch (c.fault) {
    case Fault::tun_address:
      runner->answer("ifconfig utun7 198.18.7.2 198.18.7.3 up",
                     FakeRunner::exit(1, "ifconfig: ioctl (SIOCAIFADDR): Operation not permitted\n"));
      break;
    case Fault::first_half_route:
      runner->answer("route -n add -net 0.0.0.0/1 -interface utun7",
                     FakeRunner::exit(1, "route: writing to routing socket: File exists\n"));
      break;
    case Fault::bypass:
      write_location(location + psk + R"(,"ru_bypass":true})");
      runner->answer("scutil --dns", FakeRunner::exit(1));
      break;
    case Fault::key_file:
      // registration_psk without psk makes this a registering run, and the report below then
      // brings a key the loop has to save.
      write_location(location +
                     R"("ru_bypass":false,)"
                     R"("registration_psk":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})");
      // A directory where the registered key's file goes: the key cannot be written there.
      std::filesystem::create_directories(root.path() / "state/psk_pl_198_18_5_1_8443.hex/taken");
      break;
    case Fault::connect_worker:
      // Queued ahead of the common step below, so the first attempt throws and the second
      // succeeds. An exception must not end the loop, and its line feed has to be folded like that
      // of an ordinary error.
      engine->script([]() -> Result<ConnectReport> { throw std::runtime_error("engine fault\nTOVRA_EVENT phase=x"); });
      break;
    case Fault::tun_read:
      // Has to happen before start(), as open_tun hands over whatever device the fixture holds at
      // that moment.
      tun.device = std::make_unique<FirstReadFails>(std::move(tun.device));
      break;
  }
  // The success each case arrives at. As the last step it stays queued, so it also answers the
  // reconnect after the failed read.
  engine->script([registers = c.fault == Fault::key_file] {
    ConnectReport report = report_for("198.18.7.2");
    if (registers) report.registered_psk_hex = std::string(64, 'a');
    return Result<ConnectReport>(report);
  });
  start();
  ASSERT_TRUE(wait_for_line(":: Press Ctrl-C to disconnect.\n"));
  if (c.fault == Fault::tun_read) {
    // Sent once the session is up: the frame makes the device readable, and the read that follows
    // is the one that fails.
    ASSERT_TRUE(tun.host_send(kUtunIpv4Header, ipv4_packet(20, 1)));
  }
  auto connects = [&] {
    const std::string text = lines();
    size_t n = 0;
    for (size_t at = text.find(":: Press Ctrl-C"); at != std::string::npos; at = text.find(":: Press Ctrl-C", at + 1)) {
      ++n;
    }
    return n;
  };
  // Waits for the exact number of sessions, so the output is complete before stop() adds the end
  // lines.
  ASSERT_TRUE(wait_until([&] { return connects() == c.connects; })) << lines();
  if (c.fault == Fault::tun_read) {
    // The packet the failed read left waiting goes through the next session (which reads it after it said
    // it was connected).
    ASSERT_TRUE(wait_until([&] { return !engine->written().empty(); }));
    EXPECT_EQ(engine->written(), std::vector<Bytes>{ipv4_packet(20, 1)});
  }
  ASSERT_TRUE(stop());
  std::string expected = c.lines;
  // Replaces the five letters and keeps the slash after them. Cases without the mark are left as
  // they are.
  if (const size_t at = expected.find("STATE/"); at != std::string::npos) expected.replace(at, 5, state_dir());
  EXPECT_EQ(lines(),
            ":: Connecting to PL POLAND...\n"
            "TOVRA_EVENT phase=connecting\n" +
                expected +
                "TOVRA_EVENT phase=disconnected\n"
                ":: Disconnected. Routes and DNS restored.\n");
  if (c.fault == Fault::first_half_route) {
    // The second half is not added once the first failed; the failed one is still deleted at teardown.
    EXPECT_THAT(runner->calls_of("route -n add -net 128.0.0.0/1"), IsEmpty());
  }
}

// The lambda makes the test names from FaultCase::name, and GoogleTest needs those to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConnectLoopFaults,
    ::testing::Values(
        FaultCase{"TunAddress", Fault::tun_address,
                  "  !!  Failed to configure TUN IP 198.18.7.2: ifconfig utun7 198.18.7.2 198.18.7.3 up failed: "
                  "ifconfig: ioctl (SIOCAIFADDR): Operation not permitted\n" +
                      kConnectedLines,
                  1},
        FaultCase{"FirstHalfRoute", Fault::first_half_route,
                  "  !!  Failed to install tunnel routes: route -n add -net 0.0.0.0/1 -interface utun7 failed: route: "
                  "writing to routing socket: File exists\n" +
                      kConnectedLines,
                  1},
        FaultCase{"Bypass", Fault::bypass, "  !!  macOS .ru bypass skipped: scutil --dns failed\n" + kConnectedLines,
                  1},
        FaultCase{"KeyFile", Fault::key_file,
                  "  !!  Failed to save the device key: write STATE/psk_pl_198_18_5_1_8443.hex: Is a directory (os "
                  "error 21)\n" +
                      kConnectedLines,
                  1},
        FaultCase{"ConnectWorker", Fault::connect_worker,
                  "  !!  Connect worker error: engine fault TOVRA_EVENT phase=x\n" + kConnectedLines, 1},
        FaultCase{"TunRead", Fault::tun_read,
                  kConnectedLines +
                      "  !!  Connection dropped (TUN read error: Input/output error (os error 5)). Reconnecting...\n"
                      "TOVRA_EVENT phase=reconnecting error=TUN read error: Input/output error (os error 5)\n" +
                      kConnectedLines,
                  2}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// A later success with another address sets the tunnel's address again, and only that: routes and DNS stay as
// the first success set them.
TEST_F(ConnectLoop, ASecondSuccessWithANewAddressSetsTheTunnelAddressAgain) {
  engine->succeed("198.18.7.2");
  engine->succeed("198.18.7.9");
  start();
  ASSERT_TRUE(wait_for_line(":: Press Ctrl-C to disconnect.\n"));
  Callbacks cb = engine->last_callbacks();
  cb.on_disconnected(cb.user_data, "All Tovra exit streams were lost.");
  ASSERT_TRUE(wait_for_line("ip=198.18.7.9"));
  // The event line with the new address comes before the hint. Waiting until the hint ends the
  // text keeps stop() from cutting in between the two.
  ASSERT_TRUE(wait_until([&] { return lines().ends_with(":: Press Ctrl-C to disconnect.\n"); }));
  ASSERT_TRUE(stop());
  EXPECT_THAT(lines(),
              ::testing::EndsWith("  OK  Connected  PL POLAND  (198.18.7.9 \u00b7 42 ms \u00b7 utun7)\n"
                                  "TOVRA_EVENT phase=connected ip=198.18.7.9 iface=utun7 rtt=42 helsinki=162.159.198.3 "
                                  "colo=HEL\n"
                                  ":: Press Ctrl-C to disconnect.\n"
                                  "TOVRA_EVENT phase=disconnected\n"
                                  ":: Disconnected. Routes and DNS restored.\n"));
  // The MTU is set along with each address, although it did not change. The peer follows the new
  // address: .10 for .9.
  EXPECT_THAT(runner->calls_of("ifconfig"),
              ElementsAre("ifconfig utun7 198.18.7.2 198.18.7.3 up", "ifconfig utun7 mtu 1400",
                          "ifconfig utun7 198.18.7.9 198.18.7.10 up", "ifconfig utun7 mtu 1400"));
  EXPECT_THAT(runner->calls_of("route -n add -net 0.0.0.0/1"),
              ElementsAre("route -n add -net 0.0.0.0/1 -interface utun7"));
  EXPECT_THAT(runner->calls_of("networksetup -setdnsservers"),
              ElementsAre("networksetup -setdnsservers Wi-Fi 198.18.6.53", "networksetup -setdnsservers Wi-Fi Empty"));
}

// The bind interface an enroller was given.
struct EnrollerSaw {
  // Guards `bind`, which the enroller writes on the runtime's side and the test thread reads.
  std::mutex mu;
  std::optional<std::string> bind;
};

// An enroller that waits until the first connect runs, then enrolls `enrolled`.
rt::awaitable<Result<WarpCredentials>> enroll_once_connecting(rt::WatchReceiver<bool> connecting,
                                                              WarpCredentials enrolled,
                                                              std::shared_ptr<EnrollerSaw> saw, SocketOptions sockets) {
  // The receiver is a by-value parameter, so it lives in the coroutine for as long as the wait
  // lasts. The wait ends when the first scripted connect sends on the channel.
  auto waiting = connecting.changed();
  co_await std::move(waiting);
  {
    std::lock_guard lk(saw->mu);
    saw->bind = sockets.bind_interface;
  }
  co_return enrolled;
}

// A run without credentials of its own enrolls in the background while it connects with the bootstrap ones; the
// warp.json the enrollment leaves is what the next attempt connects with.
TEST_F(ConnectLoop, ABackgroundEnrollmentDuringAConnectLeavesAWarpJsonForTheNextAttempt) {
  // Starts from the bootstrap credentials, so the fields not set here have usable values. The
  // differing private_key tells the two sets apart in the configs below.
  WarpCredentials enrolled = WarpCredentials::bootstrap_seed(settings());
  enrolled.private_key = "ZW8np2jwUFFnYOU4vPOkDFgqpB==";
  enrolled.id = "t-enrolled";
  enrolled.access_token = "token-enrolled";
  auto connecting = rt::watch_channel<bool>(false);
  auto saw = std::make_shared<EnrollerSaw>();
  ConnectHost with_enroller = host();
  // Hands copies of its captures to the coroutine, which may run on after the call returns.
  with_enroller.enroll = [receiver = connecting.second, enrolled, saw](SocketOptions sockets) {
    return enroll_once_connecting(receiver, enrolled, saw, std::move(sockets));
  };
  const std::filesystem::path warp = root.path() / "state/warp.json";
  // Lets the enroller go and then keeps this connect open until warp.json is there, or 10 s have
  // passed. The enrollment thus falls within the connect, and its file is ready before the second
  // attempt reads it.
  engine->script([sender = connecting.first, warp] {
    sender.send(true);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!HostRoot::read(warp) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    return Result<ConnectReport>(report_for("198.18.7.2"));
  });
  engine->succeed("198.18.7.2");
  // Spawned by hand, as start() would build a host without the enroller.
  loop = runtime.runtime().spawn(run_connect_until({location_file(), state_dir(), std::nullopt},
                                                   std::move(with_enroller), std::move(flag.second)));
  ASSERT_TRUE(wait_for_line(":: Press Ctrl-C to disconnect.\n"));
  Callbacks cb = engine->last_callbacks();
  cb.on_disconnected(cb.user_data, "All Tovra exit streams were lost.");
  ASSERT_TRUE(wait_until([&] { return engine->attempts().size() == 2; }));
  ASSERT_TRUE(stop());

  EXPECT_EQ(load_saved_warp(state_dir()), enrolled);
  {
    std::lock_guard lk(saw->mu);
    EXPECT_EQ(saw->bind, "en0");
  }
  EXPECT_EQ(engine->attempts().at(0).config["warp"]["private_key"],
            WarpCredentials::bootstrap_seed(settings()).private_key);
  EXPECT_EQ(engine->attempts().at(1).config["warp"]["private_key"], enrolled.private_key);
}

TEST(EngineCallbacks, PacketSinkWritesIpv4PacketsAtTheirOffsets) {
  FakeTun tun = FakeTun::create();
  auto queue = rt::unbounded_channel<std::string>();
  // The context takes the tun device and the sending end of the queue; the test keeps the host
  // side in `tun` and reads there what the sink wrote.
  CallbackContext context{.disconnect_tx = std::move(queue.first), .tun = std::move(tun.device)};
  Bytes v6(40, 0);
  v6[0] = 0x60;
  Bytes batch;
  std::vector<size_t> lens;
  // The packets lie back to back and only `lens` marks their borders: 20, 40, 19 and 33 bytes, so
  // the last one starts at 79. A sink that skips a packet without moving on by its length would
  // send the wrong bytes for the fourth.
  for (const Bytes& p : {ipv4_packet(20, 1), v6, ipv4_packet(19, 2), ipv4_packet(33, 3)}) {
    batch.insert(batch.end(), p.begin(), p.end());
    lens.push_back(p.size());
  }
  tun_packet_sink(&context, batch.data(), lens.data(), lens.size());
  // A null context and a count of 0 must both write nothing; a frame from either would show up
  // after the two expected ones.
  tun_packet_sink(nullptr, batch.data(), lens.data(), lens.size());
  tun_packet_sink(&context, batch.data(), lens.data(), 0);
  Bytes header(kUtunIpv4Header.begin(), kUtunIpv4Header.end());
  Bytes first = header, second = header;
  first.insert(first.end(), batch.begin(), batch.begin() + 20);
  Bytes p3 = ipv4_packet(33, 3);
  second.insert(second.end(), p3.begin(), p3.end());
  EXPECT_EQ(tun.host_receive().value(), first);
  EXPECT_EQ(tun.host_receive().value(), second);
  ::fcntl(tun.host.get(), F_SETFL, O_NONBLOCK);
  EXPECT_FALSE(tun.host_receive());  // nothing else was written
}

TEST(EngineCallbacks, DisconnectSinkQueuesTheReason) {
  auto queue = rt::unbounded_channel<std::string>();
  CallbackContext context{.disconnect_tx = std::move(queue.first), .tun = nullptr};
  disconnect_sink(&context, nullptr);
  // The byte 0xff is never valid in UTF-8, so it is replaced by U+FFFD before the text gets into
  // the queue and the printed lines.
  disconnect_sink(&context, "bad \xff byte");
  disconnect_sink(nullptr, "nobody");
  EXPECT_EQ(queue.second.try_recv().value(), "connection lost");
  EXPECT_EQ(queue.second.try_recv().value(), "bad \uFFFD byte");
  // Two reasons were queued and no third: the call with a null context left nothing behind.
  EXPECT_FALSE(queue.second.try_recv());
  // The engine may still report a loss when the loop has stopped listening, so a send into a
  // closed queue has to be harmless.
  queue.second.close();
  disconnect_sink(&context, "after the loop stopped listening");  // dropped
}

TEST(EngineSignals, TheFirstSignalSetsTheFlagAndLaterOnesAreCaught) {
  ::signal(SIGHUP, SIG_IGN);  // until the task listens
  rt::testing::TestRuntime runtime;
  auto flag = rt::watch_channel<bool>(false);
  auto task = runtime.runtime().spawn(shutdown_on_signal(std::move(flag.first)));
  rt::WatchReceiver<bool> shutdown = std::move(flag.second);
  // The listeners are in place once a first raise is caught; raise until the flag turns.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // A raise before the listener is in place is lost, because SIGHUP is ignored until then; its
  // default action would end the test process. That is why one raise is not enough.
  while (!shutdown.borrow() && std::chrono::steady_clock::now() < deadline) {
    ::raise(SIGHUP);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(shutdown.borrow());
  ::raise(SIGHUP);  // caught and ignored: the test process lives on
  ::raise(SIGTERM);
  // Leaves the task time to take both signals while it still listens, before it is aborted.
  std::this_thread::sleep_for(20ms);
  task.abort();
  (void)runtime.block_on(task.join());
}

TEST(EngineReports, PrettyJsonInFieldOrder) {
  ConnectReport report = report_for("198.18.7.2");
  // Compared as text and not parsed, because the field order, the indentation and null for an
  // absent key are part of what is checked.
  EXPECT_EQ(connect_report_json(report),
            "{\n  \"assigned_ip\": \"198.18.7.2\",\n  \"registered_psk_hex\": null,\n"
            "  \"helsinki_ip\": \"162.159.198.3\",\n  \"helsinki_sni\": \"edge.example\",\n"
            "  \"helsinki_colo\": \"HEL\",\n  \"masque_rtt_ms\": 30,\n  \"exit_rtt_ms\": 42,\n"
            "  \"total_connect_ms\": 120\n}");
  // The byte and packet counters have different values, 3 to 6, so received and sent cannot be
  // swapped unnoticed.
  TovraTelemetry stats{.connected = true,
                       .assigned_ip = "198.18.7.2",
                       .helsinki_ip = "162.159.198.3",
                       .helsinki_sni = "s",
                       .helsinki_colo = "HEL",
                       .masque_rtt_ms = 1,
                       .exit_rtt_ms = 2,
                       .live_streams = 2,
                       .rx_bytes = 3,
                       .tx_bytes = 4,
                       .rx_packets = 5,
                       .tx_packets = 6};
  EXPECT_EQ(live_stats_json(stats),
            "{\n  \"connected\": true,\n  \"assigned_ip\": \"198.18.7.2\",\n  \"helsinki_ip\": \"162.159.198.3\",\n"
            "  \"helsinki_sni\": \"s\",\n  \"helsinki_colo\": \"HEL\",\n  \"masque_rtt_ms\": 1,\n"
            "  \"exit_rtt_ms\": 2,\n  \"live_streams\": 2,\n  \"rx_bytes\": 3,\n  \"tx_bytes\": 4,\n"
            "  \"rx_packets\": 5,\n  \"tx_packets\": 6\n}");
}

TEST(TunnelPeer, IsTheNextAddressWrappingAt255) {
  EXPECT_EQ(tunnel_peer(Ipv4(10, 0, 0, 1)), Ipv4(10, 0, 0, 2));
  EXPECT_EQ(tunnel_peer(Ipv4(10, 0, 0, 255)), Ipv4(10, 0, 0, 0));
}

}  // namespace
}  // namespace tovra::cli
