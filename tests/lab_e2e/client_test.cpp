// The tovra-client binary in the lab, as its user runs it (lab/client: the lab's host namespace, a private
// mount namespace with its own /etc and /var, the lab's settings and macOS stand-ins), against the lab's exit
// server: the status and event lines, traffic through the utun device, the .ru bypass, teardown on each
// termination signal, drops and backoff, and the cleanup after a run that was killed, with the real route
// table and the stand-ins' DNS state.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli_fake/host_root.hpp"
#include "cli_fake/process.hpp"
#include "config/config.hpp"
#include "lab/exit_control.hpp"
#include "lab_fixture.hpp"

namespace tovra::lab_test {
namespace {

using namespace std::chrono_literals;
using cli::testing::BackgroundProcess;
using cli::testing::HostRoot;
using cli::testing::ProcessResult;
using cli::testing::run_process;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// What a user's run leaves in the route table of the lab's host: the MASQUE edges routed around the tunnel (the
// lab's edge prefix holds every lab edge, so one route for the block).
constexpr std::string_view kEdgeRoute = "198.18.1.0/24 via 198.18.0.1";

class LabClient : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    write_location(lab_->env("LAB_EXIT_PINNED_PORT"));
    (void)run_process({"sh", "-c", ": > \"$0/calls\"; : > \"$0/switches\"", macos_state()});
  }

  // The lab's exit server with its pinned certificate and the lab device's key; `port` 9 reaches nothing.
  void write_location(const std::string& port) const {
    HostRoot::write(location(), fmt::format(R"({{"code":"lab","name":"LAB","flag":"L","direct_address":"{}:{}",)"
                                            R"("psk":"{}","server_fingerprint":"{}","dns":["198.18.6.53"]}})",
                                            lab_->env("LAB_EXIT_IP"), port, lab_->env("LAB_EXIT_DEVICE_KEY"),
                                            lab_->env("LAB_EXIT_FINGERPRINT")));
  }

  std::string host_ns() const { return fs::path(lab_->host_netns()).filename(); }
  std::string macos_state() const { return lab_->env("LAB_MACOS_STATE"); }
  fs::path location() const { return root_.path() / "location.json"; }
  fs::path var_db() const { return root_.path() / "client/var/db"; }
  fs::path resolver_dir() const { return root_.path() / "client/etc/resolver"; }

  // lab/client with this test's root and the lab's instance.
  std::vector<std::string> client_argv(std::vector<std::string> args) const {
    return LabTest::client_argv((root_.path() / "client").string(), std::move(args));
  }
  ProcessResult client(std::vector<std::string> args) const { return run_process(client_argv(std::move(args))); }
  std::unique_ptr<BackgroundProcess> start_connect() {
    return std::make_unique<BackgroundProcess>(
        client_argv({"-c", location().string(), "--state-dir", (root_.path() / "state").string()}), log().string());
  }
  fs::path log() const { return root_.path() / "client.log"; }
  std::string lines() const { return HostRoot::read(log()).value_or(""); }

