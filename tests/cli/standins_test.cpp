// The lab's macOS stand-ins (lab/tools) in a throw-away namespace, driven through the real runner and the
// route helpers as the client drives them; `ip route` shows what they did.
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_fake/host_root.hpp"
#include "cli_fake/process.hpp"
#include "netns/netns.hpp"
#include "tun/host_tools.hpp"
#include "tun/process_runner.hpp"
#include "root/needs_root.hpp"

namespace tovra::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HostRoot;
using Lines = std::vector<std::string>;

const std::string kTools = TOVRA_LAB_TOOLS_DIR;

// Each test gets a fresh namespace with a dummy uplink up0, a tunnel device utun3, and its own
// state and tool directories, so routes, switches and the call log do not carry over between
// tests.
class Standins : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRA_NEEDS_ROOT("network namespaces");
    auto ns = netns::NetNs::create("standins");
    ASSERT_TRUE(ns) << ns.error().one_line();
    ns_.emplace(std::move(*ns));
    ASSERT_TRUE(ns_->add_dummy("up0"));
    ASSERT_TRUE(ns_->add_address("up0", "198.18.0.2/24"));
    ASSERT_TRUE(ns_->add_route({"default", "via", "198.18.0.1"}));
    ASSERT_TRUE(ns_->ip({"tuntap", "add", "dev", "utun3", "mode", "tun"}));
    fs::create_directories(state_);
    ::setenv("TOVRA_MACOS_STATE", state_.c_str(), 1);
    // Fills bin_, the directory that the runners take their tools from. The "missing" command is
    // later given this directory, so a tool disappears for one test only.
    ASSERT_EQ(control({"link", bin_.string()}).exit_code, 0);
  }
  void TearDown() override { ::unsetenv("TOVRA_MACOS_STATE"); }

  // Runs the lab's control program outside the namespace. It sets switches and reads the log, and
  // its own calls do not appear in that log.
  testing::ProcessResult control(std::vector<std::string> args) {
    args.insert(args.begin(), kTools + "/standins");
    return testing::run_process(args);
  }
  // Runs a tool in the namespace, as the client would.
  CommandOutput tool(std::string_view program, Lines args, std::chrono::milliseconds limit = 10s) {
    ProcessRunner runner(ToolPaths::in_directory(bin_.string()).value(), limit);
    auto out = ns_->run([&] { return runner.run(program, args); });
    // Only a tool that could not be started counts as a failure here. A non-zero exit code or a
    // timeout comes back in the CommandOutput for the test to check.
    EXPECT_TRUE(out) << out.error().one_line();
    return out.value_or(CommandOutput{});
  }
  template <class F>
  auto in_ns(F f) {
    return ns_->run(f);
  }
  // The fallback text makes a failed `ip` differ from an empty routing table in the comparisons.
  std::string routes() const { return ns_->ip({"-4", "route", "show"}).value_or("<ip failed>"); }

  std::optional<netns::NetNs> ns_;
  HostRoot root_;
  fs::path state_ = root_.path() / "macos";
  fs::path bin_ = root_.path() / "bin";
};

