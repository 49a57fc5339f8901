/*
 * Checks how the outcome of an exit probe becomes a flat report row, and how that row is written
 * as JSON. probe_report takes the outcome, an optional pinned fingerprint and the total elapsed
 * time, and the table pairs these with the full row expected. Reaching the exit is not enough for
 * ok: a pin that differs makes the row a failure, though its timings stay.
 */
#include "scanner/exit_probe.hpp"

#include <gtest/gtest.h>

namespace tovra {
namespace {

using namespace std::chrono_literals;

const std::string kFingerprint = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
const ProbeSession kSession{.edge = Ipv4(162, 159, 198, 3), .sni = "one.test", .connect_ms = 87};

TEST(ProbeReport, EachOutcomeGivesItsRow) {
  // The context added last is the outermost message. The row carries that one and not the
  // certificate detail beneath it.
  const Error handshake = Error("certificate verify failed").context("exit TLS handshake failed");
  struct Case {
    const char* name;
    ProbeOutcome outcome;
    std::optional<std::string> expected_fp;
    ProbeReport report;
  } cases[] = {
      //  ok     ip               sni         colo   masque exit total  matched fingerprint   error
      {"match without a pin",
       ExitReached{kSession, 23400us, kFingerprint},
       std::nullopt,
       {true, "162.159.198.3", "one.test", "HEL", 87, 23, 23, true, kFingerprint, std::nullopt}},
      {"match, pin in lower case with colons",
       ExitReached{kSession, 23ms, kFingerprint},
       " 01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef\n",
       {true, "162.159.198.3", "one.test", "HEL", 87, 23, 23, true, kFingerprint, std::nullopt}},
      {"connect under 1 ms",
       ExitReached{kSession, 400us, kFingerprint},
       std::nullopt,
       {true, "162.159.198.3", "one.test", "HEL", 87, 1, 1, true, kFingerprint, std::nullopt}},
      {"mismatch",
       ExitReached{kSession, 31ms, kFingerprint},
       std::string(64, 'A'),
       {false, "162.159.198.3", "one.test", "HEL", 87, 31, 31, false, kFingerprint,
        "exit server TLS certificate fingerprint mismatch"}},
      {"exit phase failed",
       ExitPhaseFailed{kSession, handshake},
       kFingerprint,
       {false, "162.159.198.3", "one.test", "HEL", 87, 0, 5678, false, "", "exit TLS handshake failed"}},
      {"stack start failed",
       StackStartFailed{kSession, Error("stack start failed")},
       std::nullopt,
       {false, "162.159.198.3", "one.test", "", 87, 0, 5678, false, "", "stack start failed"}},
      {"no session",
       NoMasqueSession{Error("all MASQUE endpoints failed").context("race")},
       kFingerprint,
       {false, "", "", "", 0, 0, 5678, false, "", "race"}},
  };
  // The elapsed 5678900us is truncated to 5678 ms and shows up in the rows that did not reach the
  // exit. A reached exit gives its own time as the total instead: 23400us becomes 23 in both
  // columns, and 400us is raised to 1 so that it does not read as 0.
  for (const auto& c : cases) {
    EXPECT_EQ(probe_report(c.outcome, c.expected_fp, 5678900us), c.report) << c.name;
  }
}

TEST(ProbeReport, JsonKeepsTheFieldOrderAndWritesAnAbsentErrorAsNull) {
  const ProbeReport ok{true, "162.159.198.3", "one.test", "HEL", 87, 23, 23, true, kFingerprint, std::nullopt};
  EXPECT_EQ(write_probe_report(ok), R"({
  "ok": true,
  "helsinki_ip": "162.159.198.3",
  "helsinki_sni": "one.test",
  "colo": "HEL",
  "masque_rtt_ms": 87,
  "exit_rtt_ms": 23,
  "total_rtt_ms": 23,
  "fingerprint_matched": true,
  "server_fingerprint": ")" + kFingerprint +
                                        R"(",
  "error": null
})");
  // A failed report still writes its empty and zero fields, and the quotes inside the error must
  // come out escaped.
  const ProbeReport failed{false, "", "", "", 0, 0, 4001, false, "", "no \"edge\""};
  EXPECT_EQ(write_probe_report(failed), R"({
  "ok": false,
  "helsinki_ip": "",
  "helsinki_sni": "",
  "colo": "",
  "masque_rtt_ms": 0,
  "exit_rtt_ms": 0,
  "total_rtt_ms": 4001,
  "fingerprint_matched": false,
  "server_fingerprint": "",
  "error": "no \"edge\""
})");
}

}  // namespace
}  // namespace tovra