  // A macOS tool of the lab run by hand in the host namespace, as a run of the client would.
  ProcessResult tool(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"ip",
                                     "netns",
                                     "exec",
                                     host_ns(),
                                     "env",
                                     "TOVRA_MACOS_STATE=" + macos_state(),
                                     lab_->env("LAB_TOOLS") + "/" + args[0]};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    return run_process(argv);
  }
  ProcessResult in_host(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "netns", "exec", host_ns()});
    return run_process(args);
  }
  // Runs f on a thread of its own inside the lab's host namespace.
  template <class F>
  void in_host_thread(F f) const {
    std::thread([&] {
      const int ns = ::open(lab_->host_netns().c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(ns, 0);
      ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
      ::close(ns);
      f();
    }).join();
  }
  // The port of the .ru forwarder of a connected run, from its resolver file; "" when there is none.
  std::string bypass_port() const {
    const std::string resolver = HostRoot::read(resolver_dir() / "ru").value_or("");
    std::smatch port;
    return std::regex_search(resolver, port, std::regex("\nport ([0-9]+)\n")) ? port[1].str() : "";
  }
  std::string routes() const { return run_process({"ip", "-n", host_ns(), "-4", "route", "show"}).out; }
  std::string links() const { return run_process({"ip", "-n", host_ns(), "link", "show"}).out; }
  std::string calls() const { return HostRoot::read(fs::path(macos_state()) / "calls").value_or(""); }

  // What a run killed while connected leaves besides its routes: the DNS override with its restore file, and
  // our resolver files, one of them in place of the user's own.
  void leave_what_a_killed_connected_run_leaves() {
    ASSERT_EQ(tool({"networksetup", "-setdnsservers", "Wi-Fi", "198.18.6.53"}).exit_code, 0);
    ASSERT_EQ(tool({"networksetup", "-setv6off", "Wi-Fi"}).exit_code, 0);
    HostRoot::write(var_db() / "tovra-net-restore.json", R"([{"service":"Wi-Fi","dns":[],"ipv6":"Automatic"}])");
    HostRoot::write(resolver_dir() / "ru", "# tovra .ru bypass\nnameserver 127.0.0.1\nport 5353\n");
    HostRoot::write(resolver_dir() / "xn--p1ai", "# tovra .ru bypass\nnameserver 127.0.0.1\nport 5353\n");
    HostRoot::write(var_db() / "tovra-resolver-ru.saved", "nameserver 198.18.2.53\n");
  }
  void expect_host_put_back() const {
    EXPECT_EQ(tool({"networksetup", "-getdnsservers", "Wi-Fi"}).out, "There aren't any DNS Servers set on Wi-Fi.\n");
    EXPECT_THAT(tool({"networksetup", "-getinfo", "Wi-Fi"}).out, HasSubstr("IPv6: Automatic"));
    EXPECT_EQ(HostRoot::read(resolver_dir() / "ru"), "nameserver 198.18.2.53\n");
    EXPECT_FALSE(fs::exists(resolver_dir() / "xn--p1ai"));
    EXPECT_FALSE(fs::exists(var_db() / "tovra-net-restore.json"));
  }

  template <class Pred>
  bool wait_until(Pred pred, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  HostRoot root_;
};

// The lines of a connected run, with the address and round trip it got.
std::string connected_lines(const std::smatch& m) {
  return fmt::format(
      "  OK  Connected  L LAB  ({} \u00b7 {} ms \u00b7 {})\n"
      "TOVRA_EVENT phase=connected ip={} iface={} rtt={} helsinki={} colo=HEL\n"
      ":: Press Ctrl-C to disconnect.\n",
      m[1].str(), m[3].str(), m[2].str(), m[1].str(), m[2].str(), m[3].str(), m[4].str());
}
const std::regex kConnectedEvent(
    "TOVRA_EVENT phase=connected ip=(198\\.18\\.7\\.[0-9]+) iface=(utun[0-9]+) rtt=([0-9]+) "
    "helsinki=(198\\.18\\.1\\.[0-9]+) colo=HEL\n");
constexpr std::string_view kStartLines = ":: Connecting to L LAB...\nTOVRA_EVENT phase=connecting\n";
constexpr std::string_view kEndLines = "TOVRA_EVENT phase=disconnected\n:: Disconnected. Routes and DNS restored.\n";

// The lab host's routes when no run of the client is about: its uplink and default route only.
constexpr std::string_view kHostRoutes =
    "default via 198.18.0.1 dev up0 \n"
    "198.18.0.0/24 dev up0 proto kernel scope link src 198.18.0.2 \n";

TEST_F(LabClient, ConnectsCarriesTrafficAndEachSignalPutsTheHostBack) {
  bool first = true;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    auto run = start_connect();
    ASSERT_TRUE(wait_until([&] { return lines().find(":: Press Ctrl-C") != std::string::npos; })) << lines();
    std::string text = lines();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, kConnectedEvent)) << text;
    EXPECT_EQ(text, std::string(kStartLines) + connected_lines(m));
    EXPECT_EQ(tool({"networksetup", "-getdnsservers", "Wi-Fi"}).out, "198.18.6.53\n");
    EXPECT_THAT(tool({"networksetup", "-getinfo", "Wi-Fi"}).out, HasSubstr("IPv6: Off"));
    EXPECT_THAT(routes(), HasSubstr("0.0.0.0/1 dev " + m[2].str()));
    if (first) {
      first = false;
      // Through the utun device: a page and iperf3 both ways in dest.
      EXPECT_EQ(in_host({"curl", "-s", "-m", "10", "http://198.18.6.80/"}).out, "tovra lab dest\n");
      EXPECT_EQ(in_host({"iperf3", "-c", "198.18.6.5", "-t", "2"}).exit_code, 0);
      EXPECT_EQ(in_host({"iperf3", "-R", "-c", "198.18.6.5", "-t", "2"}).exit_code, 0);
      // The .ru names resolve through the forwarder and the ISP's resolver, and their sites are reached over
      // the uplink (the site shows the caller's address); other names get no answer.
      std::string resolver = HostRoot::read(resolver_dir() / "ru").value_or("");
      std::smatch port;
      ASSERT_TRUE(std::regex_search(resolver, port, std::regex("\nport ([0-9]+)\n"))) << resolver;
      // The forwarder answers a .ru name only once the route tool has routed its addresses, which can take
      // seconds on a busy machine; a name it does not forward gets no answer, so that wait stays short.
      auto dig = [&](const std::string& name, int seconds) {
        const std::string time = "+time=" + std::to_string(seconds);
        return in_host({"dig", "+short", time, "+tries=1", "-p", port[1].str(), "@127.0.0.1", name}).out;
      };
      EXPECT_EQ(dig("mail.ru", 15), "198.18.3.10\n");
      EXPECT_EQ(dig("shop.xn--p1ai", 15), "198.18.3.20\n");
      EXPECT_THAT(dig("example.com", 2), Not(HasSubstr("198.18.")));
      EXPECT_TRUE(wait_until([&] { return routes().find("198.18.3.10 via 198.18.0.1 dev up0") != std::string::npos; }));
      EXPECT_EQ(in_host({"curl", "-s", "-m", "10", "http://198.18.3.10/"}).out, "198.18.0.2\n");
    }
    ::kill(run->pid(), signal);
    EXPECT_EQ(run->wait(30s), 0) << lines();
    EXPECT_EQ(lines(), std::string(kStartLines) + connected_lines(m) + std::string(kEndLines)) << "signal " << signal;
    EXPECT_EQ(routes(), kHostRoutes) << "signal " << signal;
    EXPECT_THAT(links(), Not(HasSubstr("utun")));
    EXPECT_EQ(tool({"networksetup", "-getdnsservers", "Wi-Fi"}).out, "There aren't any DNS Servers set on Wi-Fi.\n");
    EXPECT_THAT(tool({"networksetup", "-getinfo", "Wi-Fi"}).out, HasSubstr("IPv6: Automatic"));
    EXPECT_TRUE(HostRoot::entries(resolver_dir()).empty());
    EXPECT_TRUE(HostRoot::entries(var_db()).empty());
  }
}

