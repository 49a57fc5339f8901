// The exit-server probe end to end in the lab: a MASQUE session raced across the lab's edges, a TCP connection
// through the tunnel to the lab's exit server and a TLS handshake with it; one report per outcome. Then the
// ping and probe commands of the tovra-client binary over it, with their outputs and exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_fake/host_root.hpp"
#include "cli_fake/process.hpp"
#include "config/config.hpp"
#include "lab_fixture.hpp"
#include "scanner/exit_probe.hpp"

namespace tovra::lab_test {
namespace {

class LabProbe : public LabTest {
 protected:
  // Empty arguments stand for the lab's exit host, its edge addresses and its exit address, so a
  // test passes only what it changes. An empty inner name can therefore not be probed through this
  // helper. The call blocks until the report is there.
  ProbeReport probe(std::optional<std::string> expected_fp, uint16_t port, std::string inner_sni = "",
                    std::vector<std::string> candidates = {}, std::string target = "") {
    if (inner_sni.empty()) inner_sni = lab_->env("LAB_EXIT_HOST");
    if (candidates.empty()) candidates = lab_->settings().edge_addresses;
    // A target that is given must be an IPv4 address in text form.
    const Ipv4 exit_ip = *Ipv4::parse(target.empty() ? lab_->env("LAB_EXIT_IP") : target);
    WarpCredentials seed = WarpCredentials::bootstrap_seed(lab_->settings());
    return runtime_->block_on(probe_exit_server(std::move(inner_sni), std::move(candidates), {}, std::move(expected_fp),
                                                std::move(seed), {}, exit_ip, port, edge_names()));
  }
  uint16_t pinned_port() const { return static_cast<uint16_t>(std::stoi(lab_->env("LAB_EXIT_PINNED_PORT"))); }