TEST_F(Standins, RoutesAsTheClientDrivesThem) {
  ProcessRunner runner(ToolPaths::in_directory(bin_.string()).value(), 10s);
  auto uplink = in_ns([&] { return detect_physical_gateway(runner); });
  ASSERT_TRUE(uplink) << uplink.error().one_line();
  EXPECT_EQ(*uplink, (GatewayInfo{"198.18.0.1", "up0"}));

  // The edge prefix and one edge outside it through the gateway; a second run finds them there already.
  Lines pinned;
  auto prefix = *Ipv4Prefix::parse("198.18.1.0/24");
  Lines endpoints = {"198.18.1.3", "198.18.9.9"};
  in_ns([&] { pin_endpoint_routes(runner, *uplink, endpoints, prefix, pinned); });
  EXPECT_EQ(pinned, (Lines{"198.18.1.0/24", "198.18.9.9/32"}));
  // The add is repeated directly because pin_endpoint_routes deletes a route before adding it, as
  // calls[1] and calls[2] show, and so would not meet the existing one.
  auto again = tool("route", {"-n", "add", "-net", "198.18.1.0/24", "198.18.0.1"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "route: writing to routing socket: File exists\n");
  EXPECT_EQ(again.out, "add net 198.18.1.0/24: gateway 198.18.0.1: File exists\n");

  // The tunnel: address, MTU, the two half-default routes; a DNS upstream's host route.
  EXPECT_TRUE(tool("ifconfig", {"utun3", "198.18.7.2", "198.18.7.1", "up"}).success);
  EXPECT_TRUE(tool("ifconfig", {"utun3", "mtu", "1400"}).success);
  auto half = tool("route", {"-n", "add", "-net", "0.0.0.0/1", "-interface", "utun3"});
  EXPECT_TRUE(half.success) << half.err;
  EXPECT_EQ(half.out, "add net 0.0.0.0/1: gateway utun3\n");
  EXPECT_TRUE(tool("route", {"-n", "add", "-net", "128.0.0.0/1", "-interface", "utun3"}).success);
  EXPECT_TRUE(in_ns([&] { return add_host_route(runner, Ipv4(198, 18, 2, 53), "198.18.0.1"); }));

  // route get chooses by longest prefix: host route, /24, /1, and the default for "default".
  struct Case {
    std::string target;
    // Empty for a route that goes through an interface: `route get` then prints no gateway line.
    std::optional<std::string> gateway;
    std::string interface;
    std::string destination;
  } cases[] = {
      {"198.18.2.53", "198.18.0.1", "up0", "198.18.2.53"}, {"198.18.1.77", "198.18.0.1", "up0", "198.18.1.0"},
      {"8.8.8.8", std::nullopt, "utun3", "0.0.0.0"},       {"200.1.2.3", std::nullopt, "utun3", "128.0.0.0"},
      {"default", "198.18.0.1", "up0", "default"},
  };
  for (const auto& c : cases) {
    auto get = tool("route", {"-n", "get", c.target});
    ASSERT_TRUE(get.success) << c.target << ": " << get.err;
    EXPECT_EQ(route_field(get.out, "gateway:"), c.gateway) << c.target;
    EXPECT_EQ(route_field(get.out, "interface:"), c.interface) << c.target;
    EXPECT_EQ(route_field(get.out, "destination:"), c.destination) << c.target;
  }
  EXPECT_EQ(tool("route", {"-n", "get", "8.8.8.8"}).out,
            "   route to: 8.8.8.8\n"
            "destination: 0.0.0.0\n"
            "       mask: 128.0.0.0\n"
            "  interface: utun3\n"
            "      flags: <UP,DONE,STATIC,PRCLONING>\n"
            " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
            "       0         0         0         0         0         0     1400         0\n");

  // The half-default routes do not hide the physical uplink.
  auto netstat = tool("netstat", {"-rn", "-f", "inet"});
  EXPECT_TRUE(netstat.out.starts_with("Routing tables\n\nInternet:\nDestination ")) << netstat.out;
  EXPECT_NE(netstat.out.find("\n0/1 "), std::string::npos) << netstat.out;
  EXPECT_NE(netstat.out.find("\n198.18.2.53 "), std::string::npos) << netstat.out;
  EXPECT_EQ(parse_physical_gateway(netstat.out), *uplink);

  // A new address for the tunnel (a reconnect) keeps the routes through it, as on macOS.
  EXPECT_TRUE(tool("ifconfig", {"utun3", "198.18.7.9", "198.18.7.10", "up"}).success);
  EXPECT_EQ(route_field(tool("route", {"-n", "get", "8.8.8.8"}).out, "interface:"), "utun3");
  EXPECT_EQ(ns_->ip({"-4", "-o", "addr", "show", "dev", "utun3"}).value_or("").find("198.18.7.2 "), std::string::npos);

  // The utun device goes: its routes go with it, the static routes stay, as on macOS.
  ASSERT_TRUE(ns_->ip({"link", "del", "utun3"}));
  EXPECT_EQ(routes(),
            "default via 198.18.0.1 dev up0 \n"
            "198.18.0.0/24 dev up0 proto kernel scope link src 198.18.0.2 \n"
            "198.18.1.0/24 via 198.18.0.1 dev up0 \n"
            "198.18.2.53 via 198.18.0.1 dev up0 \n"
            "198.18.9.9 via 198.18.0.1 dev up0 \n");

  // Teardown: what is gone is "not in table"; the rest is deleted.
  auto gone = tool("route", {"-n", "delete", "-net", "0.0.0.0/1"});
  // The route vanished with utun3, so teardown has to expect this exit code and text for a route
  // that is already gone.
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.err, "route: writing to routing socket: not in table\n");
  in_ns([&] { delete_host_route(runner, Ipv4(198, 18, 2, 53)); });
  for (const auto& cidr : pinned) EXPECT_TRUE(tool("route", {"-n", "delete", "-net", cidr}).success) << cidr;
  EXPECT_EQ(routes(),
            "default via 198.18.0.1 dev up0 \n"
            "198.18.0.0/24 dev up0 proto kernel scope link src 198.18.0.2 \n");

  // Every call is in the log, in order.
  Lines calls;
  std::istringstream log(HostRoot::read(state_ / "calls").value_or(""));
  for (std::string line; std::getline(log, line);) calls.push_back(line);
  ASSERT_EQ(calls.size(), 24u);
  EXPECT_EQ(calls[0], "netstat -rn -f inet");
  EXPECT_EQ(calls[1], "route -n delete -net 198.18.1.0/24");
  EXPECT_EQ(calls[2], "route -n add -net 198.18.1.0/24 198.18.0.1");
  EXPECT_EQ(calls[6], "ifconfig utun3 198.18.7.2 198.18.7.1 up");
  EXPECT_EQ(calls.back(), "route -n delete -net 198.18.9.9/32");
}