TEST_F(LabClient, AKilledExitStreamChangesNothingOnTheHostAndADroppedEdgeReconnects) {
  auto run = start_connect();
  ASSERT_TRUE(wait_until([&] { return lines().find(":: Press Ctrl-C") != std::string::npos; })) << lines();
  std::string text = lines();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, kConnectedEvent)) << text;
  const std::string connected = connected_lines(m);

  // One exit stream reset by the exit server: the engine repairs it; no line, no host tool.
  const std::string calls_before = calls();
  auto status = lab::exit_control(lab_->env("LAB_EXIT_CONTROL"), "status");
  ASSERT_TRUE(status);
  const nlohmann::json state = nlohmann::json::parse(*status);
  nlohmann::json session;
  for (const auto& s : state["sessions"]) {
    if (s["address"] == m[1].str()) session = s;
  }
  ASSERT_FALSE(session.is_null()) << *status;
  auto killed = lab::exit_control(
      lab_->env("LAB_EXIT_CONTROL"),
      fmt::format("kill {} {}", session["id"].get<uint64_t>(), session["streams"][0].get<uint64_t>()));
  EXPECT_EQ(killed.value_or("?"), "ok");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(in_host({"curl", "-s", "-m", "10", "http://198.18.6.80/"}).out, "tovra lab dest\n");
  EXPECT_EQ(lines(), std::string(kStartLines) + connected);
  EXPECT_EQ(calls(), calls_before);

  // The edge connection cut under the client: the session is lost, and the loop reconnects a second later.
  ASSERT_EQ(in_host({"ss", "-K", "dst", m[4].str(), "dport", "=", ":443"}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] {
    std::string now = lines();
    return std::count(now.begin(), now.end(), '\n') >= 10 && now.ends_with(":: Press Ctrl-C to disconnect.\n");
  })) << lines();
  text = lines();
  const std::string dropped =
      "  !!  Connection dropped (Helsinki WARP MASQUE underlay closed.). Reconnecting...\n"
      "TOVRA_EVENT phase=reconnecting error=Helsinki WARP MASQUE underlay closed.\n";
  ASSERT_THAT(text, ::testing::StartsWith(std::string(kStartLines) + connected + dropped)) << text;
  std::string rest = text.substr(kStartLines.size() + connected.size() + dropped.size());
  std::smatch again;
  ASSERT_TRUE(std::regex_search(rest, again, kConnectedEvent)) << rest;
  EXPECT_EQ(rest, connected_lines(again));
  EXPECT_EQ(in_host({"curl", "-s", "-m", "10", "http://198.18.6.80/"}).out, "tovra lab dest\n");
  // Routes and DNS were set once for the run.
  const std::string log = calls();
  EXPECT_THAT(log, HasSubstr("route -n add -net 0.0.0.0/1 -interface"));
  EXPECT_EQ(log.find("route -n add -net 0.0.0.0/1"), log.rfind("route -n add -net 0.0.0.0/1"));
  EXPECT_EQ(log.find("networksetup -setdnsservers Wi-Fi 198.18.6.53"),
            log.rfind("networksetup -setdnsservers Wi-Fi 198.18.6.53"));
  ::kill(run->pid(), SIGTERM);
  EXPECT_EQ(run->wait(30s), 0);
  EXPECT_EQ(routes(), kHostRoutes);
}

