// The settings record: built-in outside values (edge addresses, server names, the trace target, the
// registration API, bootstrap credentials, CA roots), each with a compiled-in default. A plain value: modules
// below the engine facade take it, or the few fields they need, from their caller (see config/settings.hpp for
// the settings in force and the file that overrides them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovra {

struct BootstrapSettings {
  std::string private_key;  // standard base64 of a 109-byte SEC1 ECPrivateKey
  std::string endpoint_v4;
  std::string endpoint_v6;
  std::string endpoint_pub_key;  // PEM SubjectPublicKeyInfo of the edge key
  std::string id;
  std::string access_token;
  std::string ipv4;
  std::string ipv6;
};

struct TraceSettings {
  std::string ip;  // dotted IPv4 address dialled through the tunnel
  uint16_t port = 443;
  std::string host;  // TLS server name and Host header
  std::string path;
};

struct Settings {
  std::vector<std::string> edge_addresses;  // the built-in MASQUE edge candidates, in order
  std::vector<std::string> masque_snis;     // the two built-in MASQUE server names, in order
  std::string inner_sni;                    // default inner TLS server name for the exit server
  std::string connect_ip_host;              // host name of the CONNECT-IP authority
  std::string ca_file;                      // PEM bundle of the public roots (default: the system's)
  std::string edge_prefix;                  // the MASQUE edge's IPv4 block, "a.b.c.d/len"
  std::string registration_api_host;        // WARP registration API: TLS server name and Host
  std::string zero_trust_api_host;          // its zero-trust variant, tried first by direct enrollment
  std::string registration_api_tunnel_ip;   // dotted IPv4 of the registration API inside a MASQUE session
  std::string enroll_fallback_edge;         // edge address of enrolled credentials whose answer names none
  std::vector<std::string> dns_servers;     // public DNS servers set while connected, when a location names none
  // Where the command line finds the host's network tools: empty for their macOS locations (/sbin/route,
  // /usr/sbin/networksetup, ...), else an absolute directory that holds every tool under its bare name.
  std::string tool_dir;
  TraceSettings trace;
  BootstrapSettings bootstrap;

  static Settings defaults();
};

}  // namespace tovra
