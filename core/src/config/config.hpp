// The engine's configuration records: TovraConfig (one engine instance), WarpCredentials (the WARP
// device credentials) and HelsinkiEndpoint (the result of probing one MASQUE edge endpoint), with their
// JSON readers and writers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/ipv4.hpp"

namespace tovra {

struct Settings;

// "172.16.0.2", the tunnel address assumed when the service assigned none.
std::string default_warp_ipv4();

struct WarpCredentials {
  std::string private_key;  // P-256 key, standard base64 of SEC1 or PKCS#8 DER (required)
  std::string endpoint_v4;
  std::string endpoint_v6;
  std::string endpoint_h2_v4;
  std::string endpoint_pub_key;  // the edge's P-256 key, PEM or base64 SPKI DER (required)
  std::string id;
  std::string access_token;
  std::string ipv4 = default_warp_ipv4();
  std::string ipv6;
  bool zero_trust = false;
  std::vector<std::string> sni_list;

  // `ipv4` trimmed and parsed; 172.16.0.2 when it does not parse.
  Ipv4 local_ipv4() const;
  // The server names to try for MASQUE: the non-blank `clean_snis` trimmed when any are given, else
  // `sni_list` as stored, else `built_in_snis` (the two of the settings).
  std::vector<std::string> effective_snis(std::span<const std::string> clean_snis,
                                          std::span<const std::string> built_in_snis) const;
  // The built-in credentials used before the device has its own: the settings' bootstrap values, with their
  // MASQUE server names as sni_list.
  static WarpCredentials bootstrap_seed(const Settings& settings);

  bool operator==(const WarpCredentials&) const = default;
};

struct TovraConfig {
  std::string direct_address;  // exit server "host:port" (required)
  std::string psk;             // device pre-shared key as hex, empty when none
  std::optional<std::string> registration_psk;
  std::string sni;  // the reader's default is the built-in inner server name (a setting)
  std::optional<std::string> server_fingerprint;
  std::optional<uint64_t> num_connections;
  std::optional<uint64_t> min_live_connections;  // for the front end only
  std::optional<uint32_t> tun_mtu;               // for the front end only
  WarpCredentials warp;                          // required
  std::vector<std::string> helsinki_endpoints;   // extra MASQUE edge candidates, in order
  std::optional<std::string> preferred_helsinki;
  std::vector<std::string> clean_snis;
  std::optional<std::string> bind_interface;

  // The MASQUE edge addresses to race: the preferred one, the configured ones, then `built_in_edges` (the
  // settings' edge addresses); only dotted IPv4 hosts, without ports or repeats (see config/endpoints.hpp).
  std::vector<std::string> ordered_helsinki_candidates(std::span<const std::string> built_in_edges) const;

  bool operator==(const TovraConfig&) const = default;
};

// One MASQUE edge endpoint that passed the scan probe (in memory only).
struct HelsinkiEndpoint {
  std::string ip;         // dotted IPv4
  std::string sni;        // server name of the MASQUE session
  std::string colo;       // trace-page location code, upper-cased
  std::string egress_ip;  // trace-page "ip"
  uint64_t checked_at_ms = 0;
  uint32_t handshake_ms = 0;
  uint32_t trace_ms = 0;
  uint16_t port = 443;
  bool is_helsinki = false;  // colo is "HEL"

  bool operator==(const HelsinkiEndpoint&) const = default;
};

// An absent `sni` reads as `default_sni` (the built-in inner server name, a setting); an empty one stays empty.
Result<TovraConfig> parse_tovra_config(std::string_view text, std::string default_sni);
// Compact JSON with all 13 keys in declaration order.
std::string write_tovra_config(const TovraConfig& config);

Result<WarpCredentials> parse_warp_credentials(std::string_view text);
// Pretty JSON (two-space indent) with all 11 keys in declaration order, no final line break.
std::string write_warp_credentials_pretty(const WarpCredentials& credentials);

// The JSON field tables, for records that nest these ones (config/record.hpp).
template <class R>
struct JsonRecord;
const JsonRecord<WarpCredentials>& json_record(std::type_identity<WarpCredentials>);
const JsonRecord<TovraConfig>& json_record(std::type_identity<TovraConfig>);

}  // namespace tovra