// The .ru forwarder of a connected run, as the host's resolver reaches it (127.0.0.1, at the port its resolver
// file names), with the lab's ISP resolver behind it.
TEST_F(LabClient, TheBypassForwarderRetriesTruncatedAnswersOverTcpDropsSilentClientsAndOutlivesResets) {
  auto run = start_connect();
  ASSERT_TRUE(wait_until([&] { return lines().find(":: Press Ctrl-C") != std::string::npos; })) << lines();
  const std::string port = bypass_port();
  ASSERT_FALSE(port.empty());
  // Every query here is answered; a .ru answer comes once the route tool has routed its addresses, which can
  // take seconds on a busy machine.
  auto dig = [&](std::vector<std::string> options) {
    std::vector<std::string> args = {"dig", "+time=15", "+tries=1", "-p", port, "@127.0.0.1"};
    args.insert(args.end(), options.begin(), options.end());
    return in_host(args).out;
  };

  // The ISP's resolver truncates big.ru's TXT answer over UDP without EDNS; the forwarder asks again over TCP
  // and hands the whole answer back in one datagram (dig is told not to retry over TCP itself).
  const std::string big = dig({"+noedns", "+ignore", "-t", "TXT", "big.ru"});
  std::smatch flags;
  ASSERT_TRUE(std::regex_search(big, flags, std::regex(";; flags:([a-z ]*);"))) << big;
  EXPECT_THAT(flags[1].str(), Not(HasSubstr("tc"))) << big;
  EXPECT_THAT(big, HasSubstr("ANSWER: 1,"));
  EXPECT_EQ(std::count(big.begin(), big.end(), 'x'), 3 * 200) << big;

  // A TCP client that never sends its query is dropped after 5 s.
  const auto opened = std::chrono::steady_clock::now();
  const auto silent = in_host({"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/$0 && cat <&3", port});
  const auto held = std::chrono::steady_clock::now() - opened;
  EXPECT_EQ(silent.exit_code, 0) << silent.err;
  EXPECT_GE(held, 4900ms);
  EXPECT_LT(held, 15s);

  // A burst of clients that reset their connections at once, before or just after the accept.
  in_host_thread([&] {
    sockaddr_in forwarder{};
    forwarder.sin_family = AF_INET;
    forwarder.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    forwarder.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 300; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&forwarder), sizeof forwarder), 0) << errno;
      const linger reset{.l_onoff = 1, .l_linger = 0};
      ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
      ::close(fd);
    }
  });
  EXPECT_EQ(dig({"+short", "mail.ru"}), "198.18.3.10\n");
  EXPECT_EQ(dig({"+short", "+tcp", "shop.xn--p1ai"}), "198.18.3.20\n");
  EXPECT_THAT(lines(), Not(HasSubstr("  !!  ")));

  ::kill(run->pid(), SIGTERM);
  EXPECT_EQ(run->wait(30s), 0) << lines();
  EXPECT_EQ(routes(), kHostRoutes);
}

