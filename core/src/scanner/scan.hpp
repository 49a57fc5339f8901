// Endpoint scan and ranking: which MASQUE edge addresses to probe, how one probe's trace page decides
// whether its edge is kept, and the scan that runs the probes and ranks the survivors. run_scan takes the
// probe as an argument, so the scan's rules run without a network; scan_helsinki_endpoints runs it with
// the real probe (a MASQUE session, the userspace stack and a trace fetch through it).
//
// - Candidates are distinct addresses of the edge block (a /24), in insertion order: the valid extras,
//   then the seeds, then random addresses. A text is taken only when it is a bare IPv4 address of the
//   block whose last octet lies in 2..254; random ones lie in 3..253.
// - A probe keeps its edge only when the trace says WARP is "on" or "plus" and the location is not one
//   of RUSSIAN_POP_COLOS.
// - run_scan runs every probe as a task of its own, at most kScanParallelProbes at a time, and takes
//   their results in finishing order; a probe that gives nothing or fails as a task is left out. It
//   returns once every probe task has ended. The ranking is stable: Helsinki first, then the faster
//   MASQUE handshake, then the faster trace; ties keep the finishing order.
// - A real probe tries the first server name, then (when there is one) the second, each connect bounded by
//   the budget; it fetches the trace page with the budget counted from the request's start (a step that
//   starts after it is spent still gets 500 ms) and closes its session before it ends. Its failures are
//   never reported: the candidate is only left out.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/ipv4.hpp"
#include "config/config.hpp"
#include "crypto/tls_connector.hpp"
#include "masque/trace.hpp"
#include "sockbind/sockbind.hpp"

namespace tovra {

struct Settings;

struct ScanParams {
  std::vector<std::string> extra_candidates;  // probed before the seeds; each trimmed, bare IPv4
  std::vector<std::string> clean_snis;        // handed to WarpCredentials::effective_snis
  uint32_t random_candidates = 0;             // N: random addresses of the block to add
  uint32_t max_results = 0;                   // M: the most endpoints returned; 0 returns all
  uint64_t timeout_ms = 0;                    // per-probe budget, clamped to 1500..12000
};

struct ScanOutcome {
  std::vector<HelsinkiEndpoint> endpoints;  // ranked, at most M when M > 0
  uint32_t candidates = 0;                  // addresses probed
  uint32_t verified = 0;                    // returned endpoints in Helsinki
  uint64_t elapsed_ms = 0;                  // from the start of the scan to the end of ranking

  bool operator==(const ScanOutcome&) const = default;
};

// The built-in candidates. In an edge block other than 162.159.198.0/24 they keep their last octets.
inline constexpr std::array<std::string_view, 19> SCAN_SEED_ADDRESSES = {
    "162.159.198.3",   "162.159.198.10",  "162.159.198.50",  "162.159.198.100", "162.159.198.4",
    "162.159.198.5",   "162.159.198.12",  "162.159.198.20",  "162.159.198.30",  "162.159.198.40",
    "162.159.198.60",  "162.159.198.70",  "162.159.198.80",  "162.159.198.90",  "162.159.198.110",
    "162.159.198.120", "162.159.198.150", "162.159.198.200", "162.159.198.2",
};

// Location codes whose edges are never kept.
inline constexpr std::array<std::string_view, 13> RUSSIAN_POP_COLOS = {
    "DME", "LED", "SVO", "VKO", "MOW", "KJA", "OVB", "SVX", "KZN", "ROV", "UFA", "GOJ", "KRR",
};

inline constexpr size_t kScanParallelProbes = 8;

// Where each probe fetches the trace page through its tunnel.
struct TraceTarget {
  Ipv4 ip;
  uint16_t port = 443;
  std::string host;  // TLS server name and Host
  std::string path;

  bool operator==(const TraceTarget&) const = default;
};

// The outside values the scan works with, taken from the settings by the caller.
struct ScanSettings {
  Ipv4Prefix edge_block = *Ipv4Prefix::parse("162.159.198.0/24");  // always a /24
  TraceTarget trace;
  std::vector<std::string> masque_snis;  // the built-in server names (WarpCredentials::effective_snis)
  std::string connect_ip_host;  // of every probe's MASQUE session
  std::string ca_file;          // the public roots the trace server is checked against

