/*
 * Splits endpoint texts into host and port and builds the ordered list of edge addresses from
 * them. Each candidate passes through split_host_port, which drops the port, and then through the
 * address, range and repeat tests before it is appended. Sources are added by priority, so the
 * first mention of an address fixes its place.
 */
#include "config/endpoints.hpp"

#include <algorithm>

#include "base/ipv4.hpp"
#include "config/config.hpp"
#include "config/text.hpp"

namespace tovra {

namespace {

// An unsigned decimal 0..65535 with one optional leading "+" and nothing else.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint32_t(c - '0');
    // Tested after each digit, so value stays at most 65535 before the next step and 65535 * 10 +
    // 9 fits in 32 bits, however long the text.
    if (value > 65535) return std::nullopt;
  }
  return uint16_t(value);
}

}  // namespace

std::optional<HostPort> split_host_port(std::string_view text) {
  std::string_view s = trim_white_space(text);
  if (s.empty()) return std::nullopt;
  if (s.starts_with('[')) {
    size_t close = s.find(']', 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = s.substr(close + 1);
    // "[::1]:8443" gives "::1" and 8443. A missing or bad port, or other text after the bracket,
    // gives 443 and keeps just the bracketed host.
    std::optional<uint16_t> port = rest.starts_with(':') ? parse_port(rest.substr(1)) : std::nullopt;
    return HostPort{std::string(s.substr(1, close - 1)), port.value_or(443)};
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return HostPort{std::string(s), 443};
  std::string_view host = s.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return HostPort{std::string(s), 443};  // bare IPv6
  if (auto port = parse_port(s.substr(colon + 1))) return HostPort{std::string(host), *port};
  // A bad port is not cut off: "example.com:abc" stays whole as the host.
  return HostPort{std::string(s), 443};
}

void push_helsinki_candidate(std::vector<std::string>& candidates, std::string_view raw) {
  std::string host;
  if (auto split = split_host_port(raw)) host = std::move(split->host);
  if (!Ipv4::parse(host)) return;
  if (host.starts_with("162.159.199.")) return;  // never an edge candidate
  if (std::ranges::find(candidates, host) != candidates.end()) return;
  candidates.push_back(std::move(host));
}

std::vector<std::string> TovraConfig::ordered_helsinki_candidates(std::span<const std::string> built_in_edges) const {
  std::vector<std::string> candidates;
  if (preferred_helsinki) push_helsinki_candidate(candidates, *preferred_helsinki);
  for (const std::string& endpoint : helsinki_endpoints) push_helsinki_candidate(candidates, endpoint);
  for (const std::string& address : built_in_edges) push_helsinki_candidate(candidates, address);
  return candidates;
}

}  // namespace tovra