// The user's machine moves from one uplink to another while connected: the loop finds the new gateway and
// interface, routes the edges and binds its sockets there, and the tunnel and the .ru bypass work again.
TEST_F(LabClient, ALostSessionAfterAnUplinkChangeReconnectsOverTheNewUplink) {
  auto run = start_connect();
  ASSERT_TRUE(wait_until([&] { return lines().find(":: Press Ctrl-C") != std::string::npos; })) << lines();
  std::string text = lines();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, kConnectedEvent)) << text;
  const std::string edge = m[4].str();

  // A second uplink, up1 to the same gateway namespace; up0 goes away and the default route moves to up1.
  const std::string net_ns = host_ns().substr(0, host_ns().size() - 4) + "net";
  ASSERT_EQ(run_process(
                {"ip", "-n", host_ns(), "link", "add", "up1", "type", "veth", "peer", "name", "host1", "netns", net_ns})
                .exit_code,
            0);
  ASSERT_EQ(run_process({"ip", "-n", net_ns, "addr", "add", "198.18.9.1/24", "dev", "host1"}).exit_code, 0);
  ASSERT_EQ(run_process({"ip", "-n", net_ns, "link", "set", "host1", "up"}).exit_code, 0);
  ASSERT_EQ(run_process({"ip", "-n", host_ns(), "addr", "add", "198.18.9.2/24", "dev", "up1"}).exit_code, 0);
  ASSERT_EQ(run_process({"ip", "-n", host_ns(), "link", "set", "up1", "up"}).exit_code, 0);
  ASSERT_EQ(run_process({"ip", "-n", host_ns(), "link", "set", "up0", "down"}).exit_code, 0);
  ASSERT_EQ(run_process({"ip", "-n", host_ns(), "route", "replace", "default", "via", "198.18.9.1"}).exit_code, 0);
  auto put_back_uplink = [&] {
    (void)run_process({"ip", "-n", host_ns(), "link", "del", "up1"});
    (void)run_process({"ip", "-n", host_ns(), "link", "set", "up0", "up"});
    (void)run_process({"ip", "-n", host_ns(), "route", "replace", "default", "via", "198.18.0.1"});
  };

  // The old edge connection is cut (as a vanished Wi-Fi would end it, only sooner).
  (void)in_host({"ss", "-K", "dst", edge, "dport", "=", ":443"});
  const bool again = wait_until(
      [&] {
        std::string now = lines();
        return now.find("phase=reconnecting") != std::string::npos && now.ends_with(":: Press Ctrl-C to disconnect.\n");
      },
      60s);
  if (!again) put_back_uplink();
  ASSERT_TRUE(again) << lines();
  EXPECT_THAT(routes(), HasSubstr("198.18.1.0/24 via 198.18.9.1 dev up1"));
  EXPECT_EQ(in_host({"curl", "-s", "-m", "10", "http://198.18.6.80/"}).out, "tovra lab dest\n");
  // The .ru sites are routed around the tunnel over the new uplink.
  EXPECT_EQ(in_host({"dig", "+short", "+time=3", "+tries=1", "-p", bypass_port(), "@127.0.0.1", "mail.ru"}).out,
            "198.18.3.10\n");
  EXPECT_TRUE(wait_until([&] { return routes().find("198.18.3.10 via 198.18.9.1 dev up1") != std::string::npos; }))
      << routes();
  EXPECT_EQ(in_host({"curl", "-s", "-m", "10", "http://198.18.3.10/"}).out, "198.18.9.2\n");
  // The system DNS is the tunnel's again, and the bypass took the network's own name server.
  EXPECT_EQ(tool({"networksetup", "-getdnsservers", "Wi-Fi"}).out, "198.18.6.53\n");
  EXPECT_THAT(lines(), Not(HasSubstr("  !!  Failed to configure DNS")));

  ::kill(run->pid(), SIGTERM);
  EXPECT_EQ(run->wait(30s), 0) << lines();
  EXPECT_THAT(lines(), ::testing::EndsWith(std::string(kEndLines)));
  EXPECT_EQ(routes(),
            "default via 198.18.9.1 dev up1 \n"
            "198.18.9.0/24 dev up1 proto kernel scope link src 198.18.9.2 \n");
  EXPECT_EQ(tool({"networksetup", "-getdnsservers", "Wi-Fi"}).out, "There aren't any DNS Servers set on Wi-Fi.\n");
  EXPECT_TRUE(HostRoot::entries(resolver_dir()).empty());
  put_back_uplink();
}

// The uplink's link goes down and comes back while connected: the kernel takes the routes through it away with
// the link, the uplink then reads as before, and the reconnect routes the edges through it again.
TEST_F(LabClient, AfterTheUplinksLinkWentDownAndUpTheReconnectRoutesTheEdgesAgain) {
  auto run = start_connect();
  ASSERT_TRUE(wait_until([&] { return lines().find(":: Press Ctrl-C") != std::string::npos; })) << lines();
  std::string text = lines();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, kConnectedEvent)) << text;
  const std::string edge = m[4].str();
  ASSERT_THAT(routes(), HasSubstr(kEdgeRoute));

  auto default_route = [&] {
    return in_host({"ip", "route", "replace", "default", "via", "198.18.0.1"}).exit_code == 0;
  };
  ASSERT_EQ(in_host({"ip", "link", "set", "up0", "down"}).exit_code, 0);
  EXPECT_THAT(routes(), Not(HasSubstr(kEdgeRoute)));
  ASSERT_EQ(in_host({"ip", "link", "set", "up0", "up"}).exit_code, 0);
  ASSERT_TRUE(wait_until(default_route)) << routes();  // as the system puts the default route back
  (void)in_host({"ss", "-K", "dst", edge, "dport", "=", ":443"});
  ASSERT_TRUE(wait_until(
      [&] {
        std::string now = lines();
        return now.find("phase=reconnecting") != std::string::npos && now.ends_with(":: Press Ctrl-C to disconnect.\n");
      },
      60s))
      << lines();
  EXPECT_THAT(routes(), HasSubstr(kEdgeRoute));
  EXPECT_EQ(in_host({"curl", "-s", "-m", "10", "http://198.18.6.80/"}).out, "tovra lab dest\n");

  ::kill(run->pid(), SIGTERM);
  EXPECT_EQ(run->wait(30s), 0) << lines();
  EXPECT_EQ(routes(), kHostRoutes);
}