  // Fails with "edge prefix \"{}\" in the settings is not an IPv4 /24" for any other edge prefix, and
  // with "invalid trace address \"{}\" in the settings" when the trace address is not IPv4.
  static Result<ScanSettings> from(const Settings& settings);
};

// The candidate list. `random` holds the 2N bytes drawn for the random phase (missing bytes count as 0):
// byte b proposes the address with last octet 3 + b mod 251, and after each byte the phase stops when the
// list holds N + 19 addresses or more (so with N > 0 at least one byte is always taken). No random phase
// when N is 0.
std::vector<Ipv4> scan_candidates(std::span<const std::string> extra_candidates, uint32_t random_candidates,
                                  ByteView random, Ipv4Prefix edge_block);

// The per-probe budget: the scan's timeout clamped to 1500..12000 ms.
std::chrono::milliseconds scan_probe_budget(uint64_t timeout_ms);

// What every probe gets: its address, one or two server names (the second tried only when the first
// fails) and its budget.
struct ProbeTarget {
  Ipv4 ip;
  std::string first_sni;
  std::optional<std::string> second_sni;
  std::chrono::milliseconds budget{0};

  bool operator==(const ProbeTarget&) const = default;
};

// Everything the scan decides before it touches the network.
struct ScanPlan {
  std::vector<Ipv4> candidates;
  std::string first_sni;
  std::optional<std::string> second_sni;
  std::chrono::milliseconds budget{0};
  uint32_t max_results = 0;

  ProbeTarget target(Ipv4 ip) const { return {ip, first_sni, second_sni, budget}; }
};

// Server names from credentials.effective_snis(params.clean_snis, settings.masque_snis): the first entry
// (the fallback when there is none) and the second when there is one.
ScanPlan plan_scan(const ScanParams& params, const WarpCredentials& credentials, const ScanSettings& settings,
                   ByteView random);

// What one probe saw once its trace page was read.
struct ProbeSighting {
  Ipv4 ip;
  std::string sni;                            // server name of the MASQUE session that stood
  uint32_t handshake_ms = 0;                  // that session's connect time
  TraceInfo trace;                            // as parse_trace_page gives it: colo upper case, warp lower case
  std::chrono::nanoseconds trace_elapsed{0};  // from the start of the trace fetch until it was read
  uint64_t checked_at_ms = 0;                 // now_unix_ms() when the page was read
};

// The endpoint to keep, or nothing when WARP is not on there or its location is Russian.
// trace_ms is the trace time in whole milliseconds, at least 1; is_helsinki means colo "HEL".
std::optional<HelsinkiEndpoint> endpoint_from_sighting(const ProbeSighting& sighting);

// Helsinki first, then the smaller handshake_ms, then the smaller trace_ms.
std::weak_ordering compare_helsinki_endpoints(const HelsinkiEndpoint& a, const HelsinkiEndpoint& b);

// Ranks the kept endpoints (given in finishing order) and cuts them to max_results (0: no cut).
ScanOutcome finish_scan(std::vector<HelsinkiEndpoint> kept, uint32_t max_results, size_t candidates,
                        std::chrono::nanoseconds elapsed);

// One probe; nothing when any step fails (its reason is never shown).
using EndpointProbe = std::function<boost::asio::awaitable<std::optional<HelsinkiEndpoint>>(ProbeTarget)>;

// Probes every candidate of the plan and ranks what comes back; `started` is when the scan began.
boost::asio::awaitable<ScanOutcome> run_scan(ScanPlan plan, EndpointProbe probe,
                                             std::chrono::steady_clock::time_point started);

// One real probe: a MASQUE session to target.ip:443 (connector and local tunnel address shared by the
// scan), the userspace stack on it, the trace page of settings.trace through it, and the verdict of
// endpoint_from_sighting.
boost::asio::awaitable<std::optional<HelsinkiEndpoint>> probe_helsinki_endpoint(ProbeTarget target,
                                                                                TlsConnectorPtr connector,
                                                                                SocketOptions opts, Ipv4 local_ipv4,
                                                                                ScanSettings settings);

// The scan with real probes, with the credentials of the device that will connect (only read). Fails only
// when the MASQUE TLS connector cannot be built from the credentials; 2N random bytes are drawn from the
// system source (a failing source leaves them 0).
boost::asio::awaitable<Result<ScanOutcome>> scan_helsinki_endpoints(ScanParams params, WarpCredentials credentials,
                                                                    SocketOptions opts, ScanSettings settings);

}  // namespace tovra
