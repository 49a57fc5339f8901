// The ping and probe commands over an engine whose exit-server probe answers with a scripted report: what
// they ask the probe, what they print where, and their exit statuses.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "cli_fake/host_root.hpp"
#include "config/config.hpp"
#include "config/settings.hpp"
#include "main/commands.hpp"

namespace tovra::cli {
namespace {

namespace fs = std::filesystem;
using testing::HostRoot;

// Stands in for the engine: it keeps each request for the test to inspect and returns whatever
// `answer` holds at that moment. Making a client fails, so a command that tried to open a real
// connection would show up as an error.
class ScriptedProbe final : public Engine {
 public:
  ProbeReport answer;
  std::vector<ExitProbeRequest> requests;

  Result<std::unique_ptr<EngineClient>> make_client(const std::string&, Callbacks) override {
    return fail("no clients here");
  }
  rt::awaitable<ProbeReport> probe_exit_server(ExitProbeRequest request) override {
    requests.push_back(std::move(request));
    co_return answer;
  }
};

// A captured standard stream.
class Capture {
 public:
  Capture() : file_(std::tmpfile()) {}
  ~Capture() { std::fclose(file_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::FILE* file() const { return file_; }
  // Both steps are needed. Rewinding writes out buffered text and moves back to the start;
  // truncating alone would leave the position where it was, and the next output would begin after
  // a gap of NUL bytes.
  void clear() {
    std::rewind(file_);
    (void)::ftruncate(::fileno(file_), 0);
  }
  // The current position serves as the length, so this relies on the stream standing at the end of
  // what was written. The flush comes first so that buffered output is in the file.
  std::string text() const {
    std::fflush(file_);
    std::string out(static_cast<size_t>(std::ftell(file_)), '\0');
    std::rewind(file_);
    out.resize(std::fread(out.data(), 1, out.size(), file_));
    return out;
  }

 private:
  std::FILE* file_;
};

// A report from a probe that got an answer from the exit server. A mismatch still has its round
// trip time, which lets a test show that the time alone does not make a success.
ProbeReport reached(bool matched, uint32_t exit_rtt_ms) {
  return {
      .ok = matched,
      .helsinki_ip = "162.159.198.2",
      .helsinki_sni = "edge.example",
      .colo = "HEL",
      .masque_rtt_ms = 31,
      .exit_rtt_ms = exit_rtt_ms,
      .total_rtt_ms = exit_rtt_ms,
      .fingerprint_matched = matched,
      .server_fingerprint = std::string(64, 'A'),
      .error = matched ? std::nullopt : std::optional<std::string>("exit server TLS certificate fingerprint mismatch")};
}
// A report where the edge was reached but the exit server was not: the edge fields are filled, the
// exit round trip is 0 and no fingerprint was seen.
ProbeReport exit_failed(std::string error) {
  return {.ok = false,
          .helsinki_ip = "162.159.198.2",
          .helsinki_sni = "edge.example",
          .colo = "HEL",
          .masque_rtt_ms = 31,
          .exit_rtt_ms = 0,
          .total_rtt_ms = 5040,
          .fingerprint_matched = false,
          .server_fingerprint = "",
          .error = std::move(error)};
}

// Differs from the bootstrap credentials in id and address, so an equality check tells which of
// the two a command used.
WarpCredentials other_credentials() {
  WarpCredentials c = WarpCredentials::bootstrap_seed(settings());
  c.id = "device-of-the-test";
  c.ipv4 = "172.16.0.9";
  return c;
}

// Runs the commands against a host root of its own, the scripted engine and two captured streams.
// The members outlive each call, so a test that loops over cases has to clear what the last one
// left.
class ProbeCommands : public ::testing::Test {
 protected:
  // The user and environment are fixed: root, with every variable unset. Results therefore do not
  // depend on who runs the tests. The streams are only lent to the context; the captures close
  // them.
  CommandContext context() {
    return CommandContext{
        .state_dir = state_dir_.string(),
        .sockets = {.bind_interface = "en7", .protect_fd = nullptr},
        .who = {.euid = 0, .env = [](std::string_view) { return std::optional<std::string>(); }, .home_of = {}},
        .tools = nullptr,
        .host_files = root_.files(),
        .engine = engine_,
        .out = out_.file(),
        .err = err_.file(),
    };
  }
  Result<int> ping(std::string target, std::optional<std::string> fp = std::nullopt) {
    CommandContext ctx = context();
    return run(PingCommand{.target = std::move(target), .sni = "exit.example", .fingerprint = std::move(fp)}, ctx);
  }
  Result<int> probe(std::string credentials_file, std::string target) {
    CommandContext ctx = context();
    return run(ProbeCommand{.credentials_file = std::move(credentials_file),
                            .target = std::move(target),
                            .sni = "exit.example",
                            .fingerprint = "ab:cd"},
               ctx);
  }

  // Must stay ahead of state_dir_, whose initializer asks it for its path; members are built in
  // the order they are declared.
  HostRoot root_;
  fs::path state_dir_ = root_.path() / "state";
  std::shared_ptr<ScriptedProbe> engine_ = std::make_shared<ScriptedProbe>();
  Capture out_, err_;
};

TEST_F(ProbeCommands, PingPrintsTheExitRoundTripOrTheErrorWithStatusOne) {
  struct Case {
    ProbeReport report;
    int status;
    std::string out, err;
  } cases[] = {
      {reached(true, 37), 0, "37\n", ""},
      {reached(true, 0), 1, "", ""},  // a success without a round trip is none
      {reached(false, 37), 1, "", "exit server TLS certificate fingerprint mismatch\n"},
      {exit_failed("exit TLS handshake failed"), 1, "", "exit TLS handshake failed\n"},
  };
  for (const Case& c : cases) {
    engine_->answer = c.report;
    out_.clear();
    err_.clear();
    // The call itself succeeds in every case. A failed probe is told by the status inside the
    // result, not by an error.
    auto status = ping("198.18.5.1:8443");
    ASSERT_TRUE(status) << status.error().report();
    EXPECT_EQ(*status, c.status) << c.out << c.err;
    EXPECT_EQ(out_.text(), c.out);
    EXPECT_EQ(err_.text(), c.err);
  }
}

TEST_F(ProbeCommands, PingRacesTheCachedEdgesWithTheStoredCredentials) {
  // The preferred address is also the second in the list, which lets the check below show both the
  // reordering and the removal of the duplicate.
  HostRoot::write(state_dir_ / "helsinki.json",
                  R"({"preferred":"162.159.198.9","endpoints":["162.159.198.1","162.159.198.9","162.159.198.2"]})");
  HostRoot::write(state_dir_ / "warp.json", write_warp_credentials_pretty(other_credentials()));
  engine_->answer = reached(true, 12);
  ASSERT_EQ(ping("198.18.5.1:8443", "AB:CD"), 0);

  ASSERT_EQ(engine_->requests.size(), 1u);
  const ExitProbeRequest& r = engine_->requests[0];
  EXPECT_EQ(r.candidates, (std::vector<std::string>{"162.159.198.9", "162.159.198.1", "162.159.198.2"}));
  EXPECT_EQ(r.credentials, other_credentials());
  EXPECT_EQ(r.inner_sni, "exit.example");
  // The fingerprint reaches the probe as it was typed, with its colons and capitals.
  EXPECT_EQ(r.expected_fp, "AB:CD");
  EXPECT_EQ(r.sockets.bind_interface, "en7");
  // The target arrives split and parsed, as an address and a port number.
  EXPECT_EQ(r.target_ip, Ipv4(198, 18, 5, 1));
  EXPECT_EQ(r.target_port, 8443);
}

TEST_F(ProbeCommands, PingWithoutStateRacesTheBuiltInEdgesWithTheBootstrapCredentials) {
  // The cache file exists but names no address, which has to count the same as no cache. There is
  // no warp.json at all, so the credentials fall back as well.
  HostRoot::write(state_dir_ / "helsinki.json", R"({"preferred":null,"endpoints":[]})");
  engine_->answer = reached(true, 12);
  ASSERT_EQ(ping("198.18.5.1:443"), 0);
  ASSERT_EQ(engine_->requests.size(), 1u);
  EXPECT_EQ(engine_->requests[0].candidates, settings().edge_addresses);
  EXPECT_EQ(engine_->requests[0].credentials, WarpCredentials::bootstrap_seed(settings()));
  EXPECT_EQ(engine_->requests[0].expected_fp, std::nullopt);
}

TEST_F(ProbeCommands, ProbePrintsTheReportAndFailsWhenItIsNotOk) {
  const fs::path credentials = root_.path() / "device.json";
  HostRoot::write(credentials, write_warp_credentials_pretty(other_credentials()));
  // One good and one failed report. Both are printed whole to standard output, and only the exit
  // status differs.
  for (const ProbeReport& report : {reached(true, 9), exit_failed("TCP handshake failed (Closed)")}) {
    engine_->answer = report;
    engine_->requests.clear();
    out_.clear();
    auto status = probe(credentials.string(), "198.18.5.1:8443");
    ASSERT_TRUE(status) << status.error().report();
    EXPECT_EQ(*status, report.ok ? 0 : 1);
    EXPECT_EQ(out_.text(), write_probe_report(report) + "\n");
    ASSERT_EQ(engine_->requests.size(), 1u);
    const ExitProbeRequest& r = engine_->requests[0];
    EXPECT_EQ(r.candidates, settings().edge_addresses);
    // Probe takes its credentials from the file named in the command, here one outside the state
    // directory.
    EXPECT_EQ(r.credentials, other_credentials());
    EXPECT_EQ(r.inner_sni, "exit.example");
    EXPECT_EQ(r.expected_fp, "ab:cd");
    EXPECT_EQ(r.target_ip, Ipv4(198, 18, 5, 1));
    EXPECT_EQ(r.target_port, 8443);
  }
  // Checked once after both rounds: a failed probe puts its error in the printed report and leaves
  // the error stream empty.
  EXPECT_EQ(err_.text(), "");
}

TEST_F(ProbeCommands, BadCredentialsAndTargetsAreErrorsBeforeAnyProbe) {
  const fs::path good = root_.path() / "device.json";
  HostRoot::write(good, write_warp_credentials_pretty(other_credentials()));
  const fs::path not_json = root_.path() / "bad.json";
  // JSON that breaks off after a key, so the file can be read but not parsed.
  HostRoot::write(not_json, "{\"private_key\":");
  const std::string missing = (root_.path() / "missing.json").string();
  struct Case {
    // Ping takes no credentials file, so its cases leave that column empty. The message is the
    // outermost one, and the cause is what stands below it.
    std::string command;
    std::string credentials, target;
    std::string message, cause;
  } cases[] = {
      {"ping", "", "  ", "invalid target host:port", ""},
      {"ping", "", "exit.example:8443", "target host must be IPv4", "invalid IPv4 address syntax"},
      {"probe", good.string(), "[198.18.5.1", "invalid target", ""},
      {"probe", good.string(), "exit.example:8443", "target host must be IPv4", "invalid IPv4 address syntax"},
      // The credentials are read before the target is looked at.
      {"probe", missing, "[198.18.5.1", "read " + missing, "No such file or directory (os error 2)"},
      {"probe", not_json.string(), "198.18.5.1:8443", "parse warp JSON", ""},
  };
  for (const Case& c : cases) {
    auto status = c.command == "ping" ? ping(c.target) : probe(c.credentials, c.target);
    ASSERT_FALSE(status) << c.command << " " << c.target;
    EXPECT_EQ(status.error().message(), c.message) << status.error().report();
    // With a cause given, the whole report has to match, which also rules out further causes. An
    // empty one means that only the outer message is checked.
    if (!c.cause.empty()) {
      EXPECT_EQ(status.error().report(), fmt::format("Error: {}\n\nCaused by:\n    {}", c.message, c.cause));
    }
  }
  // After all the cases the engine has seen no request, so each fault was found before a probe
  // began.
  EXPECT_TRUE(engine_->requests.empty());
  EXPECT_EQ(out_.text(), "");
}

}  // namespace
}  // namespace tovra::cli