TEST_F(LabClient, BacksOffOneTwoFourSecondsBetweenFailedConnects) {
  write_location("9");  // nothing listens there
  auto run = start_connect();
  auto failures = [&] {
    std::string text = lines();
    size_t n = 0;
    for (size_t at = text.find("  !!  Connect failed: "); at != std::string::npos;
         at = text.find("  !!  Connect failed: ", at + 1))
      ++n;
    return n;
  };
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return failures() >= 3; }, 40s)) << lines();
  // Waits of 1 and 2 seconds lie between the first and the third attempt; the fourth comes 4 seconds later.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(failures(), 3u);
  EXPECT_THAT(lines(), HasSubstr("TOVRA_EVENT phase=reconnecting error="));
  ::kill(run->pid(), SIGTERM);
  EXPECT_EQ(run->wait(30s), 0);
  EXPECT_THAT(lines(), ::testing::EndsWith(std::string(kEndLines)));
  EXPECT_EQ(routes(), kHostRoutes);
}

TEST_F(LabClient, CleanupAfterKillNineRestoresRoutesDnsAndResolverFiles) {
  HostRoot::write(resolver_dir() / "ru", "nameserver 198.18.2.53\n");  // the user's own
  auto run = start_connect();
  ASSERT_TRUE(wait_until([&] { return lines().find(":: Press Ctrl-C") != std::string::npos; })) << lines();
  std::string resolver = HostRoot::read(resolver_dir() / "ru").value_or("");
  std::smatch port;
  ASSERT_TRUE(std::regex_search(resolver, port, std::regex("\nport ([0-9]+)\n"))) << resolver;
  EXPECT_EQ(in_host({"dig", "+short", "+time=2", "+tries=1", "-p", port[1].str(), "@127.0.0.1", "mail.ru"}).out,
            "198.18.3.10\n");
  ASSERT_TRUE(wait_until([&] { return routes().find("198.18.3.10 via") != std::string::npos; }));
  ::kill(run->pid(), SIGKILL);
  (void)run->wait(20s);
  ASSERT_THAT(routes(), HasSubstr(kEdgeRoute)) << "a killed run leaves its host routes";
  ASSERT_EQ(tool({"networksetup", "-getdnsservers", "Wi-Fi"}).out, "198.18.6.53\n");

  auto cleaned = client({"cleanup"});
  EXPECT_EQ(cleaned.exit_code, 0) << cleaned.err;
  EXPECT_EQ(cleaned.out, ":: Cleaned up Tovra routes and DNS.\n");
  EXPECT_EQ(cleaned.err, "");
  EXPECT_EQ(routes(), kHostRoutes);
  EXPECT_EQ(tool({"networksetup", "-getdnsservers", "Wi-Fi"}).out, "There aren't any DNS Servers set on Wi-Fi.\n");
  EXPECT_THAT(tool({"networksetup", "-getinfo", "Wi-Fi"}).out, HasSubstr("IPv6: Automatic"));
  EXPECT_EQ(HostRoot::read(resolver_dir() / "ru"), "nameserver 198.18.2.53\n");
  EXPECT_FALSE(fs::exists(resolver_dir() / "xn--p1ai"));
  EXPECT_TRUE(HostRoot::entries(var_db()).empty());
}

