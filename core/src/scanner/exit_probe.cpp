#include "scanner/exit_probe.hpp"

#include <limits>

#include "config/record.hpp"
#include "crypto/keys.hpp"
#include "scanner/elapsed.hpp"

namespace tovra {

const JsonRecord<ProbeReport>& json_record(std::type_identity<ProbeReport>) {
  using P = ProbeReport;
  static const JsonRecord<P> record{
      .name = "ProbeReport",
      .fields = {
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

ProbeReport with_session(const ProbeSession& session) {
  ProbeReport r;
  r.helsinki_ip = session.edge.to_string();
  r.helsinki_sni = session.sni;
  r.masque_rtt_ms = session.connect_ms;
  return r;
}

uint32_t total_ms(std::chrono::nanoseconds since_start) {
  return static_cast<uint32_t>(std::min<uint64_t>(whole_ms(since_start), std::numeric_limits<uint32_t>::max()));
}

}  // namespace

ProbeReport probe_report(const ProbeOutcome& outcome, const std::optional<std::string>& expected_fp,
                         std::chrono::nanoseconds since_start) {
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
      r.total_rtt_ms = r.exit_rtt_ms;
      r.server_fingerprint = o.server_fingerprint;
      r.ok = r.fingerprint_matched = !expected_fp || normalize_fingerprint(*expected_fp) == o.server_fingerprint;
      if (!r.ok) r.error = "exit server TLS certificate fingerprint mismatch";
      return r;
    }

    ProbeReport failure(const ProbeSession* session, std::string_view colo, const Error& error) const {
      ProbeReport r = session ? with_session(*session) : ProbeReport();
      r.colo = colo;
      r.total_rtt_ms = total;
      r.error = error.message();
      return r;
    }
  };
  return std::visit(Rows{expected_fp, total_ms(since_start)}, outcome);
}

}  // namespace tovra