  // Which edge wins the race is not fixed, so this accepts any edge of the table and any
  // configured server name, and asks only for a round trip of at least 1 ms.
  void expect_session(const ProbeReport& r) {
    EXPECT_NE(lab_->edge(r.helsinki_ip), nullptr) << r.helsinki_ip;
    EXPECT_EQ(std::ranges::count(lab_->settings().masque_snis, r.helsinki_sni), 1) << r.helsinki_sni;
    EXPECT_GE(r.masque_rtt_ms, 1u);
  }
};

// "AB:CD:..." in lower case: how a user may write the fingerprint.
std::string lower_with_colons(const std::string& fingerprint) {
  // "ABCD" becomes "ab:cd". The cast to unsigned char is needed because std::tolower is undefined
  // for negative values other than EOF.
  std::string out;
  for (size_t i = 0; i < fingerprint.size(); i += 2) {
    if (i > 0) out += ':';
    for (char c : fingerprint.substr(i, 2)) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

TEST_F(LabProbe, MatchAndMismatchShowTheServersFingerprint) {
  const std::string fingerprint = lab_->env("LAB_EXIT_FINGERPRINT");
  // Two ways to match: a pin written differently from the lab's own spelling, which must compare
  // equal, and no pin at all, which accepts the certificate shown and still reports its
  // fingerprint.
  for (const std::optional<std::string>& expected :
       {std::optional<std::string>(lower_with_colons(fingerprint)), std::optional<std::string>()}) {
    const ProbeReport match = probe(expected, pinned_port());
    EXPECT_TRUE(match.ok) << write_probe_report(match);
    EXPECT_TRUE(match.fingerprint_matched);
    EXPECT_EQ(match.server_fingerprint, fingerprint);
    EXPECT_EQ(match.colo, "HEL");
    EXPECT_GE(match.exit_rtt_ms, 1u);
    // On reaching the exit server the total is the exit round trip alone, without the time of the
    // MASQUE session; the failures below count it differently.
    EXPECT_EQ(match.total_rtt_ms, match.exit_rtt_ms);
    EXPECT_EQ(match.error, std::nullopt);
    expect_session(match);
  }

  // A wrong pin is noticed only once the certificate has been seen, so the report still carries
  // the server's real fingerprint and the round trip, and just the verdict and the error differ.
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

// The cases differ in how far the probe gets. With a session up, the report has its colo but an
// exit round trip of 0; when no edge answers, the session fields are empty or 0 as well.
TEST_F(LabProbe, FailuresOfTheExitPhaseAndOfTheRace) {
  const ProbeReport refused = probe(std::nullopt, 8445);  // nothing listens there
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.colo, "HEL");
  EXPECT_EQ(refused.exit_rtt_ms, 0u);
  // In a failure the total is no longer the exit round trip, which is 0 here, but at least that of
  // the session.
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
  // The handshake is given up only after a timeout, so this case alone adds at least five seconds
  // to the test.
  EXPECT_GE(silent.total_rtt_ms, 5000u);
  // Unlike the sink, the echo does answer, but with bytes that are no server's reply, so the error
  // is a failed handshake and not a timeout.
  const ProbeReport echo = probe(std::nullopt, 7, "", {}, peer);
  EXPECT_EQ(echo.error, "exit TLS handshake failed");
  EXPECT_EQ(echo.server_fingerprint, "");

  // Spaces make this no valid server name. The colo is still filled in, unlike in the report
  // without an edge below.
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
  // Without a winner the report still counts the time spent on the race.
  EXPECT_GE(no_edge.total_rtt_ms, 1000u);
  EXPECT_EQ(no_edge.server_fingerprint, "");
  // An ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(no_edge.error.has_value());
  EXPECT_NE(no_edge.error->find("198.18.1.77:443"), std::string::npos) << *no_edge.error;  // the race's
}

// Runs the built client as a separate process inside the lab. Each test gets its own root_, and
// the client's private /etc and /var and the state directory are separate subdirectories of it, so
// no test sees the files of another.
class LabProbeCommands : public LabProbe {
 protected:
  cli::testing::ProcessResult client(std::vector<std::string> args) const {
    return cli::testing::run_process(client_argv((root_.path() / "client").string(), std::move(args)));
  }
  std::string target(uint16_t port) const { return lab_->env("LAB_EXIT_IP") + ":" + std::to_string(port); }
  std::string state_dir() const { return (root_.path() / "state").string(); }

  cli::testing::HostRoot root_;
};

constexpr std::string_view kMismatch = "exit server TLS certificate fingerprint mismatch";

TEST_F(LabProbeCommands, PingPrintsTheExitRoundTripOrTheErrorWithStatusOne) {
  const std::string fingerprint = lab_->env("LAB_EXIT_FINGERPRINT");
  // Each call is a fresh process, but all of them share the test's state directory.
  auto ping = [&](uint16_t port, const std::string& fp) {
    return client({"ping", target(port), "--fp", fp, "--state-dir", state_dir()});
  };
  const auto reached = ping(pinned_port(), lower_with_colons(fingerprint));
  EXPECT_EQ(reached.exit_code, 0) << reached.err;
  // The whole output has to match: "12\n" passes, while "0\n" and "12 ms\n" do not. Standard
  // output thus holds the bare number, and errors go to standard error.
  EXPECT_THAT(reached.out, ::testing::MatchesRegex("[1-9][0-9]*\n"));
  EXPECT_EQ(reached.err, "");

  const auto mismatch = ping(pinned_port(), std::string(64, 'a'));
  EXPECT_EQ(mismatch.exit_code, 1);
  EXPECT_EQ(mismatch.out, "");
  EXPECT_EQ(mismatch.err, std::string(kMismatch) + "\n");

  const auto refused = ping(8445, fingerprint);  // nothing listens there
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "TCP handshake failed (Closed)\n");

  // Status 2 with the usage text sets a wrong command line apart from a ping that failed, which
  // gives 1.
  const auto no_command = client({});
  EXPECT_EQ(no_command.exit_code, 2);
  EXPECT_THAT(no_command.err, ::testing::HasSubstr("tovra-client ping <ip:port>"));
}

// Unlike ping, this command prints its report on standard output in failures too, so the exit
// status and the report are checked together.
TEST_F(LabProbeCommands, ProbePrintsItsReportAndFailsWhenItIsNotOk) {
  const std::string fingerprint = lab_->env("LAB_EXIT_FINGERPRINT");
  const std::string credentials = (root_.path() / "device.json").string();
  const WarpCredentials seed = WarpCredentials::bootstrap_seed(lab_->settings());
  // The command reads its credentials from a file, so the seed that LabProbe::probe passes in
  // memory is written out first.
  cli::testing::HostRoot::write(credentials, write_warp_credentials_pretty(seed));
  auto probe = [&](uint16_t port, const std::string& fp) {
    return client({"probe", credentials, target(port), "--fp", fp});
  };
  // The order matters: ordered_json keeps the keys as they stand in the text, and the comparison
  // below is of sequences.
  const std::vector<std::string> keys = {
      "ok",           "helsinki_ip",         "helsinki_sni",       "colo", "masque_rtt_ms", "exit_rtt_ms",
      "total_rtt_ms", "fingerprint_matched", "server_fingerprint", "error"};
  auto report = [&](const cli::testing::ProcessResult& r) {
    EXPECT_THAT(r.out, ::testing::StartsWith("{\n  \"ok\": "));
    EXPECT_THAT(r.out, ::testing::EndsWith("}\n"));
    // With exceptions off, text that is not JSON gives a discarded value; the key comparison then
    // fails and shows the output.
    auto json = nlohmann::ordered_json::parse(r.out, nullptr, false);
    std::vector<std::string> seen;
    for (const auto& item : json.items()) seen.push_back(item.key());
    EXPECT_EQ(seen, keys) << r.out;
    return json;
  };

  const auto reached = probe(pinned_port(), lower_with_colons(fingerprint));
  EXPECT_EQ(reached.exit_code, 0) << reached.err;
  EXPECT_EQ(reached.err, "");
  auto json = report(reached);
  EXPECT_EQ(json["ok"], true);
  EXPECT_EQ(json["colo"], "HEL");
  EXPECT_EQ(json["server_fingerprint"], fingerprint);
  EXPECT_EQ(json["exit_rtt_ms"], json["total_rtt_ms"]);
  EXPECT_TRUE(json["error"].is_null());
  EXPECT_NE(lab_->edge(json["helsinki_ip"].get<std::string>()), nullptr) << reached.out;

  const auto mismatch = probe(pinned_port(), std::string(64, 'A'));
  EXPECT_EQ(mismatch.exit_code, 1);
  json = report(mismatch);
  EXPECT_EQ(json["ok"], false);
  EXPECT_EQ(json["server_fingerprint"], fingerprint);
  EXPECT_EQ(json["error"], kMismatch);

  const auto refused = probe(8445, fingerprint);
  EXPECT_EQ(refused.exit_code, 1);
  json = report(refused);
  EXPECT_EQ(json["ok"], false);
  // The round trip that was never measured is printed as the number 0, not as null.
  EXPECT_EQ(json["exit_rtt_ms"], 0);
  EXPECT_EQ(json["error"], "TCP handshake failed (Closed)");
}

}  // namespace
}  // namespace tovra::lab_test
