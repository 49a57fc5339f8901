// "host:port" parsing and the MASQUE edge candidate list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra {

struct HostPort {
  std::string host;
  uint16_t port = 443;

  bool operator==(const HostPort&) const = default;
};

// Splits "host:port", "[v6]:port" or a bare host (port 443) after trimming white space. Text it cannot
// split stays whole in the host with port 443. None only for an empty or blank text and for a "["
// without its "]".
std::optional<HostPort> split_host_port(std::string_view text);

// Appends the host of `raw` (any port dropped) when it is a dotted IPv4 address, outside 162.159.199.0/24
// and not yet in the list.
void push_helsinki_candidate(std::vector<std::string>& candidates, std::string_view raw);

}  // namespace tovra
