#include "tun/host_tools.hpp"

#include <array>

#include "config/text.hpp"
#include "tun/tool_text.hpp"

namespace tovra::cli {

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
  const std::array<std::string, 2> hup{"-HUP", "mDNSResponder"};
  (void)runner.run("killall", hup);
}

}  // namespace tovra::cli