TEST_F(Standins, RefuseFormsTheClientNeverRuns) {
  struct Case {
    std::string program;
    Lines args;
  } cases[] = {
      {"route", {"add", "-net", "10.0.0.0/8", "198.18.0.1"}},
      {"route", {"-n", "flush"}},
      {"route", {"-n", "add", "-net", "10.0.0.0/8"}},
      {"ifconfig", {"utun3"}},
      {"netstat", {"-rn"}},
      {"dscacheutil", {"-cachedump"}},
      {"killall", {"mDNSResponder"}},
  };
  // Each case is close to a real form but lacks a part or asks for another action: route without
  // -n, an add without a gateway, netstat without -f inet, killall without -HUP.
  for (const auto& c : cases) {
    auto out = tool(c.program, c.args);
    EXPECT_EQ(out.exit_code, 64) << command_line(c.program, c.args);
    EXPECT_EQ(out.err, fmt::format("{} (lab stand-in): unsupported command form: {}\n", c.program,
                                   command_line(c.program, c.args)));
  }
  // The form is supported here but the value is bad, since 300 does not fit an octet, so the
  // tool's own error appears instead of the refusal.
  EXPECT_EQ(tool("route", {"-n", "add", "-host", "198.18.300.1", "198.18.0.1"}).err,
            "route: bad address: 198.18.300.1\n");
  EXPECT_EQ(tool("ifconfig", {"utun9", "mtu", "1400"}).err, "ifconfig: interface utun9 does not exist\n");
  EXPECT_EQ(routes(),
            "default via 198.18.0.1 dev up0 \n"
            "198.18.0.0/24 dev up0 proto kernel scope link src 198.18.0.2 \n");
}

TEST_F(Standins, CanBeToldToFailHangOrBeMissing) {
  ProcessRunner runner(ToolPaths::in_directory(bin_.string()).value(), 10s);
  // After the command come the tool, the exit code to return and the leading arguments that select
  // the call.
  ASSERT_EQ(control({"fail-once", "route", "3", "-n", "add", "-host"}).exit_code, 0);
  auto failed = tool("route", {"-n", "add", "-host", "198.18.2.53", "198.18.0.1"});
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_EQ(failed.err, "route: failing as the lab asked\n");
  EXPECT_TRUE(tool("route", {"-n", "get", "default"}).success);  // another form is not matched
  EXPECT_TRUE(in_ns([&] { return add_host_route(runner, Ipv4(198, 18, 2, 53), "198.18.0.1"); }));  // once only

  ASSERT_EQ(control({"hang", "netstat"}).exit_code, 0);
  // The short limit ends the wait after half a second instead of the usual ten.
  auto hung = tool("netstat", {"-rn", "-f", "inet"}, 500ms);
  EXPECT_TRUE(hung.timed_out);
  ASSERT_EQ(control({"clear", "netstat"}).exit_code, 0);
  EXPECT_TRUE(tool("netstat", {"-rn", "-f", "inet"}).success);

  ASSERT_EQ(control({"missing", bin_.string(), "dscacheutil"}).exit_code, 0);
  const Lines flush = {"-flushcache"};
  // Goes to the runner directly, because tool() would record the failed start as a test failure.
  auto missing = in_ns([&] { return runner.run("dscacheutil", flush); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().one_line(), "No such file or directory (os error 2)");
  in_ns([&] { flush_dns_cache(runner); });  // one missing tool does not stop the other

  // The failed call and the one that timed out are logged too. dscacheutil is absent because it
  // never started, and killall shows that the flush went on.
  EXPECT_EQ(control({"calls"}).out,
            "route -n add -host 198.18.2.53 198.18.0.1\n"
            "route -n get default\n"
            "route -n add -host 198.18.2.53 198.18.0.1\n"
            "netstat -rn -f inet\n"
            "netstat -rn -f inet\n"
            "killall -HUP mDNSResponder\n");

  // A call held until a file exists goes on as usual after that.
  const fs::path gate = root_.path() / "gate";
  // The gate path stands between the tool and the arguments that select the call; an empty file is
  // enough to open it.
  ASSERT_EQ(control({"wait", "route", gate.string(), "-n", "get"}).exit_code, 0);
  EXPECT_TRUE(tool("route", {"-n", "get", "default"}, 500ms).timed_out);
  HostRoot::write(gate, "");
  auto opened = tool("route", {"-n", "get", "default"});
  EXPECT_TRUE(opened.success);
  EXPECT_THAT(opened.out, ::testing::HasSubstr("gateway: 198.18.0.1"));
}

}  // namespace
}  // namespace tovra::cli
