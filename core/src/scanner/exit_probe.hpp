// The exit-server probe: can the user's exit server be reached through the MASQUE underlay, how long each
// leg took, and does it present the expected certificate. probe_exit_server races a MASQUE session to the
// edge (stagger 120 ms, budget 4 s), starts the userspace stack, opens TCP through it to the exit server
// (5 s) and runs a TLS handshake with the inner server name (5 s, the pinning configuration: any certificate
// is accepted, its fingerprint is compared afterwards). It sends nothing over that connection and closes
// everything it opened before it returns. The report is a pure function of how far the probe got
// (ProbeOutcome); the probe never fails, its failures are rows of the report.
//
//   outcome            ok   helsinki_ip/sni  colo   masque_rtt  exit_rtt  total_rtt      fingerprint  error
//   ExitReached/match  true set              "HEL"  set         set (>=1) = exit_rtt     set          null
//   ExitReached/other  false set             "HEL"  set         set (>=1) = exit_rtt     set          mismatch text
//   ExitPhaseFailed    false set             "HEL"  set         0         since start    empty        its message
//   StackStartFailed   false set             empty  set         0         since start    empty        its message
//   NoMasqueSession    false empty           empty  0           0         since start    empty        its message
//
// `fingerprint_matched` always equals `ok`. An error's message is its outermost text alone, without causes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/ipv4.hpp"
#include "config/config.hpp"
#include "masque/session.hpp"
#include "sockbind/sockbind.hpp"

namespace tovra {

struct ProbeReport {
  bool ok = false;
  std::string helsinki_ip;   // the edge whose MASQUE session won the race, dotted
  std::string helsinki_sni;  // that session's server name
  std::string colo;          // "HEL" once the exit phase began (not measured)
  uint32_t masque_rtt_ms = 0;
  uint32_t exit_rtt_ms = 0;  // the TCP connect to the exit server through the tunnel
  uint32_t total_rtt_ms = 0;
  bool fingerprint_matched = false;
  std::string server_fingerprint;  // SHA-256 of the leaf certificate, 64 upper-case hex digits
  std::optional<std::string> error;

  bool operator==(const ProbeReport&) const = default;
};

// The report as JSON, keys in field order, `error` null when absent, two spaces of indent.
std::string write_probe_report(const ProbeReport& report);

// The MASQUE session that won the race.
struct ProbeSession {
  Ipv4 edge;
  std::string sni;
  uint32_t connect_ms = 0;
};

struct NoMasqueSession {
  Error error;  // the race's
};
struct StackStartFailed {
  ProbeSession session;
  Error error;
};
// The TCP connect, the TLS handshake or the certificate failed.
struct ExitPhaseFailed {
  ProbeSession session;
  Error error;
};
// The handshake finished and the leaf certificate was read.
struct ExitReached {
  ProbeSession session;
  std::chrono::nanoseconds exit_connect{0};  // how long the TCP connect to the exit server took
  std::string server_fingerprint;            // cert_sha256_hex of the leaf
};

using ProbeOutcome = std::variant<NoMasqueSession, StackStartFailed, ExitPhaseFailed, ExitReached>;

// The report of an outcome. `expected_fp` in any form normalize_fingerprint takes; absent matches any
// certificate. `since_start` is the time since the probe began (for total_rtt_ms of the failure rows).
ProbeReport probe_report(const ProbeOutcome& outcome, const std::optional<std::string>& expected_fp,
                         std::chrono::nanoseconds since_start);

// The probe. `candidates`, `clean_snis` and `edge` as race_masque_endpoints takes them; `expected_fp` as
// probe_report takes it. Exit-phase messages of its own: "invalid inner SNI", "exit TLS handshake timeout",
// "exit TLS handshake failed", "exit server presented no certificate"; others are those of the race, the
// stack and the TCP connect through it.
boost::asio::awaitable<ProbeReport> probe_exit_server(std::string inner_sni, std::vector<std::string> candidates,
                                                      std::vector<std::string> clean_snis,
                                                      std::optional<std::string> expected_fp, WarpCredentials creds,
                                                      SocketOptions opts, Ipv4 target_ip, uint16_t target_port,
                                                      EdgeNames edge);

}  // namespace tovra
