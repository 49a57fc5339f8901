// The location file: the JSON document named with -c that describes one exit server.
//
// Read like every record (config/record.hpp): an object keyed by the field names or their aliases (code or
// server_id, name or server_name, dns or dns_servers; a field given twice under either name is an error
// naming the main key), or an array of at least 4 and at most 17 values in field order. Only
// direct_address is required. A code that could not be part of a file name ("/" or NUL in it, or "." or "..")
// is refused, since it names the location's device key file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"

namespace tovra::cli {

// The DNS servers set on the host while connected when a location names none (a setting: 1.1.1.1, 8.8.8.8).
std::vector<std::string> default_dns_servers();
// The inner TLS server name when a location names none (the setting of default_inner_sni).
std::string default_location_sni();

struct LocationConfig {
  std::string code = "pl";      // alias server_id; part of the device key file name
  std::string name = "POLAND";  // alias server_name; shown in the status lines
  std::string flag;             // shown before the name when not empty
  std::string direct_address;   // exit server "host:port" (required)
  std::string psk;              // device key as hex
  std::optional<std::string> registration_psk;
  std::string sni = default_location_sni();
  std::optional<std::string> server_fingerprint;
  std::vector<std::string> dns = default_dns_servers();  // alias dns_servers
  std::optional<uint64_t> num_connections;
  std::optional<uint64_t> min_live_connections;
  std::optional<uint32_t> tun_mtu;
  bool ru_bypass = true;
  std::optional<WarpCredentials> warp;            // used when the state directory holds no warp.json
  std::vector<std::string> helsinki_endpoints;    // added to the edge cache's list at start
  std::optional<std::string> preferred_helsinki;  // replaces the cache's preferred edge at start when not empty
  std::vector<std::string> clean_snis;

  // The name as the status lines show it: the flag, one space and the name when there is a flag.
  std::string label() const;

  bool operator==(const LocationConfig&) const = default;
};

// Reads a location file's text. Errors: the JSON reader's, and "invalid location code: ...".
Result<LocationConfig> parse_location_config(std::string_view text);

// Refuses a location code that cannot be part of a file name.
Status check_location_code(std::string_view code);

// The mistakes the location file alone decides, which no retry could mend; the error names the key (a `dns`
// entry by its place, from 1) and what it must hold, never the text read:
// - `psk` and `registration_psk`, when given, must be 64 hex digits (white space around them aside);
// - a device key must be at hand: `psk`, `registration_psk` or `stored_key` (the key an earlier registration
//   saved for this location);
// - `server_fingerprint`, when given, must be 64 hex digits once colons and spaces are taken out (nothing
//   at all is no fingerprint); whether it matches the server is found at connect;
// - every `dns` entry must be an IPv4 address: the tunnel carries IPv4 only.
Status check_location(const LocationConfig& location, bool stored_key);

// The JSON field table (config/record.hpp).
const JsonRecord<LocationConfig>& json_record(std::type_identity<LocationConfig>);

}  // namespace tovra::cli
