/*
 * Builds the argument lists of the network tools, runs them through the caller's CommandRunner and
 * picks values out of their text. The gateway found by detect_physical_gateway is what
 * pin_endpoint_routes sends the CIDRs of edge_route_cidrs through. No state is kept here: the list
 * of pinned routes belongs to the caller, who passes the same one again after an uplink change.
 */
#include "tun/host_tools.hpp"

#include <algorithm>
#include <array>

#include "config/text.hpp"
#include "tun/tool_text.hpp"

namespace tovra::cli {

std::optional<GatewayInfo> parse_physical_gateway(std::string_view netstat_output) {
  for (std::string_view line : split_lines(netstat_output)) {
    auto f = split_white_space(line);
    if (f.size() < 4 || f[0] != "default" || f[3].starts_with("utun") || f[3].starts_with("lo")) continue;
    if (auto gateway = Ipv4::parse(f[1])) return GatewayInfo{gateway->to_string(), std::string(f[3])};
  }
  return std::nullopt;
}

Result<GatewayInfo> detect_physical_gateway(CommandRunner& runner) {
  const std::array<std::string, 3> args{"-rn", "-f", "inet"};
  auto out = runner.run("netstat", args);
  if (!out) return fail(std::move(out.error()).context(command_line("netstat", args)));
  // The converted text lives only until this statement ends, which is enough because GatewayInfo
  // holds its own strings.
  auto uplink = parse_physical_gateway(lossy_utf8(out->out));
  if (!uplink) return fail("no physical IPv4 default gateway found");
  return *uplink;
}

std::vector<std::string> edge_route_cidrs(std::span<const std::string> endpoints, const Ipv4Prefix& edge_prefix) {
  std::vector<std::string> cidrs{edge_prefix.to_string()};
  for (const std::string& endpoint : endpoints) {
    auto address = Ipv4::parse(trim_white_space(endpoint));
    if (!address || edge_prefix.contains(*address)) continue;
    std::string cidr = address->to_string() + "/32";
    if (std::find(cidrs.begin(), cidrs.end(), cidr) == cidrs.end()) cidrs.push_back(std::move(cidr));
  }
  return cidrs;
}

void pin_endpoint_routes(CommandRunner& runner, const GatewayInfo& uplink, std::span<const std::string> endpoints,
                         const Ipv4Prefix& edge_prefix, std::vector<std::string>& pinned) {
  if (!uplink.gateway) return;
  for (const std::string& cidr : edge_route_cidrs(endpoints, edge_prefix)) {
    // An add fails while a route to the same destination exists, so the old one must go before a
    // new gateway can take effect.
    const std::array<std::string, 4> remove{"-n", "delete", "-net", cidr};
    (void)run_command(runner, "route", remove);
    const std::array<std::string, 5> add{"-n", "add", "-net", cidr, *uplink.gateway};
    // A failed add leaves an entry from an earlier call in the list.
    if (!run_command(runner, "route", add)) continue;
    if (std::find(pinned.begin(), pinned.end(), cidr) == pinned.end()) pinned.push_back(cidr);
  }
}

Status add_host_route(CommandRunner& runner, Ipv4 address, std::string_view gateway) {
  const std::array<std::string, 5> args{"-n", "add", "-host", address.to_string(), std::string(gateway)};
  auto out = runner.run("route", args);
  if (!out) return fail(std::move(out.error()));
  if (!out->success) return fail("route add {} failed", address.to_string());
  return {};
}

void delete_host_route(CommandRunner& runner, Ipv4 address) {
  const std::array<std::string, 4> args{"-n", "delete", "-host", address.to_string()};
  (void)runner.run("route", args);
}

std::optional<std::string> route_field(std::string_view route_get_output, std::string_view label) {
  // The lines are views into this local string, so the match is copied out before returning.
  std::string text = lossy_utf8(route_get_output);
  for (std::string_view line : split_lines(text)) {
    std::string_view trimmed = trim_white_space(line);
    if (trimmed.starts_with(label)) return std::string(trim_white_space(trimmed.substr(label.size())));
  }
  return std::nullopt;
}

void flush_dns_cache(CommandRunner& runner) {
  const std::array<std::string, 1> flush{"-flushcache"};
  (void)runner.run("dscacheutil", flush);
  // mDNSResponder has a cache of its own, which it drops on SIGHUP; this runs even if the first
  // flush failed.
  const std::array<std::string, 2> hup{"-HUP", "mDNSResponder"};
  (void)runner.run("killall", hup);
}

}  // namespace tovra::cli
