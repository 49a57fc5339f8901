/*
 * Checks the wrappers around the system's network commands: finding the physical gateway, pinning
 * routes through it, reading route output and flushing DNS caches. A fake runner stands in for the
 * real tools; a test scripts its answers by command line, calls the function and then compares the
 * recorded calls, so both order and exact arguments count. Answers to the same command are used up
 * in the order they were given. The parsers are also fed text directly, without a runner. Several
 * tests separate a tool that could not start from one that ran and failed, because the functions
 * treat the two differently.
 */
#include "tun/host_tools.hpp"

#include <gtest/gtest.h>

#include "cli_fake/fake_runner.hpp"

// Designated initializers below name only the fields a case cares about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
namespace tovra::cli {
namespace {

using Lines = std::vector<std::string>;
using testing::FakeRunner;

// The parse result is dereferenced while the program starts, so the literal has to be a valid
// prefix.
const Ipv4Prefix kEdgePrefix = *Ipv4Prefix::parse("162.159.198.0/24");

// "netstat -rn -f inet" on a Mac with a VPN's utun default first, link-scoped defaults and the real one.
constexpr std::string_view kNetstat =
    "Routing tables\r\n"
    "\r\n"
    "Internet:\r\n"
    "Destination        Gateway            Flags               Netif Expire\r\n"
    "default            link#17            UCSg                utun3       \r\n"
    "default            10.8.0.1           UGScIg              utun3       \r\n"
    "default            link#4             UCSIg               en1         \r\n"
    "default            192.168.1.1        UGScg                 en0       \r\n"
    "default            192.168.1.254      UGScIg                en1       \r\n"
    "127                127.0.0.1          UCS                   lo0       \r\n"
    "127.0.0.1          127.0.0.1          UH                    lo0       \r\n"
    "192.168.1          link#6             UCS                   en0      !\r\n";

TEST(PhysicalGateway, TakesTheFirstDefaultRowOfAPhysicalInterfaceWithAnIpv4Gateway) {
  struct Case {
    std::string_view text;
    std::optional<GatewayInfo> want;
  } cases[] = {
      {kNetstat, GatewayInfo{"192.168.1.1", "en0"}},
      {"default 10.0.0.1 UGS lo0\ndefault 10.0.0.2 UGS en5\n", GatewayInfo{"10.0.0.2", "en5"}},
      {"default\t172.20.10.1\tUGScg\tbridge100", GatewayInfo{"172.20.10.1", "bridge100"}},  // no final line feed
      {"default 192.168.1.1 UGScg\n", std::nullopt},                                        // three columns
      {"Default 192.168.1.1 UGScg en0\n", std::nullopt},
      {"default 192.168.001.1 UGScg en0\n", std::nullopt},
      {"default fe80::1%en0 UGcg en0\n", std::nullopt},
      {"Routing tables\n\nInternet:\n192.168.1 link#6 UCS en0 !\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_physical_gateway(c.text), c.want) << c.text;
}

TEST(PhysicalGateway, RunsNetstatAndIgnoresItsExitStatus) {
  FakeRunner tools;
  tools.answer("netstat -rn -f inet", FakeRunner::exit(1, "netstat: sysctl: Operation not permitted\n"));
  std::string printed(kNetstat);
  // Two bytes that are not valid UTF-8 at the end of the output must not spoil the rows before
  // them.
  printed.append("\xff\xfe");
  tools.answer("netstat -rn -f inet", FakeRunner::exit(1, "", printed));
  tools.answer("netstat -rn -f inet", fail(Error::from_errno(ENOENT)));

  auto nothing_printed = detect_physical_gateway(tools);
  ASSERT_FALSE(nothing_printed);
  EXPECT_EQ(nothing_printed.error().one_line(), "no physical IPv4 default gateway found");
  // Exit status 1 again, but this time with a table on standard output, and the table is what
  // decides.
  auto uplink = detect_physical_gateway(tools);
  ASSERT_TRUE(uplink) << uplink.error().one_line();
  EXPECT_EQ(*uplink, (GatewayInfo{"192.168.1.1", "en0"}));
  auto missing = detect_physical_gateway(tools);
  ASSERT_FALSE(missing);
  // A tool that cannot start is an error of its own, with the command line in front, and not a
  // missing gateway.
  EXPECT_EQ(missing.error().one_line(), "netstat -rn -f inet: No such file or directory (os error 2)");
  EXPECT_EQ(tools.calls(), Lines(3, "netstat -rn -f inet"));
}

TEST(EdgeRoutes, AddsThePrefixThenEachOutsideAddressOnce) {
  Lines endpoints = {"162.159.198.5",    "162.159.198.5",   "188.114.96.1",  "188.114.96.1",
                     "edge.example.com", " 188.114.97.7\n", "188.114.96.01", "[2606:4700::1]"};
  EXPECT_EQ(edge_route_cidrs(endpoints, kEdgePrefix),
            (Lines{"162.159.198.0/24", "188.114.96.1/32", "188.114.97.7/32"}));
  // The prefix test follows the configured prefix.
  auto lab = *Ipv4Prefix::parse("198.18.1.0/24");
  EXPECT_EQ(edge_route_cidrs(Lines{"198.18.1.3", "162.159.198.5"}, lab), (Lines{"198.18.1.0/24", "162.159.198.5/32"}));
}

TEST(EdgeRoutes, PinsThroughTheGatewayAndRecordsOnlyWhatWasAdded) {
  FakeRunner tools;
  // The arguments come without the program name, as in `-n add -net <cidr> <gateway>`, so index 1
  // is the verb and index 3 the destination.
  tools.answer_program("route", [](std::span<const std::string> args) {
    if (args[1] == "delete") return FakeRunner::exit(1, "route: writing to routing socket: not in table\n");
    if (args[3] == "188.114.96.1/32") return FakeRunner::exit(1, "route: writing to routing socket: File exists\n");
    return FakeRunner::ok();
  });
  GatewayInfo uplink{"192.168.1.1", "en0"};
  Lines endpoints = {"162.159.198.5", "188.114.96.1", "188.114.96.2"};
  Lines pinned;
  pin_endpoint_routes(tools, uplink, endpoints, kEdgePrefix, pinned);
  EXPECT_EQ(pinned, (Lines{"162.159.198.0/24", "188.114.96.2/32"}));
  // Each destination is deleted before it is added, so that a route through an older gateway gives
  // way. All the deletes fail here, and the adds still follow.
  EXPECT_EQ(tools.calls(), (Lines{
                               "route -n delete -net 162.159.198.0/24",
                               "route -n add -net 162.159.198.0/24 192.168.1.1",
                               "route -n delete -net 188.114.96.1/32",
                               "route -n add -net 188.114.96.1/32 192.168.1.1",
                               "route -n delete -net 188.114.96.2/32",
                               "route -n add -net 188.114.96.2/32 192.168.1.1",
                           }));

  // After an uplink change the same list is pinned again; nothing is recorded twice.
  FakeRunner new_uplink;
  pin_endpoint_routes(new_uplink, GatewayInfo{"10.0.0.1", "en1"}, endpoints, kEdgePrefix, pinned);
  EXPECT_EQ(pinned, (Lines{"162.159.198.0/24", "188.114.96.2/32", "188.114.96.1/32"}));
  EXPECT_EQ(new_uplink.calls().size(), 6u);
}

TEST(EdgeRoutes, WithoutAGatewayRunNoCommand) {
  FakeRunner tools;
  Lines pinned;
  // An interface name alone is not enough. Even the deletes are left out, so existing routes stay
  // as they are.
  pin_endpoint_routes(tools, GatewayInfo{std::nullopt, "en0"}, Lines{"188.114.96.1"}, kEdgePrefix, pinned);
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_TRUE(pinned.empty());
}

TEST(HostRoutes, AddReportsStartFailuresAndUnsuccessfulEnds) {
  FakeRunner tools;
  const std::string add = "route -n add -host 77.88.8.8 192.168.1.1";
  tools.answer(add, FakeRunner::ok("add host 77.88.8.8: gateway 192.168.1.1\n"));
  tools.answer(add, FakeRunner::exit(1, "route: writing to routing socket: File exists\n"));
  // A command that ran out of time reads like any unsuccessful end: the caller sees the same
  // message as for exit status 1.
  tools.answer(add, CommandOutput{.success = false, .exit_code = -1, .timed_out = true, .out = {}, .err = {}});
  tools.answer(add, fail(Error::from_errno(EACCES)));
  EXPECT_TRUE(add_host_route(tools, Ipv4(77, 88, 8, 8), "192.168.1.1"));
  EXPECT_EQ(add_host_route(tools, Ipv4(77, 88, 8, 8), "192.168.1.1").error().one_line(), "route add 77.88.8.8 failed");
  EXPECT_EQ(add_host_route(tools, Ipv4(77, 88, 8, 8), "192.168.1.1").error().one_line(), "route add 77.88.8.8 failed");
  // When route cannot start, the system's error is passed on as it is, without the `route add`
  // message.
  EXPECT_EQ(add_host_route(tools, Ipv4(77, 88, 8, 8), "192.168.1.1").error().one_line(),
            "Permission denied (os error 13)");

  tools.answer("route -n delete -host 77.88.8.8", fail(Error::from_errno(ENOENT)));
  delete_host_route(tools, Ipv4(77, 88, 8, 8));  // a start failure is ignored
  EXPECT_EQ(tools.calls(), (Lines{add, add, add, add, "route -n delete -host 77.88.8.8"}));
}

TEST(RouteField, ReadsTheFirstLineWithTheLabel) {
  constexpr std::string_view kRouteGet =
      "   route to: 77.88.8.8\n"
      "destination: default\n"
      "       mask: default\n"
      "    gateway: 192.168.1.1\n"
      "  interface: en0\n"
      "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n"
      " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
      "       0         0         0         0         0         0      1500         0\n";
  EXPECT_EQ(route_field(kRouteGet, "interface:"), "en0");
  EXPECT_EQ(route_field(kRouteGet, "gateway:"), "192.168.1.1");
  // The first match wins, and the carriage return is not part of the value.
  EXPECT_EQ(route_field("  interface: utun4\r\n  interface: en0\n", "interface:"), "utun4");
  // A label with nothing after it gives an empty string, which differs from the nullopt for a
  // missing label.
  EXPECT_EQ(route_field("interface:\n", "interface:"), "");
  // A route through the tunnel has no gateway line.
  EXPECT_EQ(route_field("   route to: 1.1.1.1\ndestination: 0.0.0.0\n  interface: utun4\n", "gateway:"), std::nullopt);
  EXPECT_EQ(route_field("", "interface:"), std::nullopt);
}

TEST(DnsCache, FlushesBothCachesWhateverHappens) {
  FakeRunner tools;
  tools.answer("dscacheutil -flushcache", fail(Error::from_errno(ENOENT)));
  tools.answer("killall -HUP mDNSResponder",
               FakeRunner::exit(1, "No matching processes belonging to you were found\n"));
  flush_dns_cache(tools);
  // The first command cannot start and the second exits with 1, yet both are tried, in this order,
  // and nothing is reported to the caller.
  EXPECT_EQ(tools.calls(), (Lines{"dscacheutil -flushcache", "killall -HUP mDNSResponder"}));
}

}  // namespace
}  // namespace tovra::cli
