// Host routes, the reader of route -n get output and the DNS cache flush, through a CommandRunner.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/ipv4.hpp"
#include "tun/command.hpp"

namespace tovra::cli {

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
