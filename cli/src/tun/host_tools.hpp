// The host's routes and uplink through the route, netstat, dscacheutil and killall tools: the physical
// default gateway, the routes that keep the MASQUE edge outside the tunnel, host routes, the reader of
// route -n get output and the DNS cache flush. Every tool runs through the CommandRunner given; texts that
// reach a command line are checked addresses and prefixes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/ipv4.hpp"
#include "tun/command.hpp"

namespace tovra::cli {

// The physical uplink. Two values are equal when both fields are: the connect loop notices an uplink change
// by comparing the one it holds with a fresh one.
struct GatewayInfo {
  std::optional<std::string> gateway;    // the default gateway, dotted IPv4
  std::optional<std::string> interface;  // the interface of the default route, such as en0

  bool operator==(const GatewayInfo&) const = default;
};

// The physical default route in the text of netstat -rn -f inet: the first row whose destination is
// "default", whose interface (fourth column) starts with neither "utun" nor "lo", and whose gateway is a
// dotted IPv4 address (rows through link#N are passed over).
std::optional<GatewayInfo> parse_physical_gateway(std::string_view netstat_output);

// Runs netstat -rn -f inet (its exit status does not matter) and reads the physical default route.
// Errors: the start failure with the context "netstat -rn -f inet"; "no physical IPv4 default gateway found".
Result<GatewayInfo> detect_physical_gateway(CommandRunner& runner);

// The CIDRs that keep the MASQUE edge outside the tunnel: the edge prefix, then "{address}/32" for every
// endpoint that is a dotted IPv4 address (white space around it allowed) outside the prefix, each once.
// Host names and other texts are skipped.
std::vector<std::string> edge_route_cidrs(std::span<const std::string> endpoints, const Ipv4Prefix& edge_prefix);

// Routes every CIDR of edge_route_cidrs through the uplink's gateway: route -n delete -net <cidr> first (a
// stale route of an earlier run; result ignored), then route -n add -net <cidr> <gateway>. Each CIDR whose
// add succeeded is appended to `pinned` unless already there, so calling again after an uplink change records
// nothing twice. Without a gateway no command runs. Failures are dropped: a CIDR that could not be added is
// not recorded, and the teardown leaves it alone.
void pin_endpoint_routes(CommandRunner& runner, const GatewayInfo& uplink, std::span<const std::string> endpoints,
                         const Ipv4Prefix& edge_prefix, std::vector<std::string>& pinned);

// route -n add -host <address> <gateway>. A start failure is the runner's error; an unsuccessful end is
// "route add {address} failed".
Status add_host_route(CommandRunner& runner, Ipv4 address, std::string_view gateway);
// route -n delete -host <address>; every result is ignored.
void delete_host_route(CommandRunner& runner, Ipv4 address);
// The trimmed remainder of the first line of route -n get output that, trimmed, begins with label
// ("interface:", "gateway:").
std::optional<std::string> route_field(std::string_view route_get_output, std::string_view label);
// dscacheutil -flushcache, then killall -HUP mDNSResponder; every result is ignored.
void flush_dns_cache(CommandRunner& runner);

}  // namespace tovra::cli