// Routes and DNS belong to the host: while one client runs, a second connect and a cleanup are refused with its
// pid, and the first keeps what it set.
TEST_F(LabClient, WhileOneClientRunsASecondConnectAndACleanupAreRefused) {
  auto run = start_connect();
  ASSERT_TRUE(wait_until([&] { return lines().find(":: Press Ctrl-C") != std::string::npos; })) << lines();
  const std::string refused = fmt::format("Error: another tovra-client is running (pid {})\n", run->pid());

  BackgroundProcess second(client_argv({"-c", location().string(), "--state-dir", (root_.path() / "state2").string()}),
                           (root_.path() / "second.log").string());
  EXPECT_EQ(second.wait(30s), 1);
  EXPECT_EQ(HostRoot::read(root_.path() / "second.log"), refused);
  auto cleaned = client({"cleanup"});
  EXPECT_EQ(cleaned.exit_code, 1);
  EXPECT_EQ(cleaned.out, "");
  EXPECT_EQ(cleaned.err, refused);

  EXPECT_EQ(tool({"networksetup", "-getdnsservers", "Wi-Fi"}).out, "198.18.6.53\n");
  EXPECT_THAT(routes(), HasSubstr(kEdgeRoute));
  EXPECT_EQ(in_host({"curl", "-s", "-m", "10", "http://198.18.6.80/"}).out, "tovra lab dest\n");
  ::kill(run->pid(), SIGTERM);
  EXPECT_EQ(run->wait(30s), 0) << lines();
  EXPECT_EQ(routes(), kHostRoutes);
}

// A client killed while its networksetup call still runs: the tool lives on in its own process group. The
// cleanup that follows waits for it before it restores, so the tool cannot set the tunnel's DNS server again
// after the cleanup put the user's back.
TEST_F(LabClient, AToolOfAKilledClientCannotUndoTheCleanup) {
  const fs::path gate = root_.path() / "gate";
  ASSERT_EQ(
      run_process({"env", "TOVRA_MACOS_STATE=" + macos_state(), std::string(TOVRA_LAB_SRC_DIR) + "/tools/standins",
                   "wait-once", "networksetup", gate.string(), "-setdnsservers", "Wi-Fi", "198.18.6.53"})
          .exit_code,
      0);
  auto run = start_connect();
  ASSERT_TRUE(wait_until([&] {
    return calls().find("networksetup -setdnsservers Wi-Fi 198.18.6.53\n") != std::string::npos;
  })) << lines();
  const pid_t killed = run->pid();
  ::kill(killed, SIGKILL);
  (void)run->wait(20s);

  const fs::path cleanup_log = root_.path() / "cleanup.log";
  BackgroundProcess cleanup(client_argv({"cleanup"}), cleanup_log.string());
  const std::string waiting =
      fmt::format(":: Waiting for the tools of a tovra-client that ended (pid {})...\n", killed);
  const bool waited =
      wait_until([&] { return HostRoot::read(cleanup_log).value_or("").find(waiting) != std::string::npos; });
  HostRoot::write(gate, "");  // the stray tool goes on and sets the tunnel's server
  EXPECT_TRUE(waited) << HostRoot::read(cleanup_log).value_or("");
  EXPECT_EQ(cleanup.wait(30s), 0) << HostRoot::read(cleanup_log).value_or("");
  EXPECT_EQ(HostRoot::read(cleanup_log), waiting + ":: Cleaned up Tovra routes and DNS.\n");
  EXPECT_EQ(tool({"networksetup", "-getdnsservers", "Wi-Fi"}).out, "There aren't any DNS Servers set on Wi-Fi.\n");
  EXPECT_THAT(tool({"networksetup", "-getinfo", "Wi-Fi"}).out, HasSubstr("IPv6: Automatic"));
  EXPECT_EQ(routes(), kHostRoutes);
  EXPECT_FALSE(fs::exists(var_db() / "tovra-net-restore.json"));
}

TEST_F(LabClient, ANewConnectPutsBackWhatAKilledRunLeft) {
  write_location("9");  // this run never connects, so what it puts back stays so
  leave_what_a_killed_connected_run_leaves();
  auto run = start_connect();
  ASSERT_TRUE(wait_until([&] { return lines().find("phase=reconnecting") != std::string::npos; })) << lines();
  expect_host_put_back();
  ::kill(run->pid(), SIGTERM);
  EXPECT_EQ(run->wait(20s), 0);
}

TEST_F(LabClient, ARestoreFileThatIsNotJsonIsDeletedWithoutTouchingSettings) {
  HostRoot::write(var_db() / "tovra-net-restore.json", "{not json");
  auto cleaned = client({"cleanup"});
  EXPECT_EQ(cleaned.exit_code, 0) << cleaned.err;
  EXPECT_FALSE(fs::exists(var_db() / "tovra-net-restore.json"));
  EXPECT_THAT(calls(), Not(HasSubstr("networksetup")));
}

