// The exit-server probe end to end in the lab: a MASQUE session raced across the lab's edges, a TCP connection
// through the tunnel to the lab's exit server and a TLS handshake with it; one report per outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "lab_fixture.hpp"
#include "scanner/exit_probe.hpp"

namespace tovra::lab_test {
namespace {

class LabProbe : public LabTest {
 protected:
  ProbeReport probe(std::optional<std::string> expected_fp, uint16_t port, std::string inner_sni = "",
                    std::vector<std::string> candidates = {}, std::string target = "") {
    if (inner_sni.empty()) inner_sni = lab_->env("LAB_EXIT_HOST");
    if (candidates.empty()) candidates = lab_->settings().edge_addresses;
    const Ipv4 exit_ip = *Ipv4::parse(target.empty() ? lab_->env("LAB_EXIT_IP") : target);
    return runtime_->block_on(probe_exit_server(std::move(inner_sni), std::move(candidates), {},
                                                std::move(expected_fp), WarpCredentials::bootstrap_seed(), {},
                                                exit_ip, port));
  }
  uint16_t pinned_port() const { return static_cast<uint16_t>(std::stoi(lab_->env("LAB_EXIT_PINNED_PORT"))); }

  void expect_session(const ProbeReport& r) {
    EXPECT_NE(lab_->edge(r.helsinki_ip), nullptr) << r.helsinki_ip;
    EXPECT_EQ(std::ranges::count(lab_->settings().masque_snis, r.helsinki_sni), 1) << r.helsinki_sni;
    EXPECT_GE(r.masque_rtt_ms, 1u);
  }
};

// "AB:CD:..." in lower case: how a user may write the fingerprint.
std::string lower_with_colons(const std::string& fingerprint) {
  std::string out;
  for (size_t i = 0; i < fingerprint.size(); i += 2) {
    if (i > 0) out += ':';
    for (char c : fingerprint.substr(i, 2)) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

TEST_F(LabProbe, MatchAndMismatchShowTheServersFingerprint) {
  const std::string fingerprint = lab_->env("LAB_EXIT_FINGERPRINT");
  for (const std::optional<std::string>& expected :
       {std::optional<std::string>(lower_with_colons(fingerprint)), std::optional<std::string>()}) {
    const ProbeReport match = probe(expected, pinned_port());
    EXPECT_TRUE(match.ok) << write_probe_report(match);
    EXPECT_TRUE(match.fingerprint_matched);
    EXPECT_EQ(match.server_fingerprint, fingerprint);
    EXPECT_EQ(match.colo, "HEL");
    EXPECT_GE(match.exit_rtt_ms, 1u);
    EXPECT_EQ(match.total_rtt_ms, match.exit_rtt_ms);
    EXPECT_EQ(match.error, std::nullopt);
    expect_session(match);
  }

  const ProbeReport mismatch = probe(std::string(64, 'A'), pinned_port());
  EXPECT_FALSE(mismatch.ok);
  EXPECT_FALSE(mismatch.fingerprint_matched);
  EXPECT_EQ(mismatch.server_fingerprint, fingerprint);
  EXPECT_EQ(mismatch.colo, "HEL");
  EXPECT_GE(mismatch.exit_rtt_ms, 1u);
  EXPECT_EQ(mismatch.total_rtt_ms, mismatch.exit_rtt_ms);
  EXPECT_EQ(mismatch.error, "exit server TLS certificate fingerprint mismatch");
  expect_session(mismatch);
}

TEST_F(LabProbe, FailuresOfTheExitPhaseAndOfTheRace) {
  const ProbeReport refused = probe(std::nullopt, 8445);  // nothing listens there
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.colo, "HEL");
  EXPECT_EQ(refused.exit_rtt_ms, 0u);
  EXPECT_GE(refused.total_rtt_ms, refused.masque_rtt_ms);
  EXPECT_EQ(refused.server_fingerprint, "");
  EXPECT_EQ(refused.error, "TCP handshake failed (Closed)");  // the stack's, for the exit server's reset
  expect_session(refused);

  // The TCP peer's sink never speaks; its echo sends our own ClientHello back.
  const std::string peer = lab_->env("LAB_SERVICE_IP");
  const ProbeReport silent = probe(std::nullopt, 9, "", {}, peer);
  EXPECT_EQ(silent.error, "exit TLS handshake timeout");
  EXPECT_EQ(silent.colo, "HEL");
  EXPECT_EQ(silent.exit_rtt_ms, 0u);
  EXPECT_GE(silent.total_rtt_ms, 5000u);
  const ProbeReport echo = probe(std::nullopt, 7, "", {}, peer);
  EXPECT_EQ(echo.error, "exit TLS handshake failed");
  EXPECT_EQ(echo.server_fingerprint, "");

  const ProbeReport bad_name = probe(std::nullopt, pinned_port(), "exit lab test");
  EXPECT_FALSE(bad_name.ok);
  EXPECT_EQ(bad_name.colo, "HEL");
  EXPECT_EQ(bad_name.exit_rtt_ms, 0u);
  EXPECT_EQ(bad_name.error, "invalid inner SNI");

  const ProbeReport no_edge = probe(std::nullopt, pinned_port(), "", {"198.18.1.77"});  // nothing listens there
  EXPECT_FALSE(no_edge.ok);
  EXPECT_EQ(no_edge.helsinki_ip, "");
  EXPECT_EQ(no_edge.helsinki_sni, "");
  EXPECT_EQ(no_edge.colo, "");
  EXPECT_EQ(no_edge.masque_rtt_ms, 0u);
  EXPECT_EQ(no_edge.exit_rtt_ms, 0u);
  EXPECT_GE(no_edge.total_rtt_ms, 1000u);
  EXPECT_EQ(no_edge.server_fingerprint, "");
  ASSERT_TRUE(no_edge.error.has_value());
  EXPECT_NE(no_edge.error->find("198.18.1.77:443"), std::string::npos) << *no_edge.error;  // the race's
}

}  // namespace
}  // namespace tovra::lab_test
