// The tovra-client binary in the lab, as its user runs it (lab/client: the lab's host namespace, a private
// mount namespace with its own /etc and /var, the lab's settings and macOS stand-ins): the connect loop's
// lines and host changes up to the engine, teardown on each termination signal, and the cleanup after a
// run that was killed, with the real route table and the stand-ins' DNS state.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_fake/host_root.hpp"
#include "config/config.hpp"
#include "cli_fake/process.hpp"
#include "lab_fixture.hpp"

namespace tovra::lab_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using cli::testing::BackgroundProcess;
using cli::testing::HostRoot;
using cli::testing::ProcessResult;
using cli::testing::run_process;
namespace fs = std::filesystem;

// What a user's run leaves in the route table of the lab's host: the MASQUE edges routed around the tunnel (the
// lab's edge prefix holds every lab edge, so one route for the block).
constexpr std::string_view kEdgeRoute = "198.18.1.0/24 via 198.18.0.1";

class LabClient : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    HostRoot::write(location(), R"({"code":"lab","name":"LAB","flag":"L","direct_address":"198.18.5.1:8443",)"
                                R"("dns":["198.18.6.53"]})");
    (void)run_process({"sh", "-c", ": > \"$0/calls\"; : > \"$0/switches\"", macos_state()});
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
    std::vector<std::string> argv = {"ip", "netns", "exec", host_ns(), "env", "TOVRA_MACOS_STATE=" + macos_state(),
                                     lab_->env("LAB_TOOLS") + "/" + args[0]};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    return run_process(argv);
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

// Until the engine is part of the build every connect fails the same way, which shows the backoff.
constexpr std::string_view kNoEngine = "the tunnel engine is not part of this build";

TEST_F(LabClient, EachTerminationSignalTearsDownAndLeavesNoRoute) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    auto run = start_connect();
    ASSERT_TRUE(wait_until([&] { return lines().find("phase=reconnecting") != std::string::npos; })) << lines();
    EXPECT_THAT(routes(), HasSubstr(kEdgeRoute));
    EXPECT_THAT(links(), HasSubstr("utun"));
    EXPECT_TRUE(fs::exists(var_db() / "tovra-host-routes.json"));
    ::kill(run->pid(), signal);
    EXPECT_EQ(run->wait(20s), 0) << lines();
    EXPECT_THAT(lines(), ::testing::StartsWith(fmt::format(":: Connecting to L LAB...\n"
                                                           "TOVRA_EVENT phase=connecting\n"
                                                           "  !!  Connect failed: {0}\n"
                                                           "TOVRA_EVENT phase=reconnecting error={0}\n",
                                                           kNoEngine)));
    EXPECT_THAT(lines(), ::testing::EndsWith("TOVRA_EVENT phase=disconnected\n"
                                             ":: Disconnected. Routes and DNS restored.\n"));
    EXPECT_THAT(routes(), Not(HasSubstr("198.18.1."))) << "signal " << signal;
    EXPECT_THAT(routes(), Not(HasSubstr("/24 via")));
    EXPECT_THAT(links(), Not(HasSubstr("utun")));
    EXPECT_FALSE(fs::exists(var_db() / "tovra-host-routes.json"));
  }
}

TEST_F(LabClient, BacksOffOneTwoFourSecondsBetweenFailedConnects) {
  auto run = start_connect();
  auto failures = [&] {
    std::string text = lines();
    size_t n = 0;
    for (size_t at = text.find("  !!  Connect failed"); at != std::string::npos; at = text.find("  !!  Connect failed", at + 1)) ++n;
    return n;
  };
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return failures() >= 3; }, 30s)) << lines();
  // Waits of 1 and 2 seconds lie between the first and the third attempt; the fourth comes 4 seconds later.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(failures(), 3u);
  ::kill(run->pid(), SIGTERM);
  EXPECT_EQ(run->wait(20s), 0);
}

TEST_F(LabClient, CleanupAfterKillNineRestoresRoutesDnsAndResolverFiles) {
  auto run = start_connect();
  ASSERT_TRUE(wait_until([&] { return lines().find("phase=reconnecting") != std::string::npos; })) << lines();
  ::kill(run->pid(), SIGKILL);
  (void)run->wait(20s);
  ASSERT_THAT(routes(), HasSubstr(kEdgeRoute)) << "a killed run leaves its edge routes";

  leave_what_a_killed_connected_run_leaves();

  auto cleaned = client({"cleanup"});
  EXPECT_EQ(cleaned.exit_code, 0) << cleaned.err;
  EXPECT_EQ(cleaned.out, ":: Cleaned up Tovra routes and DNS.\n");
  EXPECT_EQ(cleaned.err, "");
  EXPECT_THAT(routes(), Not(HasSubstr("198.18.1.")));
  expect_host_put_back();
  EXPECT_TRUE(HostRoot::entries(var_db()).empty());
}

TEST_F(LabClient, ANewConnectPutsBackWhatAKilledRunLeft) {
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
  ASSERT_EQ(run_process({"env", "TOVRA_MACOS_STATE=" + macos_state(), std::string(TOVRA_LAB_SRC_DIR) + "/tools/standins",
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
  EXPECT_EQ(tunnelled.out,
            fmt::format("Enrolled unique device WARP key via Helsinki MASQUE -> {} (id={})\n", unique.string(), device->id));

  auto scanned = client({"scan", unique.string(), "--max", "2"});
  ASSERT_EQ(scanned.exit_code, 0) << scanned.err;
  EXPECT_THAT(scanned.out, ::testing::MatchesRegex("Scanned [0-9]+ candidates in [0-9]+ms \u2014 [0-9]+ verified Helsinki "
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

}  // namespace
}  // namespace tovra::lab_test
