/*
 * Builds a list of edge addresses, probes them side by side and ranks the ones worth keeping. The
 * decisions are plain functions: plan_scan fixes addresses, names and budget beforehand,
 * endpoint_from_sighting judges one probe, and finish_scan sorts and cuts. The coroutines do the
 * network work between them. scan_helsinki_endpoints first builds the TLS connector, which every
 * probe shares, then makes the plan and hands run_scan a probe bound to the connector and
 * settings. A failed probe only drops its candidate.
 */
#include "scanner/scan.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/time.hpp"
#include "config/settings_values.hpp"
#include "config/text.hpp"
#include "crypto/keys.hpp"
#include "crypto/masque_tls.hpp"
#include "masque/https.hpp"
#include "masque/masque_stack.hpp"
#include "masque/session.hpp"
#include "rt/sync.hpp"
#include "rt/task.hpp"
#include "scanner/elapsed.hpp"

namespace tovra {

namespace asio = boost::asio;

Result<ScanSettings> ScanSettings::from(const Settings& s) {
  const std::optional<Ipv4Prefix> block = Ipv4Prefix::parse(s.edge_prefix);
  // The length must be 24 because candidates are formed by placing a last octet as an offset in
  // the block; in a /25, offset 200 would fall outside.
  if (!block || block->length() != 24)
    return fail("edge prefix \"{}\" in the settings is not an IPv4 /24", s.edge_prefix);
  const std::optional<Ipv4> trace_ip = Ipv4::parse(s.trace.ip);
  if (!trace_ip) return fail("invalid trace address \"{}\" in the settings", s.trace.ip);
  return ScanSettings{
      .edge_block = *block,
      .trace = {.ip = *trace_ip, .port = s.trace.port, .host = s.trace.host, .path = s.trace.path},
      .masque_snis = s.masque_snis,
      .connect_ip_host = s.connect_ip_host,
      .ca_file = s.ca_file,
  };
}

std::vector<Ipv4> scan_candidates(std::span<const std::string> extra_candidates, uint32_t random_candidates,
                                  ByteView random, Ipv4Prefix edge_block) {
  std::vector<Ipv4> list;
  // Appends unless present, so the first mention of an address fixes its place. Last octets 2 to
  // 254 bound the list to 253 entries, which keeps the linear search cheap.
  auto add = [&](Ipv4 ip) {
    if (std::ranges::find(list, ip) == list.end()) list.push_back(ip);
  };
  auto add_text = [&](std::string_view text) {
    const std::optional<Ipv4> ip = Ipv4::parse(trim_white_space(text));
    if (!ip || !edge_block.contains(*ip)) return;
    // Drops last octets 0, 1 and 255, even though the block contains them.
    if (const uint8_t last = ip->octets()[3]; last >= 2 && last <= 254) add(*ip);
  };

  for (const std::string& extra : extra_candidates) add_text(extra);
  // Only the seed's last octet is used: one ending in .50 becomes offset 50 of the configured
  // block. The parse result is dereferenced unchecked, so each entry of SCAN_SEED_ADDRESSES must
  // be a valid IPv4 address.
  for (std::string_view seed : SCAN_SEED_ADDRESSES) add(edge_block.at(Ipv4::parse(seed)->octets()[3]));

  // Extras count towards the target. With N = 5 it is 24 addresses from at most 10 draws; three
  // extras that are not seeds make 22 with the seeds, leaving room for two random ones.
  const size_t wanted = size_t{random_candidates} + SCAN_SEED_ADDRESSES.size();
  const size_t draws = size_t{random_candidates} * 2;
  for (size_t i = 0; i < draws; ++i) {
    const uint8_t b = i < random.size() ? random[i] : 0;
    // The remainder is 0 to 250, hence octets 3 to 253; byte 255 gives 3 + 4 = 7. A repeated
    // address uses up a draw without growing the list, so the list may end below the target.
    add(edge_block.at(3 + b % 251));
    if (list.size() >= wanted) break;
  }
  return list;
}

// 0 becomes 1500, 5000 stays and 60000 becomes 12000. Clamping before the conversion to a signed
// duration keeps huge inputs from turning negative.
std::chrono::milliseconds scan_probe_budget(uint64_t timeout_ms) {
  return std::chrono::milliseconds(std::clamp<uint64_t>(timeout_ms, 1500, 12000));
}

// Works without I/O: the random bytes come from the caller, so equal inputs give an equal plan.
// Names after the second are not used.
ScanPlan plan_scan(const ScanParams& params, const WarpCredentials& credentials, const ScanSettings& settings,
                   ByteView random) {
  std::vector<std::string> snis = credentials.effective_snis(params.clean_snis, settings.masque_snis);
  // Clean names that are all blank leave none: the first built-in name serves then.
  if (snis.empty() && !settings.masque_snis.empty()) snis.push_back(settings.masque_snis.front());
  return ScanPlan{
      .candidates = scan_candidates(params.extra_candidates, params.random_candidates, random, settings.edge_block),
      .first_sni = snis.empty() ? std::string() : snis[0],
      .second_sni = snis.size() > 1 ? std::optional(snis[1]) : std::nullopt,
      .budget = scan_probe_budget(params.timeout_ms),
      .max_results = params.max_results,
  };
}

// The comparisons are exact, so they depend on the trace values having been case-folded already.
// The port is the 443 that probe_session dials.
std::optional<HelsinkiEndpoint> endpoint_from_sighting(const ProbeSighting& s) {
  if (s.trace.warp != "on" && s.trace.warp != "plus") return std::nullopt;
  if (std::ranges::find(RUSSIAN_POP_COLOS, s.trace.colo) != RUSSIAN_POP_COLOS.end()) return std::nullopt;
  return HelsinkiEndpoint{
      .ip = s.ip.to_string(),
      .sni = s.sni,
      .colo = s.trace.colo,
      .egress_ip = s.trace.ip,
      .checked_at_ms = s.checked_at_ms,
      .handshake_ms = s.handshake_ms,
      .trace_ms = elapsed_ms_at_least_one(s.trace_elapsed),
      .port = 443,
      .is_helsinki = s.trace.colo == "HEL",
  };
}

// Weak, not strong: two different addresses with equal keys count as equivalent. An endpoint in
// Helsinki at 90 ms comes before one elsewhere at 20 ms.
std::weak_ordering compare_helsinki_endpoints(const HelsinkiEndpoint& a, const HelsinkiEndpoint& b) {
  if (a.is_helsinki != b.is_helsinki) return a.is_helsinki ? std::weak_ordering::less : std::weak_ordering::greater;
  if (auto c = a.handshake_ms <=> b.handshake_ms; c != 0) return c;
  return a.trace_ms <=> b.trace_ms;
}

ScanOutcome finish_scan(std::vector<HelsinkiEndpoint> kept, uint32_t max_results, size_t candidates,
                        std::chrono::nanoseconds elapsed) {
  std::ranges::stable_sort(kept, [](const auto& a, const auto& b) { return compare_helsinki_endpoints(a, b) < 0; });
  // Cut only after sorting, so the best remain, and before counting: with 4 of 6 in Helsinki and a
  // limit of 3, verified is 3.
  if (max_results > 0 && kept.size() > max_results) kept.resize(max_results);
  const auto verified = std::ranges::count_if(kept, &HelsinkiEndpoint::is_helsinki);
  return ScanOutcome{
      .endpoints = std::move(kept),
      .candidates = static_cast<uint32_t>(candidates),
      .verified = static_cast<uint32_t>(verified),
      .elapsed_ms = whole_ms(elapsed),
  };
}

asio::awaitable<ScanOutcome> run_scan(ScanPlan plan, EndpointProbe probe,
                                      std::chrono::steady_clock::time_point started) {
  const rt::Executor ex = co_await asio::this_coro::executor;
  auto permits = std::make_shared<rt::Semaphore>(kScanParallelProbes);
  rt::TaskSet<std::optional<HelsinkiEndpoint>> probes;
  for (Ipv4 ip : plan.candidates) {
    // All tasks are spawned at once and queue for a permit. The captures live in the closure, not
    // in the coroutine's frame, so the task set has to keep the closure alive until the task ends.
    probes.spawn(ex, [permits, probe, target = plan.target(ip)]() -> asio::awaitable<std::optional<HelsinkiEndpoint>> {
      auto acquiring = permits->acquire();
      // The probe is called only once the permit is held, so time spent queueing does not eat into
      // its budget. The permit is a local and is released when the task's frame goes, also after
      // an exception.
      const rt::SemaphorePermit permit = co_await std::move(acquiring);
      auto probing = probe(target);
      co_return co_await std::move(probing);
    });
  }

  std::vector<HelsinkiEndpoint> kept;
  for (;;) {
    auto joining = probes.join_next();
    std::optional<rt::JoinResult<std::optional<HelsinkiEndpoint>>> finished = co_await std::move(joining);
    if (!finished) break;
    // Three layers: an empty outer optional meant the set is drained, a false join result is a
    // task that failed, and an empty inner optional is a probe that kept nothing.
    if (*finished && **finished) kept.push_back(std::move(***finished));
  }
  co_return finish_scan(std::move(kept), plan.max_results, plan.candidates.size(),
                        std::chrono::steady_clock::now() - started);
}

namespace {

// A session with the first server name, else with the second.
asio::awaitable<Result<MasqueSession>> probe_session(const ProbeTarget& target, TlsConnectorPtr connector,
                                                     SocketOptions opts, Ipv4 local_ipv4, std::string connect_ip_host) {
  MasqueAttempt attempt{.sni = target.first_sni, .ip = target.ip, .port = 443, .connect_ip_host = connect_ip_host};
  auto connecting = connect_masque(attempt, connector, opts, target.budget, local_ipv4);
  auto session = co_await std::move(connecting);
  // Each attempt gets the full budget, so two names at 1500 ms may take 3000 ms. When both fail,
  // the second error is the one returned.
  if (session || !target.second_sni) co_return session;
  attempt.sni = *target.second_sni;
  auto again = connect_masque(attempt, std::move(connector), std::move(opts), target.budget, local_ipv4);
  co_return co_await std::move(again);
}

}  // namespace

asio::awaitable<std::optional<HelsinkiEndpoint>> probe_helsinki_endpoint(ProbeTarget target, TlsConnectorPtr connector,
                                                                         SocketOptions opts, Ipv4 local_ipv4,
                                                                         ScanSettings settings) {
  auto connecting = probe_session(target, std::move(connector), std::move(opts), local_ipv4, settings.connect_ip_host);
  auto session = co_await std::move(connecting);
  if (!session) co_return std::nullopt;
  // Name and connect time are copied before the session moves into the stack. The name is the one
  // that succeeded, which may be the second.
  const std::string sni = session->sni;
  const uint32_t handshake_ms = session->connect_ms;

  const rt::Executor ex = co_await asio::this_coro::executor;
  auto stack = MasqueStack::start(ex, std::move(*session));
  if (!stack) co_return std::nullopt;

  const auto trace_start = std::chrono::steady_clock::now();
  const TraceTarget& trace = settings.trace;
  auto fetching =
      https_get_over_masque(*stack, trace.ip, trace.port, trace.host, trace.path, target.budget, settings.ca_file);
  const auto response = co_await std::move(fetching);
  if (!response) co_return std::nullopt;
  auto page = trace_from_response(*response);
  if (!page) co_return std::nullopt;
  // The elapsed time covers the fetch and the parsing and comes from the steady clock, so
  // wall-clock changes cannot distort it; checked_at_ms is wall time.
  const ProbeSighting sighting{
      .ip = target.ip,
      .sni = sni,
      .handshake_ms = handshake_ms,
      .trace = std::move(*page),
      .trace_elapsed = std::chrono::steady_clock::now() - trace_start,
      .checked_at_ms = now_unix_ms(),
  };
  co_return endpoint_from_sighting(sighting);
}

asio::awaitable<Result<ScanOutcome>> scan_helsinki_endpoints(ScanParams params, WarpCredentials credentials,
                                                             SocketOptions opts, ScanSettings settings) {
  const auto started = std::chrono::steady_clock::now();
  auto connector = build_masque_tls_connector(credentials);
  if (!connector) co_return fail(std::move(connector).error());
  const Ipv4 local_ipv4 = credentials.local_ipv4();

  // The random phase's bytes; a source that fails leaves them 0.
  const size_t draws = size_t{params.random_candidates} * 2;
  // Zero bytes all propose last octet 3, which is already a seed, so the scan then runs on extras
  // and seeds alone.
  const Bytes random = random_bytes(draws).value_or(Bytes(draws, 0));
  ScanPlan plan = plan_scan(params, credentials, settings, random);

  // Called once per candidate, so it copies its captures into each probe rather than moving them
  // out. The settings are moved in here only after plan_scan has read them.
  EndpointProbe probe = [connector = *connector, opts = std::move(opts), local_ipv4,
                         settings = std::move(settings)](ProbeTarget target) {
    return probe_helsinki_endpoint(std::move(target), connector, opts, local_ipv4, settings);
  };
  auto scanning = run_scan(std::move(plan), probe, started);
  co_return co_await std::move(scanning);
}

}  // namespace tovra