TEST_F(LabClient, ARestoreThatFailsKeepsTheFileAndCleanupSaysSo) {
  const std::string restore = R"([{"service":"Wi-Fi","dns":["198.18.2.53"],"ipv6":"Automatic"}])";
  HostRoot::write(var_db() / "tovra-net-restore.json", restore);
  ASSERT_EQ(
      run_process({"env", "TOVRA_MACOS_STATE=" + macos_state(), std::string(TOVRA_LAB_SRC_DIR) + "/tools/standins",
                   "fail", "networksetup", "1", "-setdnsservers"})
          .exit_code,
      0);
  auto failed = client({"cleanup"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_THAT(failed.err, ::testing::StartsWith("  !!  Cleanup failed: restore system DNS: "));
  EXPECT_THAT(failed.err, HasSubstr("Wi-Fi"));
  EXPECT_EQ(HostRoot::read(var_db() / "tovra-net-restore.json"), restore);

  (void)run_process({"sh", "-c", ": > \"$0/switches\"", macos_state()});
  auto again = client({"cleanup"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_FALSE(fs::exists(var_db() / "tovra-net-restore.json"));
  EXPECT_EQ(tool({"networksetup", "-getdnsservers", "Wi-Fi"}).out, "198.18.2.53\n");
}

TEST_F(LabClient, EnrollsScansAndPrepares) {
  const fs::path own = root_.path() / "own.json";
  auto enrolled = client({"enroll", own.string()});
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
  auto credentials = parse_warp_credentials(HostRoot::read(own).value_or(""));
  ASSERT_TRUE(credentials) << credentials.error().one_line();
  EXPECT_EQ(enrolled.out, fmt::format("Enrolled WARP key -> {} (ipv4={})\n", own.string(), credentials->ipv4));
  EXPECT_EQ(HostRoot::mode(own), 0600u);

  // An enrolled device's credentials open a MASQUE session, so they can seed a tunnelled enrollment.
  const fs::path unique = root_.path() / "unique.json";
  auto tunnelled = client({"bootstrap-enroll", own.string(), unique.string()});
  ASSERT_EQ(tunnelled.exit_code, 0) << tunnelled.err;
  auto device = parse_warp_credentials(HostRoot::read(unique).value_or(""));
  ASSERT_TRUE(device) << device.error().one_line();
  EXPECT_NE(device->id, credentials->id);
  EXPECT_EQ(tunnelled.out, fmt::format("Enrolled unique device WARP key via Helsinki MASQUE -> {} (id={})\n",
                                       unique.string(), device->id));

  auto scanned = client({"scan", unique.string(), "--max", "2"});
  ASSERT_EQ(scanned.exit_code, 0) << scanned.err;
  EXPECT_THAT(scanned.out,
              ::testing::MatchesRegex("Scanned [0-9]+ candidates in [0-9]+ms \u2014 [0-9]+ verified Helsinki "
                                      "\\(HEL\\), 2 reachable:\n"
                                      "(  198\\.18\\.1\\.[0-9]+  colo=[A-Z]+  hel=(true|false)  hs=[0-9]+ms  "
                                      "trace=[0-9]+ms  sni=[^ ]+  egress=198\\.18\\.[0-9.]+\n){2}"));

  const fs::path state = root_.path() / "prepared";
  auto prepared = client({"prepare", "--state-dir", state.string()});
  ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
  EXPECT_EQ(prepared.out, "");
  EXPECT_TRUE(parse_warp_credentials(HostRoot::read(state / "warp.json").value_or("")));
  EXPECT_THAT(HostRoot::read(state / "helsinki.json").value_or(""), HasSubstr("\"preferred\": \"198.18.1."));
  EXPECT_THAT(HostRoot::read(state / "device_id").value_or(""), ::testing::StartsWith("tovra-"));
}

TEST_F(LabClient, ConnectTestReportsTheConnectAndTheLiveFigures) {
  const fs::path own = root_.path() / "own.json";
  ASSERT_EQ(client({"enroll", own.string()}).exit_code, 0);
  auto tested =
      client({"connect-test", own.string(), lab_->env("LAB_EXIT_IP") + ":" + lab_->env("LAB_EXIT_PINNED_PORT"),
              lab_->env("LAB_EXIT_DEVICE_KEY"), "--fp", lab_->env("LAB_EXIT_FINGERPRINT")});
  ASSERT_EQ(tested.exit_code, 0) << tested.err;
  EXPECT_THAT(tested.out, ::testing::StartsWith("Connect response:\n{\n  \"assigned_ip\": \"198.18.7."));
  EXPECT_THAT(tested.out, HasSubstr("\"registered_psk_hex\": null,\n"));
  EXPECT_THAT(tested.out, HasSubstr("}\nLive stats after 800ms:\n{\n  \"connected\": true,\n"));
  EXPECT_THAT(tested.out, HasSubstr("\"live_streams\": 2,"));
  EXPECT_THAT(tested.out, ::testing::EndsWith("}\n"));
}

}  // namespace
}  // namespace tovra::lab_test
