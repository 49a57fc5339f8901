/*
 * Races for a MASQUE session, starts the userspace stack on it, opens a TLS connection to the exit
 * server through that stack and turns however far it got into a report. A stage that ends early
 * yields its own alternative of ProbeOutcome, and probe_report maps the alternatives to rows
 * without touching the network. A ProbeSession copied after the race travels by move through the
 * later stages, because the stack consumes the session itself. One start time, taken before the
 * race, gives the total of the failure rows.
 */
#include "scanner/exit_probe.hpp"

#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "config/record.hpp"
#include "crypto/keys.hpp"
#include "crypto/tls_connector.hpp"
#include "masque/masque_stack.hpp"
#include "masque/racer.hpp"
#include "masque/session.hpp"
#include "scanner/elapsed.hpp"
#include "tunnel/exit_stream.hpp"

namespace tovra {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The record is a function-local static: built once on first use, and the returned reference stays
// valid afterwards. Nothing here ties the list to the struct, so a new member of ProbeReport needs
// its own entry.
const JsonRecord<ProbeReport>& json_record(std::type_identity<ProbeReport>) {
  using P = ProbeReport;
  static const JsonRecord<P> record{
      .name = "ProbeReport",
      .fields =
          {
              json_field<&P::ok>("ok"),
              json_field<&P::helsinki_ip>("helsinki_ip"),
              json_field<&P::helsinki_sni>("helsinki_sni"),
              json_field<&P::colo>("colo"),
              json_field<&P::masque_rtt_ms>("masque_rtt_ms"),
              json_field<&P::exit_rtt_ms>("exit_rtt_ms"),
              json_field<&P::total_rtt_ms>("total_rtt_ms"),
              json_field<&P::fingerprint_matched>("fingerprint_matched"),
              json_field<&P::server_fingerprint>("server_fingerprint"),
              json_field<&P::error>("error"),
          },
  };
  return record;
}

std::string write_probe_report(const ProbeReport& report) { return write_json_pretty(report); }

namespace {

constexpr std::string_view kExitColo = "HEL";

// Fills the session's fields only. The rest keep the struct's defaults (ok false, times 0, no
// error), which the failure rows rely on.
ProbeReport with_session(const ProbeSession& session) {
  ProbeReport r;
  r.helsinki_ip = session.edge.to_string();
  r.helsinki_sni = session.sni;
  r.masque_rtt_ms = session.connect_ms;
  return r;
}

// Capped while still 64 bits wide, so a huge value stops at 4294967295 instead of wrapping. Unlike
// elapsed_ms_at_least_one it may give 0, for example for 0.4 ms.
uint32_t total_ms(std::chrono::nanoseconds since_start) {
  return static_cast<uint32_t>(std::min<uint64_t>(whole_ms(since_start), std::numeric_limits<uint32_t>::max()));
}

}  // namespace

ProbeReport probe_report(const ProbeOutcome& outcome, const std::optional<std::string>& expected_fp,
                         std::chrono::nanoseconds since_start) {
  // Visitor with one overload per alternative, so an alternative added to ProbeOutcome without a
  // row here does not compile. It holds expected_fp by reference, which is fine only because it
  // lives no longer than the visit.
  struct Rows {
    const std::optional<std::string>& expected_fp;
    uint32_t total;

    ProbeReport operator()(const NoMasqueSession& o) const { return failure(nullptr, "", o.error); }
    ProbeReport operator()(const StackStartFailed& o) const { return failure(&o.session, "", o.error); }
    ProbeReport operator()(const ExitPhaseFailed& o) const { return failure(&o.session, kExitColo, o.error); }
    ProbeReport operator()(const ExitReached& o) const {
      ProbeReport r = with_session(o.session);
      r.colo = kExitColo;
      r.exit_rtt_ms = elapsed_ms_at_least_one(o.exit_connect);
      // Success counts the exit leg alone: after a 300 ms race and a 45 ms connect this is 45,
      // while `total` would also hold the race.
      r.total_rtt_ms = r.exit_rtt_ms;
      r.server_fingerprint = o.server_fingerprint;
      // Only the expected side is normalised; the server's must already be in the form
      // cert_sha256_hex gives. A mismatch changes ok and error but keeps the times and the
      // fingerprint found.
      r.ok = r.fingerprint_matched = !expected_fp || normalize_fingerprint(*expected_fp) == o.server_fingerprint;
      if (!r.ok) r.error = "exit server TLS certificate fingerprint mismatch";
      return r;
    }

    ProbeReport failure(const ProbeSession* session, std::string_view colo, const Error& error) const {
      // A null session marks the row where no race was won; its address and name stay empty.
      ProbeReport r = session ? with_session(*session) : ProbeReport();
      r.colo = colo;
      r.total_rtt_ms = total;
      r.error = error.message();
      return r;
    }
  };
  return std::visit(Rows{expected_fp, total_ms(since_start)}, outcome);
}

namespace {

constexpr Duration kProbeStagger = 120ms;
constexpr Duration kProbeRaceBudget = 4s;
// Applies to the connect and to the handshake separately, so with the race budget the limits add
// up to 4 + 5 + 5 = 14 s.
constexpr std::chrono::seconds kExitProbeStepLimit{5};

// From the TCP connect to the exit server through the leaf certificate's fingerprint; nothing is sent
// over the TLS connection, which is dropped with the stream.
asio::awaitable<ProbeOutcome> exit_phase(std::shared_ptr<MasqueStack> stack, ProbeSession session,
                                         std::string inner_sni, Ipv4 target_ip, uint16_t target_port) {
  // Checked before anything is opened to the exit server. The race is already won by now, so a bad
  // name still yields a row with the session's details.
  if (!valid_server_name(inner_sni)) co_return ExitPhaseFailed{std::move(session), Error("invalid inner SNI")};
  ExitServer exit{
      .address = target_ip,
      .port = target_port,
      .tls = build_pinning_tls_connector(),
      .server_name = std::move(inner_sni),
      .fingerprint = std::nullopt,  // judged here, after the handshake
      .step_limit = kExitProbeStepLimit,
  };
  auto opening = connect_exit_tls(std::move(stack), std::move(exit));
  auto connection = co_await std::move(opening);
  if (!connection) co_return ExitPhaseFailed{std::move(session), std::move(connection).error()};
  const Bytes& leaf = connection->stream.peer_certificate_der();
  // Without this check the hash of zero bytes would look like a real fingerprint and be reported
  // as ExitReached.
  if (leaf.empty()) co_return ExitPhaseFailed{std::move(session), Error("exit server presented no certificate")};
  co_return ExitReached{
      .session = std::move(session),
      .exit_connect = std::chrono::milliseconds(connection->exit_rtt_ms),
      .server_fingerprint = cert_sha256_hex(leaf),
  };
}

}  // namespace

asio::awaitable<ProbeReport> probe_exit_server(std::string inner_sni, std::vector<std::string> candidates,
                                               std::vector<std::string> clean_snis,
                                               std::optional<std::string> expected_fp, WarpCredentials creds,
                                               SocketOptions opts, Ipv4 target_ip, uint16_t target_port,
                                               EdgeNames edge) {
  const auto start = std::chrono::steady_clock::now();
  auto since_start = [start] { return std::chrono::steady_clock::now() - start; };

  auto racing = race_masque_endpoints(kProbeStagger, kProbeRaceBudget, std::move(creds), std::move(candidates),
                                      std::move(clean_snis), std::move(opts), std::move(edge));
  auto session = co_await std::move(racing);
  if (!session) co_return probe_report(NoMasqueSession{std::move(session).error()}, expected_fp, since_start());
  // Copied out now because MasqueStack::start takes the session by move, and each later outcome
  // still has to name the edge that won.
  ProbeSession won{.edge = session->endpoint_ip, .sni = session->sni, .connect_ms = session->connect_ms};

  const rt::Executor ex = co_await asio::this_coro::executor;
  auto stack = MasqueStack::start(ex, std::move(*session));
  if (!stack)
    co_return probe_report(StackStartFailed{std::move(won), std::move(stack).error()}, expected_fp, since_start());

  auto probing = exit_phase(std::move(*stack), std::move(won), std::move(inner_sni), target_ip, target_port);
  const ProbeOutcome outcome = co_await std::move(probing);
  // The clock is read after the exit phase, so an ExitPhaseFailed total includes the time spent
  // there.
  co_return probe_report(outcome, expected_fp, since_start());
}

}  // namespace tovra
